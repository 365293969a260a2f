// Names of directories, kept while each directory is unchanged.
#include "request/dirnames.h"

#include "request/queuesignal.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int NAME_DIRS = 8;
constexpr int MISSING_DIRS = 8;
constexpr std::size_t DIRECTORY_MAX = 4096;  // work buffer for a directory's path
constexpr std::time_t SETTLED_SECONDS = 2;

name_dir name_dirs[NAME_DIRS];
bool name_dir_watched[NAME_DIRS];  // the queue answers for it: no status lookup needed
name_dir scratch_dir;              // the names of a directory read for one lookup only
int name_dirs_next = 0;
std::time_t (*test_clock)() = nullptr;
uint64_t reads = 0;

// Directories found missing, trusted while the queue says nothing about their path.
struct missing_dir {
    char path[NAME_DIR_PATH];  // "" when free
};
missing_dir missing_dirs[MISSING_DIRS];
int missing_dirs_next = 0;

std::time_t now() { return test_clock ? test_clock() : std::time(nullptr); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// --- The notification queue ----------------------------------------------------------
// A kept directory (or one kept as missing) is watched with every directory on its path:
// while the queue holds nothing about them, the kept names stand without a status lookup.
// The queue announces its events with SIGIO (request/queuesignal) and is read only after a
// signal came; when the signal cannot be had it is read, without blocking, at each lookup.
// An event drops the watched answers whose path it concerns: those at or below a directory
// moved, removed or changed in attributes, at or below a name moved, made or changed in a
// watched directory, and the names of a kept directory in which a name came or went; they
// are then checked by status lookups again until watched anew. Lost events drop every
// watched answer. The watches stay: a path watched again is set again, which tells whether
// it names the directory it named. Paths with ".", ".." or empty components, and symbolic
// links on the way, are never watched.

constexpr uint32_t WATCHES_MAX = 64;
// Every directory on a watched answer's path: a name moved onto a name in it, a change of
// attributes (its own or a name's), its own move or removal. A directory on the path moved
// away tells so through its own watch; one on the path is not empty, so no removal in it
// concerns the path before its own removal does.
constexpr uint32_t PATH_EVENTS =
    IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// The directory that holds one kept as missing: also a name made in it.
constexpr uint32_t PARENT_EVENTS = PATH_EVENTS | IN_CREATE;
// A kept directory: every name made, removed or moved away in it.
constexpr uint32_t KEPT_EVENTS = PARENT_EVENTS | IN_DELETE | IN_MOVED_FROM;

// A directory watched, by the path it was watched through (one directory may have several).
struct watch {
    int wd;
    uint32_t length;  // 0: free
    uint32_t mask;    // the events asked for so far
    bool verified;    // the watch is known to be on what the path names (false after lost events)
    char path[NAME_DIR_PATH];

    std::string_view text() const { return {path, length}; }
};
watch watches[WATCHES_MAX];
uint32_t watch_end = 0;  // slots in use lie below
int queue = -1;
bool watching_on = true;
bool signal_wanted = true;
bool by_signal = false;  // the present queue announces its events by signal
uint32_t signals_seen = 0;
uint32_t watched_answers = 0;  // kept names and missing directories the queue answers for

void drop_watched_answers() {
    for (watch& w : watches) w.verified = false;
    for (bool& w : name_dir_watched) w = false;
    for (missing_dir& m : missing_dirs) m.path[0] = '\0';
    watched_answers = 0;
}

// Drops the watched answers about `path` or a directory below it.
void drop_answers(std::string_view path) {
    if (!watched_answers) return;
    for (int i = 0; i < NAME_DIRS; ++i) {
        if (name_dir_watched[i] && path_at_or_inside(name_dirs[i].path, path)) {
            name_dir_watched[i] = false;
            --watched_answers;
        }
    }
    for (missing_dir& m : missing_dirs) {
        if (m.path[0] && path_at_or_inside(m.path, path)) {
            m.path[0] = '\0';
            --watched_answers;
        }
    }
}

// Drops the watched names of the directory `path` (a name came or went in it).
void drop_names_of(std::string_view path) {
    for (int i = 0; i < NAME_DIRS; ++i) {
        if (name_dir_watched[i] && name_dirs[i].path == path) {
            name_dir_watched[i] = false;
            --watched_answers;
        }
    }
}

bool watch_in_use(int wd) {
    for (uint32_t i = 0; i < watch_end; ++i)
        if (watches[i].length && watches[i].wd == wd) return true;
    return false;
}

void free_watch(watch& w, int gone_wd) {
    w.length = 0;
    if (w.wd != gone_wd && !watch_in_use(w.wd)) (void)::inotify_rm_watch(queue, w.wd);
}

void shrink_watches() {
    while (watch_end && !watches[watch_end - 1].length) --watch_end;
}

// Forgets the watches of `path` and of every directory below it, with the answers about
// them: the path may name another directory now, or none.
void forget_watches(std::string_view path, int gone_wd) {
    drop_answers(path);
    for (uint32_t i = 0; i < watch_end; ++i)
        if (watches[i].length && path_at_or_inside(watches[i].text(), path)) free_watch(watches[i], gone_wd);
    shrink_watches();
}

// What one event changes of the watched answers.
void take_event(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        drop_watched_answers();
        return;
    }
    uint32_t what = event.mask & ~IN_ISDIR;
    bool gone = (what & (IN_IGNORED | IN_DELETE_SELF)) != 0;  // the kernel removes the watch itself
    for (uint32_t i = 0; i < watch_end; ++i) {
        watch& w = watches[i];
        if (!w.length || w.wd != event.wd) continue;
        char path[NAME_DIR_PATH];
        if (event.len == 0) {  // the directory itself
            std::memcpy(path, w.path, w.length + 1);
            if (what == IN_ATTRIB) {
                drop_answers(std::string_view(path, w.length));
            } else {
                forget_watches(std::string_view(path, w.length), gone ? event.wd : -1);
            }
            continue;
        }
        if (what != IN_ATTRIB) drop_names_of(w.text());
        std::size_t length = path_child(w.text(), event.name, path, sizeof path);
        if (!length) continue;  // longer than any path kept
        if (what == IN_ATTRIB) {
            drop_answers(std::string_view(path, length));
        } else {
            forget_watches(std::string_view(path, length), -1);
        }
    }
}

// Brings the watched answers up to date with the queue: reads it when a signal came or
// when its events are not announced by signal.
uint64_t queue_looks = 0;

void take_events() {
    if (queue < 0 || (by_signal && !queue_signal_came(queue, &signals_seen))) return;
    if (!queue_read_events(queue, take_event)) drop_watched_answers();
}

void look_at_queue() {
    ++queue_looks;
    take_events();
}

// Frees the watches no watched answer goes through.
void forget_unused_watches() {
    for (uint32_t i = 0; i < watch_end; ++i) {
        watch& w = watches[i];
        if (!w.length) continue;
        bool used = false;
        for (int n = 0; n < NAME_DIRS && !used; ++n)
            used = name_dir_watched[n] && path_at_or_inside(name_dirs[n].path, w.text());
        for (const missing_dir& m : missing_dirs)
            if (!used && m.path[0]) used = path_inside(m.path, w.text());
        if (!used) free_watch(w, -1);
    }
    shrink_watches();
}

// Watches the directory `path` (length `length`) for the events `mask`. A path watched
// already for them costs nothing, unless events were lost since: then it is watched again,
// which tells whether it still names the same directory (when not, what was known below it goes).
bool add_watch(const char* path, std::size_t length, uint32_t mask) {
    std::string_view text(path, length);
    watch* known = nullptr;
    for (uint32_t i = 0; i < watch_end && !known; ++i)
        if (watches[i].length && watches[i].text() == text) known = &watches[i];
    if (known && known->verified && (mask & ~known->mask) == 0) return true;
    int wd = ::inotify_add_watch(queue, path, mask);
    if (known && known->wd == wd) {
        known->mask |= mask;
        known->verified = true;
        return true;
    }
    if (known) forget_watches(text, -1);  // frees it
    if (wd < 0) return false;
    uint32_t slot = 0;
    while (slot < watch_end && watches[slot].length) ++slot;
    if (slot == WATCHES_MAX) {
        forget_unused_watches();
        slot = 0;
        while (slot < watch_end && watches[slot].length) ++slot;
    }
    if (slot == WATCHES_MAX) {
        if (!watch_in_use(wd)) (void)::inotify_rm_watch(queue, wd);
        return false;
    }
    watch& w = watches[slot];
    w.wd = wd;
    w.mask = mask;
    w.verified = true;
    std::memcpy(w.path, path, length);
    w.path[length] = '\0';
    w.length = static_cast<uint32_t>(length);
    if (slot == watch_end) ++watch_end;
    return true;
}

// Watches the directory `path` (for every name in it when `kept`, else as the one that
// holds a directory kept as missing: for names made in it) and every directory above it on
// the path. False when the path cannot be watched.
bool watch_path(const char* path, bool kept) {
    if (!watching_on) return false;
    std::size_t length = std::strlen(path);
    if (!length || length >= NAME_DIR_PATH) return false;
    // Plain components only: no empty one, no "." or "..".
    bool absolute = path[0] == '/';
    for (std::size_t i = absolute ? 1 : 0; i <= length;) {
        std::size_t end = i;
        while (end < length && path[end] != '/') ++end;
        std::string_view part(path + i, end - i);
        if (part.empty() ? !(absolute && length == 1) : part == "." || part == "..") return false;
        i = end + 1;
    }
    if (queue < 0) {
        queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (queue < 0) return false;
        by_signal = signal_wanted && queue_signal_arm(queue, &signals_seen, take_events);
    }
    take_events();  // what the watches say of the path so far, before they are set again
    char above[NAME_DIR_PATH];
    std::size_t above_length = 1;
    // The directory the path starts from, then each component in the one above it.
    std::size_t start = absolute ? 1 : 0;
    std::strcpy(above, absolute ? "/" : ".");
    while (start < length) {
        std::size_t end = start;
        while (end < length && path[end] != '/') ++end;
        uint32_t mask = end == length && !kept ? PARENT_EVENTS : PATH_EVENTS;
        if (!add_watch(above, above_length, mask)) return false;
        std::memcpy(above, path, end);
        above[end] = '\0';
        above_length = end;
        start = end + 1;
    }
    if (kept && !add_watch(path, length, KEPT_EVENTS)) return false;
    return true;
}

// Forgets every watched answer and closes the queue (every watch goes with it).
void drop_watched() {
    drop_watched_answers();
    watch_end = 0;
    for (watch& w : watches) w.length = 0;
    if (queue >= 0) {
        queue_signal_release(queue);
        (void)::close(queue);
    }
    queue = -1;
    by_signal = false;
}

// Reads the directory's names into `d` (sorted); false when they do not fit or it cannot be read.
bool read_names(const char* directory, name_dir& d) {
    DIR* dir = ::opendir(directory);
    if (!dir) return false;
    ++reads;
    std::size_t used = 0;
    std::size_t count = 0;
    bool fits = true;
    while (const dirent* entry = ::readdir(dir)) {
        std::size_t length = std::strlen(entry->d_name);
        if (used + length + 1 > NAME_DIR_BYTES || count == NAME_DIR_NAMES) {
            fits = false;
            break;
        }
        std::memcpy(d.names + used, entry->d_name, length + 1);
        d.offsets[count++] = static_cast<uint16_t>(used);
        used += length + 1;
    }
    ::closedir(dir);
    if (!fits) return false;
    d.count = static_cast<uint16_t>(count);
    d.used = static_cast<uint16_t>(used);
    std::sort(d.offsets, d.offsets + count, [&d](uint16_t a, uint16_t b) {
        return std::string_view(d.names + a) < std::string_view(d.names + b);
    });
    return true;
}

// A missing directory is kept as missing when it and the path above it can be watched, and
// when a look after the watches were set still finds it missing.
void keep_missing(const char* directory) {
    if (watched_answers >= WATCHES_MAX / 2 || !watch_path(directory, false)) return;
    struct stat st;
    if (::stat(directory, &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
    missing_dir& m = missing_dirs[missing_dirs_next];
    if (m.path[0]) --watched_answers;
    std::strcpy(m.path, directory);
    ++watched_answers;
    missing_dirs_next = (missing_dirs_next + 1) % MISSING_DIRS;
}

}  // namespace

bool dir_names::absent(std::string_view leaf) const {
    if (leaf.empty()) return false;
    if (state == listing::none) return true;
    if (state != listing::names) return false;
    std::size_t at = first_from(leaf);
    return at == dir->count || dir->name(at) != leaf;
}

std::size_t dir_names::first_from(std::string_view key) const {
    const uint16_t* begin = dir->offsets;
    const uint16_t* found = std::lower_bound(begin, begin + dir->count, key, [this](uint16_t offset, std::string_view k) {
        return std::string_view(dir->names + offset) < k;
    });
    return static_cast<std::size_t>(found - begin);
}

std::size_t directory_of(const char* name, char* out, std::size_t size) {
    const char* slash = std::strrchr(name, '/');
    const char* text = slash ? (slash == name ? "/" : nullptr) : ".";
    if (text) {
        if (size < 2) return SIZE_MAX;
        std::strcpy(out, text);
        return 0;
    }
    std::size_t length = static_cast<std::size_t>(slash - name);
    if (length >= size) return SIZE_MAX;
    std::memcpy(out, name, length);
    out[length] = '\0';
    return length;
}

std::string_view leaf_of(const char* name, const dir_names& names) {
    return names.directory_length || name[0] == '/' ? name + names.directory_length + 1 : name;
}

dir_names names_of_directory(const char* name, bool kept_only, bool queue_read) {
    dir_names result;
    char directory[DIRECTORY_MAX];
    result.directory_length = directory_of(name, directory, sizeof directory);
    if (result.directory_length == SIZE_MAX) {
        result.directory_length = 0;
        result.state = listing::unknown;
        return result;
    }
    if (watched_answers) {
        if (!queue_read) look_at_queue();
        for (int i = 0; i < NAME_DIRS; ++i) {
            if (name_dir_watched[i] && std::strcmp(name_dirs[i].path, directory) == 0) {
                result.state = listing::names;
                result.dir = &name_dirs[i];
                return result;
            }
        }
        for (const missing_dir& m : missing_dirs) {
            if (m.path[0] && std::strcmp(m.path, directory) == 0) {
                result.state = listing::none;
                return result;
            }
        }
    }
    struct stat st;
    if (::stat(directory, &st) != 0) {
        result.state = errno == ENOENT || errno == ENOTDIR ? listing::none : listing::unknown;
        if (result.state == listing::none) keep_missing(directory);
        return result;
    }
    if (!S_ISDIR(st.st_mode)) {
        result.state = listing::none;
        return result;
    }
    result.state = listing::names;
    for (int i = 0; i < NAME_DIRS; ++i) {
        const name_dir& d = name_dirs[i];
        if (d.path[0] && d.settled && d.device == st.st_dev && d.inode == st.st_ino &&
            same_time(d.modified, st.st_mtim) &&
            same_time(d.changed, st.st_ctim) && std::strcmp(d.path, directory) == 0) {
            result.dir = &d;
            // Watched again (after the queue dropped it): the watches first, then a second look
            // that finds the directory as it was.
            struct stat again;
            if (!name_dir_watched[i] && watched_answers < WATCHES_MAX / 2 && watch_path(directory, true) &&
                ::stat(directory, &again) == 0 && again.st_dev == d.device && again.st_ino == d.inode &&
                same_time(again.st_mtim, d.modified) && same_time(again.st_ctim, d.changed)) {
                name_dir_watched[i] = true;
                ++watched_answers;
            }
            return result;
        }
    }
    // The watches go on before the names are read, so that a change after the read is told
    // by the queue and one before it is in what is read. A directory changed lately is kept
    // only so: its time stamps could not tell a change within their tick.
    std::time_t newest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    bool settled = newest + SETTLED_SECONDS <= now();
    bool fits = std::strlen(directory) < NAME_DIR_PATH;
    bool watched = fits && watched_answers < WATCHES_MAX / 2 && watch_path(directory, true);
    bool keep = fits && (settled || watched);
    if (!keep && kept_only) {
        result.state = listing::unknown;
        return result;
    }
    // The directory's own slot when an older copy of its names is kept, else the next one.
    int slot = name_dirs_next;
    for (int i = 0; i < NAME_DIRS; ++i)
        if (std::strcmp(name_dirs[i].path, directory) == 0) slot = i;
    bool own_slot = slot != name_dirs_next;
    name_dir& d = keep ? name_dirs[slot] : scratch_dir;
    if (keep && name_dir_watched[slot]) {
        name_dir_watched[slot] = false;
        --watched_answers;
    }
    d.path[0] = '\0';
    if (!read_names(directory, d)) {
        result.state = listing::unknown;
        return result;
    }
    result.dir = &d;
    if (!keep) return result;
    std::strcpy(d.path, directory);
    d.device = st.st_dev;
    d.inode = st.st_ino;
    d.modified = st.st_mtim;
    d.changed = st.st_ctim;
    d.settled = settled;
    if (watched) {
        name_dir_watched[slot] = true;
        ++watched_answers;
    }
    if (!own_slot) name_dirs_next = (name_dirs_next + 1) % NAME_DIRS;
    return result;
}

void dirnames_count_read() { ++reads; }
void dirnames_set_clock(std::time_t (*clock)()) { test_clock = clock; }
void dirnames_set_watching(bool on) {
    watching_on = on;
    drop_watched();
}
uint64_t dirnames_reads() { return reads; }
void dirnames_use_signal(bool use) {
    signal_wanted = use;
    drop_watched();
}
bool dirnames_by_signal() { return by_signal; }
uint64_t dirnames_queue_reads() { return queue_looks; }

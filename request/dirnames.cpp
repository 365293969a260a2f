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
// signal came; when the signal cannot be had it is read, without blocking, at each lookup. An event about the directory itself, about a
// name in it, or about the next component of its path in a directory above it (or a lost
// event) drops every watched answer; they are then checked by status lookups again until
// watched anew. Paths with ".", ".." or empty components, and symbolic links on the way,
// are never watched.

constexpr uint32_t WATCHES_MAX = 64;
constexpr uint32_t CHILDREN_MAX = 4;  // names followed in one directory above a kept one
constexpr std::size_t CHILD_NAME_MAX = 64;
constexpr uint32_t WATCH_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

struct watch {
    int wd;
    bool whole;  // every name in it matters (a kept directory, or the parent of a missing one... by name)
    uint32_t children;
    char child[CHILDREN_MAX][CHILD_NAME_MAX];
};
watch watches[WATCHES_MAX];
uint32_t watch_count = 0;
int queue = -1;
bool watching_on = true;
bool signal_wanted = true;
bool by_signal = false;  // the present queue announces its events by signal
uint32_t signals_seen = 0;
uint32_t watched_answers = 0;  // kept names and missing directories the queue answers for

void drop_watched() {
    for (bool& w : name_dir_watched) w = false;
    for (missing_dir& m : missing_dirs) m.path[0] = '\0';
    watched_answers = 0;
    watch_count = 0;
    if (queue >= 0) (void)::close(queue);  // every watch goes with it
    queue = -1;
    by_signal = false;
}

watch* watch_of(int wd) {
    for (uint32_t i = 0; i < watch_count; ++i)
        if (watches[i].wd == wd) return &watches[i];
    return nullptr;
}

bool event_matters(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return true;
    const watch* w = watch_of(event.wd);
    if (!w) return false;  // a watch of an earlier queue
    if (event.len == 0) return true;  // the directory itself
    if (w->whole) return true;
    for (uint32_t i = 0; i < w->children; ++i)
        if (std::strcmp(w->child[i], event.name) == 0) return true;
    return false;
}

// Reads what the queue holds; anything that matters drops every watched answer.
void take_events() {
    if (queue >= 0 && queue_read_events(queue, event_matters)) drop_watched();
}

// Brings the watched answers up to date with the queue: reads it when a signal came or
// when its events are not announced by signal.
uint64_t queue_looks = 0;

void look_at_queue() {
    ++queue_looks;
    if (!by_signal || queue_signal_came(&signals_seen)) take_events();
}

// Watches `path` (whole, or for the one name `child` in it).
bool add_watch(const char* path, std::string_view child) {
    if (!child.empty() && child.size() >= CHILD_NAME_MAX) return false;
    int wd = ::inotify_add_watch(queue, path, WATCH_EVENTS);
    if (wd < 0) return false;
    watch* w = watch_of(wd);
    if (!w) {
        if (watch_count == WATCHES_MAX) return false;
        w = &watches[watch_count++];
        *w = watch{};
        w->wd = wd;
    }
    if (child.empty()) {
        w->whole = true;
        return true;
    }
    for (uint32_t i = 0; i < w->children; ++i)
        if (child == w->child[i]) return true;
    if (w->children == CHILDREN_MAX) {
        w->whole = true;
        return true;
    }
    std::memcpy(w->child[w->children], child.data(), child.size());
    w->child[w->children][child.size()] = '\0';
    ++w->children;
    return true;
}

// Watches the directory `path` (whole when `whole`, else only for its last component) and
// every directory above it on the path. False when the path cannot be watched.
bool watch_path(const char* path, bool whole) {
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
        by_signal = signal_wanted && queue_signal_arm(queue, &signals_seen);
    }
    char above[NAME_DIR_PATH];
    // The directory the path starts from, then each component in the one above it.
    std::size_t start = absolute ? 1 : 0;
    std::strcpy(above, absolute ? "/" : ".");
    while (start < length) {
        std::size_t end = start;
        while (end < length && path[end] != '/') ++end;
        if (!add_watch(above, std::string_view(path + start, end - start))) return false;
        std::memcpy(above, path, end);
        above[end] = '\0';
        start = end + 1;
    }
    if (whole && !add_watch(path, {})) return false;
    return true;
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
        if (d.path[0] && d.device == st.st_dev && d.inode == st.st_ino && same_time(d.modified, st.st_mtim) &&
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
    std::time_t newest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    bool keep = std::strlen(directory) < NAME_DIR_PATH && newest + SETTLED_SECONDS <= now();
    if (!keep && kept_only) {
        result.state = listing::unknown;
        return result;
    }
    int slot = name_dirs_next;
    name_dir& d = keep ? name_dirs[slot] : scratch_dir;
    if (keep && name_dir_watched[slot]) {
        name_dir_watched[slot] = false;
        --watched_answers;
    }
    d.path[0] = '\0';
    // The watches go on before the names are read, so that a change after the read is told
    // by the queue and one before it is in what is read.
    bool watched = keep && watched_answers < WATCHES_MAX / 2 && watch_path(directory, true);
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
    if (watched) {
        name_dir_watched[slot] = true;
        ++watched_answers;
    }
    name_dirs_next = (name_dirs_next + 1) % NAME_DIRS;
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

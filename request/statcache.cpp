// File statuses kept between requests, checked against the kernel's notification queue.
#include "request/statcache.h"

#include "request/queuesignal.h"
#include "util/strings.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// A status is kept only of a file left alone this long: one just written is likely to be
// written again, and a change in the same clock tick as the lookup leaves its times as they were.
constexpr int64_t SETTLED_NS = int64_t{2} * 1000000000;
constexpr int64_t RETRY_NS = int64_t{1} * 1000000000;  // after the queue could not be opened
constexpr uint32_t SLOTS = 256;          // two ways for each value of the name's hash
constexpr uint32_t SETS = SLOTS / 2;
constexpr std::size_t NAME_KEPT = 240;   // longest name kept, its zero byte included
constexpr uint32_t DIRECTORIES = 128;    // directories watched at once

// Directories: what moves a name onto a name in them, and changes of their own mode, owner
// or place. Their children's attributes come with the children's own watches, and so do the
// removal of a kept file (its link count changes) and a move of it or of a directory on a
// kept path away (its own move); a directory on a kept file's path is not empty, so it goes
// only after the file, and its own watch tells of it. A name made anew cannot be one a kept
// status went through, which exists already.
constexpr uint32_t DIRECTORY_EVENTS = IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Files: any write, any change of mode, owner, times or links, whatever name it came through.
constexpr uint32_t FILE_EVENTS =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

struct entry {
    uint32_t hash;
    uint32_t length;  // 0: free
    int watch;        // the file's own watch (shared by the names of one file)
    char name[NAME_KEPT];
    struct stat st;
};

// A directory on the path of kept statuses, with its watch. Every directory of a kept
// status's path has one; one that is moved or removed goes, with the statuses below it.
struct directory {
    uint32_t length;  // 0: free
    int watch;
    bool verified;    // the watch is known to be on what the path names now (false after lost events)
    char path[NAME_KEPT];

    std::string_view text() const { return {path, length}; }
};

entry slots[SLOTS];
uint8_t newest[SETS];  // the way of each set kept last: the other goes first
uint32_t kept = 0;
directory directories[DIRECTORIES];
uint32_t directory_end = 0;  // slots of `directories` in use lie below
int queue = -1;  // the notification descriptor, -1 when closed
int64_t retry_at = 0;
uint64_t misses = 0;

// The queue tells of its events with SIGIO (request/queuesignal): while no signal came it
// is empty and is not read. Without the signal, every lookup reads it.
uint32_t signals_seen = 0;
bool by_signal = false;
bool signal_wanted = true;

int64_t (*test_clock)() = nullptr;

int64_t now_ns() {
    if (test_clock) return test_clock();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void remove_watch(int watch) { (void)::inotify_rm_watch(queue, watch); }

bool watch_in_use(int watch) {
    for (uint32_t i = 0; i < directory_end; ++i)
        if (directories[i].length && directories[i].watch == watch) return true;
    for (const entry& e : slots)
        if (e.length && e.watch == watch) return true;
    return false;
}

// Forgets every status kept under the file watch `watch` (the names of one file) and,
// unless the kernel removed it already, the watch. A watch no status holds is gone already.
void forget_file(int watch, bool gone) {
    bool held = false;
    for (entry& e : slots) {
        if (e.length && e.watch == watch) {
            e.length = 0;
            --kept;
            held = true;
        }
    }
    if (held && !gone) remove_watch(watch);
}

// Forgets the statuses of names inside `path`.
void forget_inside(std::string_view path) {
    if (!kept) return;
    for (entry& e : slots)
        if (e.length && path_inside(std::string_view(e.name, e.length), path)) forget_file(e.watch, false);
}

// Forgets the directory `path`, every directory inside it and every status below it: what
// those paths name is no longer what was watched. Watches no other path uses are removed.
void forget_directory(std::string_view path, int gone_watch) {
    forget_inside(path);
    for (uint32_t i = 0; i < directory_end; ++i) {
        directory& d = directories[i];
        if (!d.length || !path_at_or_inside(d.text(), path)) continue;
        d.length = 0;
        if (d.watch != gone_watch && !watch_in_use(d.watch)) remove_watch(d.watch);
    }
    while (directory_end && !directories[directory_end - 1].length) --directory_end;
}

directory* directory_of(std::string_view path) {
    for (uint32_t i = 0; i < directory_end; ++i) {
        directory& d = directories[i];
        if (d.length == path.size() && std::memcmp(d.path, path.data(), path.size()) == 0) return &d;
    }
    return nullptr;
}

entry* kept_entry(const char* name, std::size_t length, uint32_t hash) {
    entry* set = &slots[hash % SETS * 2];
    for (int way = 0; way < 2; ++way)
        if (set[way].length == length && set[way].hash == hash && std::memcmp(set[way].name, name, length) == 0)
            return &set[way];
    return nullptr;
}

// Lost events: no kept status can be trusted, nor that a directory's path still names what
// its watch is on. The watches stay; each directory is checked again when next used.
void forget_after_loss() {
    for (entry& e : slots)
        if (e.length) forget_file(e.watch, false);
    for (uint32_t i = 0; i < directory_end; ++i) directories[i].verified = false;
}

// What one event changes of what is kept. The statuses it may concern are forgotten: those
// of the file it is about, or those below a directory moved, removed or changed in mode or
// owner, or of the name moved in a watched directory when a status goes through it. A name
// that no status goes through costs a look at the tables and nothing more.
void take_event(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        forget_after_loss();
        return;
    }
    uint32_t what = event.mask & ~IN_ISDIR;
    bool gone = (what & (IN_IGNORED | IN_DELETE_SELF)) != 0;  // the kernel removes the watch itself
    bool directory_watch = false;
    for (uint32_t i = 0; i < directory_end; ++i) {
        directory& d = directories[i];
        if (!d.length || d.watch != event.wd) continue;
        directory_watch = true;
        if (event.len == 0) {
            if (what == IN_ATTRIB) {
                forget_inside(d.text());
            } else {
                char path[NAME_KEPT];
                std::memcpy(path, d.path, d.length);
                forget_directory(std::string_view(path, d.length), gone ? event.wd : -1);
            }
            continue;
        }
        if (what == IN_ATTRIB) continue;  // a child's own watch tells of its attributes
        char child[NAME_KEPT];
        std::size_t length = path_child(d.text(), event.name, child, sizeof child);
        if (!length) continue;  // longer than any name kept
        std::string_view name(child, length);
        if (directory_of(name)) forget_directory(name, -1);
        if (entry* e = kept_entry(child, length, text_hash(child, length))) forget_file(e->watch, false);
    }
    if (!directory_watch && event.len == 0 && kept) forget_file(event.wd, gone);
}

void forget_all() {
    for (entry& e : slots) e.length = 0;
    kept = 0;
    for (directory& d : directories) d.length = 0;
    directory_end = 0;
    if (queue >= 0) {
        queue_signal_release(queue);
        (void)::close(queue);
    }
    queue = -1;
    by_signal = false;
}

// Brings what is kept up to date with the queue: reads it when a signal came or when its
// events are not announced by signal.
void take_events() {
    if (queue < 0 || (by_signal && !queue_signal_came(queue, &signals_seen))) return;
    if (!queue_read_events(queue, take_event)) forget_after_loss();
}

int64_t ns_of(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

bool same_status(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
           a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
           ns_of(a.st_mtim) == ns_of(b.st_mtim) && ns_of(a.st_ctim) == ns_of(b.st_ctim);
}

// A name of plain components, absolute or relative: no empty one, no "." or "..", no final "/".
bool plain_name(const char* name, std::size_t length) {
    if (!length || name[length - 1] == '/' || (name[0] == '/' && length < 2)) return false;
    for (std::size_t i = name[0] == '/' ? 1 : 0; i < length;) {
        std::size_t end = i;
        while (end < length && name[end] != '/') ++end;
        std::size_t part = end - i;
        if (part == 0) return false;
        if (name[i] == '.' && (part == 1 || (part == 2 && name[i + 1] == '.'))) return false;
        i = end + 1;
    }
    return true;
}

bool open_queue(int64_t now) {
    if (queue >= 0) return true;
    if (now < retry_at) return false;
    queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (queue < 0) {
        retry_at = now + RETRY_NS;
        return false;
    }
    by_signal = signal_wanted && queue_signal_arm(queue, &signals_seen, take_events);
    return true;
}

// Frees the slots of directories no kept status goes through (their watches with them).
void forget_unused_directories() {
    for (uint32_t i = 0; i < directory_end; ++i) {
        directory& d = directories[i];
        if (!d.length) continue;
        bool used = false;
        for (const entry& e : slots) {
            if (e.length && path_inside(std::string_view(e.name, e.length), d.text())) {
                used = true;
                break;
            }
        }
        if (used) continue;
        d.length = 0;
        if (!watch_in_use(d.watch)) remove_watch(d.watch);
    }
    while (directory_end && !directories[directory_end - 1].length) --directory_end;
}

uint32_t free_directory_slot() {
    uint32_t slot = 0;
    while (slot < directory_end && directories[slot].length) ++slot;
    return slot;
}

// Watches the directory named by the first `length` bytes of `name` (a symbolic link is
// refused by the watch itself). One watched already costs nothing, unless events were lost
// since: then its watch is set again, which tells whether the path still names the same.
bool watch_directory(const char* name, std::size_t length) {
    std::string_view path(name, length);
    directory* d = directory_of(path);
    if (d && d->verified) return true;
    char text[NAME_KEPT];
    std::memcpy(text, name, length);
    text[length] = '\0';
    int watch = ::inotify_add_watch(queue, text, DIRECTORY_EVENTS);
    if (d && watch == d->watch) {
        d->verified = true;
        return true;
    }
    // Another directory now, or none: what was kept below the old one goes with it.
    if (d) forget_directory(path, -1);
    if (watch < 0) return false;
    uint32_t slot = free_directory_slot();
    if (slot == DIRECTORIES) {
        forget_unused_directories();
        slot = free_directory_slot();
    }
    if (slot == DIRECTORIES) {
        if (!watch_in_use(watch)) remove_watch(watch);
        return false;
    }
    d = &directories[slot];
    std::memcpy(d->path, text, length + 1);
    d->length = static_cast<uint32_t>(length);
    d->watch = watch;
    d->verified = true;
    if (slot == directory_end) ++directory_end;
    return true;
}

// Keeps the status a lookup of `name` just gave, when it may be kept: the watches are set
// first, then the file is looked at again, so that a change in between is either seen by
// that second look or reported by a watch.
void offer(const char* name, std::size_t length, uint32_t hash, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || length >= NAME_KEPT || !plain_name(name, length)) return;
    int64_t now = now_ns();
    int64_t settled = now - SETTLED_NS;
    if (ns_of(st.st_ctim) > settled || ns_of(st.st_mtim) > settled) return;
    if (!open_queue(now)) return;
    // A relative name goes from the working directory, whichever path names it.
    bool absolute = name[0] == '/';
    if (!watch_directory(absolute ? "/" : ".", 1)) return;
    for (std::size_t i = 1; i < length; ++i)
        if (name[i] == '/' && !watch_directory(name, i)) return;
    int watch = ::inotify_add_watch(queue, name, FILE_EVENTS);
    if (watch < 0) return;
    struct stat again;
    if (::fstatat(AT_FDCWD, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_status(st, again)) {
        if (!watch_in_use(watch)) remove_watch(watch);
        return;
    }
    // The name's own slot, else a free way of its set, else the way not kept last.
    entry* set = &slots[hash % SETS * 2];
    entry* found = kept_entry(name, length, hash);
    int way = found ? static_cast<int>(found - set) : !set[0].length ? 0 : !set[1].length ? 1 : 1 - newest[hash % SETS];
    newest[hash % SETS] = static_cast<uint8_t>(way);
    entry& e = set[way];
    if (e.length && e.watch != watch) forget_file(e.watch, false);
    if (!e.length) ++kept;
    e.hash = hash;
    e.length = static_cast<uint32_t>(length);
    e.watch = watch;
    std::memcpy(e.name, name, length + 1);
    e.st = again;
}

}  // namespace

int status_cache_stat(const char* name, struct stat* st, bool* is_kept) {
    if (name[0] == '.' && name[1] == '/' && name[2]) name += 2;  // the same file as without "./"
    std::size_t length = std::strlen(name);
    uint32_t hash = text_hash(name, length);
    take_events();
    if (is_kept) *is_kept = false;
    if (kept && length) {
        if (const entry* e = kept_entry(name, length, hash)) {
            *st = e->st;
            if (is_kept) *is_kept = true;
            return 0;
        }
    }
    ++misses;
    if (::stat(name, st) != 0) return -1;
    offer(name, length, hash, *st);
    if (is_kept) *is_kept = kept && length && kept_entry(name, length, hash) != nullptr;
    return 0;
}

void status_cache_watch_directory(const char* directory) {
    if (directory[0] == '.' && directory[1] == '/' && directory[2]) directory += 2;
    std::size_t length = std::strlen(directory);
    while (length > 1 && directory[length - 1] == '/') --length;  // "/srv/www/" is "/srv/www"
    if (length >= NAME_KEPT) return;
    char name[NAME_KEPT];
    std::memcpy(name, directory, length);
    name[length] = '\0';
    bool absolute = name[0] == '/';
    if ((!(absolute && length == 1) && !plain_name(name, length)) || !open_queue(now_ns())) return;
    if (!watch_directory(absolute ? "/" : ".", 1)) return;
    for (std::size_t i = 1; i <= length; ++i)
        if ((i == length || name[i] == '/') && !watch_directory(name, i)) return;
}

bool status_cache_keeps(const char* name) {
    if (name[0] == '.' && name[1] == '/' && name[2]) name += 2;
    std::size_t length = std::strlen(name);
    return kept && length && kept_entry(name, length, text_hash(name, length)) != nullptr;
}

void status_cache_clear() { forget_all(); }

void status_cache_set_clock(int64_t (*now)()) { test_clock = now; }
void status_cache_use_signal(bool use) {
    forget_all();
    signal_wanted = use;
}
bool status_cache_by_signal() { return by_signal; }
uint32_t status_cache_entries() { return kept; }
uint64_t status_cache_misses() { return misses; }

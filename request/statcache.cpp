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

namespace {

// A status is kept only of a file left alone this long: one just written is likely to be
// written again, and a change in the same clock tick as the lookup leaves its times as they were.
constexpr int64_t SETTLED_NS = int64_t{2} * 1000000000;
constexpr int64_t RETRY_NS = int64_t{1} * 1000000000;  // after the queue could not be opened
constexpr uint32_t SLOTS = 256;          // direct-mapped by the name's hash
constexpr std::size_t NAME_KEPT = 240;   // longest name kept, its zero byte included
constexpr uint32_t DIRECTORIES = 128;    // directories watched at once
constexpr uint32_t WATCHES_MAX = 4096;   // watches added before everything starts anew

// Directories: what moves, removes or replaces a name in them, and changes of their own
// mode, owner or place. Their children's attributes come with the children's own watches;
// a name made anew cannot be one a kept status went through, which exists already.
constexpr uint32_t DIRECTORY_EVENTS =
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Files: any write, any change of mode, owner, times or links, whatever name it came through.
constexpr uint32_t FILE_EVENTS =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

struct entry {
    uint32_t hash;
    uint32_t length;  // 0: free
    char name[NAME_KEPT];
    struct stat st;
};

struct directory {
    uint32_t length;
    int watch;
    char path[NAME_KEPT];
};

entry slots[SLOTS];
uint32_t kept = 0;
directory directories[DIRECTORIES];
uint32_t directory_count = 0;
uint32_t watches = 0;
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


// Drops every kept status and every watch (closing the descriptor removes them all at once,
// with nothing left in a queue to read).
void forget_all() {
    if (kept)
        for (entry& e : slots) e.length = 0;
    kept = 0;
    directory_count = 0;
    watches = 0;
    if (queue >= 0) (void)::close(queue);
    queue = -1;
    by_signal = false;
}

bool is_watched_directory(const char* path, std::size_t length) {
    for (uint32_t i = 0; i < directory_count; ++i)
        if (directories[i].length == length && std::memcmp(directories[i].path, path, length) == 0) return true;
    return false;
}

bool is_kept(const char* name, std::size_t length) {
    const entry& e = slots[text_hash(name, length) % SLOTS];
    return e.length == length && std::memcmp(e.name, name, length) == 0;
}

// Whether an event may change what a kept status says. A child's attributes, reported to
// its directory's watch, are reported to the child's own watch too; a removed watch is
// announced by the event that removed it. A name removed, moved or moved onto in a
// watched directory matters only when a kept status goes through it: when it is itself
// kept or a watched directory (the names beside them come and go freely).
bool matters(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return true;
    uint32_t what = event.mask & ~IN_ISDIR;
    if (what == IN_IGNORED) return false;
    if (what == IN_ATTRIB && event.len > 0) return false;
    if (event.len == 0) return true;  // the file or directory itself
    std::size_t name_length = std::strlen(event.name);
    bool known = false;
    for (uint32_t i = 0; i < directory_count; ++i) {
        const directory& d = directories[i];
        if (d.watch != event.wd) continue;
        known = true;
        char child[NAME_KEPT];
        std::size_t base = d.length == 1 ? 0 : d.length;  // "/" + name, not "//" + name
        if (base + 1 + name_length >= sizeof child) continue;  // longer than any name kept
        std::memcpy(child, d.path, base);
        child[base] = '/';
        std::memcpy(child + base + 1, event.name, name_length + 1);
        std::size_t length = base + 1 + name_length;
        if (is_watched_directory(child, length) || is_kept(child, length)) return true;
    }
    return !known;
}

// Reads what the queue holds, without waiting; anything that matters drops every status.
void take_events() {
    if (queue < 0) {
        forget_all();
        return;
    }
    if (queue_read_events(queue, matters)) forget_all();
}

int64_t ns_of(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

bool same_status(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
           a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
           ns_of(a.st_mtim) == ns_of(b.st_mtim) && ns_of(a.st_ctim) == ns_of(b.st_ctim);
}

// An absolute name of plain components: no empty one, no "." or "..", no final "/".
bool plain_name(const char* name, std::size_t length) {
    if (length < 2 || name[0] != '/' || name[length - 1] == '/') return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] != '/') continue;
        const char* c = name + i + 1;
        if (*c == '/') return false;
        if (c[0] == '.' && (c[1] == '/' || c[1] == '\0')) return false;
        if (c[0] == '.' && c[1] == '.' && (c[2] == '/' || c[2] == '\0')) return false;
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
    by_signal = signal_wanted && queue_signal_arm(queue, &signals_seen);
    return true;
}

// Watches the directory named by the first `length` bytes of `name` (a symbolic link is
// refused by the watch itself).
bool watch_directory(const char* name, std::size_t length) {
    if (is_watched_directory(name, length)) return true;
    if (directory_count == DIRECTORIES) return false;
    directory& d = directories[directory_count];
    std::memcpy(d.path, name, length);
    d.path[length] = '\0';
    d.watch = ::inotify_add_watch(queue, d.path, DIRECTORY_EVENTS);
    if (d.watch < 0) return false;
    ++watches;
    d.length = static_cast<uint32_t>(length);
    ++directory_count;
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
    if (queue >= 0 && watches + 16 > WATCHES_MAX) forget_all();
    if (!open_queue(now)) return;
    if (!watch_directory("/", 1)) return;
    for (std::size_t i = 1; i < length; ++i)
        if (name[i] == '/' && !watch_directory(name, i)) return;
    if (::inotify_add_watch(queue, name, FILE_EVENTS) < 0) return;
    ++watches;
    struct stat again;
    if (::fstatat(AT_FDCWD, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_status(st, again)) return;
    entry& e = slots[hash % SLOTS];
    if (!e.length) ++kept;
    e.hash = hash;
    e.length = static_cast<uint32_t>(length);
    std::memcpy(e.name, name, length + 1);
    e.st = again;
}

}  // namespace

int status_cache_stat(const char* name, struct stat* st) {
    std::size_t length = std::strlen(name);
    uint32_t hash = text_hash(name, length);
    if (kept) {
        if (!by_signal || queue_signal_came(&signals_seen)) take_events();
        const entry& e = slots[hash % SLOTS];
        if (length && e.length == length && e.hash == hash && std::memcmp(e.name, name, length) == 0) {
            *st = e.st;
            return 0;
        }
    }
    ++misses;
    if (::stat(name, st) != 0) return -1;
    offer(name, length, hash, *st);
    return 0;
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

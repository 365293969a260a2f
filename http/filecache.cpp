// Small files kept in memory, checked against the request's own status lookup.
#include "http/filecache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/memory.h"
#include "util/strings.h"

namespace {

// A kept file's copy is trusted only when its change time was this far in the past when it
// was read: a write in the same clock tick as our read could otherwise leave both times as
// they were.
constexpr int64_t SETTLED_NS = int64_t{2} * 1000000000;
constexpr uint32_t SLOTS = 128;  // direct-mapped by the name's hash: at most 4 MB kept

struct entry {
    char* name;  // owned
    file_identity identity;
    uint8_t* data;  // owned, identity.size bytes
};

entry slots[SLOTS];
uint32_t kept = 0;
uint32_t disk_reads = 0;

uint32_t slot_of(const char* name) {
    return text_hash(name, std::strlen(name)) % SLOTS;
}

bool same(const file_identity& a, const file_identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns &&
           a.changed_ns == b.changed_ns;
}

void drop(entry& e) {
    if (!e.name) return;
    heap_free_ptr(&e.name);
    heap_free_ptr(&e.data);
    --kept;
}

bool read_exactly(const char* name, char* into, uint32_t size) {
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ++disk_reads;
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, into + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    return done == size;
}

int64_t (*test_clock)() = nullptr;

int64_t now_ns() {
    if (test_clock) return test_clock();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool file_cache_read(const char* name, const file_identity& identity, char* into, uint32_t size) {
    bool known = identity.inode != 0 && identity.size == size && size > 0 && size <= FILE_CACHE_MAX_SIZE;
    entry* e = known ? &slots[slot_of(name)] : nullptr;
    if (e && e->name && same(e->identity, identity) && std::strcmp(e->name, name) == 0) {
        std::memcpy(into, e->data, size);
        return true;
    }
    if (!read_exactly(name, into, size)) return false;
    // Keep the copy only of a file that has been left alone for a while.
    int64_t settled = now_ns() - SETTLED_NS;
    if (e && identity.changed_ns <= settled && identity.modified_ns <= settled) {
        drop(*e);
        e->name = heap_strdup(nullptr, name);
        e->data = static_cast<uint8_t*>(heap_alloc(nullptr, size));
        if (!e->name || !e->data) {
            heap_free_ptr(&e->name);
            heap_free_ptr(&e->data);
            return true;  // served all the same; only the copy is not kept
        }
        std::memcpy(e->data, into, size);
        e->identity = identity;
        ++kept;
    }
    return true;
}

void file_cache_clear() {
    for (entry& e : slots) drop(e);
}

void file_cache_set_clock(int64_t (*now)()) { test_clock = now; }
uint32_t file_cache_entries() { return kept; }
uint32_t file_cache_disk_reads() { return disk_reads; }

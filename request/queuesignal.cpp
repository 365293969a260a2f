// Notification descriptors armed with SIGIO.
#include "request/queuesignal.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <atomic>
#include <csignal>

#include "net/sockagent.h"

namespace {

std::atomic<uint32_t> signals{0};  // lock-free, so safe in the handler
static_assert(std::atomic<uint32_t>::is_always_lock_free);
bool handler_installed = false;
// Idle reading: the signals counted when the owners last caught up, and when that was.
uint32_t idle_seen = 0;
int64_t idle_read_at = INT64_MIN / 2;

// The descriptors armed, with the status flags that let them signal (-1: a free place).
constexpr int ARMED_MAX = 4;
struct armed_descriptor {
    std::atomic<int> descriptor{-1};
    std::atomic<int> flags{0};
    void (*catch_up)() = nullptr;  // the owner's reading of its queue while idle; not used by the handler
};
armed_descriptor armed[ARMED_MAX];
static_assert(std::atomic<int>::is_always_lock_free);

// Counts the signal and stops every armed descriptor from signalling until its owner took
// it (fcntl may be called in a handler); errno is the interrupted code's.
void on_queue_signal(int) {
    int saved = errno;
    signals.fetch_add(1, std::memory_order_relaxed);
    for (armed_descriptor& a : armed) {
        int descriptor = a.descriptor.load(std::memory_order_relaxed);
        if (descriptor >= 0) (void)::fcntl(descriptor, F_SETFL, a.flags.load(std::memory_order_relaxed) & ~O_ASYNC);
    }
    errno = saved;
}

armed_descriptor* armed_of(int descriptor) {
    for (armed_descriptor& a : armed)
        if (a.descriptor.load(std::memory_order_relaxed) == descriptor) return &a;
    return nullptr;
}

}  // namespace

bool queue_signal_arm(int descriptor, uint32_t* seen, void (*catch_up)()) {
    *seen = signals.load(std::memory_order_relaxed);
    if (descriptor < 0) return false;
    if (!handler_installed) {
        struct sigaction action {};
        action.sa_handler = on_queue_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGIO, &action, nullptr) != 0) return false;
        handler_installed = true;
    }
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    if (::pthread_sigmask(SIG_UNBLOCK, &io, nullptr) != 0) return false;
    f_owner_ex owner{F_OWNER_TID, ::gettid()};
    if (::fcntl(descriptor, F_SETOWN_EX, &owner) != 0) return false;
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) return false;
    armed_descriptor* place = armed_of(descriptor);
    if (!place) place = armed_of(-1);
    if (!place) return false;
    place->flags.store(flags | O_NONBLOCK | O_ASYNC, std::memory_order_relaxed);
    place->catch_up = catch_up;
    place->descriptor.store(descriptor, std::memory_order_relaxed);
    if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK | O_ASYNC) == 0) {
        if (catch_up) sock_set_idle_work(queue_signal_idle);
        return true;
    }
    place->descriptor.store(-1, std::memory_order_relaxed);
    place->catch_up = nullptr;
    return false;
}

int32_t queue_signal_idle(int64_t now_ms) {
    uint32_t now = signals.load(std::memory_order_relaxed);
    if (now == idle_seen) return -1;
    int64_t since = now_ms - idle_read_at;
    if (since >= 0 && since < QUEUE_IDLE_GAP_MS) return static_cast<int32_t>(QUEUE_IDLE_GAP_MS - since);
    idle_seen = now;
    idle_read_at = now_ms;
    // Each owner re-arms its descriptor before it reads: a change during the reading signals
    // anew and is read at the next call.
    for (armed_descriptor& a : armed)
        if (a.descriptor.load(std::memory_order_relaxed) >= 0 && a.catch_up) a.catch_up();
    return -1;
}

bool queue_signal_came(int descriptor, uint32_t* seen) {
    uint32_t now = signals.load(std::memory_order_relaxed);
    if (now == *seen) return false;
    *seen = now;
    if (armed_descriptor* a = armed_of(descriptor))
        (void)::fcntl(descriptor, F_SETFL, a->flags.load(std::memory_order_relaxed));
    return true;
}

void queue_signal_release(int descriptor) {
    armed_descriptor* a = descriptor >= 0 ? armed_of(descriptor) : nullptr;
    if (!a) return;
    a->descriptor.store(-1, std::memory_order_relaxed);
    a->catch_up = nullptr;
    (void)::fcntl(descriptor, F_SETFL, a->flags.load(std::memory_order_relaxed) & ~O_ASYNC);
}

bool queue_read_events(int descriptor, void (*take)(const inotify_event&)) {
    // Many events at a time: a queue left unread while a directory churned holds thousands.
    alignas(inotify_event) static char buffer[32768];
    for (;;) {
        ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            take(*event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

bool path_inside(std::string_view path, std::string_view directory) {
    if (directory == "/") return path.size() > 1 && path[0] == '/';
    if (directory == ".") return !path.empty() && path[0] != '/' && path != ".";
    return path.size() > directory.size() && path[directory.size()] == '/' &&
           path.compare(0, directory.size(), directory) == 0;
}

std::size_t path_child(std::string_view directory, std::string_view name, char* out, std::size_t size) {
    // "/" + name and "." + name are not "//name" and "./name".
    std::size_t base = directory == "." ? 0 : directory == "/" ? 1 : directory.size() + 1;
    if (base + name.size() >= size) return 0;
    if (base > 1) {
        std::memcpy(out, directory.data(), directory.size());
        out[directory.size()] = '/';
    } else if (base == 1) {
        out[0] = '/';
    }
    std::memcpy(out + base, name.data(), name.size());
    out[base + name.size()] = '\0';
    return base + name.size();
}

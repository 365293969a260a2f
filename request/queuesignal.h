/* request/queuesignal.h - a notification descriptor that announces its events with SIGIO,
 * so that its owner reads it only after a signal came instead of at every lookup.
 * The signal goes to the thread that armed the descriptor and is generated while the
 * system call that made the change runs; it is handled before that thread next returns
 * from the kernel. A change made before a request was sent is therefore counted before
 * the call that received the request returns. One handler serves every descriptor armed:
 * a signal from any of them makes each owner read its own queue once (a read of an empty
 * queue costs nothing but the read). The first signal also stops every armed descriptor
 * from signalling again until its owner has taken the signal: a directory that sees many
 * changes between two lookups wakes the server once, not at each change. */
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// Installs the handler (once), lets this thread take SIGIO and makes `descriptor`
// announce its events to this thread; `seen` is set to the signals counted so far.
// False when any step fails: the owner then reads its queue at every lookup.
// With `catch_up`, the owner's reading of its queue (the one a lookup makes: it reads only
// when a signal came), the queue is also read while the server is idle (queue_signal_idle),
// so that events do not pile up in it and cost the next request their reading.
bool queue_signal_arm(int descriptor, uint32_t* seen, void (*catch_up)() = nullptr);

// The socket agent's idle work (queue_signal_arm hands it over): once a signal came, every
// armed owner with a `catch_up` reads its queue, at most once every QUEUE_IDLE_GAP_MS of
// `now_ms` (a monotonic clock), so that a directory that keeps changing wakes the idle
// server a few times a second, not at each change. The milliseconds until it wants to be
// called again (a signal held back for the gap), or -1 when nothing waits.
constexpr int32_t QUEUE_IDLE_GAP_MS = 20;
int32_t queue_signal_idle(int64_t now_ms);

// Whether a signal came since `*seen` was taken; takes the present count into `*seen` and
// lets `descriptor` signal again first, so that an event during the read that follows
// signals anew. The owner reads its queue when this says true.
bool queue_signal_came(int descriptor, uint32_t* seen);

// Stops `descriptor` from signalling and forgets it; call it before closing the descriptor.
void queue_signal_release(int descriptor);

struct inotify_event;

// Hands every event `descriptor` holds to `take`, without waiting. False when the queue
// cannot be read (its owner can then trust nothing it kept from it), true once it is empty.
// A lost event comes as one with IN_Q_OVERFLOW in its mask.
bool queue_read_events(int descriptor, void (*take)(const inotify_event&));

// The paths the caches watch: absolute ("/", "/a/b") or relative to the working directory
// (".", "a/b"), of plain components and without a final "/".
// Whether `path` lies inside the directory `directory` (below it, not the directory itself).
[[nodiscard]] bool path_inside(std::string_view path, std::string_view directory);
// Whether `path` is `directory` or lies inside it.
[[nodiscard]] inline bool path_at_or_inside(std::string_view path, std::string_view directory) {
    return path == directory || path_inside(path, directory);
}
// The path of the entry `name` in `directory` into `out` of `size` bytes, zero-terminated;
// its length, or 0 when it does not fit.
[[nodiscard]] std::size_t path_child(std::string_view directory, std::string_view name, char* out, std::size_t size);

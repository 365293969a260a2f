/* net/sockagent.h - the socket agent arksock: does all waiting on sockets for the other
 * agents. It keeps every pending READ, WRITE (WRITEF: then shut the sending side; WRITEM:
 * the bytes wait in the socket for the next ones written on it), INPUT,
 * OUTPUT (OUTPUTN: answered once the socket's earlier writes are out, without a wait) and
 * CONNECT request, waits for all with one readiness wait of at most 0.2 seconds and
 * answers each with one reply event.
 * The agent owns its request records, their read buffers and the WRITE events it still has
 * to send; sockets stay the requesters', who close them with close_socket (the agent keeps
 * a socket's registration from request to request). */
#pragma once
#include <cstdint>

// Declares arksock (once), its methods and its one thread "", starting the socket layer
// in non-blocking mode (and the operator agent when it is not declared yet). 0; -1 when the
// agent cannot be declared or the socket layer does not start (two ERROR texts then go to
// the operator agent).
int sock_init();

// Requests the agent holds right now (all kinds); for statistics and tests.
[[nodiscard]] uint32_t sock_pending_requests();

// What the agent has asked of its readiness set since its thread started: waits made, and
// sockets added to, changed in or removed from the set. For statistics and tests.
struct sock_set_counts {
    uint32_t waits;
    uint32_t registrations;
};
[[nodiscard]] sock_set_counts sock_set_calls();

// Work for the moments when nothing else is to be done: before a wait that may sleep, the
// agent calls `work` with the monotonic clock in milliseconds (kernel_clock); it returns
// the milliseconds after which it wants another call (the wait sleeps no longer), or a
// negative number. One at a time: a later call replaces it; null removes it.
void sock_set_idle_work(int32_t (*work)(int64_t now_ms));

/* net/sockset.h - the socket agent's readiness set (a level-triggered epoll set through
 * the socket layer): which directions of each socket it watches, bringing registrations up
 * to date before a wait, the wait itself, and trimming a socket's registration once the
 * scan has served it. The set itself is `state.set` (net/sockrecords.h); a socket's
 * registration lives in its `sock_watch`. */
#pragma once
#include <cstdint>

#include "net/sockrecords.h"

namespace sockagent {

// Waits with at most this many milliseconds of sleep, and takes this many sockets a wait.
// A wait's sockets are served as one batch: their connections' records, requests and the
// answers' events are all in use at once, and 128 of them still fit the processor's cache
// where 256 did not (at 1 000 busy connections 128 served 4-5 % more requests a second).
constexpr int WAIT_MILLISECONDS = 200;
constexpr int READY_BATCH = 128;

// Registration calls, each counted in `state.calls`. Add and change: 0, else -1.
int set_add(sock_watch* w, uint32_t events);
int set_change(sock_watch* w, uint32_t events);
void set_remove(sock_watch* w);
// Has the socket's registration brought up to date before the next wait.
void sync_link(sock_watch* w);
// The directions the readiness set must watch for the socket's requests.
uint32_t wanted(const sock_watch* w);
// Brings the registrations up to date, waits up to `milliseconds` and puts every socket
// the set reports on the ready list with what it reported. 0; -1 when the set fails
// (errno tells why; an interrupted wait is no failure).
int set_wait(int milliseconds);
// Leaves a served record and trims its registration (and frees a record whose socket
// went away during the scan).
void watch_done(sock_watch* w);

}  // namespace sockagent

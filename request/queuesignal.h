/* request/queuesignal.h - a notification descriptor that announces its events with SIGIO,
 * so that its owner reads it only after a signal came instead of at every lookup.
 * The signal goes to the thread that armed the descriptor and is generated while the
 * system call that made the change runs; it is handled before that thread next returns
 * from the kernel. A change made before a request was sent is therefore counted before
 * the call that received the request returns. One handler serves every descriptor armed:
 * a signal from any of them makes each owner read its own queue once (a read of an empty
 * queue costs nothing but the read). */
#pragma once
#include <cstdint>

// Installs the handler (once), lets this thread take SIGIO and makes `descriptor`
// announce its events to this thread; `seen` is set to the signals counted so far.
// False when any step fails: the owner then reads its queue at every lookup.
bool queue_signal_arm(int descriptor, uint32_t* seen);

// Whether a signal came since `*seen` was taken; takes the present count into `*seen`
// first, so that an event during the read that follows signals again.
bool queue_signal_came(uint32_t* seen);

struct inotify_event;

// Reads every event `descriptor` holds, without waiting. True as soon as `matters` says so
// of one, or when the queue cannot be read (nothing kept from it can be trusted then);
// false once it is empty.
bool queue_read_events(int descriptor, bool (*matters)(const inotify_event&));

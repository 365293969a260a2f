/* net/timeragent.h - the timer agent arktime: alarms for other threads, once after a
 * delay (ALARM), repeatedly at an interval (CLOCK) or at a given moment (WAKEUP). Each
 * requester has at most one pending timer: a new request replaces its earlier ones. One
 * platform timer (the socket layer's wake timer) is armed for the earliest; when it fires
 * the kernel sends TIMER and every due requester gets TIME_ALARM with its own body back.
 * The agent owns its timer records and the bodies it keeps for them. */
#pragma once
#include <cstdint>

// Declares arktime (once), its methods and its one thread "". 0; -1 when the agent or
// its thread cannot be declared.
int time_init();

// Timers the agent holds right now; for tests.
[[nodiscard]] uint32_t time_pending_timers();

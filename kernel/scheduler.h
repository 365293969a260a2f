/* kernel/scheduler.h - what the kernel's records code (kernel.cpp) and the scheduler
 * (scheduler.cpp) share: the active list, the set of queues the event pass visits,
 * the shutdown state and the signal handler. Kernel-internal; agents include
 * kernel/kernel.h only. The scheduler owns its priority buckets (freed by
 * sched_release); everything else here is borrowed from the kernel's records. */
#pragma once
#include <cstdint>

#include "kernel/kernel.h"

// Start and end of the scheduler state (called by kernel_init and kernel_term).
void sched_reset();
void sched_release();

// Makes sure the active list has a bucket for `priority`; false when memory is short.
[[nodiscard]] bool sched_bucket_ready(int16_t priority);
// Puts a thread on the active list behind the ready threads of its priority and above;
// it becomes THREAD_ACTIVE and its agent's activation_count grows.
void sched_activate(Thread* thread);
// Takes a thread off the active list (no-op when it is not on it) and forgets its
// waiting state; used when a thread is freed.
void sched_forget(Thread* thread);

// True when `thread` is running a module right now; then thread_free is deferred to
// the end of that module (see sched_defer_free).
[[nodiscard]] bool sched_running(const Thread* thread);
// The thread whose module (or initialiser) is running, or null.
[[nodiscard]] Thread* sched_current();
void sched_defer_free(bool drop_queue);

// The event pass visits only the queues in its set: call after anything that may make
// a queue worth a visit (an event queued, a thread waiting, a shutdown) and before a
// queue is freed.
void pass_note(EventQueue* queue);
void pass_forget(EventQueue* queue);
// True while a shutdown is pending (SHUTDOWN still to be sent to new queues).
[[nodiscard]] bool sched_shutdown_pending();

// The agents in declaration order (null after the last).
[[nodiscard]] Agent* agent_find_first();
[[nodiscard]] Agent* agent_find_next(const Agent* agent);

// Installs the handler for SIGINT, SIGTERM, SIGSEGV, SIGALRM and SIGUSR1.
void signals_install();

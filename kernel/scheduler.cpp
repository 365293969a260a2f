// The dialog engine and the scheduler: kernel_step with its event pass, the active
// list, shutdown and the timer alarm, the signal handler and the io_* helpers.
//
// A step costs what its work costs, not what the kernel holds:
// - The active list is one list in run order, cut into buckets, one per agent
//   priority (highest first). A thread joins the tail of its bucket, so activation
//   never walks the threads that are ready already.
// - The event pass visits only the queues in its set: queues holding events that a
//   waiting thread can take, queues holding events with a timeout, and queues still
//   owed SHUTDOWN. The set is a pairing heap ordered as the kernel's full walk would
//   be (agent in declaration order, then queue number), so the queues are visited in
//   that order, each at most once per pass, and a queue that gains events during a
//   pass is visited in the same pass when it lies ahead of the pass's position.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "kernel/console.h"
#include "kernel/kernel.h"
#include "kernel/scheduler.h"
#include "util/memory.h"

int16_t next_event = EVENT_NONE;
int16_t fault_raised = 0;
int16_t fault_event = -2;
int16_t yield_code = 0;
int16_t io_done = 1;

// The ready threads of one priority: a run of the active list ending at `tail`.
struct priority_bucket {
    priority_bucket* next;
    priority_bucket* prev;
    int16_t priority;
    int32_t count;
    Thread* tail;  // last thread of the run; null when the bucket is empty
};

namespace {

bool sched_ready = false;
list_node buckets;   // priority_bucket records, highest priority first
Thread active_head;  // sentinel of the active list: sched_right is the first ready thread

// The pass sets: while a pass runs, pass_sets[current] holds the queues still ahead of
// it and the other set the queues for the next pass. pass_member is 1 + the set's index.
EventQueue* pass_sets[2];
int pass_current = 0;
bool in_pass = false;
const EventQueue* pass_cursor = nullptr;
int32_t pass_now = 0;  // the clock, read once per pass when a timed queue is visited

// The thread whose module (or initialiser) is running, and a free it asked for.
Thread* running = nullptr;
bool free_deferred = false;
bool free_drop_queue = false;

// Written by the signal handler.
volatile std::sig_atomic_t shutdown_flag = 0;
volatile std::sig_atomic_t shutdown_reason = 0;
volatile std::sig_atomic_t stop_flag = 0;
volatile std::sig_atomic_t alarm_flag = 0;
volatile std::sig_atomic_t reopen_flag = 0;  // SIGUSR1: log files are to be opened afresh
volatile std::sig_atomic_t signal_stop = 0;
volatile std::sig_atomic_t looping_stamp = 0;
bool shutdown_broadcast = false;  // every queue has been put in the pass set for SHUTDOWN

// --- Active list -----------------------------------------------------------------

priority_bucket* bucket_first() { return reinterpret_cast<priority_bucket*>(buckets.next); }
priority_bucket* bucket_end() { return reinterpret_cast<priority_bucket*>(&buckets); }

priority_bucket* bucket_find(int16_t priority) {
    for (priority_bucket* b = bucket_first(); b != bucket_end() && b->priority >= priority; b = b->next)
        if (b->priority == priority) return b;
    return nullptr;
}

priority_bucket* bucket_make(int16_t priority) {
    priority_bucket* at = bucket_first();
    while (at != bucket_end() && at->priority > priority) at = at->next;
    auto* b = static_cast<priority_bucket*>(list_node_new(at->prev, sizeof(priority_bucket)));
    if (b) b->priority = priority;
    return b;
}

// The agent's bucket; buckets are made by thread_new, so one exists. Should the agent's
// priority have changed since and no memory be left for its bucket, the nearest lower
// (else the lowest) bucket serves.
priority_bucket* bucket_of(Agent* agent) {
    priority_bucket* b = agent->sched_bucket;
    if (b && b->priority == agent->priority) return b;
    b = bucket_find(agent->priority);
    if (!b) b = bucket_make(agent->priority);
    if (!b) {
        b = bucket_first();
        while (b->next != bucket_end() && b->priority > agent->priority) b = b->next;
    }
    agent->sched_bucket = b;
    return b;
}

void link_after(Thread* thread, Thread* after) {
    thread->sched_left = after;
    thread->sched_right = after->sched_right;
    after->sched_right->sched_left = thread;
    after->sched_right = thread;
}

void take_off_list(Thread* thread) {
    priority_bucket* b = thread->sched_bucket;
    if (!b) return;
    if (b->tail == thread) b->tail = b->count > 1 ? thread->sched_left : nullptr;
    --b->count;
    thread->sched_left->sched_right = thread->sched_right;
    thread->sched_right->sched_left = thread->sched_left;
    thread->sched_left = thread;
    thread->sched_right = thread;
    thread->sched_bucket = nullptr;
}

bool is_waiting(const Thread* thread) {
    return thread->sched_state == THREAD_WAITING || thread->sched_state == THREAD_SUSPENDED;
}

// Frees the current event, takes the thread off the active list and makes it wait.
void deactivate(Thread* thread, int16_t state) {
    if (thread->current_event) {
        heap_free(thread->current_event);
        thread->current_event = nullptr;
    }
    take_off_list(thread);
    thread->sched_state = state;
    ++thread->queue->waiting_threads;
    if (thread->queue->event_count > 0) pass_note(thread->queue);
}

// --- Pass set (pairing heap) ---------------------------------------------------------

bool before(const EventQueue* a, const EventQueue* b) {
    if (a->agent->order != b->agent->order) return a->agent->order < b->agent->order;
    return a->id.number < b->id.number;
}

// Melds two heap roots (each with no siblings) into one.
EventQueue* meld(EventQueue* a, EventQueue* b) {
    if (!a) return b;
    if (!b) return a;
    if (before(b, a)) {
        EventQueue* swap = a;
        a = b;
        b = swap;
    }
    b->pass_sibling = a->pass_child;
    if (b->pass_sibling) b->pass_sibling->pass_prev = b;
    b->pass_prev = a;
    a->pass_child = b;
    return a;
}

// Melds a list of siblings into one heap: pairs left to right, then right to left.
EventQueue* merge_siblings(EventQueue* first) {
    EventQueue* pairs = nullptr;  // melded pairs, the last one first
    while (first) {
        EventQueue* a = first;
        EventQueue* b = a->pass_sibling;
        first = b ? b->pass_sibling : nullptr;
        a->pass_sibling = a->pass_prev = nullptr;
        if (b) b->pass_sibling = b->pass_prev = nullptr;
        EventQueue* pair = meld(a, b);
        pair->pass_sibling = pairs;
        pairs = pair;
    }
    EventQueue* root = nullptr;
    while (pairs) {
        EventQueue* next = pairs->pass_sibling;
        pairs->pass_sibling = nullptr;
        root = meld(root, pairs);
        pairs = next;
    }
    if (root) root->pass_prev = nullptr;
    return root;
}

void heap_insert(int set, EventQueue* queue) {
    queue->pass_child = queue->pass_sibling = queue->pass_prev = nullptr;
    pass_sets[set] = meld(pass_sets[set], queue);
    pass_sets[set]->pass_prev = nullptr;
    queue->pass_member = static_cast<int16_t>(set + 1);
}

EventQueue* heap_pop(int set) {
    EventQueue* root = pass_sets[set];
    if (!root) return nullptr;
    pass_sets[set] = merge_siblings(root->pass_child);
    root->pass_child = root->pass_sibling = root->pass_prev = nullptr;
    root->pass_member = 0;
    return root;
}

void heap_remove(EventQueue* queue) {
    int set = queue->pass_member - 1;
    if (pass_sets[set] == queue) {
        (void)heap_pop(set);
        return;
    }
    EventQueue* prev = queue->pass_prev;
    if (prev->pass_child == queue)
        prev->pass_child = queue->pass_sibling;
    else
        prev->pass_sibling = queue->pass_sibling;
    if (queue->pass_sibling) queue->pass_sibling->pass_prev = prev;
    EventQueue* rest = merge_siblings(queue->pass_child);
    pass_sets[set] = meld(pass_sets[set], rest);
    queue->pass_child = queue->pass_sibling = queue->pass_prev = nullptr;
    queue->pass_member = 0;
}

// Whether the event pass has something to do with the queue.
bool pass_wanted(const EventQueue* queue) {
    if (shutdown_flag && !queue->shutdown_sent) return true;
    if (queue->event_count <= 0) return false;
    if (queue->waiting_threads > 0) return true;
    return !shutdown_flag && queue->has_timeouts && queue->expiry_bound != 0;
}

// --- Event pass ----------------------------------------------------------------------

// Expires the queued events whose expiry lies before now and narrows the bound.
void expire_events(EventQueue* queue, int32_t now) {
    int32_t bound = 0;
    for (auto* e = reinterpret_cast<Event*>(queue->events.next); e != reinterpret_cast<Event*>(&queue->events);) {
        Event* next = e->next;
        if (e->expiry != 0 && e->expiry < now)
            (void)event_lapse(queue, e);
        else if (e->expiry != 0 && (bound == 0 || e->expiry < bound))
            bound = e->expiry;
        e = next;
    }
    queue->expiry_bound = bound;
}

// Resolves the queued events' methods once, then hands the highest-priority (oldest
// among equals) event to the thread and activates it. A suspended thread of an agent with
// a wait test takes only an answer: strays are thrown away, events for its dialog stay
// queued (it is not activated while only those are there).
void deliver(EventQueue* queue, Thread* thread) {
    Agent* agent = queue->agent;
    WaitTest test = thread->sched_state == THREAD_SUSPENDED ? agent->wait_test : nullptr;
    Event* chosen = nullptr;
    for (auto* e = reinterpret_cast<Event*>(queue->events.next); e != reinterpret_cast<Event*>(&queue->events);) {
        Event* next = e->next;
        if (e->priority == 0) {
            Method* method = method_of_event(agent, e);
            if (!method) {
                (void)send_text_event(operator_queue, "ERROR", "Event %s not declared by %s", e->name, agent->name);
                (void)event_refuse(queue, e);
                e = next;
                continue;
            }
            if (method->event_number == EVENT_DISCARD) {
                (void)event_free(event_take(queue, e));
                e = next;
                continue;
            }
            e->priority = method->priority;
            e->event_number = method->event_number;
        }
        int16_t verdict = test ? test(thread, e) : WAIT_ANSWER;
        if (verdict == WAIT_STRAY)
            (void)event_drop(queue, e);
        else if (verdict == WAIT_ANSWER && (!chosen || e->priority > chosen->priority))
            chosen = e;
        e = next;
    }
    if (!chosen) return;
    if (thread->sched_state == THREAD_WAITING) thread->saved_next_event = chosen->event_number;
    thread->current_event = event_take(queue, chosen);
    sched_activate(thread);
}

void visit(EventQueue* queue) {
    if (shutdown_flag) {
        if (!queue->shutdown_sent) {
            // The body is the reason as a message "w". Should memory be short, the queue
            // stays owed SHUTDOWN and the next pass tries again.
            int reason = shutdown_reason;
            const uint8_t body[2] = {static_cast<uint8_t>(reason >> 8), static_cast<uint8_t>(reason)};
            if (event_post(queue->id, NULL_QUEUE_ID, "SHUTDOWN", body, 2, nullptr, nullptr, nullptr, 0) == 0)
                queue->shutdown_sent = 1;
        }
    } else if (queue->has_timeouts && queue->expiry_bound != 0) {
        if (pass_now == 0) pass_now = kernel_now();
        if (queue->expiry_bound < pass_now) expire_events(queue, pass_now);
    }
    if (queue->event_count <= 0 || queue->waiting_threads <= 0) return;
    for (auto* t = reinterpret_cast<Thread*>(queue->threads.next); t != reinterpret_cast<Thread*>(&queue->threads);
         t = t->next)
        if (is_waiting(t)) {
            deliver(queue, t);
            return;
        }
}

void event_pass() {
    if (alarm_flag) {
        // TIMER carries an empty text. Kept for the next step when memory is short.
        static const uint8_t empty_text = 0;
        if (event_post(timer_queue, NULL_QUEUE_ID, "TIMER", &empty_text, 1, nullptr, nullptr, nullptr, 0) == 0 ||
            kernel_error != KERNEL_NO_MEMORY)
            alarm_flag = 0;
    }
    if (reopen_flag) {
        // REOPEN carries an empty text; without a queue to take it the signal is dropped.
        static const uint8_t empty_text = 0;
        if (event_post(reopen_queue, NULL_QUEUE_ID, "REOPEN", &empty_text, 1, nullptr, nullptr, nullptr, 0) == 0 ||
            kernel_error != KERNEL_NO_MEMORY)
            reopen_flag = 0;
    }
    if (shutdown_flag && !shutdown_broadcast) {
        // Every queue is owed SHUTDOWN: all join the pass (once; later queues join as made).
        shutdown_broadcast = true;
        for (Agent* agent = agent_find_first(); agent; agent = agent_find_next(agent))
            for (auto* q = reinterpret_cast<EventQueue*>(agent->queues.next);
                 q != reinterpret_cast<EventQueue*>(&agent->queues); q = q->next)
                pass_note(q);
    }
    in_pass = true;
    pass_now = 0;
    int set = pass_current;
    while (EventQueue* queue = heap_pop(set)) {
        // The queue visited next: its thread and oldest event are fetched during this visit.
        if (const EventQueue* next = pass_sets[set]) {
            __builtin_prefetch(next->threads.next);
            __builtin_prefetch(next->events.next);
        }
        pass_cursor = queue;
        visit(queue);
        pass_note(queue);  // behind the cursor: the next pass
    }
    in_pass = false;
    pass_cursor = nullptr;
    pass_current = set ^ 1;
    stop_flag = 0;
}

// --- Dialog engine ---------------------------------------------------------------------

bool trace_on(const Agent* agent, const Thread* thread) {
    return agent->animate && thread->animate && agent->module_names && agent->state_names && agent->event_names;
}

const char* name_of(const char* const* names, int16_t number, int16_t count) {
    return number >= 0 && number < count ? names[number] : "?";
}

// Calls a module with the thread marked as running; true when the module freed it.
bool call(Module module, Thread* thread) {
    running = thread;
    module(thread);
    running = nullptr;
    if (!free_deferred) return false;
    free_deferred = false;
    (void)thread_free(thread, free_drop_queue);
    return true;
}

enum class Run { done, destroyed, dialog_error };

Run run_thread(Thread* t) {
    Agent* a = t->queue->agent;
    next_event = t->saved_next_event;
    if (t->state == -1) {
        next_event = a->first_event;
        if (call(a->initialiser, t)) return Run::destroyed;
        t->state = 0;
        if (next_event == EVENT_NONE) {
            deactivate(t, THREAD_WAITING);
            t->saved_next_event = next_event;
            return Run::done;
        }
    }
    const int16_t events = a->event_count;
    do {
        if (t->action == 0) {
            t->event = next_event;
            if (t->event < 0 || t->event >= events) {
                console_print("%s: state %d - event %d is out of range", a->name, t->state, t->event);
                return Run::dialog_error;
            }
            t->saved_state = t->state;
            t->action = a->action_table[t->state * events + t->event];
            if (t->action == 0 && a->defaults_state >= 0) {
                t->state = a->defaults_state;
                t->action = a->action_table[t->state * events + t->event];
            }
            if (trace_on(a, t)) {
                console_print("%-10s %4ld> %s:", a->name, static_cast<long>(t->id),
                              name_of(a->state_names, t->saved_state, a->state_count));
                console_print("%-10s %4ld>     (--) %s", a->name, static_cast<long>(t->id),
                              name_of(a->event_names, t->event, events));
            }
            if (t->action == 0) {
                console_print("%s: state %d - event %d is not accepted", a->name, t->state, t->event);
                return Run::dialog_error;
            }
            next_event = EVENT_NONE;
            t->action_ptr = a->vector_table + a->vector_index_table[t->action];
        }
        fault_event = -2;
        io_done = 1;
        fault_raised = 0;
        yield_code = YIELD_CONTINUE;
        while (*t->action_ptr != -1) {
            if (trace_on(a, t))
                console_print("%-10s %4ld>           + %s", a->name, static_cast<long>(t->id),
                              name_of(a->module_names, *t->action_ptr, a->module_count));
            if (call(a->module_table[*t->action_ptr], t)) return Run::destroyed;
            if (yield_code != YIELD_RETRY) ++t->action_ptr;
            if (fault_raised || yield_code != YIELD_CONTINUE) break;
        }
        if (fault_raised) {
            if (fault_event != -2) t->event = fault_event;
            next_event = t->event;
            if (trace_on(a, t))
                console_print("%-10s %4ld>     (=>) %s", a->name, static_cast<long>(t->id),
                              name_of(a->event_names, t->event, events));
            t->action = 0;
            if (t->state == a->defaults_state) t->state = t->saved_state;
        } else if (stop_flag) {
            deactivate(t, THREAD_WAITING);
        } else if (*t->action_ptr == -1) {
            int16_t state = a->next_state_table[t->state * events + t->event];
            t->state = state == a->defaults_state ? t->saved_state : state;
            t->action = 0;
            if (next_event == EVENT_NONE) {
                deactivate(t, THREAD_WAITING);
            } else if (next_event == EVENT_TERMINATE) {
                (void)thread_free(t, true);
                return Run::destroyed;
            }
        } else if (yield_code == YIELD_RETRY) {
            break;
        } else if (yield_code == YIELD_SUSPEND) {
            deactivate(t, THREAD_SUSPENDED);
        }
    } while (t->sched_state == THREAD_ACTIVE);
    t->saved_next_event = next_event;
    return Run::done;
}

// With many connections the record and context of a thread are long out of the cache by
// its turn (every other connection's turn came between), and its first steps wait for them.
// The next ready thread's are fetched while this one runs: the record and the context that
// follows it in the same block, WARM_BYTES in all (a thread's turn reads most of them).
constexpr std::size_t WARM_BYTES = 1024;
constexpr std::size_t CACHE_LINE = 64;

void warm(const Thread* thread) {
    if (thread == &active_head) return;
    const char* at = reinterpret_cast<const char*>(thread);
    for (std::size_t offset = 0; offset < WARM_BYTES; offset += CACHE_LINE) __builtin_prefetch(at + offset, 1);
}

// --- Signals -----------------------------------------------------------------------------

void on_signal(int number) {
    if (number == SIGUSR1) {  // not a shutdown signal: the looping guard does not see it
        reopen_flag = 1;
        return;
    }
    if (number == SIGALRM) {
        looping_stamp = 0;
    } else {
        std::sig_atomic_t now = kernel_now();
        if (looping_stamp == 0) {
            looping_stamp = now;
        } else if (now - looping_stamp > 2) {
            static const char text[] = "Application looping - aborted\n";
            ssize_t written = write(STDOUT_FILENO, text, sizeof text - 1);
            (void)written;
            std::abort();
        }
    }
    switch (number) {
        case SIGALRM:
            alarm_flag = 1;
            break;
        case SIGINT:
            shutdown_reason = SHUTDOWN_INTERRUPT;
            stop_flag = 1;
            signal_stop = 1;
            shutdown_flag = 1;
            break;
        case SIGTERM:
            shutdown_reason = SHUTDOWN_TERMINATE;
            stop_flag = 1;
            signal_stop = 1;
            shutdown_flag = 1;
            break;
        case SIGSEGV:
            shutdown_reason = SHUTDOWN_SEGMENT;
            stop_flag = 1;
            signal_stop = 1;
            shutdown_flag = 1;
            std::signal(SIGSEGV, SIG_DFL);
            break;
        default:
            break;
    }
}

}  // namespace

// --- Shared with kernel.cpp ------------------------------------------------------------

void sched_reset() {
    list_reset(&buckets);
    std::memset(&active_head, 0, sizeof active_head);
    active_head.sched_left = &active_head;
    active_head.sched_right = &active_head;
    pass_sets[0] = pass_sets[1] = nullptr;
    pass_current = 0;
    in_pass = false;
    pass_cursor = nullptr;
    running = nullptr;
    free_deferred = false;
    shutdown_flag = 0;
    shutdown_reason = 0;
    stop_flag = 0;
    alarm_flag = 0;
    reopen_flag = 0;
    signal_stop = 0;
    looping_stamp = 0;
    shutdown_broadcast = false;
    next_event = EVENT_NONE;
    fault_raised = 0;
    fault_event = -2;
    yield_code = 0;
    io_done = 1;
    sched_ready = true;
}

void sched_release() {
    while (!list_empty(&buckets)) list_node_free(buckets.next);
    active_head.sched_left = &active_head;
    active_head.sched_right = &active_head;
    pass_sets[0] = pass_sets[1] = nullptr;
    sched_ready = false;
}

bool sched_bucket_ready(int16_t priority) { return bucket_find(priority) || bucket_make(priority); }

void sched_activate(Thread* thread) {
    if (is_waiting(thread)) --thread->queue->waiting_threads;
    if (!thread->sched_bucket) {
        priority_bucket* b = bucket_of(thread->queue->agent);
        Thread* after = &active_head;
        if (b->count > 0) {
            after = b->tail;
        } else {
            for (priority_bucket* h = b->prev; h != bucket_end(); h = h->prev)
                if (h->count > 0) {
                    after = h->tail;
                    break;
                }
        }
        link_after(thread, after);
        b->tail = thread;
        ++b->count;
        thread->sched_bucket = b;
    }
    thread->sched_state = THREAD_ACTIVE;
    ++thread->queue->agent->activation_count;
}

void sched_forget(Thread* thread) {
    take_off_list(thread);
    if (is_waiting(thread)) --thread->queue->waiting_threads;
    thread->sched_state = 0;
}

bool sched_running(const Thread* thread) { return thread == running; }
Thread* sched_current() { return running; }

void sched_defer_free(bool drop_queue) {
    free_drop_queue = free_deferred ? (free_drop_queue || drop_queue) : drop_queue;
    free_deferred = true;
}

void pass_note(EventQueue* queue) {
    if (queue->pass_member || !pass_wanted(queue)) return;
    int set = pass_current;
    if (in_pass && !before(pass_cursor, queue)) set ^= 1;
    heap_insert(set, queue);
}

void pass_forget(EventQueue* queue) {
    if (queue->pass_member) heap_remove(queue);
}

bool sched_shutdown_pending() { return shutdown_flag != 0; }

void signals_install() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress sees EINTR
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
    (void)sigaction(SIGSEGV, &action, nullptr);
    (void)sigaction(SIGALRM, &action, nullptr);
    (void)sigaction(SIGUSR1, &action, nullptr);
}

// --- Public operations ---------------------------------------------------------------------

int kernel_step() {
    if (!sched_ready) {
        kernel_error = KERNEL_NOT_INITIALISED;
        return 0;
    }
    event_pass();
    Thread* thread = active_head.sched_right;
    if (thread == &active_head) return 0;
    warm(thread->sched_right);
    if (run_thread(thread) == Run::dialog_error) (void)thread_free(thread, false);
    return 1;
}

void request_shutdown() {
    shutdown_reason = SHUTDOWN_REQUESTED;
    shutdown_flag = 1;
}

int16_t kernel_shutdown_reason() { return shutdown_flag ? static_cast<int16_t>(shutdown_reason) : 0; }
bool kernel_stopped_by_signal() { return signal_stop != 0; }

void raise_fault(int16_t event) {
    fault_raised = 1;
    fault_event = event;
}

void suspend_thread() { yield_code = YIELD_SUSPEND; }

void set_retry(bool retry) { yield_code = retry ? YIELD_RETRY : YIELD_CONTINUE; }

int io_check(int result) {
    if (result >= 0) {
        io_done = 1;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == 10035) {
        io_done = 0;
        errno = EAGAIN;
    } else {
        io_done = 1;
    }
    if (!io_done) set_retry(true);
    return result;
}

int io_create(const char* name, int mode) {
    return io_check(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
}

int io_open_binary(const char* name, int flags) {
    return io_check(::open(name, flags | O_CLOEXEC, S_IRUSR | S_IWUSR));
}

int io_open_text(const char* name, int flags) {
    return io_check(::open(name, flags | O_CLOEXEC, S_IRUSR | S_IWUSR));
}

int io_read(int handle, void* buffer, uint16_t count) {
    return io_check(static_cast<int>(::read(handle, buffer, count)));
}

int io_write(int handle, const void* buffer, uint16_t count) {
    return io_check(static_cast<int>(::write(handle, buffer, count)));
}

int io_close(int handle) { return io_check(::close(handle)); }

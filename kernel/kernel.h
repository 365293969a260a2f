/* kernel/kernel.h - the agent kernel: agents, methods, event queues, threads and
 * events, the registry that finds them by name (queues by number), the dialog engine
 * and the scheduler.
 * The kernel owns every record: an agent its methods and queues, a queue its queued
 * events and its threads, a thread its name, context block and current event. An
 * event taken with event_take belongs to the caller, who frees it with event_free.
 * Dialog tables are the agent's own static data (see kernel/dialog.h). */
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/lists.h"
#include "util/memory.h"
#include "util/symbols.h"

struct Agent;
struct Method;
struct EventQueue;
struct Event;
struct Thread;
struct priority_bucket;

// A module (or an agent's initialiser): a short step of a dialog run for a thread.
using Module = void (*)(Thread*);

// The address of an event queue: node 0 and a queue number from 1 up. {0, 0} is the
// null id; sending to it does nothing.
struct QueueId {
    int32_t node;
    int32_t number;
};
constexpr QueueId NULL_QUEUE_ID{0, 0};
constexpr bool queue_id_null(QueueId id) { return id.number == 0; }
constexpr bool operator==(QueueId a, QueueId b) { return a.node == b.node && a.number == b.number; }

// Dialog events with a meaning of their own.
constexpr int16_t EVENT_NONE = -2;       // next_event: wait for an external event
constexpr int16_t EVENT_TERMINATE = -1;  // next_event: end the thread
// A method whose event number is EVENT_DISCARD accepts its events and throws them away.
constexpr int16_t EVENT_DISCARD = -2;

// Thread scheduling states.
constexpr int16_t THREAD_ACTIVE = 1;     // on the active list
constexpr int16_t THREAD_WAITING = 2;    // waits for an external event to dispatch
constexpr int16_t THREAD_SUSPENDED = 3;  // waits for an external event to resume its vector

// Yield codes (yield_code).
constexpr int16_t YIELD_CONTINUE = 0;
constexpr int16_t YIELD_RETRY = 1;    // run the same module again at the thread's next turn
constexpr int16_t YIELD_SUSPEND = 2;  // suspend the thread until an event arrives

// What an event that reaches a suspended thread is to it (an agent's wait_test says).
constexpr int16_t WAIT_ANSWER = 0;  // what the thread waits for: its vector goes on with it
constexpr int16_t WAIT_LATER = 1;   // for its dialog: stays queued until the thread waits in a state again
constexpr int16_t WAIT_STRAY = 2;   // answers nothing the thread waits for: thrown away, without a reply
// Sorts an event (its method already found: event_number is set) for a suspended thread of
// the agent. It must not run modules or change the thread; it may release what a stray
// event's body hands over (the kernel then frees the event itself).
using WaitTest = int16_t (*)(const Thread* thread, const Event* event);

// Shutdown reasons (the "w" body of SHUTDOWN).
constexpr int16_t SHUTDOWN_INTERRUPT = 1;   // SIGINT
constexpr int16_t SHUTDOWN_TERMINATE = 2;   // SIGTERM
constexpr int16_t SHUTDOWN_SEGMENT = 3;     // SIGSEGV
constexpr int16_t SHUTDOWN_ALARM = 4;       // SIGALRM: the timer, not a shutdown
constexpr int16_t SHUTDOWN_REQUESTED = 5;   // request_shutdown

// Error codes stored in kernel_error; kernel_error_text gives their texts.
constexpr int16_t KERNEL_OK = 0;                     // "No errors"
constexpr int16_t KERNEL_EVENT_DECLARED = 1;         // "Event already declared" (unused)
constexpr int16_t KERNEL_AGENT_ERROR = 2;            // "Agent had internal error" (unused)
constexpr int16_t KERNEL_METHOD_DECLARED = 3;        // "Method already declared"
constexpr int16_t KERNEL_UNKNOWN_EVENT = 4;          // "Unknown event name" (unused)
constexpr int16_t KERNEL_UNKNOWN_METHOD = 5;         // "Unknown method name"
constexpr int16_t KERNEL_NO_QUEUE = 6;               // "Event queue not defined"
constexpr int16_t KERNEL_UNKNOWN_SEMAPHORE = 7;      // "Unknown semaphore name" (unused)
constexpr int16_t KERNEL_NO_AGENT = 8;               // "Agent not defined"
constexpr int16_t KERNEL_NO_THREAD = 9;              // "Thread not declared"
constexpr int16_t KERNEL_NOT_INITIALISED = 10;       // "ARK API not initialised"
constexpr int16_t KERNEL_NO_MEMORY = 11;             // "Not enough heap memory left"
constexpr int16_t KERNEL_QUEUE_EMPTY = 12;           // "Event queue is empty"
constexpr int16_t KERNEL_QUEUE_FULL = 13;            // "Event queue is full"
constexpr int16_t KERNEL_SEMAPHORE_DECLARED = 14;    // "Semaphore already declared" (unused)
constexpr int16_t KERNEL_AGENT_DECLARED = 15;        // "Agent already declared"
constexpr int16_t KERNEL_AGENT_NOT_READY = 16;       // "Agent not initialised"
constexpr int16_t KERNEL_THREAD_DECLARED = 17;       // "Thread already declared"
constexpr int16_t KERNEL_TOO_MANY_THREADS = 18;      // "Too many threads"
constexpr int16_t KERNEL_ERROR_COUNT = 19;

// The kernel's own link of a record in its name index (a mirror of the registry that
// resolves a key with one good hash and a short chain). Not for agents' use.
struct index_link {
    index_link* next;
    index_link** pprev;
    uint32_t hash;
    symbol* entry;  // the registry symbol: its name is the key, its data the record
};

struct Agent {
    Agent* next;
    Agent* prev;
    list_node methods;          // Method records, in declaration order
    list_node queues;           // EventQueue records, in creation order
    char* name;                 // owned
    int16_t priority;           // of every thread of the agent; 100 unless set
    int32_t max_threads;        // 0 = no limit
    int32_t thread_count;       // threads alive
    int32_t thread_peak;        // highest thread_count reached
    int32_t next_thread_id;     // id of the next thread created
    uint32_t activation_count;  // times a thread was put on the active list
    ::symbol* symbol;           // registry entry
    uint16_t context_size;      // bytes of each thread's context block; 0 = none
    Module initialiser;         // run for every new thread; null = cannot start threads
    int16_t first_event;        // next_event when the initialiser starts (EVENT_NONE unless declared)
    // Dialog (borrowed static tables; see kernel/dialog.h).
    const int16_t* next_state_table;    // [state_count][event_count]
    const int16_t* action_table;        // [state_count][event_count]; 0 = not accepted
    const int16_t* vector_index_table;  // vector number -> first element in vector_table
    const int16_t* vector_table;        // module numbers, each vector ended by -1
    const Module* module_table;         // [module_count]
    const char* const* module_names;    // trace names, or null
    const char* const* state_names;
    const char* const* event_names;
    int16_t defaults_state;             // -1 when none
    int16_t event_count;
    int16_t module_count;
    int16_t state_count;
    int16_t animate;                    // trace flag copied into new threads
    WaitTest wait_test;                 // what a suspended thread makes of an event; null: any resumes it
    // Kernel bookkeeping.
    int32_t order;                      // declaration order, for the event pass
    index_link index;
    priority_bucket* sched_bucket;          // the active-list bucket of `priority` last used
    Method* method_slots[16];               // methods chained on name_hash & 15
};

struct Method {
    Method* next;
    Method* prev;
    Agent* agent;
    char* name;            // owned
    int16_t priority;      // 0 given = 100; SHUTDOWN 255
    int16_t event_number;  // dialog event; EVENT_DISCARD throws events away
    ::symbol* symbol;           // registry entry
    index_link index;       // kernel bookkeeping
    Method* slot_next;      // next method of the agent's chain
    char* event_name;       // the name upper-cased, in the name's block: what events are compared with
    uint32_t name_hash;     // event_name_hash of the name
};

struct EventQueue {
    EventQueue* next;
    EventQueue* prev;
    Agent* agent;
    list_node events;       // queued Event records, oldest first
    list_node threads;      // Thread records taking events from this queue
    QueueId id;
    int16_t max_events;     // 0 = no limit
    int16_t event_count;
    int16_t has_timeouts;   // an event with a timeout has been queued here
    int16_t shutdown_sent;  // SHUTDOWN has been sent here
    // Kernel bookkeeping: the number index and the set of queues the event pass visits.
    EventQueue* index_next;
    EventQueue* pass_child;
    EventQueue* pass_sibling;
    EventQueue* pass_prev;
    int16_t pass_member;      // 0 none, else which pass set holds the queue
    int16_t waiting_threads;  // threads of this queue that are WAITING or SUSPENDED
    int32_t expiry_bound;     // no queued event expires before this time (0 = none timed)
};

// One allocation: the fixed fields, then the name, the body and the reply names.
struct Event {
    Event* next;
    Event* prev;
    EventQueue* queue;      // where it was sent
    QueueId reply_to;       // null id when none
    char* name;             // upper-cased, in this block
    uint16_t body_size;
    uint8_t* body;          // in this block; null when body_size is 0
    char* take_reply;       // upper-cased names in this block, or null
    char* refuse_reply;
    char* lapse_reply;
    int32_t expiry;         // calendar seconds after which it expires; 0 = never
    uint16_t size;          // of the whole block
    int16_t priority;       // 0 until the scheduler has looked at it
    int16_t event_number;   // set together with priority
    uint32_t name_hash;     // event_name_hash of the name
};

struct Thread {
    Thread* next;
    Thread* prev;
    EventQueue* queue;        // the queue it takes events from
    int32_t id;
    char* name;               // owned; the shared "" when unnamed
    int16_t animate;
    void* context;            // the agent's context_size bytes (zeroed at first), in the thread's own block; or null
    Event* current_event;     // owned; the event being handled, or null
    ::symbol* symbol;           // registry entry; null when unnamed
    Thread* sched_left;       // active-list links; both the thread itself when off the list
    Thread* sched_right;
    int16_t sched_state;      // THREAD_ACTIVE, THREAD_WAITING, THREAD_SUSPENDED
    const int16_t* action_ptr;  // next element of the vector in progress
    int16_t event;            // event number being handled
    int16_t state;            // dialog state; -1 until started
    int16_t saved_state;      // state before a dispatch through the defaults state
    int16_t action;           // vector in progress; 0 when none
    int16_t saved_next_event; // next_event kept while the thread is not running
    // Kernel bookkeeping.
    index_link index;
    priority_bucket* sched_bucket;        // the active-list bucket it is in, or null
};

// Kernel variables. The module variables mean something only while a thread runs.
extern int16_t kernel_error;   // code of the last failure
extern int16_t next_event;     // event after the current vector, EVENT_NONE or EVENT_TERMINATE
extern int16_t fault_raised;   // set by raise_fault
extern int16_t fault_event;    // the event given to raise_fault; -2 when none
extern int16_t yield_code;     // YIELD_CONTINUE, YIELD_RETRY or YIELD_SUSPEND
extern int16_t io_done;        // 1 when the last call through io_check completed, 0 when it would block
extern QueueId operator_queue; // where the kernel sends its warnings; null at first
extern QueueId timer_queue;    // where the kernel sends TIMER; null at first
extern QueueId reopen_queue;   // where the kernel sends REOPEN (SIGUSR1); null at first

// The text of an error code ("" for a code outside the table). Static text.
[[nodiscard]] const char* kernel_error_text(int code);

// The calendar clock of the kernel, event expiry and the timer agent's WAKEUP moments:
// calendar seconds. It steps when the system's clock is set.
[[nodiscard]] int32_t kernel_now();
// Tests only: makes kernel_now return `seconds`; 0 goes back to the real clock.
void kernel_set_now(int32_t seconds);
// The clock every time-out and delay is measured on (the socket agent's time-outs, the
// timer agent's ALARM and CLOCK): milliseconds of the monotonic clock, which never steps
// when the calendar clock is set. Only differences between two readings mean anything.
[[nodiscard]] int64_t kernel_clock();
// The same clock read coarsely (it may lag kernel_clock by a few milliseconds), for time-outs
// counted in seconds: cheaper than a precise reading, which the socket agent would make for
// every read and write it is asked for.
[[nodiscard]] int64_t kernel_clock_coarse();
// Tests only: makes kernel_clock return `milliseconds`; 0 goes back to the real clock.
void kernel_set_clock(int64_t milliseconds);

// --- Start and end -----------------------------------------------------------------
// 0; -1 with KERNEL_NO_MEMORY when the registry cannot be made. A second call does nothing.
int kernel_init();
// Runs the termination handlers in registration order, then frees every agent and the
// registry. 0 (also when not initialised).
int kernel_term();
// 0 (also when already registered); -1 with code 11 or 10.
int register_term_handler(void (*handler)());
void set_operator_queue(QueueId queue);
void set_timer_queue(QueueId queue);
void set_reopen_queue(QueueId queue);

// --- Agents and methods ------------------------------------------------------------
// A new agent with priority 100, first_event EVENT_NONE and everything else 0; null
// with code 15 (name taken), 11 or 10. Agents are declared with agent_declare
// (kernel/agent.h), which calls this; tests make bare agents with it.
[[nodiscard]] Agent* agent_new(const char* name);
// The agent; null with code 8 (or 10).
[[nodiscard]] Agent* agent_find(const char* name);
// Frees the agent with its queues, events, threads and methods; null frees every agent. 0.
int agent_free(Agent* agent);
// A new method; priority 0 is stored as 100. Null with code 3 (the agent has the name), 11, 10.
Method* method_new(Agent* agent, const char* name, int16_t event_number, int16_t priority);
// The method; null with code 5 (or 10).
[[nodiscard]] Method* method_find(Agent* agent, const char* name);
int method_free(Method* method);  // 0
// The hash of a name as events and methods compare it (letters in either case alike).
[[nodiscard]] uint32_t event_name_hash(const char* name);
// The agent's method for a queued event: through the hash taken when the event was
// posted and the agent's own method chains, so that no key is built per event. Null
// when the agent declares no method of that name (kernel_error is not set).
[[nodiscard]] Method* method_of_event(const Agent* agent, const Event* event);

// --- Queues and events -------------------------------------------------------------
// A new queue numbered from the kernel-wide counter; null with code 11 (or 10).
[[nodiscard]] EventQueue* queue_new(Agent* agent, int16_t max_events);
// The queue; null with code 6 (or 10).
[[nodiscard]] EventQueue* queue_find(QueueId id);
// Drops its events, frees its threads (their queue kept) and the queue. 0.
int queue_free(EventQueue* queue);

// The largest body an event named `name` can carry: the event is one heap block holding
// its record, the name, the body and the reply names (`reply_names`: the length of the
// accept, reject and expire names with one zero each; 0 when there are none). Every
// limit on what one event may carry is taken from here.
[[nodiscard]] constexpr std::size_t event_body_max(std::string_view name, std::size_t reply_names = 0) {
    std::size_t fixed = sizeof(Event) + name.size() + 1 + reply_names;
    return fixed < HEAP_BLOCK_MAX ? HEAP_BLOCK_MAX - fixed : 0;
}

// Queues an event at the tail of `to`. The name and the reply names are upper-cased;
// the reply names are dropped when reply_to is null. A null `to` does nothing and
// returns 0. 0; -1 with code 6 (no such queue), 13 (queue full), 11 (also when the
// body is over event_body_max) or 10. A failed post must be handled: when it was a
// reply, tell the requester or report it with report_lost_event.
[[nodiscard]] int event_post(QueueId to, QueueId reply_to, const char* name, const void* body, uint16_t body_size,
               const char* accept, const char* reject, const char* expire, uint16_t timeout_seconds);
// An event for `to` whose body the caller writes in place, so that its bytes need not be
// put together elsewhere first: the block is made as event_post makes it, with
// `body_size` bytes of body (event->body, not written) and no reply names, and nothing is
// queued until event_send. Null with code 6 (no such queue, the null id too), 13 (queue
// full), 11 (also when the body is over event_body_max) or 10: a failure to handle as a
// failed post. The queue must not be freed before event_send; event_free frees an event
// that is not to be sent after all.
[[nodiscard]] Event* event_new(QueueId to, QueueId reply_to, const char* name, uint16_t body_size);
// Queues an event made by event_new at the tail of its queue; the queue owns it then.
void event_send(Event* event);
// Takes the given (null = oldest) event off the queue, sending its accept reply; the
// caller owns it. Null with code 12 when the queue is empty (or 10).
[[nodiscard]] Event* event_take(EventQueue* queue, Event* event);
// Sends the reject (refuse) or expire (lapse) reply and discards the event. 0; -1 with code 12.
int event_refuse(EventQueue* queue, Event* event);
int event_lapse(EventQueue* queue, Event* event);
// Discards the event without a reply. 0; -1 with code 12.
int event_drop(EventQueue* queue, Event* event);
// The queued event after `event` (the oldest for null); null with code 12 when none.
[[nodiscard]] Event* event_next(EventQueue* queue, Event* event);
// Unlinks (when queued) and frees an event; null allowed. 0.
int event_free(Event* event);

// --- Threads -----------------------------------------------------------------------
// A new thread on a queue of its own, put on the active list with state -1 so that its
// first turn runs the initialiser. A null name is "". Null with code 8 (no agent),
// 18 (max_threads reached), 16 (no initialiser), 17 (named thread exists), 11, 10.
[[nodiscard]] Thread* thread_new(const char* agent_name, const char* thread_name);
// The thread ("" finds the newest unnamed one); null with code 9 (or 10).
[[nodiscard]] Thread* thread_find(const char* agent_name, const char* thread_name);
// Frees the thread; with drop_queue its queue goes too once no other thread uses it. 0.
int thread_free(Thread* thread, bool drop_queue);
// Calls `visit(Thread*)` for every thread of the agent, queue by queue in creation order;
// nothing for a null agent. `visit` frees no thread or queue of the agent.
template <typename Visit>
void agent_for_each_thread(Agent* agent, Visit visit) {
    if (!agent) return;
    for (list_node* q = agent->queues.next; q != &agent->queues; q = q->next) {
        auto* queue = reinterpret_cast<EventQueue*>(q);
        for (list_node* t = queue->threads.next; t != &queue->threads; t = t->next) visit(reinterpret_cast<Thread*>(t));
    }
}

// Handles an event that could not be posted (kernel_error says why): tells the operator
// "<agent>: could not send <name> to queue <n>: <error text>" (the agent of the running
// thread, else "kernel") and counts the event in kernel_lost_events. An event for a
// queue that is gone has nobody waiting for it and is neither told nor counted; one
// bound for the operator, or lost by the operator's own thread, or whose report fails
// in turn, is only counted. Keeps kernel_error. Always -1, for the caller to pass on.
int report_lost_event(QueueId to, const char* name);
// Events that report_lost_event counted since kernel_init.
[[nodiscard]] uint32_t kernel_lost_events();

// Posts the first `length` bytes of `message` (just encoded with message_put_descriptor;
// 0 when that failed) as `event`. 0; -1 when nothing was encoded or the post failed,
// which is then handled by report_lost_event. A caller that waits for an answer must
// not wait when this fails.
int send_message(QueueId to, QueueId reply_to, const char* event, const block_descriptor* message, uint16_t length);

// --- Texts ---------------------------------------------------------------------------
// event_post of the formatted text (cut to 4095 bytes) with its zero; no reply-to. A
// text that cannot be posted is handled by report_lost_event.
[[gnu::format(printf, 3, 4)]] int send_text_event(QueueId to, const char* event, const char* format, ...);
// event_post of "ERROR" with the C library's text for errno; handled the same way.
int send_system_error(QueueId to);

// --- Dialog execution and scheduling ------------------------------------------------
// One step: the event pass, then the first ready thread runs until it waits. 1 when a
// thread ran; 0 when no thread is ready after the event pass (or not initialised).
int kernel_step();
// Asks every queue for SHUTDOWN at the next event pass (reason 5).
void request_shutdown();
// The reason of the pending shutdown (1, 2, 3 or 5); 0 when none is pending.
[[nodiscard]] int16_t kernel_shutdown_reason();
// True when the pending shutdown came from SIGINT, SIGTERM or SIGSEGV.
[[nodiscard]] bool kernel_stopped_by_signal();

// Module conventions.
void raise_fault(int16_t event);  // drop the rest of the vector and dispatch `event` in this state
void suspend_thread();            // wait for an event (its answer: Agent::wait_test), then continue the vector
void set_retry(bool retry);       // yield_code 1 (retry this module next turn) or 0
// Passes `result` through: io_done 1 unless it is negative with errno EAGAIN/EWOULDBLOCK
// (or the socket layer's 10035), when io_done is 0, errno becomes EAGAIN and the
// module is retried.
int io_check(int result);

// File helpers: the C library call passed through io_check.
int io_create(const char* name, int mode);       // write-only, created and truncated; handle or -1
int io_open_binary(const char* name, int flags); // new files owner read/write; handle or -1
int io_open_text(const char* name, int flags);   // the same (there is no text mode here)
int io_read(int handle, void* buffer, uint16_t count);         // bytes read or -1
int io_write(int handle, const void* buffer, uint16_t count);  // bytes written or -1
int io_close(int handle);                                      // 0 or -1

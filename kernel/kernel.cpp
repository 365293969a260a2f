// The kernel's records: the registry, agents, methods, queues, events and threads,
// the termination handlers and the kernel's start and end.
//
// Every agent, method and named thread has its registry symbol ("s~agent",
// "s~agent~thread", "m~agent~method", lower-cased). The registry's one-byte hash makes
// long chains once thousands of threads exist, so the kernel resolves names through an
// index of its own that mirrors the registry (a 32-bit hash over the key, chains
// through the records). Queues are found only by number, through a direct index on
// it, and unnamed threads (one per connection) only through their agent's queues, so
// neither costs a registry symbol.
#include "kernel/kernel.h"

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <time.h>

#include "kernel/scheduler.h"
#include "util/memory.h"

// Holds the code of the latest failure. Calls that succeed leave it as it was, so it means
// something just after a call has returned -1 or null.
int16_t kernel_error = 0;
// Receives the ERROR event that report_lost_event posts. While it is null, a lost event is counted
// but not announced.
QueueId operator_queue = NULL_QUEUE_ID;
QueueId timer_queue = NULL_QUEUE_ID;
QueueId reopen_queue = NULL_QUEUE_ID;

namespace {

// The position in this table is the error code itself, for instance 12 for the empty queue and 13
// for the full one. A new text must go in at the place of its code, since kernel_error_text
// indexes the table directly.
constexpr const char* ERROR_TEXTS[KERNEL_ERROR_COUNT] = {
    "No errors",
    "Event already declared",
    "Agent had internal error",
    "Method already declared",
    "Unknown event name",
    "Unknown method name",
    "Event queue not defined",
    "Unknown semaphore name",
    "Agent not defined",
    "Thread not declared",
    "ARK API not initialised",
    "Not enough heap memory left",
    "Event queue is empty",
    "Event queue is full",
    "Semaphore already declared",
    "Agent already declared",
    "Agent not initialised",
    "Thread already declared",
    "Too many threads",
};

// next and prev come first because the list functions and the casts from the list head treat the
// start of the record as a list node.
struct TermHandler {
    TermHandler* next;
    TermHandler* prev;
    void (*handler)();
};

// Gate for the public calls, which go through ready(). It turns true at the end of kernel_init and
// false at the end of kernel_term, so that the calls made during the teardown still work.
bool initialised = false;
bool exit_hook_registered = false;
symbol_table* registry = nullptr;
// This list and the next are circular: the head is a node of the ring, and a walk ends when it
// comes back to the head's address, not at a null pointer.
list_node agents;         // Agent records, in declaration order
list_node term_handlers;  // TermHandler records, in registration order
// The last queue number given out. Counting up before use makes the first queue number 1, which
// leaves 0 free as a number that queue_find rejects.
int32_t queue_counter = 0;
int32_t agent_counter = 0;
int32_t live_threads = 0;
int32_t fake_now = 0;
int64_t fake_clock = 0;
uint32_t lost_events = 0;

// Longest registry key; longer names cannot be declared (and are never found).
constexpr std::size_t KEY_MAX = 4200;
// Name index: 4096 chains on a 32-bit hash of the key.
constexpr uint32_t NAME_SLOTS = 1u << 12;
// The links are embedded in the agent, method and thread records, so indexing a name allocates
// nothing beyond its registry symbol. A record must therefore leave the index before its memory is
// freed.
index_link* name_index[NAME_SLOTS];
// Queue index: chains on the low bits of the queue number (numbers are handed out in
// sequence, so live queues spread evenly).
constexpr uint32_t QUEUE_SLOTS = 1u << 16;
// With 65536 slots, queue 65537 falls in slot 1 together with queue 1, so a lookup has to compare
// the full number.
EventQueue* queue_index[QUEUE_SLOTS];

// Lets a caller set the code and return -1 in one statement; fail_null does the same for functions
// that return a pointer.
int fail(int16_t code) {
    kernel_error = code;
    return -1;
}
template <typename T>
T* fail_null(int16_t code) {
    kernel_error = code;
    return nullptr;
}
bool ready() {
    if (initialised) return true;
    kernel_error = KERNEL_NOT_INITIALISED;
    return false;
}

// Builds the lower-cased key prefix + first [+ "~" + second] without a format pass
// (method keys are built for every event the scheduler resolves); false when too long.
bool join_key(char (&key)[KEY_MAX], const char* prefix, const char* first, const char* second = nullptr) {
    // The prefix "m~" with "Http" and "OPEN" gives "m~http~open". Names that differ just in the
    // case of ASCII letters thus share one key and count as duplicates.
    std::size_t at = 0;
    auto put = [&](const char* text) {
        for (; *text; ++text) {
            // Keeps one byte back for the closing zero, so the longest key has 4199 characters. A
            // name that does not fit is refused instead of cut, as a cut key could match another
            // record.
            if (at + 1 >= KEY_MAX) return false;
            char c = *text;
            key[at++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return true;
    };
    // A null second part leaves the separator out, while an empty one still adds it: "s~" with
    // "web" and "" gives "s~web~", which differs from the agent's own key "s~web".
    bool fits = put(prefix) && put(first) && (!second || (put("~") && put(second)));
    key[at] = '\0';
    return fits;
}

// Hashes the bytes as they stand, so the key must already have been lower-cased by join_key, both
// when it is added and when it is looked up.
uint32_t key_hash(const char* key) {
    uint32_t hash = 2166136261u;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(key); *c; ++c) hash = (hash ^ *c) * 16777619u;
    return hash;
}

// The newest registry symbol of that key, through the name index.
symbol* index_find(const char* key) {
    // The full 32-bit hash is compared before the text, so most of the other keys in the chain
    // cost no string comparison.
    uint32_t hash = key_hash(key);
    for (index_link* link = name_index[hash & (NAME_SLOTS - 1)]; link; link = link->next)
        if (link->hash == hash && std::strcmp(link->entry->name, key) == 0) return link->entry;
    return nullptr;
}

// Adds the key to the registry and the index; null when memory is short.
symbol* registry_add(const char* key, index_link* link, void* record) {
    // The symbol is made first because it is the step that can fail; on failure the index is still
    // untouched and the caller has just its own record to free.
    symbol* entry = symtab_add(registry, key, nullptr);
    if (!entry) return nullptr;
    entry->data = record;
    link->hash = key_hash(key);
    link->entry = entry;
    index_link** slot = &name_index[link->hash & (NAME_SLOTS - 1)];
    link->next = *slot;
    // pprev holds the address of whichever pointer leads to this link, be it the slot or the next
    // field of the link before it. That lets registry_remove unlink without walking the chain,
    // provided the old head's pprev is moved here.
    if (link->next) link->next->pprev = &link->next;
    link->pprev = slot;
    *slot = link;
    return entry;
}

// Takes a record out of both the index and the registry. An unnamed thread was put in neither, so
// its symbol and pprev are null and nothing happens; this relies on new records starting zeroed.
void registry_remove(symbol* entry, index_link* link) {
    if (link->pprev) {
        *link->pprev = link->next;
        if (link->next) link->next->pprev = link->pprev;
        // Clearing the link makes a second call with the same link skip the unlinking.
        link->next = nullptr;
        link->pprev = nullptr;
    }
    if (entry) {
        // The data pointer is cleared first, so the symbol no longer refers to a record that the
        // caller is about to free.
        entry->data = nullptr;
        (void)symtab_remove(registry, entry);
    }
}

// Uses the queue's number to choose the slot, so id must be set before this call and must not
// change while the queue is indexed.
void queue_index_add(EventQueue* queue) {
    EventQueue** slot = &queue_index[static_cast<uint32_t>(queue->id.number) & (QUEUE_SLOTS - 1)];
    queue->index_next = *slot;
    *slot = queue;
}

void queue_index_remove(EventQueue* queue) {
    // Walks by the address of the pointer to each queue, so the first in the chain needs no case
    // of its own. A queue that is not in the chain leaves it unchanged.
    EventQueue** at = &queue_index[static_cast<uint32_t>(queue->id.number) & (QUEUE_SLOTS - 1)];
    while (*at && *at != queue) at = &(*at)->index_next;
    if (*at) *at = queue->index_next;
    queue->index_next = nullptr;
}

// Letters upper-cased by table: every event name is copied through it.
constexpr auto UPPER = [] {
    struct table {
        char c[256];
    } t{};
    // Only a to z change: 'b' is 98, and 98 - 97 + 65 gives 66, which is 'B'. Bytes above 127 map
    // to themselves, whatever the locale.
    for (int i = 0; i < 256; ++i) t.c[i] = static_cast<char>(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
    return t;
}();
// The cast to unsigned char matters where char is signed, as a byte above 127 would otherwise give
// a negative index.
char upper(char c) { return UPPER.c[static_cast<unsigned char>(c)]; }

// The target must have room for the text and its zero; the callers size it with strlen + 1.
void upper_copy(char* to, const char* from) {
    for (; *from; ++from, ++to) *to = upper(*from);
    *to = '\0';
}

constexpr uint32_t NAME_HASH_SEED = 2166136261u;
// One step of the event name hash. upper_copy_hashed and event_name_hash both use it with the same
// seed, and method lookup depends on the two giving equal results for equal names.
uint32_t name_hash_step(uint32_t hash, char c) { return (hash ^ static_cast<unsigned char>(c)) * 16777619u; }

// Copies the `length` bytes of the name upper-cased, with a zero, and returns its event_name_hash.
uint32_t upper_copy_hashed(char* to, const char* from, std::size_t length) {
    // Copying and hashing share one pass over the name. The caller passes the length without the
    // zero, so `to` needs length + 1 bytes.
    uint32_t hash = NAME_HASH_SEED;
    for (std::size_t i = 0; i < length; ++i) {
        char c = upper(from[i]);
        to[i] = c;
        hash = name_hash_step(hash, c);
    }
    to[length] = '\0';
    return hash;
}

// Must stay a power of two, because METHOD_SLOTS - 1 serves as a mask: a hash ending in hex 2B
// gives 2B & 0F, slot 11.
constexpr uint32_t METHOD_SLOTS = 16;

// Ends the kernel at process exit if it is still running. After an explicit kernel_term the flag
// is false and the hook does nothing.
void exit_hook() {
    if (initialised) (void)kernel_term();
}

// Sends the named reply (no body, no reply-to) to the event's reply_to.
void send_reply(const Event* event, const char* reply) {
    // A reply that cannot be posted is reported as lost but does not fail the caller, so taking or
    // discarding the event goes on regardless.
    if (reply && !queue_id_null(event->reply_to) &&
        event_post(event->reply_to, NULL_QUEUE_ID, reply, nullptr, 0, nullptr, nullptr, nullptr, 0) != 0)
        (void)report_lost_event(event->reply_to, reply);
}

// The given event, or the oldest; null (code 12) when the queue is empty.
Event* pick(EventQueue* queue, Event* event) {
    // An empty queue gives null even when an event is passed in. A given event is not searched
    // for, so the caller must pass one that is on this queue.
    if (!queue || list_empty(&queue->events)) return fail_null<Event>(KERNEL_QUEUE_EMPTY);
    return event ? event : reinterpret_cast<Event*>(queue->events.next);
}

void unqueue(EventQueue* queue, Event* event) {
    // The count is kept by hand beside the list, and make_event tests it against max_events, so
    // the two must change together.
    list_unlink(event);
    --queue->event_count;
}

// Shared by report_lost_event and send_text_event. event_post copies the body before it returns,
// so the buffer is free again after each post; an event name passed to those functions must not
// point into it.
char text_buffer[4096];

}  // namespace

const char* kernel_error_text(int code) {
    // Codes outside the table give an empty text, so the result can go straight into a format
    // string.
    return code >= 0 && code < KERNEL_ERROR_COUNT ? ERROR_TEXTS[code] : "";
}

// A set time of 0 means the real clock, so kernel_set_now(0) ends the override. The result is in
// whole seconds and serves for event expiry.
int32_t kernel_now() { return fake_now ? fake_now : static_cast<int32_t>(std::time(nullptr)); }
void kernel_set_now(int32_t seconds) { fake_now = seconds; }

int64_t kernel_clock() {
    // As with kernel_now, 0 stands for no override.
    if (fake_clock) return fake_clock;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Converts to milliseconds and drops the remainder: 12 s and 345678901 ns give 12000 + 345 =
    // 12345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
int64_t kernel_clock_coarse() {
    if (fake_clock) return fake_clock;
    timespec now{};
    // The coarse Linux clock is cheaper to read but advances just with the kernel tick, so it
    // suits callers that can accept a value some milliseconds old.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
void kernel_set_clock(int64_t milliseconds) { fake_clock = milliseconds; }

// --- Start and end ------------------------------------------------------------------

int kernel_init() {
    // A repeated call succeeds without touching the running kernel. When symtab_new fails the flag
    // stays false, so a later call can try again.
    if (initialised) return 0;
    registry = symtab_new();
    if (!registry) return fail(KERNEL_NO_MEMORY);
    // The heads must point at themselves before first use, as that is how an empty list looks to
    // the walks and appends.
    list_reset(&agents);
    list_reset(&term_handlers);
    std::memset(name_index, 0, sizeof name_index);
    std::memset(queue_index, 0, sizeof queue_index);
    queue_counter = 0;
    agent_counter = 0;
    live_threads = 0;
    lost_events = 0;
    operator_queue = NULL_QUEUE_ID;
    timer_queue = NULL_QUEUE_ID;
    reopen_queue = NULL_QUEUE_ID;
    kernel_error = 0;
    sched_reset();
    signals_install();
    // atexit hooks stay registered for the life of the process, so a kernel that is ended and
    // started again must not add a second one. If registration fails, the next start tries again.
    if (!exit_hook_registered) exit_hook_registered = std::atexit(exit_hook) == 0;
    initialised = true;
    return 0;
}

int kernel_term() {
    if (!initialised) return 0;
    // The handlers run first, in registration order, while agents, queues and events still exist
    // and can be used.
    for (auto* h = reinterpret_cast<TermHandler*>(term_handlers.next);
         h != reinterpret_cast<TermHandler*>(&term_handlers); h = h->next)
        h->handler();
    while (!list_empty(&term_handlers)) list_node_free(term_handlers.next);
    (void)agent_free(nullptr);
    // The scheduler and the registry go after the agents, because freeing agents calls
    // sched_forget through thread_free and removes symbols through registry_remove.
    sched_release();
    symtab_free(registry);
    registry = nullptr;
    // Must come last: event_drop fails at ready() once the flag is false, and the loop in
    // queue_free that empties a queue would then not end.
    initialised = false;
    return 0;
}

// Registering the same function twice succeeds and keeps one entry, so the handler runs once at
// the end.
int register_term_handler(void (*handler)()) {
    if (!ready()) return -1;
    for (auto* h = reinterpret_cast<TermHandler*>(term_handlers.next);
         h != reinterpret_cast<TermHandler*>(&term_handlers); h = h->next)
        if (h->handler == handler) return 0;
    // Inserting after the head's prev, the current last node, puts the new handler at the tail.
    auto* h = static_cast<TermHandler*>(list_node_new(term_handlers.prev, sizeof(TermHandler)));
    if (!h) return fail(KERNEL_NO_MEMORY);
    h->handler = handler;
    return 0;
}

void set_operator_queue(QueueId queue) { operator_queue = queue; }
void set_timer_queue(QueueId queue) { timer_queue = queue; }
void set_reopen_queue(QueueId queue) { reopen_queue = queue; }

// --- Agents and methods -------------------------------------------------------------

Agent* agent_new(const char* name) {
    if (!ready()) return nullptr;
    if (!name) name = "";
    char key[KEY_MAX];
    // A name too long for the key buffer is reported with the out of memory code, as in method_new
    // and thread_new.
    if (!join_key(key, "s~", name)) return fail_null<Agent>(KERNEL_NO_MEMORY);
    if (index_find(key)) return fail_null<Agent>(KERNEL_AGENT_DECLARED);
    // The record is made outside the agent list and joins it after the name and the symbol exist,
    // so a failure has nothing to unlink and walks over the agents do not meet a half-made one.
    auto* agent = static_cast<Agent*>(list_node_new(nullptr, sizeof(Agent)));
    if (!agent) return fail_null<Agent>(KERNEL_NO_MEMORY);
    // The record keeps the name in its declared case; the lower-cased form lives in the key.
    agent->name = heap_strdup(nullptr, name);
    agent->symbol = agent->name ? registry_add(key, &agent->index, agent) : nullptr;
    if (!agent->symbol) {
        heap_free(agent->name);
        list_node_free(agent);
        return fail_null<Agent>(KERNEL_NO_MEMORY);
    }
    list_append(&agents, agent);
    list_reset(&agent->methods);
    list_reset(&agent->queues);
    agent->priority = 100;
    agent->first_event = EVENT_NONE;
    agent->defaults_state = -1;
    // Numbers agents from 1 in declaration order. The counter is not lowered when an agent is
    // freed, so a number is not reused before the next kernel_init.
    agent->order = ++agent_counter;
    return agent;
}

Agent* agent_find(const char* name) {
    if (!ready()) return nullptr;
    char key[KEY_MAX];
    symbol* entry = name && join_key(key, "s~", name) ? index_find(key) : nullptr;
    if (!entry) return fail_null<Agent>(KERNEL_NO_AGENT);
    return static_cast<Agent*>(entry->data);
}

Agent* agent_find_first() { return initialised && !list_empty(&agents) ? reinterpret_cast<Agent*>(agents.next) : nullptr; }

Agent* agent_find_next(const Agent* agent) {
    // The last agent's next is the list head inside this file, which is not an Agent, so it is
    // turned into null for the caller.
    return agent->next != reinterpret_cast<const Agent*>(&agents) ? agent->next : nullptr;
}

int agent_free(Agent* agent) {
    if (!initialised) return 0;
    // Null frees the whole list. Each round frees the first agent, and list_node_free takes it off
    // the list, so the loop ends.
    if (!agent) {
        while (!list_empty(&agents)) (void)agent_free(reinterpret_cast<Agent*>(agents.next));
        return 0;
    }
    // Not called from a module: a queue whose thread runs would outlive its agent.
    for (auto* q = reinterpret_cast<EventQueue*>(agent->queues.next);
         q != reinterpret_cast<EventQueue*>(&agent->queues);) {
        // next is read first because queue_free releases q. The walk goes by position, since a
        // queue kept for its running thread stays on the list and a loop until empty would not
        // end.
        EventQueue* next = q->next;
        (void)queue_free(q);
        q = next;
    }
    while (!list_empty(&agent->methods)) (void)method_free(reinterpret_cast<Method*>(agent->methods.next));
    // Methods go before the agent because method_free reads the agent's slots; the symbol goes
    // before the record because the index link is embedded in it.
    registry_remove(agent->symbol, &agent->index);
    heap_free(agent->name);
    list_node_free(agent);
    return 0;
}

Method* method_new(Agent* agent, const char* name, int16_t event_number, int16_t priority) {
    if (!ready()) return nullptr;
    if (!agent) return fail_null<Method>(KERNEL_NO_AGENT);
    if (!name) name = "";
    char key[KEY_MAX];
    if (!join_key(key, "m~", agent->name, name)) return fail_null<Method>(KERNEL_NO_MEMORY);
    if (index_find(key)) return fail_null<Method>(KERNEL_METHOD_DECLARED);
    auto* method = static_cast<Method*>(list_node_new(nullptr, sizeof(Method)));
    if (!method) return fail_null<Method>(KERNEL_NO_MEMORY);
    // The name as declared, then upper-cased as events carry theirs, in one block.
    std::size_t length = std::strlen(name);
    // For "Open" this is 10 bytes: "Open" and its zero at offset 0, "OPEN" and its zero at offset
    // 5. event_name points into the same block, so freeing name releases both.
    method->name = static_cast<char*>(heap_alloc(nullptr, 2 * (length + 1)));
    if (method->name) {
        std::memcpy(method->name, name, length + 1);
        method->event_name = method->name + length + 1;
        upper_copy(method->event_name, name);
    }
    method->symbol = method->name ? registry_add(key, &method->index, method) : nullptr;
    if (!method->symbol) {
        heap_free(method->name);
        list_node_free(method);
        return fail_null<Method>(KERNEL_NO_MEMORY);
    }
    list_append(&agent->methods, method);
    method->agent = agent;
    // A priority of 0 selects the default of 100.
    method->priority = priority ? priority : 100;
    method->event_number = event_number;
    // event_name_hash upper-cases as it goes, so the declared name hashes to the same value as the
    // event names stored by make_event.
    method->name_hash = event_name_hash(name);
    Method*& slot = agent->method_slots[method->name_hash & (METHOD_SLOTS - 1)];
    method->slot_next = slot;
    slot = method;
    return method;
}

// Accepts a name in either case and gives the hash of its upper-cased form: "open" and "OPEN" hash
// alike.
uint32_t event_name_hash(const char* name) {
    uint32_t hash = NAME_HASH_SEED;
    for (; *name; ++name) hash = name_hash_step(hash, upper(*name));
    return hash;
}

Method* method_of_event(const Agent* agent, const Event* event) {
    // Compares the stored hash first and the text after it. This lookup builds no key, and a miss
    // returns null without setting kernel_error, unlike method_find.
    for (Method* m = agent->method_slots[event->name_hash & (METHOD_SLOTS - 1)]; m; m = m->slot_next)
        if (m->name_hash == event->name_hash && std::strcmp(m->event_name, event->name) == 0) return m;
    return nullptr;
}

Method* method_find(Agent* agent, const char* name) {
    if (!ready()) return nullptr;
    char key[KEY_MAX];
    symbol* entry = agent && name && join_key(key, "m~", agent->name, name) ? index_find(key) : nullptr;
    if (!entry) return fail_null<Method>(KERNEL_UNKNOWN_METHOD);
    return static_cast<Method*>(entry->data);
}

int method_free(Method* method) {
    if (!method) return 0;
    // Uses method->agent, so the agent must still be alive. The slot chain has to let go of the
    // method before its memory is released, or method_of_event would follow a stale pointer.
    Method** at = &method->agent->method_slots[method->name_hash & (METHOD_SLOTS - 1)];
    while (*at && *at != method) at = &(*at)->slot_next;
    if (*at) *at = method->slot_next;
    registry_remove(method->symbol, &method->index);
    heap_free(method->name);
    list_node_free(method);
    return 0;
}

// --- Queues and events --------------------------------------------------------------

EventQueue* queue_new(Agent* agent, int16_t max_events) {
    if (!ready()) return nullptr;
    if (!agent) return fail_null<EventQueue>(KERNEL_NO_AGENT);
    auto* queue = static_cast<EventQueue*>(list_node_new(nullptr, sizeof(EventQueue)));
    if (!queue) return fail_null<EventQueue>(KERNEL_NO_MEMORY);
    // The number is taken after the allocation has succeeded, so a failed call uses none up.
    int32_t number = ++queue_counter;
    list_append(&agent->queues, queue);
    queue->agent = agent;
    list_reset(&queue->events);
    list_reset(&queue->threads);
    queue->id = QueueId{0, number};
    queue->max_events = max_events;
    queue_index_add(queue);
    // Otherwise a queue is noted when an event is enqueued. During a pending shutdown a new one is
    // noted at once, even while it is still empty.
    if (sched_shutdown_pending()) pass_note(queue);
    return queue;
}

EventQueue* queue_find(QueueId id) {
    if (!ready()) return nullptr;
    // Matches node and number together. Number 0 matches no queue, since numbering starts at 1.
    for (EventQueue* q = queue_index[static_cast<uint32_t>(id.number) & (QUEUE_SLOTS - 1)]; q; q = q->index_next)
        if (q->id.number == id.number && q->id.node == id.node && id.number != 0) return q;
    return fail_null<EventQueue>(KERNEL_NO_QUEUE);
}

int queue_free(EventQueue* queue) {
    // Events are dropped without a reply to their senders, and this happens even when the queue
    // itself has to stay for a running thread.
    if (!queue) return 0;
    while (!list_empty(&queue->events)) (void)event_drop(queue, nullptr);
    bool deferred = false;
    for (auto* t = reinterpret_cast<Thread*>(queue->threads.next); t != reinterpret_cast<Thread*>(&queue->threads);) {
        // next is read before thread_free releases t. The false passed there keeps it from freeing
        // this queue while the walk still uses its thread list.
        Thread* next = t->next;
        if (sched_running(t)) {
            // A module freeing its own queue: the queue goes with its thread when the module returns.
            sched_defer_free(true);
            deferred = true;
        } else {
            (void)thread_free(t, false);
        }
        t = next;
    }
    // The queue stays indexed and on its agent's list while its running thread remains. The
    // deferred free was asked to drop the queue as well, so that the queue follows the thread.
    if (deferred) return 0;
    pass_forget(queue);
    queue_index_remove(queue);
    list_node_free(queue);
    return 0;
}

namespace {

// The event block for `queue`: the record, the name, `body_size` bytes of body (not
// written here) and the reply names, which are kept only with a reply-to. Null with code
// 13 (queue full) or 11 (also when the body is over event_body_max).
Event* make_event(EventQueue* queue, QueueId reply_to, const char* name, uint16_t body_size, const char* accept,
                  const char* reject, const char* expire) {
    // A limit of 0 or less means no limit, as for the queues thread_new makes. With a limit of 3,
    // the fourth event is refused while three are waiting.
    if (queue->max_events > 0 && queue->event_count >= queue->max_events) return fail_null<Event>(KERNEL_QUEUE_FULL);
    if (queue_id_null(reply_to)) {
        reply_to = NULL_QUEUE_ID;
        accept = reject = expire = nullptr;
    }
    if (!name) name = "";
    std::size_t name_size = std::strlen(name) + 1;
    std::size_t accept_size = accept ? std::strlen(accept) + 1 : 0;
    std::size_t reject_size = reject ? std::strlen(reject) + 1 : 0;
    std::size_t expire_size = expire ? std::strlen(expire) + 1 : 0;
    // The record keeps its total size in 16 bits, so the length is checked before the block is
    // sized.
    if (body_size > event_body_max(name, accept_size + reject_size + expire_size)) return fail_null<Event>(KERNEL_NO_MEMORY);
    std::size_t total = sizeof(Event) + name_size + body_size + accept_size + reject_size + expire_size;
    auto* event = static_cast<Event*>(heap_alloc(nullptr, total));
    if (!event) return fail_null<Event>(KERNEL_NO_MEMORY);
    list_reset(event);  // not queued: event_free takes it as it is
    // The texts and the body follow the record without gaps. Name "ok", a 10-byte body and accept
    // "yes" lie at offsets 0, 3 and 13, 17 bytes in all. The body can thus start at an odd
    // address, so wider values should be copied out of it, not read through a cast pointer.
    char* at = reinterpret_cast<char*>(event + 1);
    event->queue = queue;
    event->reply_to = reply_to;
    event->name = at;
    event->name_hash = upper_copy_hashed(at, name, name_size - 1);
    at += name_size;
    event->body_size = body_size;
    // An empty body is a null pointer, not a pointer to the bytes after the name.
    event->body = body_size ? reinterpret_cast<uint8_t*>(at) : nullptr;
    at += body_size;
    event->take_reply = accept ? at : nullptr;
    if (accept) upper_copy(at, accept);
    at += accept_size;
    event->refuse_reply = reject ? at : nullptr;
    if (reject) upper_copy(at, reject);
    at += reject_size;
    event->lapse_reply = expire ? at : nullptr;
    if (expire) upper_copy(at, expire);
    event->size = static_cast<uint16_t>(total);
    event->priority = 0;
    event->event_number = 0;
    event->expiry = 0;
    return event;
}

// Puts a made event at the tail of its queue.
void enqueue(Event* event, uint16_t timeout_seconds) {
    EventQueue* queue = event->queue;
    if (timeout_seconds) {
        event->expiry = kernel_now() + timeout_seconds;
        queue->has_timeouts = 1;
        // Keeps the earliest expiry seen: at time 1000, a timeout of 30 gives 1030 and lowers a
        // bound of 1050 but leaves one of 1020. unqueue does not raise it, so it may lie before
        // the expiry of what is still queued.
        if (queue->expiry_bound == 0 || event->expiry < queue->expiry_bound) queue->expiry_bound = event->expiry;
    }
    list_append(&queue->events, event);
    ++queue->event_count;
    pass_note(queue);
}

}  // namespace

int event_post(QueueId to, QueueId reply_to, const char* name, const void* body, uint16_t body_size,
               const char* accept, const char* reject, const char* expire, uint16_t timeout_seconds) {
    if (!ready()) return -1;
    // An event to the null queue is discarded and counts as success, so callers may post to an
    // optional destination without testing it.
    if (queue_id_null(to)) return 0;
    EventQueue* queue = queue_find(to);
    if (!queue) return -1;
    // A null body with a size is sent as an event without a body.
    if (!body) body_size = 0;
    Event* event = make_event(queue, reply_to, name, body_size, accept, reject, expire);
    if (!event) return -1;
    if (body_size) std::memcpy(event->body, body, body_size);
    enqueue(event, timeout_seconds);
    return 0;
}

// Makes an event whose body the caller fills in place before event_send, which spares a copy.
// Until then it belongs to the caller, who can give it up with event_free. It carries no reply
// names.
Event* event_new(QueueId to, QueueId reply_to, const char* name, uint16_t body_size) {
    if (!ready()) return nullptr;
    EventQueue* queue = queue_find(to);
    if (!queue) return nullptr;
    return make_event(queue, reply_to, name, body_size, nullptr, nullptr, nullptr);
}

// The queue's limit was tested when event_new made the event and is not tested again here. The
// event holds a plain pointer to its queue, which must still exist.
void event_send(Event* event) { enqueue(event, 0); }

Event* event_take(EventQueue* queue, Event* event) {
    if (!ready()) return nullptr;
    event = pick(queue, event);
    if (!event) return nullptr;
    // Sends the accept reply on taking, before the caller has handled the event. The event then
    // belongs to the caller, who releases it with event_free.
    send_reply(event, event->take_reply);
    unqueue(queue, event);
    return event;
}

namespace {
// Takes the event (or the oldest) off the queue, sends `reply_of` it when it names one, and frees it.
int discard_with_reply(EventQueue* queue, Event* event, char* Event::*reply_of) {
    // reply_of selects which of the record's reply names to send; a null member pointer, as
    // event_drop passes, sends none. The reply goes out before the free because its name lies
    // inside the event's block.
    if (!ready()) return -1;
    event = pick(queue, event);
    if (!event) return -1;
    if (reply_of) send_reply(event, event->*reply_of);
    unqueue(queue, event);
    heap_free(event);
    return 0;
}
}  // namespace

int event_refuse(EventQueue* queue, Event* event) {
    return discard_with_reply(queue, event, &Event::refuse_reply);
}

int event_lapse(EventQueue* queue, Event* event) {
    return discard_with_reply(queue, event, &Event::lapse_reply);
}

int event_drop(EventQueue* queue, Event* event) { return discard_with_reply(queue, event, nullptr); }

Event* event_next(EventQueue* queue, Event* event) {
    if (!ready()) return nullptr;
    if (!queue) return fail_null<Event>(KERNEL_QUEUE_EMPTY);
    // A null event starts at the oldest. To discard events during a walk, fetch the next one
    // first, since discarding frees the current one.
    list_node* next = event ? as_node(event)->next : queue->events.next;
    if (next == &queue->events) return fail_null<Event>(KERNEL_QUEUE_EMPTY);
    return reinterpret_cast<Event*>(next);
}

int event_free(Event* event) {
    if (!event) return 0;
    // make_event leaves an unsent event's node pointing at itself, which is how it is told from a
    // queued one here.
    if (as_node(event)->next != as_node(event)) {
        // Still queued: keep the queue's count right.
        if (event->queue) --event->queue->event_count;
        list_unlink(event);
    }
    heap_free(event);
    return 0;
}

// --- Threads ------------------------------------------------------------------------

namespace {
constexpr char EMPTY_THREAD_NAME[] = "";
// Rounds the record size up to the strictest standard alignment, so the context can hold ordinary
// types. With a size of 200 and an alignment of 16, (200 + 15) & ~15 gives 208.
constexpr std::size_t CONTEXT_OFFSET = (sizeof(Thread) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
void free_thread_name(Thread* thread) {
    // The shared empty name is static storage, told apart by its address, and must not reach
    // heap_free.
    if (thread->name != EMPTY_THREAD_NAME) heap_free(thread->name);
    thread->name = nullptr;
}
}  // namespace

Thread* thread_new(const char* agent_name, const char* thread_name) {
    if (!ready()) return nullptr;
    Agent* agent = agent_find(agent_name);
    if (!agent) return nullptr;
    // A max_threads of 0 or less means no limit.
    if (agent->max_threads > 0 && agent->thread_count >= agent->max_threads)
        return fail_null<Thread>(KERNEL_TOO_MANY_THREADS);
    if (!agent->initialiser) return fail_null<Thread>(KERNEL_AGENT_NOT_READY);
    if (!thread_name) thread_name = "";
    char key[KEY_MAX];
    if (!join_key(key, "s~", agent->name, thread_name)) return fail_null<Thread>(KERNEL_NO_MEMORY);
    // An empty name is neither looked up nor registered, so an agent can have many unnamed threads
    // at once.
    if (*thread_name && index_find(key)) return fail_null<Thread>(KERNEL_THREAD_DECLARED);
    EventQueue* queue = queue_new(agent, 0);
    if (!queue) return nullptr;
    // The context block follows the record in the same block: a thread's turn reads both,
    // and one block spares a header per connection.
    auto* thread = static_cast<Thread*>(list_node_new(nullptr, CONTEXT_OFFSET + agent->context_size));
    bool made = thread != nullptr;
    if (made) {
        // The many unnamed threads (one per connection) share one empty name.
        thread->name = *thread_name ? heap_strdup(nullptr, thread_name) : const_cast<char*>(EMPTY_THREAD_NAME);
        if (agent->context_size) thread->context = reinterpret_cast<char*>(thread) + CONTEXT_OFFSET;
        made = thread->name != nullptr;
        // Only a named thread is found by its name; an unnamed one through its agent.
        if (made && *thread_name) made = (thread->symbol = registry_add(key, &thread->index, thread)) != nullptr;
    }
    // The scheduler's bucket for this priority is secured while the thread can still be undone;
    // the steps after this block have no failure path.
    if (made && !sched_bucket_ready(agent->priority)) {
        registry_remove(thread->symbol, &thread->index);
        made = false;
    }
    if (!made) {
        if (thread) {
            // Undoes the steps made so far. The thread is not yet on the queue's list, so
            // queue_free finds an empty queue and does not free the thread a second time.
            free_thread_name(thread);
            list_node_free(thread);
        }
        (void)queue_free(queue);
        return fail_null<Thread>(KERNEL_NO_MEMORY);
    }
    list_append(&queue->threads, thread);
    thread->queue = queue;
    thread->id = agent->next_thread_id++;
    thread->animate = agent->animate;
    thread->current_event = nullptr;
    thread->sched_left = thread;
    thread->sched_right = thread;
    ++live_threads;
    if (++agent->thread_count > agent->thread_peak) agent->thread_peak = agent->thread_count;
    thread->state = -1;
    // Comes last, once the queue, the id, the state and the links are set, so the scheduler is
    // given a complete record.
    sched_activate(thread);
    return thread;
}

Thread* thread_find(const char* agent_name, const char* thread_name) {
    if (!ready()) return nullptr;
    if (agent_name && (!thread_name || !*thread_name)) {
        // The newest unnamed thread: each thread has a queue made just before it, and
        // the agent keeps its queues in creation order.
        Agent* agent = agent_find(agent_name);
        // An unknown agent skips the walk, and the code left for the caller is then the one for an
        // undeclared thread, replacing what agent_find set.
        for (auto* q = agent ? reinterpret_cast<EventQueue*>(agent->queues.prev) : nullptr;
             q && q != reinterpret_cast<EventQueue*>(&agent->queues); q = q->prev)
            for (auto* t = reinterpret_cast<Thread*>(q->threads.prev); t != reinterpret_cast<Thread*>(&q->threads);
                 t = t->prev)
                if (!*t->name) return t;
        return fail_null<Thread>(KERNEL_NO_THREAD);
    }
    char key[KEY_MAX];
    symbol* entry = agent_name && join_key(key, "s~", agent_name, thread_name ? thread_name : "")
                        ? index_find(key)
                        : nullptr;
    if (!entry) return fail_null<Thread>(KERNEL_NO_THREAD);
    return static_cast<Thread*>(entry->data);
}

int thread_free(Thread* thread, bool drop_queue) {
    if (!thread) return 0;
    if (sched_running(thread)) {
        sched_defer_free(drop_queue);  // freed once its module has returned
        return 0;
    }
    EventQueue* queue = thread->queue;
    // Read now because the queue may be freed below, while the agent's count still has to be
    // lowered after that.
    Agent* agent = queue->agent;
    registry_remove(thread->symbol, &thread->index);
    thread->symbol = nullptr;
    // An event the thread was still holding is off its queue and has no other owner here, so it is
    // freed with the thread, without a reply.
    if (thread->current_event) {
        heap_free(thread->current_event);
        thread->current_event = nullptr;
    }
    sched_forget(thread);
    free_thread_name(thread);
    list_node_free(thread);
    // The queue goes just when this was its last thread. queue_free reaches its own list walk with
    // nothing left in it, so the two functions do not call each other without end.
    if (drop_queue && list_empty(&queue->threads)) (void)queue_free(queue);
    --agent->thread_count;
    --live_threads;
    return 0;
}

// --- Texts --------------------------------------------------------------------------

int report_lost_event(QueueId to, const char* name) {
    // Saved because the ERROR post below can fail and set a code of its own; the caller should see
    // why its own event was lost.
    int16_t code = kernel_error;
    // A destination that no longer exists is neither counted nor announced; the caller still gets
    // -1.
    if (code == KERNEL_NO_QUEUE) return -1;
    ++lost_events;
    const Thread* thread = sched_current();
    // No ERROR goes out when the lost event was meant for the operator queue or was sent by its
    // thread, as each report could then give rise to another.
    bool by_operator = thread && thread->queue->id == operator_queue;
    if (!queue_id_null(operator_queue) && !(to == operator_queue) && !by_operator) {
        int length = std::snprintf(text_buffer, sizeof text_buffer, "%s: could not send %s to queue %ld: %s",
                                   thread ? thread->queue->agent->name : "kernel", name ? name : "",
                                   static_cast<long>(to.number), kernel_error_text(code));
        // snprintf returns the length the full text would have had. For 5000 the size is min(4096,
        // 5001) = 4096, the cut text with its zero.
        std::size_t size = length < 0 ? 1 : std::min(sizeof text_buffer, static_cast<std::size_t>(length) + 1);
        if (length < 0) text_buffer[0] = '\0';
        (void)event_post(operator_queue, NULL_QUEUE_ID, "ERROR", text_buffer, static_cast<uint16_t>(size), nullptr,
                         nullptr, nullptr, 0);
    }
    kernel_error = code;
    return -1;
}

int send_message(QueueId to, QueueId reply_to, const char* event, const block_descriptor* message, uint16_t length) {
    // An empty or missing message is reported as lost with the out of memory code. Otherwise the
    // data is copied into the event, and the descriptor stays with the caller.
    if (length == 0 || !message) {
        kernel_error = KERNEL_NO_MEMORY;
        return report_lost_event(to, event);
    }
    if (event_post(to, reply_to, event, message->data, length, nullptr, nullptr, nullptr, 0) != 0)
        return report_lost_event(to, event);
    return 0;
}

uint32_t kernel_lost_events() { return lost_events; }

int send_text_event(QueueId to, const char* event, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text_buffer, sizeof text_buffer, format, args);
    va_end(args);
    if (length < 0) {
        length = 0;
        text_buffer[0] = '\0';
    }
    // The body includes the closing zero, so a text of 5 characters is sent as 6 bytes. Longer
    // output is cut to the 4096 bytes of the buffer.
    std::size_t size = static_cast<std::size_t>(length) + 1;
    if (size > sizeof text_buffer) size = sizeof text_buffer;
    if (event_post(to, NULL_QUEUE_ID, event, text_buffer, static_cast<uint16_t>(size), nullptr, nullptr, nullptr, 0) !=
        0)
        return report_lost_event(to, event);
    return 0;
}

int send_system_error(QueueId to) {
    // errno is read before other calls can change it, so this must be called right after the
    // failed system call.
    const char* text = std::strerror(errno);
    if (event_post(to, NULL_QUEUE_ID, "ERROR", text, static_cast<uint16_t>(std::strlen(text) + 1), nullptr, nullptr,
                   nullptr, 0) != 0)
        return report_lost_event(to, "ERROR");
    return 0;
}

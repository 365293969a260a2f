// The socket agent arksock: its dialog, the request records and the one readiness wait.
//
// Every pending request is on one list in arrival order. A request also hangs on the
// record of its socket (a `sock_watch`, found through a table indexed by the handle, kept
// until the socket is closed): the one input-side request (READ, READR, READH, READRH,
// INPUT, INPUTR) as `reader`, the output-side requests (WRITE, WRITEH, OUTPUT, CONNECT)
// on `writers`, oldest first. Requests with a time-out sit on a wheel of one-second
// buckets, so a cycle looks only at the requests that are due.
//
// The readiness set is level-triggered. A socket's readable registration stays from one
// input-side request to the next (a keep-alive connection or a listening socket under
// INPUT after INPUT costs no registration calls); it is dropped only when the set reports
// data that no request was there to take, so that an unclaimed socket cannot keep the
// wait from sleeping. A writable registration goes as soon as nobody waits for it.
//
// A new WRITE, and a new READ on a socket that may have data (one the set does not watch,
// or whose last read filled its buffer, or that the set reported since), are tried at
// once in the scan; only when the call would block does the request wait for the set.
// Only the oldest output-side request of a socket is served, so that the bytes of two
// WRITEs never mix.
//
// The wait sleeps (at most 0.2 seconds) only when the cycle has nothing else to do: the
// agent runs at the lowest priority, so when its thread runs no other thread is ready,
// and the only work it makes for others is the replies it sends. A cycle with requests to
// try or replies sent never sleeps: it skips the wait while no request waits for the set
// or fewer than POLL_EVERY requests were served since the last one, and otherwise looks
// without sleeping, so that a busy connection cannot starve the sockets in the set.
#include "net/sockagent.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kernel/catalogue.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "kernel/operator.h"
#include "net/socklayer.h"
#include "util/lists.h"
#include "util/memory.h"

namespace {

// --- Dialog ---------------------------------------------------------------------------

enum class S : int16_t { initial, ready, polling, reading, writing, defaults, count };
enum class E : int16_t {
    peer_closed = 0,
    connect = 1,
    queue_empty = 2,
    socket_failed = 3,
    fatal = 4,
    done = 5,
    flush = 6,
    partial = 7,
    input = 8,
    input_repeat = 9,
    not_declared = 10,
    idle = 11,
    no_requests = 12,
    start = 13,
    output = 14,
    read = 15,
    read_huge = 16,
    read_repeat = 17,
    read_huge_repeat = 18,
    shutdown = 19,
    poll_again = 20,
    write = 21,
    write_huge = 22,
    count
};

#define SOCK_MODULES(X)                                                                      \
    X(store_read) X(store_read_repeat) X(store_read_huge) X(store_read_huge_repeat)          \
    X(store_write) X(store_write_huge) X(store_input) X(store_input_repeat) X(store_output)   \
    X(store_connect) X(flush_socket) X(take_next_request) X(check_expired_requests)          \
    X(wait_for_sockets) X(start_scan) X(next_ready_request) X(post_poll_again)               \
    X(reply_input_ready) X(reply_output_ready) X(read_socket) X(write_socket)                \
    X(reply_read_ok) X(reply_write_ok) X(reply_read_closed) X(reply_write_closed)            \
    X(reply_sock_error) X(free_all_requests) X(end_sock_thread)

enum class M : int16_t { SOCK_MODULES(DIALOG_MODULE_ENUM) count };

constexpr DialogRow<S, E, M> rows[] = {
    {S::initial, E::start, S::ready, {}},
    {S::ready, E::read, STAY, {M::store_read, M::take_next_request}},
    {S::ready, E::read_repeat, STAY, {M::store_read_repeat, M::take_next_request}},
    {S::ready, E::read_huge, STAY, {M::store_read_huge, M::take_next_request}},
    {S::ready, E::read_huge_repeat, STAY, {M::store_read_huge_repeat, M::take_next_request}},
    {S::ready, E::write, STAY, {M::store_write, M::take_next_request}},
    {S::ready, E::write_huge, STAY, {M::store_write_huge, M::take_next_request}},
    {S::ready, E::input, STAY, {M::store_input, M::take_next_request}},
    {S::ready, E::input_repeat, STAY, {M::store_input_repeat, M::take_next_request}},
    {S::ready, E::output, STAY, {M::store_output, M::take_next_request}},
    {S::ready, E::connect, STAY, {M::store_connect, M::take_next_request}},
    {S::ready, E::flush, STAY, {M::flush_socket, M::take_next_request}},
    {S::ready, E::poll_again, STAY, {M::take_next_request}},
    {S::ready, E::not_declared, STAY, {M::take_next_request}},
    {S::ready, E::queue_empty, S::polling, {M::check_expired_requests, M::wait_for_sockets, M::start_scan}},
    {S::ready, E::idle, STAY, {M::post_poll_again}},
    // With nothing pending the thread waits for the next request instead of polling again.
    {S::ready, E::no_requests, STAY, {}},
    {S::polling, E::input, STAY, {M::reply_input_ready, M::next_ready_request}},
    {S::polling, E::output, STAY, {M::reply_output_ready, M::next_ready_request}},
    {S::polling, E::read, S::reading, {M::read_socket}},
    {S::polling, E::write, S::writing, {M::write_socket}},
    {S::polling, E::done, S::ready, {M::post_poll_again}},
    {S::reading, E::done, S::polling, {M::reply_read_ok, M::next_ready_request}},
    {S::reading, E::partial, S::polling, {M::next_ready_request}},
    {S::reading, E::peer_closed, S::polling, {M::reply_read_closed, M::next_ready_request}},
    {S::reading, E::socket_failed, S::polling, {M::reply_sock_error, M::next_ready_request}},
    {S::writing, E::done, S::polling, {M::reply_write_ok, M::next_ready_request}},
    {S::writing, E::partial, S::polling, {M::next_ready_request}},
    {S::writing, E::peer_closed, S::polling, {M::reply_write_closed, M::next_ready_request}},
    {S::writing, E::socket_failed, S::polling, {M::reply_sock_error, M::next_ready_request}},
    {S::defaults, E::shutdown, STAY, {M::free_all_requests, M::end_sock_thread}},
    {S::defaults, E::fatal, STAY, {M::free_all_requests, M::end_sock_thread}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
static_assert(tables.state_count == 6 && tables.event_count == 23 && tables.module_count == 28);

struct method_row {
    const char* name;
    E event;
    int16_t priority;
};
constexpr method_row methods[] = {
    {"CONNECT", E::connect, 0},       {"FLUSH", E::flush, 0},
    {"INPUT", E::input, 0},           {"INPUTR", E::input_repeat, 0},
    {"OUTPUT", E::output, 0},         {"READ", E::read, 0},
    {"READH", E::read_huge, 0},       {"READR", E::read_repeat, 0},
    {"READRH", E::read_huge_repeat, 0}, {"SHUTDOWN", E::shutdown, 255},
    {"_TIMEOUT", E::poll_again, 0},   {"WRITE", E::write, 0},
    {"WRITEH", E::write_huge, 0},
};

void set_next(E event) { next_event = static_cast<int16_t>(event); }
void raise(E event) { raise_fault(static_cast<int16_t>(event)); }

// --- Records --------------------------------------------------------------------------

enum request_kind : uint8_t { KIND_READ, KIND_INPUT, KIND_WRITE, KIND_OUTPUT, KIND_CONNECT };

struct sock_watch;

struct sock_request {
    sock_request* next;  // the request list, arrival order
    sock_request* prev;
    list_node side;      // its socket's writer queue; the closed list once its socket is gone
    list_node wheel;     // its expiry bucket while `expiry` is set
    QueueId reply_to;
    sock_t input_socket;   // read and input requests, else 0
    sock_t output_socket;  // write, output and connect requests, else 0
    uint8_t* data;         // owned read buffer: the reply's head, `size` bytes, the tag; null until needed
    Event* held;           // owned: the WRITE event whose body holds the bytes to write
    const uint8_t* bytes;  // the bytes to write, inside held's body
    uint32_t size;         // reads: the most to read; writes: the bytes to write
    uint32_t done;         // bytes read or written so far
    uint32_t minimum;      // a read is complete once done reaches it; writes: size
    uint16_t timeout;      // seconds, as given; 0 = none
    int32_t expiry;        // arrival plus timeout; 0 = none
    uint32_t tag;
    uint16_t repeat;       // READR, READRH, INPUTR: stays after each completion
    uint16_t huge;         // READH, READRH, WRITEH: 32-bit sizes in the reply
    uint8_t kind;
    uint8_t waiting;       // the readiness set must watch for it (an attempt would block); counted
    uint8_t in_scratch;    // the completed read's bytes are still in the scratch buffer
    sock_watch* watch;     // null once its socket is gone
};

struct sock_watch {
    sock_watch* next;  // the ready list; detached when not on it
    sock_watch* prev;
    list_node writers;     // output-side requests (sock_request::side), oldest first
    list_node sync;        // on the sync list while the set's registration lags behind
    sock_request* reader;  // the input-side request, or null
    sock_t socket;         // INVALID_SOCKET once the socket has gone away
    uint32_t registered;   // directions registered in the readiness set
    uint32_t ready;        // directions still to serve in this cycle
    uint32_t reported;     // directions the last wait reported
    uint8_t in_set;        // the socket is in the readiness set
    uint8_t may_read;      // a read may find data: the set reported it, or no read has found the socket empty
    uint8_t unclaimed;     // the last wait reported data while no input-side request was there
};

// The head of the reply message in front of the bytes of a read buffer: "dqm" or "dqh".
constexpr uint32_t READ_HEAD = 8;
constexpr uint32_t READH_HEAD = 10;
constexpr uint32_t TAG_SIZE = 4;
// A read reply must fit one event body: the bytes a READ or READH takes at most.
constexpr uint32_t READ_LIMIT = event_body_max("SOCK_READ_OK") - READ_HEAD - TAG_SIZE;
constexpr uint32_t READH_LIMIT = event_body_max("SOCK_READH_OK") - READH_HEAD - TAG_SIZE;

// Sockets by handle: pages of watch pointers, allocated as handles appear.
constexpr uint32_t PAGE_BITS = 10;
constexpr uint32_t PAGE_SIZE = 1u << PAGE_BITS;
constexpr uint32_t PAGE_COUNT = 4096;

constexpr uint32_t WHEEL_SIZE = 512;  // one-second buckets
constexpr int WAIT_MILLISECONDS = 200;
constexpr int READY_BATCH = 256;
// Requests served (tried or answered) without a wait before the set is looked at anyway.
constexpr uint32_t POLL_EVERY = 32;
// Freed request records kept for the next requests.
constexpr uint32_t SPARE_LIMIT = 256;

struct agent_state {
    list_node requests;  // sock_request, arrival order
    list_node ready;     // sock_watch to serve in this cycle
    list_node sync;      // sock_watch::sync whose registration must be brought up to date
    list_node closed;    // sock_request::side whose socket went away: answer SOCK_CLOSED
    list_node wheel[WHEEL_SIZE];
    sock_watch** pages[PAGE_COUNT];
    int32_t expired_through;  // every request due at or before this second has been answered
    sock_request* current;    // the request being served
    sock_waitset set;
    QueueId own_queue;
    uint32_t replies;         // replies sent since the last post_poll_again
    uint32_t count;           // requests held
    uint32_t waiting;         // requests with `waiting` set
    uint32_t served;          // requests tried or answered since the last wait
    sock_request* spare;      // freed records for reuse, linked through `next`
    uint32_t spare_count;
    sock_set_counts calls;    // waits and registration calls, for statistics and tests
    bool running;
};

agent_state state;
QueueId oper_queue = NULL_QUEUE_ID;
uint8_t scratch[0x10000];       // reads land here until a request needs its own buffer
uint8_t reply_buffer[0x10000];  // replies that are not built in place

template <class T, class Member>
T* owner_of(Member* link, Member T::*field) {
    auto offset = reinterpret_cast<std::size_t>(&(static_cast<T*>(nullptr)->*field));
    return reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offset);
}
sock_request* request_of_side(list_node* link) { return owner_of(link, &sock_request::side); }
sock_request* request_of_wheel(list_node* link) { return owner_of(link, &sock_request::wheel); }
sock_watch* watch_of_sync(list_node* link) { return owner_of(link, &sock_watch::sync); }

bool linked(const void* node) { return !list_empty(node); }

sock_request* head_writer(sock_watch* w) {
    return list_empty(&w->writers) ? nullptr : request_of_side(w->writers.next);
}

// --- Replies --------------------------------------------------------------------------

// A reply that cannot be posted is reported to the operator.
void reply(QueueId to, const char* name, const void* body, uint16_t size) {
    if (event_post(to, NULL_QUEUE_ID, name, body, size, nullptr, nullptr, nullptr, 0) != 0)
        (void)report_lost_event(to, name);
    ++state.replies;
    ++state.served;
}

void reply_error(QueueId to, const char* text, sock_t socket, uint32_t tag) {
    uint16_t size = message_put(reply_buffer, "sqq", text, socket, tag);
    reply(to, "SOCK_ERROR", reply_buffer, size);
}

sock_t socket_of(const sock_request* r) { return r->input_socket ? r->input_socket : r->output_socket; }

void reply_socket_tag(const sock_request* r, const char* name) {
    uint8_t body[8];
    uint16_t size = message_put(body, "qq", socket_of(r), r->tag);
    reply(r->reply_to, name, body, size);
}

const uint8_t* bytes_so_far(const sock_request* r) {
    if (r->kind == KIND_WRITE) return r->bytes;
    if (r->kind == KIND_READ && r->data) return r->data + (r->huge ? READH_HEAD : READ_HEAD);
    return nullptr;
}

// SOCK_TIMEOUT and the long SOCK_CLOSED: time-out, socket, bytes done so far and those bytes, tag.
void reply_long(const sock_request* r, const char* name) {
    const uint8_t* data = bytes_so_far(r);
    uint16_t done = data ? static_cast<uint16_t>(r->done) : 0;
    uint16_t size = message_put(reply_buffer, "dqmMq", r->timeout, socket_of(r), done, data, r->tag);
    reply(r->reply_to, name, reply_buffer, size);
}

// --- Sockets and their requests -------------------------------------------------------

sock_watch* watch_find(sock_t socket) {
    if (socket < 0) return nullptr;
    uint32_t page = static_cast<uint32_t>(socket) >> PAGE_BITS;
    if (page >= PAGE_COUNT || !state.pages[page]) return nullptr;
    return state.pages[page][static_cast<uint32_t>(socket) & (PAGE_SIZE - 1)];
}

// The record of a socket, made when it has none; null when memory is short.
sock_watch* watch_get(sock_t socket) {
    if (socket <= 0) return nullptr;
    uint32_t page = static_cast<uint32_t>(socket) >> PAGE_BITS;
    if (page >= PAGE_COUNT) return nullptr;
    if (!state.pages[page]) {
        auto* block = static_cast<sock_watch**>(heap_alloc(nullptr, PAGE_SIZE * sizeof(sock_watch*)));
        if (!block) return nullptr;
        std::memset(block, 0, PAGE_SIZE * sizeof(sock_watch*));
        state.pages[page] = block;
    }
    sock_watch*& slot = state.pages[page][static_cast<uint32_t>(socket) & (PAGE_SIZE - 1)];
    if (!slot) {
        auto* w = static_cast<sock_watch*>(list_node_new(nullptr, sizeof(sock_watch)));
        if (!w) return nullptr;
        list_reset(&w->writers);
        list_reset(&w->sync);
        w->socket = socket;
        w->may_read = 1;
        slot = w;
    }
    return slot;
}

void watch_unslot(sock_watch* w) {
    if (w->socket < 0) return;
    uint32_t page = static_cast<uint32_t>(w->socket) >> PAGE_BITS;
    sock_watch*& slot = state.pages[page][static_cast<uint32_t>(w->socket) & (PAGE_SIZE - 1)];
    if (slot == w) slot = nullptr;
    w->socket = INVALID_SOCKET;
}

// The readiness set's calls, counted.
int set_add(sock_watch* w, uint32_t events) {
    ++state.calls.registrations;
    return sock_waitset_add(&state.set, w->socket, events, w);
}
int set_change(sock_watch* w, uint32_t events) {
    ++state.calls.registrations;
    return sock_waitset_change(&state.set, w->socket, events, w);
}
void set_remove(sock_watch* w) {
    ++state.calls.registrations;
    sock_waitset_remove(&state.set, w->socket);
    w->in_set = 0;
    w->registered = 0;
}

void ready_link(sock_watch* w, uint32_t directions) {
    w->ready |= directions;
    if (!linked(w)) list_append(&state.ready, w);
}

void sync_link(sock_watch* w) {
    if (!linked(&w->sync)) list_append(&state.sync, &w->sync);
}

// The directions the readiness set must watch for the socket's requests.
uint32_t wanted(const sock_watch* w) {
    uint32_t want = 0;
    if (w->reader && w->reader->waiting) want |= SOCK_READABLE;
    sock_request* head = head_writer(const_cast<sock_watch*>(w));
    if (head && head->waiting) want |= SOCK_WRITABLE;
    return want;
}

void mark_waiting(sock_request* r) {
    if (r->waiting) return;
    r->waiting = 1;
    ++state.waiting;
}

// Marks a request as waiting for the readiness set.
void wait_in_set(sock_request* r) {
    mark_waiting(r);
    sock_watch* w = r->watch;
    if (!w) return;
    uint32_t direction = r->kind == KIND_READ || r->kind == KIND_INPUT ? SOCK_READABLE : SOCK_WRITABLE;
    if (!(w->registered & direction)) sync_link(w);
}

// A new oldest output-side request that has not been tried yet is tried in this cycle.
void writers_moved_on(sock_watch* w) {
    sock_request* head = head_writer(w);
    if (!head) return;
    if (head->kind == KIND_WRITE && !head->waiting)
        ready_link(w, SOCK_WRITABLE);
    else
        wait_in_set(head);
}

// A zeroed request record linked after `anchor`: a spare one when there is, else a new one.
sock_request* request_alloc(void* anchor) {
    sock_request* r = state.spare;
    if (!r) return static_cast<sock_request*>(list_node_new(anchor, sizeof(sock_request)));
    state.spare = r->next;
    --state.spare_count;
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    list_reset(r);
    list_link_after(r, anchor);
    return r;
}

void request_free(sock_request* r) {
    list_unlink(r);
    if (state.spare_count >= SPARE_LIMIT || !state.running) {
        list_node_free(r);
        return;
    }
    r->next = state.spare;
    state.spare = r;
    ++state.spare_count;
}

void spares_free() {
    while (sock_request* r = state.spare) {
        state.spare = r->next;
        r->next = r->prev = r;
        list_node_free(r);
    }
    state.spare_count = 0;
}

// Takes a request off everything and frees it with what it owns. No reply.
void request_remove(sock_request* r) {
    sock_watch* w = r->watch;
    bool was_head = false;
    if (w) {
        if (w->reader == r) {
            w->reader = nullptr;
        } else {
            was_head = head_writer(w) == r;
            list_unlink(&r->side);
        }
    } else {
        list_unlink(&r->side);  // the closed list
    }
    list_unlink(&r->wheel);
    if (state.current == r) state.current = nullptr;
    if (r->waiting) --state.waiting;
    heap_free(r->data);
    event_free(r->held);
    request_free(r);
    --state.count;
    if (w && was_head) writers_moved_on(w);
}

// The socket went away: its requests wait on the closed list for their SOCK_CLOSED.
void watch_orphan(sock_watch* w) {
    if (w->in_set) set_remove(w);
    auto to_closed = [](sock_request* r) {
        r->watch = nullptr;
        list_unlink(&r->side);
        list_append(&state.closed, &r->side);
    };
    if (sock_request* r = w->reader) {
        w->reader = nullptr;
        to_closed(r);
    }
    while (!list_empty(&w->writers)) to_closed(request_of_side(w->writers.next));
    w->ready = 0;
    watch_unslot(w);
    list_unlink(&w->sync);
    if (!linked(w)) list_node_free(w);  // else freed when the scan passes it
}

// The socket layer tells us of every close_socket before the handle goes.
void socket_closing(sock_t socket) {
    if (!state.running) return;
    if (sock_watch* w = watch_find(socket)) watch_orphan(w);
}

// Only the request just served can find its socket gone: it moves to the closed list.
void request_orphan(sock_request* r) {
    if (r->watch) watch_orphan(r->watch);
}

void wheel_add(sock_request* r) {
    if (r->expiry) list_append(&state.wheel[static_cast<uint32_t>(r->expiry) % WHEEL_SIZE], &r->wheel);
}

// A new request of this kind on `socket`, attached to its record after the requests it
// replaces are removed; null (after answering "Out of memory") when memory is short.
sock_request* request_new(Thread* thread, request_kind kind, sock_t socket, uint16_t timeout, uint32_t tag) {
    QueueId to = thread->current_event->reply_to;
    sock_watch* w = watch_get(socket);
    if (!w) {
        reply_error(to, "Out of memory", socket, tag);
        return nullptr;
    }
    sock_request* r = request_alloc(state.requests.prev);
    if (!r) {
        reply_error(to, "Out of memory", socket, tag);
        return nullptr;
    }
    ++state.count;
    list_reset(&r->side);
    list_reset(&r->wheel);
    r->reply_to = to;
    r->timeout = timeout;
    r->tag = tag;
    r->kind = kind;
    if (timeout) r->expiry = kernel_now() + timeout;
    wheel_add(r);

    // The new request is attached first, so that removing the ones it replaces never
    // frees the socket's record.
    r->watch = w;
    if (kind == KIND_READ || kind == KIND_INPUT) {
        sock_request* replaced = w->reader;
        r->input_socket = socket;
        w->reader = r;
        if (replaced) request_remove(replaced);
    } else {
        r->output_socket = socket;
        list_append(&w->writers, &r->side);
        if (kind != KIND_WRITE)
            while (head_writer(w) != r) request_remove(head_writer(w));
    }
    return r;
}

const char* null_text(request_kind kind) {
    switch (kind) {
        case KIND_READ:
            return "Null read request";
        case KIND_WRITE:
            return "Null write request";
        case KIND_INPUT:
            return "Null input request";
        default:
            return "Null output request";
    }
}

// --- Storing requests -----------------------------------------------------------------

void store_read_kind(Thread* thread, bool huge, bool repeat) {
    const Event* event = thread->current_event;
    uint16_t timeout = 0, max16 = 0, min16 = 0;
    uint32_t socket = 0, tag = 0, max32 = 0, min32 = 0;
    int result = huge ? message_get_sized(event->body, event->body_size, "dqqqq", &timeout, &socket, &max32,
                                          &min32, &tag)
                      : message_get_sized(event->body, event->body_size, "dqddq", &timeout, &socket, &max16,
                                          &min16, &tag);
    if (!huge) {
        max32 = max16;
        min32 = min16;
    }
    auto s = static_cast<sock_t>(socket);
    if (result != 0 || s <= 0 || max32 == 0) {
        reply_error(event->reply_to, null_text(KIND_READ), s, tag);
        return;
    }
    if (huge && max32 >= 65536) {
        reply_error(event->reply_to, "Read request too large for memory model", s, tag);
        return;
    }
    sock_request* r = request_new(thread, KIND_READ, s, timeout, tag);
    if (!r) return;
    uint32_t limit = huge ? READH_LIMIT : READ_LIMIT;
    r->size = max32 < limit ? max32 : limit;
    r->minimum = min32 == 0 || min32 > r->size ? r->size : min32;
    r->repeat = repeat;
    r->huge = huge;
    // A socket the set watches and that had nothing more to read reports its data there;
    // any other is tried at once.
    if ((r->watch->registered & SOCK_READABLE) && !r->watch->may_read)
        mark_waiting(r);
    else
        ready_link(r->watch, SOCK_READABLE);
}

void store_read(Thread* thread) { store_read_kind(thread, false, false); }
void store_read_repeat(Thread* thread) { store_read_kind(thread, false, true); }
void store_read_huge(Thread* thread) { store_read_kind(thread, true, false); }
void store_read_huge_repeat(Thread* thread) { store_read_kind(thread, true, true); }

void store_write_kind(Thread* thread, bool huge) {
    Event* event = thread->current_event;
    uint16_t timeout = 0, size16 = 0;
    uint32_t socket = 0, size = 0, tag = 0;
    int result = huge ? message_get_sized(event->body, event->body_size, "dqq", &timeout, &socket, &size)
                      : message_get_sized(event->body, event->body_size, "dqd", &timeout, &socket, &size16);
    if (!huge) size = size16;
    uint32_t head = huge ? 10 : 8;
    bool complete = result == 0 && event->body_size >= head + size + TAG_SIZE;
    if (complete) (void)message_get(event->body + head + size, "q", &tag);
    auto s = static_cast<sock_t>(socket);
    if (!complete || s <= 0 || size == 0) {
        reply_error(event->reply_to, null_text(KIND_WRITE), s, tag);
        return;
    }
    sock_request* r = request_new(thread, KIND_WRITE, s, timeout, tag);
    if (!r) return;
    // The request keeps the event itself: its body holds the bytes to write.
    r->held = event;
    thread->current_event = nullptr;
    r->bytes = event->body + head;
    r->size = size;
    r->minimum = size;
    r->huge = huge;
    if (head_writer(r->watch) == r) ready_link(r->watch, SOCK_WRITABLE);
}

void store_write(Thread* thread) { store_write_kind(thread, false); }
void store_write_huge(Thread* thread) { store_write_kind(thread, true); }

void store_wait_kind(Thread* thread, request_kind kind, bool repeat) {
    const Event* event = thread->current_event;
    uint16_t timeout = 0;
    uint32_t socket = 0, tag = 0;
    int result = message_get_sized(event->body, event->body_size, "dqq", &timeout, &socket, &tag);
    auto s = static_cast<sock_t>(socket);
    if (result != 0 || s <= 0) {
        reply_error(event->reply_to, null_text(kind), s, tag);
        return;
    }
    sock_request* r = request_new(thread, kind, s, timeout, tag);
    if (!r) return;
    r->repeat = repeat;
    wait_in_set(r);
}

void store_input(Thread* thread) { store_wait_kind(thread, KIND_INPUT, false); }
void store_input_repeat(Thread* thread) { store_wait_kind(thread, KIND_INPUT, true); }
void store_output(Thread* thread) { store_wait_kind(thread, KIND_OUTPUT, false); }

void store_connect(Thread* thread) {
    const Event* event = thread->current_event;
    uint16_t timeout = 0, port = 0;
    uint32_t address = 0, tag = 0;
    char* type = nullptr;
    char* host = nullptr;
    char* service = nullptr;
    int result = message_get_sized(event->body, event->body_size, "dsssdqq", &timeout, &type, &host,
                                   &service, &port, &address, &tag);
    if (result == -1) {
        reply_error(event->reply_to, "Out of memory", 0, tag);
        return;
    }
    if (result != 0) {
        reply_error(event->reply_to, null_text(KIND_CONNECT), 0, tag);
        return;
    }
    sockaddr_in target{};
    const char* protocol = type && *type ? type : "tcp";
    sock_t s;
    if (!service || !*service) {
        make_address(&target, address, port);
        s = connect_socket(host, nullptr, protocol, &target, 3);
    } else {
        s = connect_socket(host, service, protocol, &target, 3);
    }
    heap_free(type);
    heap_free(host);
    heap_free(service);
    if (s == INVALID_SOCKET) {
        reply_error(event->reply_to, sock_error_name(), 0, tag);
        return;
    }
    sock_request* r = request_new(thread, KIND_CONNECT, s, timeout, tag);
    if (!r) {
        close_socket(s);
        return;
    }
    wait_in_set(r);
}

void flush_socket(Thread* thread) {
    const Event* event = thread->current_event;
    uint32_t socket = 0;
    if (message_get_sized(event->body, event->body_size, "q", &socket) != 0) return;
    auto s = static_cast<sock_t>(socket);
    if (sock_watch* w = watch_find(s)) {
        if (w->reader) request_remove(w->reader);
        while (sock_watch* again = watch_find(s)) {  // removals may free the record
            sock_request* head = head_writer(again);
            if (!head) break;
            request_remove(head);
        }
    }
    // Requests whose socket went away under this number are flushed too.
    for (list_node* n = state.closed.next; n != &state.closed;) {
        sock_request* r = request_of_side(n);
        n = n->next;
        if (socket_of(r) == s) request_remove(r);
    }
}

void take_next_request(Thread* thread) {
    EventQueue* queue = thread->queue;
    Event* event = event_next(queue, nullptr);
    if (!event) {
        set_next(E::queue_empty);
        return;
    }
    int16_t number = event->event_number;
    if (event->priority == 0) {
        Method* method = method_find(queue->agent, event->name);
        if (!method) {
            event_refuse(queue, event);
            set_next(E::not_declared);
            return;
        }
        number = method->event_number;
    }
    Event* taken = event_take(queue, event);
    event_free(thread->current_event);
    thread->current_event = taken;
    next_event = number;
}

// --- The cycle ------------------------------------------------------------------------

void expire_bucket(uint32_t bucket, int32_t now) {
    list_node* head = &state.wheel[bucket];
    for (list_node* n = head->next; n != head;) {
        sock_request* r = request_of_wheel(n);
        n = n->next;
        if (r->expiry < now) {
            reply_long(r, "SOCK_TIMEOUT");
            request_remove(r);
        }
    }
}

void check_expired_requests(Thread*) {
    while (!list_empty(&state.closed)) {
        sock_request* r = request_of_side(state.closed.next);
        reply_long(r, "SOCK_CLOSED");
        request_remove(r);
    }
    int32_t now = kernel_now();
    int32_t through = now - 1;  // due means an expiry earlier than now
    if (through > state.expired_through) {
        if (through - state.expired_through >= static_cast<int32_t>(WHEEL_SIZE)) {
            for (uint32_t b = 0; b < WHEEL_SIZE; ++b) expire_bucket(b, now);
        } else {
            for (int32_t second = state.expired_through + 1; second <= through; ++second)
                expire_bucket(static_cast<uint32_t>(second) % WHEEL_SIZE, now);
        }
    }
    state.expired_through = through;  // also when the clock was set back
    if (state.count == 0) raise(E::no_requests);
}

// Brings the set's registrations up to date for the sockets on the sync list.
void sync_registrations() {
    while (!list_empty(&state.sync)) {
        sock_watch* w = watch_of_sync(state.sync.next);
        list_unlink(&w->sync);
        uint32_t want = wanted(w);
        if (w->in_set && (want & ~w->registered)) {
            uint32_t mask = want | w->registered;
            if (set_change(w, mask) == 0) {
                w->registered = mask;
            } else {
                w->in_set = 0;  // it left the set behind our back: add it again
                w->registered = 0;
            }
        }
        if (!w->in_set && want) {
            if (set_add(w, want) == 0) {
                w->in_set = 1;
                w->registered = want;
            } else {
                watch_orphan(w);  // not a socket we can wait on: answered as closed
            }
        }
    }
}

void wait_for_sockets(Thread*) {
    if (state.set.handle < 0 && sock_waitset_open(&state.set) != 0) {
        (void)send_text_event(oper_queue, "ERROR", "arksock: error on select(): %s", sock_error_name());
        raise(E::fatal);
        return;
    }
    // Requests to try or replies sent: this cycle does not sleep, and it looks at the set
    // only when some request waits there and enough has been served without a look.
    bool busy = state.replies != 0 || !list_empty(&state.ready) || !list_empty(&state.closed);
    if (busy && (state.waiting == 0 || state.served < POLL_EVERY)) {
        if (list_empty(&state.ready)) raise(E::idle);
        return;
    }
    sync_registrations();
    state.served = 0;
    ++state.calls.waits;
    sock_ready ready[READY_BATCH];
    int count = sock_waitset_wait(&state.set, ready, READY_BATCH, busy ? 0 : WAIT_MILLISECONDS);
    if (count < 0) {
        if (errno == EINTR) {
            count = 0;
        } else if (errno != EBADF) {
            (void)send_text_event(oper_queue, "ERROR", "arksock: error on select(): %s", sock_error_name());
            raise(E::fatal);
            return;
        } else {
            count = 0;
        }
    }
    for (int i = 0; i < count; ++i) {
        auto* w = static_cast<sock_watch*>(ready[i].data);
        uint32_t events = ready[i].events;
        if (events & SOCK_BROKEN) events |= SOCK_READABLE | SOCK_WRITABLE;
        if (events & SOCK_READABLE) w->may_read = 1;
        w->reported = events;
        ready_link(w, events & (SOCK_READABLE | SOCK_WRITABLE));
    }
    if (list_empty(&state.ready)) raise(E::idle);
}

// Leaves a served record and trims its registration: a readable direction stays
// registered until the set reports data that no request was there to take (the next
// READ of a keep-alive connection, the next INPUT of a listening socket then need no
// call), a writable one goes as soon as nobody waits for it (an idle socket is always
// writable); a socket with no request that the set reports unclaimed or broken leaves
// the set.
void watch_done(sock_watch* w) {
    list_unlink(w);
    w->ready = 0;
    uint32_t reported = w->reported;
    bool unclaimed = w->unclaimed;
    w->reported = 0;
    w->unclaimed = 0;
    if (w->socket < 0) {  // its socket went away during the scan
        list_node_free(w);
        return;
    }
    if (w->in_set) {
        uint32_t want = wanted(w);
        bool idle = !w->reader && list_empty(&w->writers);
        if (idle && (unclaimed || (reported & SOCK_BROKEN))) {
            set_remove(w);
        } else {
            uint32_t mask = want | (unclaimed ? 0 : (w->registered & SOCK_READABLE));
            if (mask != w->registered && set_change(w, mask) == 0) w->registered = mask;
        }
    }
}

void next_ready_request(Thread*) {
    while (!list_empty(&state.ready)) {
        auto* w = static_cast<sock_watch*>(static_cast<void*>(state.ready.next));
        // Reads and writes may simply be tried; waits are answered only on the set's word.
        if (w->ready & SOCK_READABLE) {
            w->ready &= ~SOCK_READABLE;
            sock_request* r = w->reader;
            if (r && (r->kind == KIND_READ || (w->reported & SOCK_READABLE))) {
                state.current = r;
                set_next(r->kind == KIND_READ ? E::read : E::input);
                return;
            }
            if (!r && (w->reported & SOCK_READABLE)) w->unclaimed = 1;
        }
        if (w->ready & SOCK_WRITABLE) {
            sock_request* r = head_writer(w);
            if (r && (r->kind == KIND_WRITE || (w->reported & SOCK_WRITABLE))) {
                state.current = r;
                set_next(r->kind == KIND_WRITE ? E::write : E::output);
                return;
            }
            w->ready &= ~SOCK_WRITABLE;
        }
        watch_done(w);
    }
    state.current = nullptr;
    set_next(E::done);
}

void start_scan(Thread* thread) { next_ready_request(thread); }

void post_poll_again(Thread*) {
    state.replies = 0;
    // Without it the agent would wait for good: when memory is short, try again next turn.
    if (event_post(state.own_queue, NULL_QUEUE_ID, "_TIMEOUT", nullptr, 0, nullptr, nullptr, nullptr, 0) != 0)
        set_retry(true);
}

bool broken(int error) { return error == SOCK_ERRNO_RESET || error == EPIPE || error == ECONNRESET; }
bool gone(int error) { return error == EBADF || error == ENOTSOCK; }

void read_socket(Thread*) {
    sock_request* r = state.current;
    uint32_t head = r->huge ? READH_HEAD : READ_HEAD;
    uint32_t want = r->size - r->done;
    uint8_t* target = r->data ? r->data + head + r->done : scratch + head;
    ++state.served;
    int32_t n = sock_read(r->input_socket, target, static_cast<int32_t>(want));
    // A read that did not fill its buffer took all there was.
    if (r->watch && (n < 0 || static_cast<uint32_t>(n) < want)) r->watch->may_read = n == 0;
    if (n > 0) {
        uint32_t done = r->done + static_cast<uint32_t>(n);
        if (!r->data && done < r->minimum) {
            // The rest comes later: the request needs a buffer of its own now.
            r->data = static_cast<uint8_t*>(heap_alloc(nullptr, head + r->size + TAG_SIZE));
            if (!r->data) {
                raise(E::fatal);
                return;
            }
            std::memcpy(r->data + head, scratch + head, static_cast<std::size_t>(n));
        }
        r->in_scratch = r->data == nullptr;
        r->done = done;
        if (done < r->minimum) {
            wait_in_set(r);
            set_next(E::partial);
        } else {
            set_next(E::done);
        }
        return;
    }
    if (n == 0) {
        set_next(E::peer_closed);
        return;
    }
    int error = errno;
    if (broken(error)) {
        set_next(E::peer_closed);
    } else if (error == EAGAIN) {
        wait_in_set(r);
        set_next(E::partial);
    } else if (gone(error)) {
        request_orphan(r);
        set_next(E::partial);
    } else {
        set_next(E::socket_failed);
    }
}

void write_socket(Thread*) {
    sock_request* r = state.current;
    sock_watch* w = r->watch;
    ++state.served;
    int32_t n = sock_write(r->output_socket, r->bytes + r->done, static_cast<int32_t>(r->size - r->done));
    if (n > 0) {
        r->done += static_cast<uint32_t>(n);
        if (r->done < r->minimum) {
            w->ready &= ~SOCK_WRITABLE;  // the send buffer is full
            wait_in_set(r);
            set_next(E::partial);
        } else {
            set_next(E::done);
        }
        return;
    }
    int error = errno;
    if (n == 0 || broken(error)) {
        set_next(E::peer_closed);
    } else if (error == EAGAIN) {
        w->ready &= ~SOCK_WRITABLE;
        wait_in_set(r);
        set_next(E::partial);
    } else if (gone(error)) {
        request_orphan(r);
        set_next(E::partial);
    } else {
        set_next(E::socket_failed);
    }
}

void reply_read_ok(Thread*) {
    sock_request* r = state.current;
    uint32_t head = r->huge ? READH_HEAD : READ_HEAD;
    uint8_t* message = r->in_scratch ? scratch : r->data;
    if (r->huge)
        message_put(message, "dqh", r->timeout, r->input_socket, r->done);
    else
        message_put(message, "dqm", r->timeout, r->input_socket, r->done);
    message_put(message + head + r->done, "q", r->tag);
    reply(r->reply_to, r->huge ? "SOCK_READH_OK" : "SOCK_READ_OK", message,
          static_cast<uint16_t>(head + r->done + TAG_SIZE));
    if (r->repeat) {
        r->done = 0;
        r->in_scratch = 0;
        wait_in_set(r);
    } else {
        request_remove(r);
    }
}

void reply_write_ok(Thread*) {
    sock_request* r = state.current;
    reply_socket_tag(r, r->huge ? "SOCK_WRITEH_OK" : "SOCK_WRITE_OK");
    request_remove(r);
}

void reply_input_ready(Thread*) {
    sock_request* r = state.current;
    reply_socket_tag(r, "SOCK_INPUT_OK");
    if (!r->repeat) request_remove(r);
}

void reply_output_ready(Thread*) {
    sock_request* r = state.current;
    if (r->kind == KIND_CONNECT && sock_connect_result(r->output_socket) != 0) {
        // The connection failed: the socket is closed here and no socket is handed over.
        sock_t s = r->output_socket;
        reply_error(r->reply_to, sock_error_name(), 0, r->tag);
        request_remove(r);
        close_socket(s);
        return;
    }
    reply_socket_tag(r, "SOCK_OUTPUT_OK");
    request_remove(r);
}

void reply_read_closed(Thread*) {
    sock_request* r = state.current;
    uint16_t size = message_put(reply_buffer, "dqmMq", r->timeout, r->input_socket, 0, nullptr, r->tag);
    reply(r->reply_to, "SOCK_CLOSED", reply_buffer, size);
    request_remove(r);
}

void reply_write_closed(Thread*) {
    sock_request* r = state.current;
    reply_socket_tag(r, "SOCK_CLOSED");
    request_remove(r);
}

void reply_sock_error(Thread*) {
    sock_request* r = state.current;
    reply_error(r->reply_to, sock_error_name(), socket_of(r), r->tag);
    request_remove(r);
}

void free_all_requests(Thread*) {
    state.running = false;
    set_close_watcher(nullptr);
    while (!list_empty(&state.requests)) {
        auto* r = static_cast<sock_request*>(static_cast<void*>(state.requests.next));
        if (r->watch) {
            r->watch->in_set = 0;
            r->watch->reported = 0;
        }
        request_remove(r);
    }
    while (!list_empty(&state.ready)) {
        auto* w = static_cast<sock_watch*>(static_cast<void*>(state.ready.next));
        list_unlink(w);
        if (w->socket < 0) list_node_free(w);
    }
    list_reset(&state.sync);
    for (uint32_t page = 0; page < PAGE_COUNT; ++page) {
        if (!state.pages[page]) continue;
        for (uint32_t i = 0; i < PAGE_SIZE; ++i) list_node_free(state.pages[page][i]);
        heap_free(state.pages[page]);
        state.pages[page] = nullptr;
    }
    sock_waitset_close(&state.set);
    state.current = nullptr;
    spares_free();
}

void end_sock_thread(Thread*) { next_event = EVENT_TERMINATE; }

constexpr Module modules[] = {SOCK_MODULES(DIALOG_MODULE_FUNCTION)};

void sock_thread_init(Thread* thread) {
    list_reset(&state.requests);
    list_reset(&state.ready);
    list_reset(&state.sync);
    list_reset(&state.closed);
    for (list_node& bucket : state.wheel) list_reset(&bucket);
    state.expired_through = kernel_now() - 1;
    state.current = nullptr;
    state.own_queue = thread->queue->id;
    state.replies = 0;
    state.count = 0;
    state.waiting = 0;
    state.served = 0;
    state.spare = nullptr;
    state.spare_count = 0;
    state.calls = {};
    state.running = true;
    sock_waitset_open(&state.set);  // retried by the first wait when it fails
    set_close_watcher(socket_closing);
    set_next(E::start);
}

// At kernel termination: what the thread still holds, then the socket layer.
void sock_term() {
    if (state.running) free_all_requests(nullptr);
    sock_cleanup();
}

}  // namespace

int sock_init() {
    if (agent_find("arksock")) return 0;
    Agent* agent = agent_new("arksock");
    if (!agent) return -1;
    agent->priority = 50;
    agent->max_threads = 1;
    agent->context_size = 0;
    agent->initialiser = sock_thread_init;
    dialog_install(agent, tables, modules);
    for (const method_row& m : methods)
        if (!method_new(agent, m.name, static_cast<int16_t>(m.event), m.priority)) {
            agent_free(agent);
            return -1;
        }

    if (!agent_find("arkoper")) (void)operator_init();
    Thread* oper = thread_find("arkoper", "");
    if (!oper) return -1;
    oper_queue = oper->queue->id;

    if (sock_startup() != 0) {
        (void)send_text_event(oper_queue, "ERROR", "arksock: could not initialise socket interface");
        (void)send_text_event(oper_queue, "ERROR", "arksock: %s", sock_error_text(sock_error_code()));
        return -1;
    }
    register_term_handler(sock_term);
    nonblocking = 1;
    if (!thread_new("arksock", "")) return -1;
    return 0;
}

uint32_t sock_pending_requests() { return state.running ? state.count : 0; }

sock_set_counts sock_set_calls() { return state.calls; }

// The socket agent arksock: its dialog, storing requests, the cycle and the reads and
// writes it makes. The records and replies are in net/sockrecords.cpp, the time-out wheel
// in net/sockwheel.cpp, the readiness set in net/sockset.cpp.
//
// Every pending request is on one list in arrival order. A request also hangs on the
// record of its socket (a `sock_watch`, found through a table indexed by the handle, kept
// until the socket is closed): the one input-side request (READ, READR, READH, READRH,
// INPUT, INPUTR) as `reader`, the output-side requests (WRITE, WRITEH, WRITEF, OUTPUT, CONNECT)
// on `writers`, oldest first. Requests with a time-out sit on a wheel of one-second
// buckets, so a cycle looks only at the requests that are due.
//
// A new WRITE, and a new READ on a socket that may have data (one the set does not watch,
// or whose last read filled its buffer, or that the set reported since), are tried at
// once in the scan; only when the call would block does the request wait for the set.
// Only the oldest output-side request of a socket is served, so that the bytes of two
// WRITEs never mix. An OUTPUTN waits behind the socket's earlier writes like a WRITE and is
// then answered in the scan without the set: its requester has just seen the socket take a
// whole write and goes on writing itself (a transfer thread's next turn), so asking the set
// would cost two registration calls and a wait for an answer already known. A WRITEF is a WRITE whose bytes end the connection: once they are all
// written the sending side is shut, so that the peer has the end of the data at once
// instead of when the requester hears of the write and closes. A WRITEM is a WRITE whose
// bytes are the head of more to come on the socket (a response header before its body): they
// wait in the socket for the next bytes written on it and leave in one segment with them.
//
// The wait sleeps (at most 0.2 seconds) only when the cycle has nothing else to do: the
// agent runs at the lowest priority, so when its thread runs no other thread is ready,
// and the only work it makes for others is the replies it sends. A cycle with requests to
// try or replies sent never sleeps: it skips the wait while no request waits for the set
// or fewer than POLL_EVERY requests were served since the last one, and otherwise looks
// without sleeping, so that a busy connection cannot starve the sockets in the set. Before
// a wait that may sleep, the idle work handed over by sock_set_idle_work runs (it may
// shorten the sleep).
#include "net/sockagent.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kernel/agent.h"
#include "kernel/catalogue.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "kernel/operator.h"
#include "net/sockrecords.h"
#include "net/sockset.h"
#include "net/socklayer.h"
#include "util/lists.h"
#include "util/memory.h"

using namespace sockagent;

namespace {

// --- Dialog ---------------------------------------------------------------------------

enum class S : int16_t { initial, ready, polling, reading, writing, defaults, count };
#define SOCK_EVENTS(EVENT, METHOD)                                   \
    EVENT(peer_closed)                                               \
    EVENT(connect) METHOD("CONNECT", connect, 0)                     \
    EVENT(queue_empty)                                               \
    EVENT(socket_failed)                                             \
    EVENT(fatal)                                                     \
    EVENT(done)                                                      \
    EVENT(flush) METHOD("FLUSH", flush, 0)                           \
    EVENT(partial)                                                   \
    EVENT(input) METHOD("INPUT", input, 0)                           \
    EVENT(input_repeat) METHOD("INPUTR", input_repeat, 0)            \
    EVENT(idle)                                                      \
    EVENT(no_requests)                                               \
    EVENT(start)                                                     \
    EVENT(output) METHOD("OUTPUT", output, 0)                        \
    EVENT(output_now) METHOD("OUTPUTN", output_now, 0)               \
    EVENT(read) METHOD("READ", read, 0)                              \
    EVENT(read_huge) METHOD("READH", read_huge, 0)                   \
    EVENT(read_repeat) METHOD("READR", read_repeat, 0)               \
    EVENT(read_huge_repeat) METHOD("READRH", read_huge_repeat, 0)    \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 255)                \
    EVENT(poll_again) METHOD("_TIMEOUT", poll_again, 0)              \
    EVENT(write) METHOD("WRITE", write, 0)                           \
    EVENT(write_huge) METHOD("WRITEH", write_huge, 0)                \
    EVENT(write_final) METHOD("WRITEF", write_final, 0)               \
    EVENT(write_more) METHOD("WRITEM", write_more, 0)
enum class E : int16_t { SOCK_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
constexpr method_row methods[] = {SOCK_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};
#undef SOCK_EVENTS

#define SOCK_MODULES(X)                                                                      \
    X(store_read) X(store_read_repeat) X(store_read_huge) X(store_read_huge_repeat)          \
    X(store_write) X(store_write_huge) X(store_write_final) X(store_write_more) X(store_input) X(store_input_repeat) X(store_output)   \
    X(store_output_now)                                                                      \
    X(store_connect) X(flush_socket) X(take_next_request) X(check_expired_requests)          \
    X(wait_for_sockets) X(start_scan) X(next_ready_request) X(post_poll_again)               \
    X(reply_input_ready) X(reply_output_ready) X(read_socket) X(write_socket)                \
    X(reply_read_ok) X(reply_write_ok) X(reply_read_closed) X(reply_write_closed)            \
    X(reply_sock_error) X(free_all_requests) X(end_sock_thread)

enum class M : int16_t { SOCK_MODULES(DIALOG_MODULE_ENUM) count };

constexpr dialog_row<S, E, M> rows[] = {
    {S::initial, E::start, S::ready, {}},
    {S::ready, E::read, STAY, {M::store_read, M::take_next_request}},
    {S::ready, E::read_repeat, STAY, {M::store_read_repeat, M::take_next_request}},
    {S::ready, E::read_huge, STAY, {M::store_read_huge, M::take_next_request}},
    {S::ready, E::read_huge_repeat, STAY, {M::store_read_huge_repeat, M::take_next_request}},
    {S::ready, E::write, STAY, {M::store_write, M::take_next_request}},
    {S::ready, E::write_huge, STAY, {M::store_write_huge, M::take_next_request}},
    {S::ready, E::write_final, STAY, {M::store_write_final, M::take_next_request}},
    {S::ready, E::write_more, STAY, {M::store_write_more, M::take_next_request}},
    {S::ready, E::input, STAY, {M::store_input, M::take_next_request}},
    {S::ready, E::input_repeat, STAY, {M::store_input_repeat, M::take_next_request}},
    {S::ready, E::output, STAY, {M::store_output, M::take_next_request}},
    {S::ready, E::output_now, STAY, {M::store_output_now, M::take_next_request}},
    {S::ready, E::connect, STAY, {M::store_connect, M::take_next_request}},
    {S::ready, E::flush, STAY, {M::flush_socket, M::take_next_request}},
    {S::ready, E::poll_again, STAY, {M::take_next_request}},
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
static_assert(tables.state_count == 6 && tables.event_count == 25 && tables.module_count == 31);

void set_next(E event) { next_event = static_cast<int16_t>(event); }
void raise(E event) { raise_fault(static_cast<int16_t>(event)); }

// Requests served (tried or answered) without a wait before the set is looked at anyway.
constexpr uint32_t POLL_EVERY = 32;

int32_t (*idle_work)(int64_t) = nullptr;  // sock_set_idle_work

const char* null_text(sock_kind kind) {
    switch (kind) {
        case SOCK_KIND_READ:
            return "Null read request";
        case SOCK_KIND_WRITE:
            return "Null write request";
        case SOCK_KIND_INPUT:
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
        reply_error(event->reply_to, null_text(SOCK_KIND_READ), s, tag);
        return;
    }
    if (huge && max32 >= 65536) {
        reply_error(event->reply_to, "Read request too large for memory model", s, tag);
        return;
    }
    sock_request* r = request_new(thread, SOCK_KIND_READ, s, timeout, tag);
    if (!r) return;
    uint32_t limit = huge ? READH_LIMIT : READ_LIMIT;
    r->size = max32 < limit ? max32 : limit;
    r->minimum = min32 == 0 || min32 > r->size ? r->size : min32;
    r->repeat = repeat;
    r->huge = huge;
    // A socket the set watches and that had nothing more to read reports its data there;
    // any other is tried in this cycle. One the set has never watched (a new connection,
    // whose request is often still on its way) is tried last, after the sockets the wait
    // reports, which gives the request the most time to arrive.
    if ((r->watch->registered & SOCK_READABLE) && !r->watch->may_read)
        mark_waiting(r);
    else if (!r->watch->in_set)
        ready_link_later(r->watch, SOCK_READABLE);
    else
        ready_link(r->watch, SOCK_READABLE);
}

void store_read(Thread* thread) { store_read_kind(thread, false, false); }
void store_read_repeat(Thread* thread) { store_read_kind(thread, false, true); }
void store_read_huge(Thread* thread) { store_read_kind(thread, true, false); }
void store_read_huge_repeat(Thread* thread) { store_read_kind(thread, true, true); }

void store_write_kind(Thread* thread, bool huge, bool final = false, bool more = false) {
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
        reply_error(event->reply_to, null_text(SOCK_KIND_WRITE), s, tag);
        return;
    }
    sock_request* r = request_new(thread, SOCK_KIND_WRITE, s, timeout, tag);
    if (!r) return;
    // The request keeps the event itself: its body holds the bytes to write.
    r->held = event;
    thread->current_event = nullptr;
    r->bytes = event->body + head;
    r->size = size;
    r->minimum = size;
    r->huge = huge;
    r->final = final;
    r->more = more;
    if (head_writer(r->watch) == r) ready_link(r->watch, SOCK_WRITABLE);
}

void store_write(Thread* thread) { store_write_kind(thread, false); }
void store_write_huge(Thread* thread) { store_write_kind(thread, true); }
void store_write_final(Thread* thread) { store_write_kind(thread, false, true); }
void store_write_more(Thread* thread) { store_write_kind(thread, false, false, true); }

// The request of an INPUT, OUTPUT or OUTPUTN ("dqq": timeout, socket, tag), or null when its
// message is bad (answered with an error) or memory is short.
sock_request* wait_request(Thread* thread, sock_kind kind, bool behind_writes = false) {
    const Event* event = thread->current_event;
    uint16_t timeout = 0;
    uint32_t socket = 0, tag = 0;
    int result = message_get_sized(event->body, event->body_size, "dqq", &timeout, &socket, &tag);
    auto s = static_cast<sock_t>(socket);
    if (result != 0 || s <= 0) {
        reply_error(event->reply_to, null_text(kind), s, tag);
        return nullptr;
    }
    return request_new(thread, kind, s, timeout, tag, behind_writes);
}

void store_wait_kind(Thread* thread, sock_kind kind, bool repeat) {
    sock_request* r = wait_request(thread, kind);
    if (!r) return;
    r->repeat = repeat;
    wait_in_set(r);
}

void store_input(Thread* thread) { store_wait_kind(thread, SOCK_KIND_INPUT, false); }
void store_input_repeat(Thread* thread) { store_wait_kind(thread, SOCK_KIND_INPUT, true); }
void store_output(Thread* thread) { store_wait_kind(thread, SOCK_KIND_OUTPUT, false); }

// OUTPUTN: answered as soon as the socket's earlier writes are out, without asking the set
// (the requester's last write took all it was given, so the socket most likely has room;
// when it has none, the requester's next write finds that out and asks with OUTPUT).
void store_output_now(Thread* thread) {
    sock_request* r = wait_request(thread, SOCK_KIND_OUTPUT, true);
    if (!r) return;
    r->soon = 1;
    if (head_writer(r->watch) == r) ready_link(r->watch, SOCK_WRITABLE);
}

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
        reply_error(event->reply_to, null_text(SOCK_KIND_CONNECT), 0, tag);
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
    sock_request* r = request_new(thread, SOCK_KIND_CONNECT, s, timeout, tag);
    if (!r) {
        close_socket(s);
        return;
    }
    wait_in_set(r);
}

// FLUSH takes the requests its sender made on the socket off without replies. Another
// requester's requests stay: they go on, or get their SOCK_CLOSED when the socket has gone
// (a transfer thread sending on a connection its owner flushes and closes is told so, and
// ends). A FLUSH that names no sender removes every request and answers each SOCK_CLOSED.
void flush_request(sock_request* r, QueueId sender) {
    if (queue_id_null(sender)) {
        reply_long(r, "SOCK_CLOSED");
        request_remove(r);
    } else if (r->reply_to == sender) {
        request_remove(r);
    }
}

void flush_socket(Thread* thread) {
    const Event* event = thread->current_event;
    uint32_t socket = 0;
    if (message_get_sized(event->body, event->body_size, "q", &socket) != 0) return;
    auto s = static_cast<sock_t>(socket);
    QueueId sender = event->reply_to;
    if (sock_watch* w = watch_find(s)) {
        if (w->reader) flush_request(w->reader, sender);
        for (list_node* n = w->writers.next; n != &w->writers;) {
            sock_request* r = request_of_side(n);
            n = n->next;
            flush_request(r, sender);
        }
    }
    // Requests whose socket went away under this number are flushed too.
    for (list_node* n = state.closed.next; n != &state.closed;) {
        sock_request* r = request_of_side(n);
        n = n->next;
        if (socket_of(r) == s) flush_request(r, sender);
    }
}

void take_next_request(Thread* thread) {
    int16_t number = take_next_event(thread);
    if (number == EVENT_NONE)
        set_next(E::queue_empty);
    else
        next_event = number;
}

// --- The cycle ------------------------------------------------------------------------

void expire_request(wheel_entry* entry) {
    sock_request* r = request_of_wheel(entry);
    reply_long(r, "SOCK_TIMEOUT");
    request_remove(r);
}

void check_expired_requests(Thread*) {
    while (!list_empty(&state.closed)) {
        sock_request* r = request_of_side(state.closed.next);
        reply_long(r, "SOCK_CLOSED");
        request_remove(r);
    }
    wheel_expire(&state.wheel, sock_clock(), expire_request);
    if (state.count == 0) raise(E::no_requests);
}

void wait_for_sockets(Thread*) {
    if (state.set.handle < 0 && sock_waitset_open(&state.set) != 0) {
        (void)send_text_event(oper_queue, "ERROR", "arksock: error on select(): %s", sock_error_name());
        raise(E::fatal);
        return;
    }
    // Requests to try or replies sent: this cycle does not sleep, and it looks at the set
    // only when some request waits there and enough has been served without a look.
    bool busy = state.replies != 0 || !list_empty(&state.ready) || !list_empty(&state.later) ||
                !list_empty(&state.closed);
    if (busy && (state.waiting == 0 || state.served < POLL_EVERY)) {
        list_move_all(&state.ready, &state.later);
        if (list_empty(&state.ready)) raise(E::idle);
        return;
    }
    int milliseconds = 0;
    if (!busy) {
        milliseconds = WAIT_MILLISECONDS;
        if (idle_work) {
            int32_t again = idle_work(kernel_clock());
            if (again >= 0 && again < milliseconds) milliseconds = again;
        }
    }
    if (set_wait(milliseconds) != 0) {
        (void)send_text_event(oper_queue, "ERROR", "arksock: error on select(): %s", sock_error_name());
        raise(E::fatal);
        return;
    }
    list_move_all(&state.ready, &state.later);
    if (list_empty(&state.ready)) raise(E::idle);
}

void next_ready_request(Thread*) {
    while (!list_empty(&state.ready)) {
        auto* w = static_cast<sock_watch*>(static_cast<void*>(state.ready.next));
        // Reads and writes may simply be tried; waits are answered only on the set's word.
        if (w->ready & SOCK_READABLE) {
            w->ready &= ~SOCK_READABLE;
            sock_request* r = w->reader;
            if (r && (r->kind == SOCK_KIND_READ || (w->reported & SOCK_READABLE))) {
                state.current = r;
                set_next(r->kind == SOCK_KIND_READ ? E::read : E::input);
                return;
            }
            if (!r && (w->reported & SOCK_READABLE)) w->unclaimed = 1;
        }
        if (w->ready & SOCK_WRITABLE) {
            sock_request* r = head_writer(w);
            if (r && (r->kind == SOCK_KIND_WRITE || r->soon || (w->reported & SOCK_WRITABLE))) {
                state.current = r;
                set_next(r->kind == SOCK_KIND_WRITE ? E::write : E::output);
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
    // A WRITEF's bytes wait for the shutdown that follows them, and go with the end; a
    // WRITEM's for the requester's next bytes, and go in one segment with them.
    int32_t n = sock_write(r->output_socket, r->bytes + r->done, static_cast<int32_t>(r->size - r->done),
                           r->final || r->more);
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
    // The last bytes of the connection: the peer hears the end of the data with them, not
    // only once the requester has heard of the write and closed.
    if (r->final) (void)sock_shutdown_send(r->output_socket);
    reply_socket_tag(r, r->huge ? "SOCK_WRITEH_OK" : "SOCK_WRITE_OK");
    request_remove(r);
}

// A readiness answer that cannot be posted (memory short for a moment) leaves its request
// waiting as a repeated one does: the next readiness answers it again, where dropping it
// would leave its requester (a listening socket's owner) waiting for ever.
void reply_input_ready(Thread*) {
    sock_request* r = state.current;
    if (reply_socket_tag(r, "SOCK_INPUT_OK") && !r->repeat) request_remove(r);
}

void reply_output_ready(Thread*) {
    sock_request* r = state.current;
    if (r->kind == SOCK_KIND_CONNECT && sock_connect_result(r->output_socket) != 0) {
        // The connection failed: the socket is closed here and no socket is handed over.
        sock_t s = r->output_socket;
        reply_error(r->reply_to, sock_error_name(), 0, r->tag);
        request_remove(r);
        close_socket(s);
        return;
    }
    // An OUTPUTN lets its requester write a large piece at once, which takes a while: the
    // next cycle looks at the set, so that sockets with data waiting there are not held
    // back behind several such pieces.
    if (r->soon && state.served < POLL_EVERY) state.served = POLL_EVERY;
    if (reply_socket_tag(r, "SOCK_OUTPUT_OK")) request_remove(r);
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
    list_move_all(&state.ready, &state.later);
    while (!list_empty(&state.ready)) {
        auto* w = static_cast<sock_watch*>(static_cast<void*>(state.ready.next));
        list_unlink(w);
        if (w->socket < 0) list_node_free(w);
    }
    list_reset(&state.sync);
    watches_free();
    sock_waitset_close(&state.set);
    state.current = nullptr;
    spares_free();
}

void end_sock_thread(Thread*) { next_event = EVENT_TERMINATE; }

constexpr Module modules[] = {SOCK_MODULES(DIALOG_MODULE_FUNCTION)};

void sock_thread_init(Thread* thread) {
    list_reset(&state.requests);
    list_reset(&state.ready);
    list_reset(&state.later);
    list_reset(&state.sync);
    list_reset(&state.closed);
    wheel_reset(&state.wheel, sock_clock());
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
}

// At kernel termination: what the thread still holds, then the socket layer.
void sock_term() {
    if (state.running) free_all_requests(nullptr);
    sock_cleanup();
}


constexpr agent_declaration declaration{
    .name = "arksock",
    .priority = 50,
    .max_threads = 1,
    .context_size = 0,
    .dialog = agent_dialog(tables, modules),
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = sock_thread_init,
    .first_event = static_cast<int16_t>(E::start),
    .first_thread = "",
    .term_handler = sock_term,
};

}  // namespace

int sock_init() {
    if (agent_find("arksock")) return 0;
    if (operator_init() != 0) return -1;
    oper_queue = queue_of("arkoper", "");
    if (sock_startup() != 0) {
        (void)send_text_event(oper_queue, "ERROR", "arksock: could not initialise socket interface");
        (void)send_text_event(oper_queue, "ERROR", "arksock: %s", sock_error_text(sock_error_code()));
        return -1;
    }
    nonblocking = 1;
    return agent_declare(declaration) ? 0 : -1;
}

uint32_t sock_pending_requests() { return state.running ? state.count : 0; }

sock_set_counts sock_set_calls() { return state.calls; }

void sock_set_idle_work(int32_t (*work)(int64_t)) { idle_work = work; }

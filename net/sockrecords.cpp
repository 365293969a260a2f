// The socket agent's records: replies built from a request, the socket table, and how
// requests are made, attached to their socket, orphaned and freed.
#include "net/sockrecords.h"

#include <cstring>

#include "kernel/message.h"
#include "net/sockset.h"
#include "util/memory.h"

namespace sockagent {

agent_state state;
QueueId oper_queue = NULL_QUEUE_ID;
uint8_t scratch[0x10000];
// Shared by reply_error and reply_long, so a reply must be posted before the next one is built.
uint8_t reply_buffer[0x10000];

namespace {

// Freed request records kept for the next requests.
constexpr uint32_t SPARE_LIMIT = 256;

// Finds the transferred bytes of a request. Read data starts behind a head whose length depends on
// `huge`. Other kinds, and a read without a buffer, give null, which reply_long turns into a count
// of 0.
const uint8_t* bytes_so_far(const sock_request* r) {
    if (r->kind == SOCK_KIND_WRITE) return r->bytes;
    if (r->kind == SOCK_KIND_READ && r->data) return r->data + (r->huge ? READH_HEAD : READ_HEAD);
    return nullptr;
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
    // The high bits of the handle choose the page and the low bits the slot, so PAGE_SIZE must be
    // 1 << PAGE_BITS. With 8 bits, for example, socket 515 would be slot 3 of page 2. The
    // reference lets the new record be stored in place.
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

// Once the slot is empty, a new socket that gets the same number receives a fresh record. The
// handle is invalidated too, so a second call does nothing.
void watch_unslot(sock_watch* w) {
    if (w->socket < 0) return;
    uint32_t page = static_cast<uint32_t>(w->socket) >> PAGE_BITS;
    sock_watch*& slot = state.pages[page][static_cast<uint32_t>(w->socket) & (PAGE_SIZE - 1)];
    if (slot == w) slot = nullptr;
    w->socket = INVALID_SOCKET;
}

// A new oldest output-side request that has not been tried yet is tried in this cycle.
void writers_moved_on(sock_watch* w) {
    sock_request* head = head_writer(w);
    if (!head) return;
    if ((head->kind == SOCK_KIND_WRITE || head->soon) && !head->waiting)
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
    // The memset has wiped the links as well, so the node must be reset before it can be linked.
    list_reset(r);
    list_link_after(r, anchor);
    return r;
}

void request_free(sock_request* r) {
    // Unlinked first, because a spare reuses `next` for the chain of spares.
    list_unlink(r);
    if (state.spare_count >= SPARE_LIMIT || !state.running) {
        list_node_free(r);
        return;
    }
    r->next = state.spare;
    state.spare = r;
    ++state.spare_count;
}

}  // namespace

// --- Replies --------------------------------------------------------------------------

// A reply that cannot be posted is reported to the operator.
bool reply(QueueId to, const char* name, const void* body, uint16_t size) {
    bool posted = event_post(to, NULL_QUEUE_ID, name, body, size, nullptr, nullptr, nullptr, 0) == 0;
    if (!posted) (void)report_lost_event(to, name);
    ++state.replies;
    ++state.served;
    return posted;
}

void reply_error(QueueId to, const char* text, sock_t socket, uint32_t tag) {
    uint16_t size = message_put(reply_buffer, "sqq", text, socket, tag);
    reply(to, "SOCK_ERROR", reply_buffer, size);
}

bool reply_socket_tag(const sock_request* r, const char* name) {
    uint8_t body[8];
    uint16_t size = message_put(body, "qq", socket_of(r), r->tag);
    return reply(r->reply_to, name, body, size);
}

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

void ready_link(sock_watch* w, uint32_t directions) {
    // Directions add up while the record waits in the ready list, and it is linked there once
    // however often it is reported.
    w->ready |= directions;
    if (!linked(w)) list_append(&state.ready, w);
}

void ready_link_later(sock_watch* w, uint32_t directions) {
    w->ready |= directions;
    if (!linked(w)) list_append(&state.later, w);
}

void mark_waiting(sock_request* r) {
    // The flag keeps a request from being counted twice; request_remove relies on it to take the
    // count back.
    if (r->waiting) return;
    r->waiting = 1;
    ++state.waiting;
}

void wait_in_set(sock_request* r) {
    mark_waiting(r);
    sock_watch* w = r->watch;
    if (!w) return;
    uint32_t direction = r->kind == SOCK_KIND_READ || r->kind == SOCK_KIND_INPUT ? SOCK_READABLE : SOCK_WRITABLE;
    if (!(w->registered & direction)) sync_link(w);
}

void spares_free() {
    while (sock_request* r = state.spare) {
        state.spare = r->next;
        // Spares are chained through `next` alone, so the node is made to point at itself before
        // it is freed and no longer refers to the rest of the chain.
        r->next = r->prev = r;
        list_node_free(r);
    }
    state.spare_count = 0;
}

void request_remove(sock_request* r) {
    sock_watch* w = r->watch;
    bool was_head = false;
    if (w) {
        if (w->reader == r) {
            w->reader = nullptr;
        } else {
            // Must be read before the unlink, after which the head is already the next request.
            was_head = head_writer(w) == r;
            list_unlink(&r->side);
        }
    } else {
        list_unlink(&r->side);  // the closed list
    }
    list_unlink(&r->wheel.link);
    // Whoever is working on this request can see from the null that it is gone.
    if (state.current == r) state.current = nullptr;
    if (r->waiting) --state.waiting;
    heap_free(r->data);
    event_free(r->held);
    request_free(r);
    --state.count;
    // Comes last, when the removed request is off the list and the new head is in place. The
    // request itself is freed by now, so only its socket's record is used.
    if (w && was_head) writers_moved_on(w);
}

void watch_orphan(sock_watch* w, bool closing) {
    // Closing the last handle of a socket drops its registration with it: no process here
    // shares its descriptors (programs start with every other descriptor closed), so the
    // handle closed is the last.
    if (w->in_set && closing) {
        w->in_set = 0;
        w->registered = 0;
    } else if (w->in_set) {
        set_remove(w);
    }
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

void socket_closing(sock_t socket, bool closing) {
    if (!state.running) return;
    if (sock_watch* w = watch_find(socket)) watch_orphan(w, closing);
}

void request_orphan(sock_request* r) {
    if (r->watch) watch_orphan(r->watch);
}

sock_request* request_new(Thread* thread, sock_kind kind, sock_t socket, uint16_t timeout, uint32_t tag,
                          bool behind) {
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
    list_reset(&r->wheel.link);
    r->reply_to = to;
    r->timeout = timeout;
    r->tag = tag;
    r->kind = kind;
    if (timeout) r->wheel.expiry = sock_clock() + timeout;
    wheel_add(&state.wheel, &r->wheel);

    // The new request is attached first, so that removing the ones it replaces never
    // frees the socket's record.
    r->watch = w;
    if (kind == SOCK_KIND_READ || kind == SOCK_KIND_INPUT) {
        sock_request* replaced = w->reader;
        r->input_socket = socket;
        w->reader = r;
        if (replaced) request_remove(replaced);
    } else {
        r->output_socket = socket;
        list_append(&w->writers, &r->side);
        if (kind != SOCK_KIND_WRITE && !behind)
            while (head_writer(w) != r) request_remove(head_writer(w));
    }
    return r;
}

// Requests are not touched, so any still attached would point at a freed record; they have to be
// removed or orphaned first. Clearing each page makes later lookups answer null.
void watches_free() {
    for (uint32_t page = 0; page < PAGE_COUNT; ++page) {
        if (!state.pages[page]) continue;
        for (uint32_t i = 0; i < PAGE_SIZE; ++i) list_node_free(state.pages[page][i]);
        heap_free(state.pages[page]);
        state.pages[page] = nullptr;
    }
}

}  // namespace sockagent

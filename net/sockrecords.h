/* net/sockrecords.h - the socket agent's records, shared by its files (not for other
 * modules): a `sock_request` per pending request, a `sock_watch` per socket (found through
 * a table indexed by the handle), the agent's one `agent_state` and the replies built from
 * a request. The agent owns every record, each request's read buffer and the WRITE event
 * it still has to send; request_remove frees a request with all it owns, and a socket's
 * record goes when its socket is closed. */
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"
#include "net/sockagent.h"
#include "net/socklayer.h"
#include "net/sockwheel.h"
#include "util/lists.h"

namespace sockagent {

enum sock_kind : uint8_t { SOCK_KIND_READ, SOCK_KIND_INPUT, SOCK_KIND_WRITE, SOCK_KIND_OUTPUT, SOCK_KIND_CONNECT };

struct sock_watch;

struct sock_request {
    sock_request* next;  // the request list, arrival order
    sock_request* prev;
    list_node side;      // its socket's writer queue; the closed list once its socket is gone
    wheel_entry wheel;   // its expiry bucket while it has a time-out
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
    uint32_t tag;
    uint16_t repeat;       // READR, READRH, INPUTR: stays after each completion
    uint16_t huge;         // READH, READRH, WRITEH: 32-bit sizes in the reply
    uint8_t final;         // WRITEF: the sending side is shut once every byte is written
    uint8_t soon;          // OUTPUTN: answered once the writes before it are out, without the set
    uint8_t more;          // WRITEM: the bytes wait in the socket for the next ones written on it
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

struct agent_state {
    list_node requests;  // sock_request, arrival order
    list_node ready;     // sock_watch to serve in this cycle
    list_node later;     // sock_watch to serve in this cycle after those the wait reports
    list_node sync;      // sock_watch::sync whose registration must be brought up to date
    list_node closed;    // sock_request::side whose socket went away: answer SOCK_CLOSED
    sock_wheel wheel;    // sock_request::wheel of the requests with a time-out
    sock_watch** pages[PAGE_COUNT];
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

extern agent_state state;
extern QueueId oper_queue;
extern uint8_t scratch[0x10000];       // reads land here until a request needs its own buffer
extern uint8_t reply_buffer[0x10000];  // replies that are not built in place

template <class T, class Member>
T* owner_of(Member* link, Member T::*field) {
    auto offset = reinterpret_cast<std::size_t>(&(static_cast<T*>(nullptr)->*field));
    return reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offset);
}
inline sock_request* request_of_side(list_node* link) { return owner_of(link, &sock_request::side); }
inline sock_request* request_of_wheel(wheel_entry* link) { return owner_of(link, &sock_request::wheel); }
inline sock_watch* watch_of_sync(list_node* link) { return owner_of(link, &sock_watch::sync); }

inline bool linked(const void* node) { return !list_empty(node); }

// The oldest output-side request of the socket, or null.
inline sock_request* head_writer(const sock_watch* w) {
    return list_empty(&w->writers) ? nullptr : request_of_side(w->writers.next);
}

// Whole seconds of the monotonic clock: time-outs run on it, so that setting the calendar
// clock expires nothing early and holds nothing back.
inline int64_t sock_clock() { return kernel_clock_coarse() / 1000; }

inline sock_t socket_of(const sock_request* r) { return r->input_socket ? r->input_socket : r->output_socket; }

// --- Replies: each counts as served and as a reply of this cycle ----------------------

// False when the reply could not be posted (it is reported as a lost event).
bool reply(QueueId to, const char* name, const void* body, uint16_t size);
// SOCK_ERROR ("sqq"): the text, the socket, the tag.
void reply_error(QueueId to, const char* text, sock_t socket, uint32_t tag);
// A reply of the socket and the tag ("qq").
bool reply_socket_tag(const sock_request* r, const char* name);
// SOCK_TIMEOUT and the long SOCK_CLOSED: time-out, socket, bytes done so far and those bytes, tag.
void reply_long(const sock_request* r, const char* name);

// --- Sockets and their requests -------------------------------------------------------

// The record of the socket; null when it has none.
sock_watch* watch_find(sock_t socket);
// Puts the socket on the ready list for these directions (once).
void ready_link(sock_watch* w, uint32_t directions);
// The same, to be served after the sockets that the cycle's wait reports.
void ready_link_later(sock_watch* w, uint32_t directions);
// Counts the request as waiting for the readiness set.
void mark_waiting(sock_request* r);
// Marks a request as waiting for the readiness set and has its registration brought up
// to date before the next wait.
void wait_in_set(sock_request* r);
// A new request of this kind on `socket`, attached to its record after the requests it
// replaces are removed (an output-side request other than a WRITE replaces the socket's
// earlier ones unless it goes `behind` them), on the wheel when it has a time-out; null
// (after answering "Out of memory") when memory is short.
sock_request* request_new(Thread* thread, sock_kind kind, sock_t socket, uint16_t timeout, uint32_t tag,
                          bool behind = false);
// Takes a request off everything and frees it with what it owns. No reply.
void request_remove(sock_request* r);
// The socket went away: its requests wait on the closed list for their SOCK_CLOSED. With
// `closing` its handle is about to be closed, which takes it out of the readiness set.
void watch_orphan(sock_watch* w, bool closing = false);
// Only the request just served can find its socket gone: it moves to the closed list.
void request_orphan(sock_request* r);
// The socket layer tells us of every close_socket before the handle goes.
void socket_closing(sock_t socket, bool closing);
// Frees every socket record and the table's pages.
void watches_free();
// Frees the request records kept for reuse.
void spares_free();

}  // namespace sockagent

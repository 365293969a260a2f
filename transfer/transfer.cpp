// The transfer agent arktran: its dialog, the master's block requests and the file threads.
//
// The master thread takes every request. Block requests (PUT_BLOCK, GET_BLOCK, PUT_HUGE,
// GET_HUGE) stay on the master's list, each matched to the socket agent's replies by its
// tag. Each file request gets a thread of its own, which drives one socket request at a
// time: a READ while receiving, a WRITE or an OUTPUT while sending.
//
// A sending thread's buffer is a WRITE request ("dqmMq") with room for one chunk: the file
// is read straight into its data field, the head and the tag are written around the bytes
// read, and the block is posted as it stands. The socket agent keeps that event and writes
// from its body, so the bytes are copied once between the file read and the socket write.
// A receiving thread writes the data of each SOCK_READ_OK straight from the event body.
//
// A regular file sent whole or in a slice (PUT_FILE, PUT_SLICE) goes that way only for its
// first chunk. The socket agent writes the requests of one socket in their order, so once
// that WRITE is answered whatever the requester wrote on the socket before is out too. The
// rest goes from the file to the socket in the thread itself (sock_sendfile), at most
// TRANSFER_TURN bytes a turn; after each turn, or when the socket is full, the thread asks
// the socket agent for OUTPUT and goes on at its SOCK_OUTPUT_OK. The socket agent has the
// lowest priority of all, so between two turns every other thread and every other socket
// is served. Text (PUT_TEXT) and files that are not regular always go through the buffer,
// and so does the rest of a file that sock_sendfile refuses.
#include "transfer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "kernel/operator.h"
#include "net/sockagent.h"
#include "net/socklayer.h"
#include "net/timeragent.h"
#include "util/files.h"
#include "util/lists.h"
#include "util/memory.h"

namespace {

// --- Dialog ---------------------------------------------------------------------------

enum class S : int16_t {
    new_thread,
    master,
    sending_file,
    receiving_file,
    sending_text,
    receiving_text,
    defaults,
    ending,
    count
};
enum class E : int16_t {
    master,
    put_file,
    get_file,
    put_slice,
    get_slice,
    put_text,
    get_text,
    get_append,
    put_block,
    get_block,
    put_huge,
    get_huge,
    alarm,
    timer_error,
    socket_ready,
    read_ok,
    read_huge_ok,
    write_ok,
    write_huge_ok,
    closed,
    socket_error,
    shutdown,
    queue_empty,
    end_of_file,
    error,
    zero_copy,
    count
};

#define TRANSFER_MODULES(X)                                                                   \
    X(take_next_queued_event) X(check_commit) X(reply_commit_error) X(issue_block_requests)   \
    X(queue_put_block) X(queue_get_block) X(queue_put_huge) X(queue_get_huge)                 \
    X(start_put_file_thread) X(start_get_file_thread) X(start_put_slice_thread)               \
    X(start_get_slice_thread) X(start_put_text_thread) X(start_get_text_thread)               \
    X(start_get_append_thread) X(block_read) X(huge_read) X(block_written) X(huge_written)    \
    X(block_socket_closed) X(block_socket_error) X(open_input_file) X(open_text_input_file)   \
    X(create_output_file) X(create_text_output_file) X(open_append_file) X(read_file_chunk)   \
    X(convert_chunk_to_text) X(send_chunk) X(choose_zero_copy) X(send_file_turn)             \
    X(request_socket_input) X(write_file_chunk) X(write_text_chunk) X(reply_put_ok)           \
    X(reply_get_ok) X(reply_closed) X(reply_socket_error) X(dispatch_own_event)               \
    X(free_block_requests) X(end_thread)

enum class M : int16_t { TRANSFER_MODULES(DIALOG_MODULE_ENUM) count };

#define TRANSFER_MODULE_DECLARE(name) void name(Thread* thread);
TRANSFER_MODULES(TRANSFER_MODULE_DECLARE)
#undef TRANSFER_MODULE_DECLARE

constexpr DialogRow<S, E, M> rows[] = {
    // new-thread: every thread starts here.
    {S::new_thread, E::master, S::master, {}},
    {S::new_thread, E::put_file, S::sending_file, {M::open_input_file, M::read_file_chunk, M::send_chunk}},
    {S::new_thread, E::put_text, S::sending_text,
     {M::open_text_input_file, M::read_file_chunk, M::convert_chunk_to_text, M::send_chunk}},
    {S::new_thread, E::get_file, S::receiving_file, {M::create_output_file, M::request_socket_input}},
    {S::new_thread, E::get_text, S::receiving_text, {M::create_text_output_file, M::request_socket_input}},
    {S::new_thread, E::get_append, S::receiving_text, {M::open_append_file, M::request_socket_input}},

    // master: every row stays.
    {S::master, E::alarm, STAY, {M::check_commit, M::take_next_queued_event}},
    {S::master, E::timer_error, STAY, {M::reply_commit_error}},
    {S::master, E::queue_empty, STAY, {M::issue_block_requests}},
    {S::master, E::put_block, STAY, {M::queue_put_block, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_block, STAY, {M::queue_get_block, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::put_huge, STAY, {M::queue_put_huge, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_huge, STAY, {M::queue_get_huge, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::put_file, STAY,
     {M::start_put_file_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_file, STAY,
     {M::start_get_file_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::put_slice, STAY,
     {M::start_put_slice_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_slice, STAY,
     {M::start_get_slice_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::put_text, STAY,
     {M::start_put_text_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_text, STAY,
     {M::start_get_text_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_append, STAY,
     {M::start_get_append_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::read_ok, STAY, {M::block_read, M::issue_block_requests}},
    {S::master, E::read_huge_ok, STAY, {M::huge_read, M::issue_block_requests}},
    {S::master, E::write_ok, STAY, {M::block_written, M::issue_block_requests}},
    {S::master, E::write_huge_ok, STAY, {M::huge_written, M::issue_block_requests}},
    {S::master, E::closed, STAY, {M::block_socket_closed, M::issue_block_requests}},
    {S::master, E::socket_error, STAY, {M::block_socket_error, M::issue_block_requests}},

    // sending-file: a written chunk makes a regular file go on without a copy (zero-copy),
    // any other file with its next chunk.
    {S::sending_file, E::write_ok, STAY, {M::choose_zero_copy, M::read_file_chunk, M::send_chunk}},
    {S::sending_file, E::zero_copy, STAY, {M::send_file_turn}},
    {S::sending_file, E::socket_ready, STAY, {M::send_file_turn}},
    {S::sending_file, E::closed, STAY, {M::reply_closed, M::end_thread}},
    {S::sending_file, E::socket_error, STAY, {M::reply_socket_error, M::end_thread}},

    // sending-text
    {S::sending_text, E::write_ok, STAY, {M::read_file_chunk, M::convert_chunk_to_text, M::send_chunk}},
    {S::sending_text, E::closed, STAY, {M::reply_closed, M::end_thread}},
    {S::sending_text, E::socket_error, STAY, {M::reply_socket_error, M::end_thread}},

    // receiving-file
    {S::receiving_file, E::read_ok, STAY, {M::write_file_chunk, M::request_socket_input}},
    {S::receiving_file, E::closed, STAY, {M::reply_get_ok, M::end_thread}},
    {S::receiving_file, E::socket_error, STAY, {M::reply_socket_error, M::end_thread}},

    // receiving-text
    {S::receiving_text, E::read_ok, STAY, {M::write_text_chunk, M::request_socket_input}},
    {S::receiving_text, E::closed, STAY, {M::reply_get_ok, M::end_thread}},
    {S::receiving_text, E::socket_error, STAY, {M::reply_socket_error, M::end_thread}},

    // the defaults state
    {S::defaults, E::end_of_file, STAY, {M::reply_put_ok, M::end_thread}},
    {S::defaults, E::timer_error, STAY, {M::end_thread}},
    {S::defaults, E::error, S::ending, {M::dispatch_own_event}},
    {S::defaults, E::shutdown, S::ending, {M::dispatch_own_event}},
    {S::defaults, E::socket_ready, STAY, {}},

    // ending: the way out by thread type.
    {S::ending, E::put_file, STAY, {M::end_thread}},
    {S::ending, E::put_text, STAY, {M::end_thread}},
    {S::ending, E::get_file, STAY, {M::end_thread}},
    {S::ending, E::get_text, STAY, {M::end_thread}},
    {S::ending, E::get_append, STAY, {M::end_thread}},
    {S::ending, E::master, STAY, {M::free_block_requests, M::end_thread}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
static_assert(tables.state_count == 8 && tables.event_count == 26 && tables.module_count == 41);
constexpr Module modules[] = {TRANSFER_MODULES(DIALOG_MODULE_FUNCTION)};

struct method_row {
    const char* name;
    E event;
    int16_t priority;
};
constexpr method_row methods[] = {
    {"PUT_BLOCK", E::put_block, 1},
    {"GET_BLOCK", E::get_block, 1},
    {"PUT_HUGE", E::put_huge, 1},
    {"GET_HUGE", E::get_huge, 1},
    {"PUT_FILE", E::put_file, 100},
    {"GET_FILE", E::get_file, 100},
    {"PUT_SLICE", E::put_slice, 100},
    {"GET_SLICE", E::get_slice, 100},
    {"PUT_TEXT", E::put_text, 100},
    {"GET_TEXT", E::get_text, 100},
    {"GET_APPEND", E::get_append, 100},
    {"COMMIT", E::alarm, 1},
    {"_MASTER", E::master, 100},
    {"TIME_ALARM", E::alarm, 100},
    {"TIME_ERROR", E::timer_error, 100},
    {"SOCK_INPUT_OK", E::socket_ready, 100},
    {"SOCK_OUTPUT_OK", E::socket_ready, 100},
    {"SOCK_READ_OK", E::read_ok, 100},
    {"SOCK_READH_OK", E::read_huge_ok, 100},
    {"SOCK_WRITE_OK", E::write_ok, 100},
    {"SOCK_WRITEH_OK", E::write_huge_ok, 100},
    {"SOCK_CLOSED", E::closed, 100},
    {"SOCK_ERROR", E::socket_error, 100},
    {"SOCK_TIMEOUT", E::socket_error, 100},
    {"SHUTDOWN", E::shutdown, 255},
};

void set_next(E event) { next_event = static_cast<int16_t>(event); }
void raise(E event) { raise_fault(static_cast<int16_t>(event)); }

// --- Agent state ----------------------------------------------------------------------

// A WRITE request: the "dqm" head (time-out, socket, size), the data, the "q" tag.
constexpr uint16_t WRITE_HEAD = 8;
constexpr uint16_t WRITEH_HEAD = 10;  // "dqh"
constexpr uint16_t TAG_SIZE = 4;
// The largest piece of a block one socket write of the master carries.
constexpr uint16_t BLOCK_PIECE = 32768;
static_assert(WRITEH_HEAD + BLOCK_PIECE + TAG_SIZE <= TRANSFER_MESSAGE_SIZE);
// The largest 32-bit block an event can carry: the "h" field's low 16 bits size the block.
constexpr uint32_t HUGE_LIMIT = 0xFFFF;
// Longest error text put into a TRAN_ERROR reply.
constexpr std::size_t ERROR_TEXT_MAX = 400;

const char EMPTY_TEXT[1] = {0};

struct transfer_state {
    list_node blocks;             // block_request, arrival order
    uint32_t tag_counter;         // the next block request's tag
    int16_t active_threads;       // file threads that have not replied yet
    QueueId commit_waiter;        // the agent waiting for COMMIT; null when none
    QueueId operator_queue;
    QueueId socket_queue;
    QueueId timer_queue;
    block_descriptor* message;    // owned: TRANSFER_MESSAGE_SIZE bytes for outgoing requests
    uint32_t thread_counter;      // names the file threads
};
transfer_state tran;

transfer_context* context_of(Thread* thread) { return static_cast<transfer_context*>(thread->context); }

// event_post without reply names; a failure is reported to the operator (and passed on).
int post(QueueId to, QueueId reply_to, const char* name, const void* body, uint16_t size) {
    if (event_post(to, reply_to, name, body, size, nullptr, nullptr, nullptr, 0) != 0)
        return report_lost_event(to, name);
    return 0;
}

// The last 32-bit field of a socket agent reply: every reply ends with the request's tag.
bool reply_tag(const Event* event, uint32_t* tag) {
    if (event->body_size < TAG_SIZE) return false;
    return message_get(event->body + event->body_size - TAG_SIZE, "q", tag) == 0;
}

// "TRAN_ERROR" with a text, the socket and a tag ("sqq", as SOCK_ERROR is forwarded).
void reply_error_text(QueueId to, const char* text, int32_t socket, uint32_t tag) {
    char cut[ERROR_TEXT_MAX + 1];
    std::snprintf(cut, sizeof cut, "%s", text ? text : "");
    uint8_t body[ERROR_TEXT_MAX + 16];
    uint16_t length = message_put(body, "sqq", cut, socket, tag);
    (void)post(to, NULL_QUEUE_ID, "TRAN_ERROR", body, length);
}

void reply_transferred(QueueId to, const char* name, int64_t transferred) {
    uint8_t body[2];
    uint16_t length = message_put(body, "d", static_cast<int>(transferred & 0xFFFF));
    (void)post(to, NULL_QUEUE_ID, name, body, length);
}

void count_down() {
    if (tran.active_threads > 0) --tran.active_threads;
}

// --- File threads ---------------------------------------------------------------------

// The common error path: the system's error to the operator and as TRAN_ERROR to the
// requester, one file thread less, and `error` (which ends the thread through `ending`).
void fail_with_error(Thread* thread, int error) {
    transfer_context* c = context_of(thread);
    errno = error;
    (void)send_system_error(tran.operator_queue);
    reply_error_text(c->reply_to, std::strerror(error), c->socket, 0);
    count_down();
    raise(E::error);
}

// The same after a failure of the kernel (a socket request that could not be posted).
void fail_with_text(Thread* thread, const char* text) {
    transfer_context* c = context_of(thread);
    reply_error_text(c->reply_to, text, c->socket, 0);
    count_down();
    raise(E::error);
}

// A file operation failed: the operator text (one %s: the file name), then the common path.
void file_error(Thread* thread, const char* format) {
    int error = errno;
    const char* name = context_of(thread)->file_name;
    (void)send_text_event(tran.operator_queue, "ERROR", format, name ? name : "");
    fail_with_error(thread, error);
}

// Takes the socket and the file name of a file request ("qs" begins every file body).
// False when the common error path has been taken.
bool decode_file_request(Thread* thread) {
    transfer_context* c = context_of(thread);
    if (c->file_name) return true;  // the module runs again after a blocked open
    const Event* event = thread->current_event;
    c->reply_to = event->reply_to;
    c->transferred = 0;
    int32_t socket = 0;
    int result = message_get_sized(event->body, event->body_size, "qs", &socket, &c->file_name);
    c->socket = socket;
    if (result == 0) return true;
    fail_with_error(thread, result == -1 ? ENOMEM : EINVAL);
    return false;
}

// Opens the request's file; false when the open failed (common path taken) or must be retried.
bool open_file(Thread* thread, int flags, const char* failure) {
    if (!decode_file_request(thread)) return false;
    transfer_context* c = context_of(thread);
    int handle = io_open_binary(c->file_name, flags | O_CLOEXEC);
    if (!io_done) return false;
    if (handle < 0) {
        file_error(thread, failure);
        return false;
    }
    c->handle = handle;
    return true;
}

// The bytes a regular file holds after `start`, cut to `limit`; -1 for a file that is read
// to its end instead: one that is not regular, or that says it is empty (files of the
// system's own show their contents only when read).
int64_t zero_copy_length(const transfer_context* c) {
    struct stat status {};
    if (fstat(c->handle, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return -1;
    int64_t from = c->start > 0 ? c->start : 0;
    int64_t left = status.st_size > from ? status.st_size - from : 0;
    if (c->limit > 0 && left > c->limit) left = c->limit;
    return left;
}

void open_input_file(Thread* thread) {
    if (!open_file(thread, O_RDONLY, "arktran: could not open %s for input")) return;
    transfer_context* c = context_of(thread);
    if (c->start > 0 && lseek(c->handle, c->start, SEEK_SET) < 0) {
        file_error(thread, "arktran: could not read from %s");
        return;
    }
    c->send_end = zero_copy_length(c);
}

// File names go to this platform as they are.
void open_text_input_file(Thread* thread) {
    if (!open_file(thread, O_RDONLY, "arktran: cannot open '%s'")) return;
    transfer_context* c = context_of(thread);
    if (c->start > 0 && lseek(c->handle, c->start, SEEK_SET) < 0)
        file_error(thread, "arktran: could not read from %s");
}

// New files are readable and writable by the owner only (io_open_binary).
void create_output_file(Thread* thread) {
    (void)open_file(thread, O_WRONLY | O_CREAT | O_TRUNC, "arktran: cannot create '%s'");
}

void create_text_output_file(Thread* thread) {
    (void)open_file(thread, O_WRONLY | O_CREAT | O_TRUNC, "arktran: cannot create '%s'");
}

void open_append_file(Thread* thread) {
    (void)open_file(thread, O_WRONLY | O_CREAT | O_APPEND, "arktran: cannot write '%s'");
}

void read_file_chunk(Thread* thread) {
    transfer_context* c = context_of(thread);
    int64_t want = TRANSFER_CHUNK;
    if (c->limit > 0) {
        want = c->limit - c->transferred;
        if (want < 0) want = 0;
        if (want > TRANSFER_CHUNK) want = TRANSFER_CHUNK;
    }
    if (c->send_end >= 0 && want > c->send_end - c->transferred) want = c->send_end - c->transferred;
    if (want <= 0) {
        raise(E::end_of_file);
        return;
    }
    if (!c->buffer) {
        // Once per thread, of the first chunk's size; later chunks are never larger.
        c->buffer = static_cast<uint8_t*>(heap_alloc(nullptr, WRITE_HEAD + want + TAG_SIZE));
        if (!c->buffer) {
            fail_with_error(thread, ENOMEM);
            return;
        }
        c->buffer_room = static_cast<uint16_t>(want);
    }
    if (want > c->buffer_room) want = c->buffer_room;
    c->chunk_max = static_cast<int32_t>(want);
    int got = io_read(c->handle, c->buffer + WRITE_HEAD, static_cast<uint16_t>(want));
    if (!io_done) return;
    if (got < 0) {
        file_error(thread, "arktran: could not read from %s");
        return;
    }
    if (got == 0) {
        raise(E::end_of_file);
        return;
    }
    c->chunk_read = c->chunk_send = got;
    c->text_mode = 0;
}

void convert_chunk_to_text(Thread* thread) {
    transfer_context* c = context_of(thread);
    heap_free_ptr(&c->text_buffer);
    long room = 2L * c->chunk_read;
    // A WRITE request around the text, as the file buffer is (the text's zero lands
    // where the tag goes).
    c->text_buffer = static_cast<uint8_t*>(heap_alloc(nullptr, WRITE_HEAD + room + TAG_SIZE));
    if (!c->text_buffer) {
        (void)send_text_event(tran.operator_queue, "ERROR", "arktran: could not allocate text buffer (%ld bytes)",
                              room);
        fail_with_error(thread, ENOMEM);
        return;
    }
    c->chunk_send = static_cast<int32_t>(text_to_line_ends(reinterpret_cast<char*>(c->text_buffer + WRITE_HEAD),
                                                           reinterpret_cast<const char*>(c->buffer + WRITE_HEAD),
                                                           static_cast<std::size_t>(c->chunk_read), true));
    c->text_mode = 1;
}

void send_chunk(Thread* thread) {
    transfer_context* c = context_of(thread);
    if (c->chunk_send == 0) {
        // Nothing left of the chunk after the conversion: go on with the next one (the
        // socket agent refuses an empty write).
        set_next(E::write_ok);
        return;
    }
    uint8_t* request = c->text_mode ? c->text_buffer : c->buffer;
    auto size = static_cast<uint16_t>(c->chunk_send);
    (void)message_put(request, "dqm", 0, c->socket, static_cast<int>(size));
    (void)message_put(request + WRITE_HEAD + size, "q", 0);
    c->transferred += c->chunk_send;
    if (post(tran.socket_queue, thread->queue->id, "WRITE", request, static_cast<uint16_t>(WRITE_HEAD + size + TAG_SIZE)) != 0)
        fail_with_text(thread, kernel_error_text(kernel_error));
}

// After a written chunk of a regular file: the rest goes without a copy (`zero-copy`), or
// the send is complete. Any other file goes on with its next chunk.
void choose_zero_copy(Thread* thread) {
    transfer_context* c = context_of(thread);
    if (c->send_end < 0) return;
    if (c->transferred >= c->send_end) {
        raise(E::end_of_file);
        return;
    }
    heap_free_ptr(&c->buffer);  // no chunk is read any more
    // Full segments while the rest goes in turns; the end of the thread lets the tail go.
    if (sock_set_cork(c->socket, true) == 0) c->corked = 1;
    raise(E::zero_copy);
}

// Asks the socket agent to answer when the socket can be written (SOCK_OUTPUT_OK).
void request_output(Thread* thread) {
    transfer_context* c = context_of(thread);
    uint8_t body[10];
    uint16_t length = message_put(body, "dqq", 0, c->socket, 0);
    if (post(tran.socket_queue, thread->queue->id, "OUTPUT", body, length) != 0)
        fail_with_text(thread, kernel_error_text(kernel_error));
}

// sock_sendfile failed at file position `at`. A peer gone (a reset, a write after its
// close, or the socket closed under the thread) ends the send as closed, as the socket
// agent's SOCK_CLOSED would. When the file holds no byte at `at` any more (it shrank) or
// cannot be sent this way, the rest is read into the buffer from `at` on: a read finds
// the end of the file, its data or its error. A signal that came before any byte went
// (the wake timer's) costs a turn. An error outside the socket vocabulary came from
// reading the file; any other is the socket's.
void zero_copy_failed(Thread* thread, int64_t at) {
    transfer_context* c = context_of(thread);
    int code = sock_last_error();
    switch (code) {
        case WSA_ECONNABORTED:
        case WSA_ECONNRESET:
        case WSA_EBADF:
        case WSA_ENOTSOCK:
            raise(E::closed);
            return;
        case WSA_EINVAL:
            c->send_end = -1;
            if (lseek(c->handle, static_cast<off_t>(at), SEEK_SET) < 0) {
                file_error(thread, "arktran: could not read from %s");
                return;
            }
            raise(E::write_ok);  // the next chunk, as after a written one
            return;
        case WSA_EINTR:
            request_output(thread);
            return;
        default:
            break;
    }
    if (code > 0 && code < WSA_EINTR) {
        errno = code;
        file_error(thread, "arktran: could not read from %s");
        return;
    }
    fail_with_text(thread, sock_error_name());
}

// One turn of a zero-copy send: as much of the rest as the socket takes, up to
// TRANSFER_TURN bytes; then the reply when all is out, else OUTPUT and the next turn at
// its answer.
void send_file_turn(Thread* thread) {
    transfer_context* c = context_of(thread);
    if (c->send_end < 0 || c->handle <= 0) return;  // not sending from a file without copies
    int64_t left = c->send_end - c->transferred;
    if (left <= 0) {
        raise(E::end_of_file);
        return;
    }
    int32_t want = left < TRANSFER_TURN ? static_cast<int32_t>(left) : TRANSFER_TURN;
    int64_t at = static_cast<int64_t>(c->start > 0 ? c->start : 0) + c->transferred;
    int32_t sent = sock_sendfile(c->socket, c->handle, at, want);
    if (sent < 0) {
        zero_copy_failed(thread, at);
        return;
    }
    c->transferred += sent;
    if (c->transferred >= c->send_end) {
        raise(E::end_of_file);
        return;
    }
    request_output(thread);
}

void request_socket_input(Thread* thread) {
    transfer_context* c = context_of(thread);
    uint8_t body[14];
    uint16_t length = message_put(body, "dqddq", 0, c->socket, TRANSFER_CHUNK, 1, 0);
    if (post(tran.socket_queue, thread->queue->id, "READ", body, length) != 0)
        fail_with_text(thread, kernel_error_text(kernel_error));
}

// Writes all the bytes; false when the common error path has been taken or the module
// must run again.
bool write_all(Thread* thread, const uint8_t* data, std::size_t size) {
    transfer_context* c = context_of(thread);
    std::size_t done = 0;
    while (done < size) {
        std::size_t piece = size - done;
        if (piece > 0xFFFF) piece = 0xFFFF;
        int wrote = io_write(c->handle, data + done, static_cast<uint16_t>(piece));
        if (!io_done) {
            if (done == 0) return false;  // nothing written: the kernel runs the module again
            set_retry(false);
            errno = EAGAIN;
            wrote = -1;
        }
        if (wrote == 0) errno = ENOSPC;
        if (wrote <= 0) {
            file_error(thread, "arktran: could not write to %s");
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// The data of a SOCK_READ_OK ("dqmMq"), inside the event body; false when malformed.
bool received_data(const Event* event, const uint8_t** data, uint16_t* size) {
    uint16_t timeout = 0;
    int32_t socket = 0;
    uint32_t tag = 0;
    if (message_get_sized(event->body, event->body_size, "dqmMq", &timeout, &socket, size, nullptr, &tag) != 0)
        return false;
    *data = event->body + WRITE_HEAD;
    return true;
}

void write_file_chunk(Thread* thread) {
    transfer_context* c = context_of(thread);
    const uint8_t* data = nullptr;
    uint16_t size = 0;
    if (!received_data(thread->current_event, &data, &size)) {
        fail_with_error(thread, EINVAL);
        return;
    }
    if (!write_all(thread, data, size)) return;
    c->transferred += size;
}

void write_text_chunk(Thread* thread) {
    transfer_context* c = context_of(thread);
    const uint8_t* data = nullptr;
    uint16_t size = 0;
    if (!received_data(thread->current_event, &data, &size)) {
        fail_with_error(thread, EINVAL);
        return;
    }
    heap_free_ptr(&c->text_buffer);
    long room = 2L * size;
    c->text_buffer = static_cast<uint8_t*>(heap_alloc(nullptr, room + 1));
    if (!c->text_buffer) {
        (void)send_text_event(tran.operator_queue, "ERROR", "arktran: could not allocate text buffer (%ld bytes)",
                              room);
        fail_with_error(thread, ENOMEM);
        return;
    }
    std::size_t length = text_to_line_ends(reinterpret_cast<char*>(c->text_buffer),
                                           reinterpret_cast<const char*>(data), size, true);
    if (!write_all(thread, c->text_buffer, length)) return;
    c->transferred += static_cast<int64_t>(length);
}

void reply_put_ok(Thread* thread) {
    transfer_context* c = context_of(thread);
    reply_transferred(c->reply_to, "TRAN_PUT_OK", c->transferred);
    count_down();
}

void reply_get_ok(Thread* thread) {
    transfer_context* c = context_of(thread);
    reply_transferred(c->reply_to, "TRAN_GET_OK", c->transferred);
    count_down();
}

void reply_closed(Thread* thread) {
    (void)post(context_of(thread)->reply_to, NULL_QUEUE_ID, "TRAN_CLOSED", EMPTY_TEXT, sizeof EMPTY_TEXT);
    count_down();
}

// SOCK_ERROR is forwarded as it came ("sqq"); a time-out gets the system's text for it.
void forward_socket_error(QueueId to, const Event* event, int32_t socket, uint32_t tag) {
    if (std::strcmp(event->name, "SOCK_ERROR") == 0)
        (void)post(to, NULL_QUEUE_ID, "TRAN_ERROR", event->body, event->body_size);
    else
        reply_error_text(to, std::strerror(ETIMEDOUT), socket, tag);
}

void reply_socket_error(Thread* thread) {
    transfer_context* c = context_of(thread);
    forward_socket_error(c->reply_to, thread->current_event, c->socket, 0);
    count_down();
}

void dispatch_own_event(Thread* thread) { next_event = context_of(thread)->kind_event; }

void release_context(transfer_context* c) {
    if (c->corked) (void)sock_set_cork(c->socket, false);  // the held tail goes now
    c->corked = 0;
    if (c->handle > 0) (void)io_close(c->handle);
    c->handle = 0;
    heap_free_ptr(&c->file_name);
    heap_free_ptr(&c->buffer);
    heap_free_ptr(&c->text_buffer);
}

void end_thread(Thread* thread) {
    release_context(context_of(thread));
    next_event = EVENT_TERMINATE;
}

// --- Master: its queue and the file threads ---------------------------------------------

void take_next_queued_event(Thread* thread) {
    EventQueue* queue = thread->queue;
    Event* event = event_next(queue, nullptr);
    while (event) {
        int16_t number = event->event_number;
        if (event->priority == 0) {
            Method* method = method_find(queue->agent, event->name);
            if (!method) {
                Event* after = event_next(queue, event);
                (void)event_refuse(queue, event);
                event = after;
                continue;
            }
            number = method->event_number;
        }
        Event* taken = event_take(queue, event);
        event_free(thread->current_event);
        thread->current_event = taken;
        next_event = number;
        return;
    }
    set_next(E::queue_empty);
}

// What a file request body holds beyond the socket and the name.
enum class file_body { plain, slice, text };

// Starts a file thread and hands it the request under `name`, with start and limit
// from a slice ("qsqq") or text ("qsdqq") body.
void start_file_thread(Thread* thread, const char* name, E kind, file_body body) {
    const Event* event = thread->current_event;
    int32_t start = 0;
    int32_t limit = 0;
    int result = 0;
    if (body == file_body::slice)
        result = message_get_sized(event->body, event->body_size, "qsqq", nullptr, nullptr, &start, &limit);
    else if (body == file_body::text)
        result = message_get_sized(event->body, event->body_size, "qsdqq", nullptr, nullptr, nullptr, &start, &limit);
    if (result != 0) start = limit = 0;  // the thread finds the body short itself
    char thread_name[24];
    std::snprintf(thread_name, sizeof thread_name, "file-%u", ++tran.thread_counter);
    Thread* file_thread = thread_new(TRANSFER_AGENT, thread_name);
    if (!file_thread) {
        reply_error_text(event->reply_to, kernel_error_text(kernel_error), 0, 0);
        return;
    }
    // The context is filled here, before the thread's first turn.
    auto* c = context_of(file_thread);
    std::memset(c, 0, sizeof *c);
    c->kind_event = static_cast<int16_t>(kind);
    c->start = start;
    c->limit = limit;
    c->send_end = -1;  // until open_input_file finds a regular file
    if (post(file_thread->queue->id, event->reply_to, name, event->body, event->body_size) != 0) {
        reply_error_text(event->reply_to, kernel_error_text(kernel_error), 0, 0);
        (void)thread_free(file_thread, true);
        return;
    }
    ++tran.active_threads;
}

void start_put_file_thread(Thread* thread) { start_file_thread(thread, "PUT_FILE", E::put_file, file_body::plain); }
void start_get_file_thread(Thread* thread) { start_file_thread(thread, "GET_FILE", E::get_file, file_body::plain); }
void start_put_slice_thread(Thread* thread) { start_file_thread(thread, "PUT_FILE", E::put_file, file_body::slice); }
void start_get_slice_thread(Thread* thread) { start_file_thread(thread, "GET_FILE", E::get_file, file_body::slice); }
void start_put_text_thread(Thread* thread) { start_file_thread(thread, "PUT_TEXT", E::put_text, file_body::text); }
void start_get_text_thread(Thread* thread) { start_file_thread(thread, "GET_TEXT", E::get_text, file_body::text); }
void start_get_append_thread(Thread* thread) {
    start_file_thread(thread, "GET_APPEND", E::get_append, file_body::plain);
}

void check_commit(Thread* thread) {
    const Event* event = thread->current_event;
    if (queue_id_null(tran.commit_waiter) && std::strcmp(event->name, "COMMIT") == 0)
        tran.commit_waiter = event->reply_to;
    if (queue_id_null(tran.commit_waiter)) return;
    if (!list_empty(&tran.blocks) || tran.active_threads > 0) {
        uint8_t body[10];
        uint16_t length = message_put(body, "qqmM", 0, 100, 0, nullptr);
        if (post(tran.timer_queue, thread->queue->id, "ALARM", body, length) == 0) return;
        reply_error_text(tran.commit_waiter, kernel_error_text(kernel_error), 0, 0);
    } else {
        (void)post(tran.commit_waiter, NULL_QUEUE_ID, "TRAN_CLOSED", EMPTY_TEXT, sizeof EMPTY_TEXT);
    }
    tran.commit_waiter = NULL_QUEUE_ID;
}

// The timer could not keep the one-second check: the agent waiting for COMMIT is told
// with the timer's text, and the master goes on.
void reply_commit_error(Thread* thread) {
    const Event* event = thread->current_event;
    if (queue_id_null(tran.commit_waiter)) return;
    char text[ERROR_TEXT_MAX + 1] = "";
    if (event->body_size > 0) {
        std::size_t length = event->body_size < ERROR_TEXT_MAX ? event->body_size : ERROR_TEXT_MAX;
        std::memcpy(text, event->body, length);
        text[length] = 0;
    }
    reply_error_text(tran.commit_waiter, text, 0, 0);
    tran.commit_waiter = NULL_QUEUE_ID;
}

// --- Master: block requests -------------------------------------------------------------

void remove_block(block_request* request) {
    heap_free_ptr(&request->data);
    list_node_free(request);
}

block_request* find_block(uint32_t tag) {
    for (auto* node = tran.blocks.next; node != &tran.blocks; node = node->next) {
        auto* request = reinterpret_cast<block_request*>(node);
        if (request->tag == tag) return request;
    }
    return nullptr;
}

// A new request at the tail of the list; null (and TRAN_ERROR to the requester) when
// memory is short.
block_request* new_block(const Event* event, int16_t is_put, int16_t huge, int32_t socket) {
    auto* request = static_cast<block_request*>(list_node_new(nullptr, sizeof(block_request)));
    if (!request) {
        reply_error_text(event->reply_to, std::strerror(ENOMEM), socket, 0);
        return nullptr;
    }
    list_append(&tran.blocks, request);
    request->reply_to = event->reply_to;
    request->is_put = is_put;
    request->socket = socket;
    request->length_phase = 1;
    request->issued = 0;
    request->huge = huge;
    request->tag = tran.tag_counter++;
    return request;
}

void queue_put(Thread* thread, int16_t huge) {
    const Event* event = thread->current_event;
    int32_t socket = 0;
    uint32_t size = 0;
    uint16_t size16 = 0;
    uint8_t* data = nullptr;
    int result = huge ? message_get_sized(event->body, event->body_size, "qhH", &socket, &size, &data)
                      : message_get_sized(event->body, event->body_size, "qmM", &socket, &size16, &data);
    if (!huge) size = size16;
    if (result == 0 && size > HUGE_LIMIT) {
        // The event carried only the low 16 bits of the block: never put a length on the
        // wire that the data does not have.
        heap_free_ptr(&data);
        result = -3;
    }
    if (result != 0) {
        int error = result == -1 ? ENOMEM : result == -3 ? EMSGSIZE : EINVAL;
        reply_error_text(event->reply_to, std::strerror(error), socket, 0);
        return;
    }
    block_request* request = new_block(event, 1, huge, socket);
    if (!request) {
        heap_free_ptr(&data);
        return;
    }
    request->size = size;
    request->data = data;
}

void queue_get(Thread* thread, int16_t huge) {
    const Event* event = thread->current_event;
    int32_t socket = 0;
    if (message_get_sized(event->body, event->body_size, "q", &socket) != 0) {
        reply_error_text(event->reply_to, std::strerror(EINVAL), 0, 0);
        return;
    }
    (void)new_block(event, 0, huge, socket);
}

void queue_put_block(Thread* thread) { queue_put(thread, 0); }
void queue_put_huge(Thread* thread) { queue_put(thread, 1); }
void queue_get_block(Thread* thread) { queue_get(thread, 0); }
void queue_get_huge(Thread* thread) { queue_get(thread, 1); }

// One WRITE (or WRITEH) of `size` bytes for the request, encoded in the message buffer.
int post_block_write(QueueId self, const block_request* request, const uint8_t* bytes, uint32_t size) {
    uint16_t length = request->huge
                          ? message_put_descriptor(tran.message, "dqhHq", 0, request->socket, size, bytes, request->tag)
                          : message_put_descriptor(tran.message, "dqmMq", 0, request->socket, static_cast<int>(size),
                                                   bytes, request->tag);
    if (length == 0) return -1;
    return post(tran.socket_queue, self, request->huge ? "WRITEH" : "WRITE", tran.message->data, length);
}

// The length prefix, then the data in pieces that fit the message buffer; the socket
// agent writes them in this order.
int issue_put(QueueId self, block_request* request) {
    uint8_t prefix[4];
    uint16_t prefix_size = request->huge ? message_put(prefix, "q", request->size)
                                         : message_put(prefix, "d", static_cast<int>(request->size));
    if (post_block_write(self, request, prefix, prefix_size) != 0) return -1;
    request->writes_left = 0;
    for (uint32_t done = 0; done < request->size;) {
        uint32_t piece = request->size - done;
        if (piece > BLOCK_PIECE) piece = BLOCK_PIECE;
        if (post_block_write(self, request, request->data + done, piece) != 0) return -1;
        ++request->writes_left;
        done += piece;
    }
    return 0;
}

// A read of exactly the prefix, or of exactly the block.
int issue_get(QueueId self, const block_request* request) {
    uint32_t want = request->length_phase ? (request->huge ? 4 : 2) : request->size;
    uint8_t body[18];
    uint16_t length = request->huge
                          ? message_put(body, "dqqqq", 0, request->socket, want, want, request->tag)
                          : message_put(body, "dqddq", 0, request->socket, static_cast<int>(want),
                                        static_cast<int>(want), request->tag);
    return post(tran.socket_queue, self, request->huge ? "READH" : "READ", body, length);
}

// True when a get on the same socket is ahead of this one: the socket agent keeps one read
// per socket, so a second read would replace the first.
bool read_ahead_on_socket(const block_request* request) {
    for (auto* node = tran.blocks.next; node != as_node(request); node = node->next) {
        auto* other = reinterpret_cast<const block_request*>(node);
        if (!other->is_put && other->socket == request->socket) return true;
    }
    return false;
}

void reply_put_done(const block_request* request) {
    uint8_t body[4];
    uint16_t length = request->huge ? message_put(body, "q", request->size)
                                    : message_put(body, "d", static_cast<int>(request->size));
    (void)post(request->reply_to, NULL_QUEUE_ID, request->huge ? "TRAN_PUTH_OK" : "TRAN_PUTB_OK", body, length);
}

void issue_block_requests(Thread* thread) {
    QueueId self = thread->queue->id;
    list_node* node = tran.blocks.next;
    while (node != &tran.blocks) {
        auto* request = reinterpret_cast<block_request*>(node);
        node = node->next;
        if (request->issued) continue;
        if (!request->is_put) {
            if (read_ahead_on_socket(request)) continue;
            if (!request->length_phase && request->size == 0) {
                // An empty block: nothing more to read (the socket agent refuses empty reads).
                uint8_t body[4];
                uint16_t length = request->huge ? message_put(body, "hH", 0, nullptr) : message_put(body, "mM", 0, nullptr);
                (void)post(request->reply_to, NULL_QUEUE_ID, request->huge ? "TRAN_GETH_OK" : "TRAN_GETB_OK", body,
                           length);
                remove_block(request);
                continue;
            }
        }
        request->issued = 1;
        int result = request->is_put ? issue_put(self, request) : issue_get(self, request);
        if (result != 0) {
            reply_error_text(request->reply_to, kernel_error_text(kernel_error), request->socket, request->tag);
            remove_block(request);
        }
    }
}

// SOCK_READ_OK ("dqmMq") or SOCK_READH_OK ("dqhHq") for a get.
void read_done(Thread* thread, int16_t huge) {
    const Event* event = thread->current_event;
    uint16_t timeout = 0;
    int32_t socket = 0;
    uint16_t size16 = 0;
    uint32_t size = 0;
    uint32_t tag = 0;
    int result = huge ? message_get_sized(event->body, event->body_size, "dqhHq", &timeout, &socket, &size, nullptr, &tag)
                      : message_get_sized(event->body, event->body_size, "dqmMq", &timeout, &socket, &size16, nullptr, &tag);
    if (result != 0) return;
    if (!huge) size = size16;
    block_request* request = find_block(tag);
    if (!request || request->is_put) return;
    uint16_t head = huge ? WRITEH_HEAD : WRITE_HEAD;
    const uint8_t* data = event->body + head;
    uint32_t bytes = size & 0xFFFF;
    if (request->length_phase) {
        uint16_t prefix = request->huge ? 4 : 2;
        if (bytes < prefix) return;
        uint16_t length16 = 0;
        uint32_t length = 0;
        if (request->huge)
            (void)message_get(data, "q", &length);
        else if (message_get(data, "d", &length16) == 0)
            length = length16;
        request->size = length;
        request->length_phase = 0;
        request->issued = 0;
        return;
    }
    // The reply's size field and data ("mM" or "hH") are the TRAN_GETB_OK (TRAN_GETH_OK)
    // body as they stand in the socket agent's reply.
    (void)post(request->reply_to, NULL_QUEUE_ID, request->huge ? "TRAN_GETH_OK" : "TRAN_GETB_OK", event->body + 6,
               static_cast<uint16_t>(head - 6 + bytes));
    remove_block(request);
}

void block_read(Thread* thread) { read_done(thread, 0); }
void huge_read(Thread* thread) { read_done(thread, 1); }

// SOCK_WRITE_OK or SOCK_WRITEH_OK ("qq") for a put.
void write_done(Thread* thread) {
    uint32_t tag = 0;
    if (!reply_tag(thread->current_event, &tag)) return;
    block_request* request = find_block(tag);
    if (!request || !request->is_put) return;
    if (request->length_phase) {
        request->length_phase = 0;  // the prefix is out
        if (request->writes_left > 0) return;
    } else if (request->writes_left > 0 && --request->writes_left > 0) {
        return;
    }
    reply_put_done(request);
    remove_block(request);
}

void block_written(Thread* thread) { write_done(thread); }
void huge_written(Thread* thread) { write_done(thread); }

void block_socket_closed(Thread* thread) {
    uint32_t tag = 0;
    if (!reply_tag(thread->current_event, &tag)) return;
    block_request* request = find_block(tag);
    if (!request) return;
    (void)post(request->reply_to, NULL_QUEUE_ID, "TRAN_CLOSED", EMPTY_TEXT, sizeof EMPTY_TEXT);
    int32_t socket = request->socket;
    list_node* node = tran.blocks.next;
    while (node != &tran.blocks) {
        auto* other = reinterpret_cast<block_request*>(node);
        node = node->next;
        if (other->socket == socket) remove_block(other);
    }
}

void block_socket_error(Thread* thread) {
    uint32_t tag = 0;
    if (!reply_tag(thread->current_event, &tag)) return;
    block_request* request = find_block(tag);
    if (!request) return;
    forward_socket_error(request->reply_to, thread->current_event, request->socket, request->tag);
    remove_block(request);
}

void drop_all_blocks() {
    while (!list_empty(&tran.blocks)) remove_block(reinterpret_cast<block_request*>(tran.blocks.next));
}

void free_block_requests(Thread*) {
    drop_all_blocks();
    heap_free_ptr(&tran.message);
}

// --- Start and end ----------------------------------------------------------------------

// The creator of each thread fills its context before the thread's first turn, so the
// initialiser leaves it alone; every thread waits for its first event.
void transfer_thread_init(Thread*) {}

// At kernel end: what threads and the master still hold.
void transfer_term() {
    if (Agent* agent = agent_find(TRANSFER_AGENT)) {
        for (auto* q = agent->queues.next; q != &agent->queues; q = q->next) {
            auto* queue = reinterpret_cast<EventQueue*>(q);
            for (auto* t = queue->threads.next; t != &queue->threads; t = t->next) {
                auto* thread = reinterpret_cast<Thread*>(t);
                if (thread->context) release_context(context_of(thread));
            }
        }
    }
    if (tran.blocks.next) drop_all_blocks();
    heap_free_ptr(&tran.message);
    tran.active_threads = 0;
    tran.commit_waiter = NULL_QUEUE_ID;
}

bool queue_of(const char* agent, QueueId* queue) {
    Thread* thread = thread_find(agent, "");
    if (!thread) return false;
    *queue = thread->queue->id;
    return true;
}

}  // namespace

int transfer_init() {
    if (agent_find(TRANSFER_AGENT)) return 0;
    Agent* agent = agent_new(TRANSFER_AGENT);
    if (!agent) return -1;
    agent->priority = 100;
    agent->max_threads = 0;
    agent->context_size = sizeof(transfer_context);
    agent->initialiser = transfer_thread_init;
    dialog_install(agent, tables, modules);
    bool ready = true;
    for (const method_row& row : methods)
        ready = ready && method_new(agent, row.name, static_cast<int16_t>(row.event), row.priority) != nullptr;
    ready = ready && operator_init() == 0 && queue_of("arkoper", &tran.operator_queue);
    ready = ready && sock_init() == 0 && queue_of("arksock", &tran.socket_queue);
    ready = ready && time_init() == 0 && queue_of("arktime", &tran.timer_queue);
    ready = ready && register_term_handler(transfer_term) == 0;
    if (ready) {
        list_reset(&tran.blocks);
        tran.tag_counter = 0;
        tran.active_threads = 0;
        tran.commit_waiter = NULL_QUEUE_ID;
        tran.thread_counter = 0;
        heap_free_ptr(&tran.message);
        tran.message = heap_descr_new(nullptr, nullptr, TRANSFER_MESSAGE_SIZE);
        ready = tran.message != nullptr;
    }
    Thread* master = ready ? thread_new(TRANSFER_AGENT, "") : nullptr;
    if (master) {
        auto* c = context_of(master);
        std::memset(c, 0, sizeof *c);
        c->kind_event = static_cast<int16_t>(E::master);
        if (post(master->queue->id, NULL_QUEUE_ID, "_MASTER", EMPTY_TEXT, sizeof EMPTY_TEXT) == 0) return 0;
    }
    heap_free_ptr(&tran.message);
    (void)agent_free(agent);
    return -1;
}

int16_t transfer_active_threads() { return tran.active_threads; }

uint32_t transfer_pending_blocks() {
    uint32_t count = 0;
    if (!tran.blocks.next) return 0;
    for (auto* node = tran.blocks.next; node != &tran.blocks; node = node->next) ++count;
    return count;
}

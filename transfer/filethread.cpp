// The transfer agent's file threads: one per PUT_FILE, PUT_SLICE, PUT_TEXT, GET_FILE,
// GET_SLICE, GET_TEXT or GET_APPEND. Each opens its file, drives one socket request at a
// time (a READ while receiving, a WRITE or an OUTPUT while sending), replies once and
// ends; its context owns the file name, the buffers and the open file.
//
// A sending thread's buffer is a WRITE request ("dqmMq") with room for one chunk: the file
// is read straight into its data field, the head and the tag are written around the bytes
// read, and the block is posted as it stands. The socket agent keeps that event and writes
// from its body, so the bytes are copied once between the file read and the socket write.
// A receiving thread writes the data of each SOCK_READ_OK straight from the event body.
//
// A regular file sent whole or in a slice (PUT_FILE, PUT_SLICE) that is longer than one
// chunk goes from the file to the socket in the thread itself (sock_sendfile), without a
// copy. Its first turn comes at the answer to an OUTPUTN: the socket agent writes the
// requests of one socket in their order, so by then whatever the requester wrote on the
// socket before is out. A turn is at most TRANSFER_TURN bytes, cut to whole segments of the
// connection, so that every turn but the last leaves in full segments without the socket
// holding anything back; after each turn the thread asks for OUTPUTN again (the socket took
// the whole turn: answered in the agent's next cycle without the readiness set) or, when
// the socket was full, for OUTPUT, and goes on at its SOCK_OUTPUT_OK. The socket agent has the
// lowest priority of all, so between two turns every other thread and every other socket
// is served. Text (PUT_TEXT) and files that are not regular always go through the buffer,
// and so does the rest of a file that sock_sendfile refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/message.h"
#include "kernel/operator.h"
#include "net/socklayer.h"
#include "transfer/tranagent.h"
#include "util/files.h"

namespace tranagent {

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
    if (c->handle > 0) return true;  // the requester opened it and handed it over
    int handle = io_open_binary(c->file_name, flags | O_CLOEXEC);
    if (!io_done) return false;
    if (handle < 0) {
        file_error(thread, failure);
        return false;
    }
    c->handle = handle;
    return true;
}

void request_output(Thread* thread, bool soon = false);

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
    // Longer than one chunk: all of it without a copy, from the first turn on.
    if (c->send_end > TRANSFER_CHUNK) {
        request_output(thread, true);
        raise(E::output_asked);
    }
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
    (void)message_put(request, "dqm", tran.write_timeout, c->socket, static_cast<int>(size));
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
    raise(E::zero_copy);
}

// Asks the socket agent to answer when the socket can be written (SOCK_OUTPUT_OK): with
// `soon`, as soon as its earlier writes are out, without waiting for the readiness set
// (OUTPUTN, after a turn the socket took whole).
void request_output(Thread* thread, bool soon) {
    transfer_context* c = context_of(thread);
    uint8_t body[10];
    uint16_t length = message_put(body, "dqq", tran.write_timeout, c->socket, 0);
    if (post(tran.socket_queue, thread->queue->id, soon ? "OUTPUTN" : "OUTPUT", body, length) != 0)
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
    // The requester closed the socket while the thread waited between two turns: its number
    // may be another connection's by now, and nothing more goes to it.
    if (sock_generation(c->socket) != c->generation) {
        raise(E::closed);
        return;
    }
    int32_t turn = c->turn;
    if (turn == 0) {
        // Whole segments: a turn that ends inside one would send its tail alone.
        c->turn = TRANSFER_TURN;
        c->segment = sock_segment_size(c->socket);
        if (c->segment > 0 && c->segment < TRANSFER_TURN) c->turn = TRANSFER_TURN / c->segment * c->segment;
        // Bytes the requester wrote before (a header held for the body) go in the first
        // turn's segments: the turn is shorter by them.
        int32_t held = sock_unsent_bytes(c->socket);
        turn = held > 0 && held < c->turn ? c->turn - held : c->turn;
    }
    // A rest of less than a segment after this turn goes with it instead of a turn of its own.
    int32_t want = left < static_cast<int64_t>(turn) + c->segment ? static_cast<int32_t>(left) : turn;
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
    request_output(thread, sent == want);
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

void reply_socket_error(Thread* thread) {
    transfer_context* c = context_of(thread);
    forward_socket_error(c->reply_to, thread->current_event, c->socket, 0);
    count_down();
}

void dispatch_own_event(Thread* thread) { next_event = context_of(thread)->kind_event; }

void release_context(transfer_context* c) {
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

}  // namespace tranagent

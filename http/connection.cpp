// The connection thread's modules: reading a request (and its body) into the request
// buffer, parsing it, choosing the virtual host, resolving the URL, checking access,
// writing the reply and the file, and keeping the connection for the next request.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/actions.h"
#include "http/events.h"
#include "http/filecache.h"
#include "http/http.h"
#include "http/logs.h"
#include "http/vhosts.h"
#include "kernel/message.h"
#include "net/socklayer.h"
#include "request/cgi.h"
#include "request/defaults.h"
#include "request/imagemap.h"
#include "request/listing.h"
#include "request/publish.h"
#include "request/realms.h"
#include "request/resolve.h"
#include "request/response.h"
#include "request/static.h"
#include "transfer/transfer.h"
#include "util/process.h"
#include "util/dates.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/trace.h"

namespace {

// Offset of the data block in a "SOCK_READ_OK" body ("dqmMq": time-out, socket, size, data, tag)
// and in an "SSL_READ_OK" body ("mM": size, data).
constexpr uint16_t SOCK_READ_DATA_OFFSET = 8;
constexpr uint16_t SSL_READ_DATA_OFFSET = 2;

// Sends the request just encoded in the message buffer, with the thread's queue for the
// answer. When it cannot be sent (reported by send_message) no answer would come: the
// connection is given up. False then.
bool send_request(Thread* thread, QueueId to, const char* event, uint16_t length) {
    if (send_message(to, thread->queue->id, event, http_state.message_buffer, length) == 0) return true;
    raise_event(http_event::abort);
    return false;
}

// The body of a READ ("dqddq": time-out, socket, most bytes, 1, tag).
constexpr uint16_t READ_BODY_SIZE = 2 + 4 + 2 + 2 + 4;

// Asks the socket agent for at most `maximum` bytes, the request encoded straight into its
// event. When it cannot be sent (reported as send_message reports it) no answer would
// come: the connection is given up. False then.
bool send_read(Thread* thread, uint16_t timeout, uint32_t maximum) {
    QueueId to = http_state.socket_queue;
    if (queue_id_null(to)) return true;  // nowhere to send it, as a post to the null queue
    Event* event = event_new(to, thread->queue->id, "READ", READ_BODY_SIZE);
    if (!event) {
        (void)report_lost_event(to, "READ");
        raise_event(http_event::abort);
        return false;
    }
    (void)message_put(event->body, "dqddq", timeout, context_of(thread)->socket, maximum, 1, 0);
    event_send(event);
    return true;
}

// The data of the read answer being handled, and its size; null when the event holds none.
const uint8_t* read_answer(const Thread* thread, uint16_t* size) {
    *size = 0;
    const Event* event = thread->current_event;
    if (!event || !event->body) return nullptr;
    const http_thread* c = static_cast<const http_thread*>(thread->context);
    uint16_t offset = c->is_ssl ? SSL_READ_DATA_OFFSET : SOCK_READ_DATA_OFFSET;
    if (event->body_size < offset) return nullptr;
    uint16_t length = static_cast<uint16_t>((event->body[offset - 2] << 8) | event->body[offset - 1]);
    if (length > event->body_size - offset) length = static_cast<uint16_t>(event->body_size - offset);
    *size = length;
    return event->body + offset;
}

// The client's dotted address, asked of the socket once per connection.
const char* client_text(http_thread* c) {
    if (!c->peer_text[0]) {
        std::snprintf(c->peer_text, sizeof c->peer_text, "%s", peer_address(static_cast<sock_t>(c->socket)));
    }
    return c->peer_text;
}

// Parses the buffer only so that the reply and the log have the request line.
void parse_for_reply(http_thread* c) {
    uint16_t status = c->request.status;
    c->request.content_length = 0;
    (void)request_parse(&c->request, c->buffer, c->buffer_used);
    heap_free_ptr(&c->request.pipelined);
    c->request.pipelined_size = 0;
    c->request.status = status;
}

// Copies the read answer into the buffer: the bytes stored, or 0 when they do not fit, in
// which case `too-large` is raised. The buffer keeps up to REQUEST_DATA_MAX bytes (a full
// read of an empty buffer fits); check_request_complete refuses a full buffer that still
// holds no whole header.
uint16_t store_data(Thread* thread) {
    http_thread* c = context_of(thread);
    if (c->next_request_buffered) {  // the data is in the buffer already
        c->next_request_buffered = 0;
        return 0;
    }
    uint16_t size = 0;
    const uint8_t* data = read_answer(thread, &size);
    if (static_cast<uint32_t>(c->buffer_used) + size <= REQUEST_DATA_MAX) {
        if (size) std::memcpy(c->buffer + c->buffer_used, data, size);
        c->buffer_used = static_cast<uint16_t>(c->buffer_used + size);
        c->buffer[c->buffer_used] = '\0';
        return size;
    }
    c->buffer[c->buffer_used] = '\0';
    parse_for_reply(c);
    raise_event(http_event::too_large);
    return 0;
}

// The fields whose values are secrets: credentials after the name of their scheme, and
// cookies (a session's key among them), secret whole.
struct secret_field {
    const char* name;
    bool scheme_first;
};
constexpr secret_field secret_fields[] = {
    {"authorization", true}, {"proxy-authorization", true}, {"cookie", false}, {"set-cookie", false}};

// The line names a field that carries a secret, with or without blanks before its colon:
// where its value begins (and in *scheme_first whether a scheme's name leads it), else null.
const char* credentials_value(const char* p, const char* next, bool* scheme_first) {
    for (const secret_field& field : secret_fields) {
        std::size_t n = std::strlen(field.name);
        if (static_cast<std::size_t>(next - p) <= n || string_compare_nocase_n(p, field.name, n) != 0) continue;
        const char* colon = p + n;
        while (colon < next && (*colon == ' ' || *colon == '\t')) ++colon;
        if (colon < next && *colon == ':') {
            *scheme_first = field.scheme_first;
            return colon + 1;
        }
    }
    return nullptr;
}

// Appends text to a debug file; the credentials of an Authorization or Proxy-Authorization
// field are masked but for the scheme's name, a Cookie or Set-Cookie value whole, and so
// are the lines folded into such a field.
void append_debug_file(const char* path, const char* text, std::size_t length, bool end_with_blank_line) {
    std::FILE* file = path ? file_open_mode(path, 'a') : nullptr;
    if (!file) return;
    const char* p = text;
    const char* end = text + length;
    bool masking = false;  // the line before was masked: a folded line goes on with its value
    while (p < end) {
        const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* next = line_end ? line_end + 1 : end;
        const char* eol = next;
        while (eol > p && (eol[-1] == '\r' || eol[-1] == '\n')) --eol;
        bool folded = masking && (*p == ' ' || *p == '\t');
        bool scheme_first = false;
        const char* value = folded ? p : credentials_value(p, next, &scheme_first);
        masking = value != nullptr;
        if (value) {
            const char* scheme = value;
            while (scheme < eol && (*scheme == ' ' || *scheme == '\t')) ++scheme;
            const char* scheme_end = scheme;
            while (scheme_end < eol && *scheme_end != ' ' && *scheme_end != '\t') ++scheme_end;
            // A value of one word is all secret; of more, the first is the scheme's name.
            const char* kept = !folded && scheme_first && scheme_end < eol ? scheme_end : value;
            std::fwrite(p, 1, static_cast<std::size_t>(kept - p), file);
            std::fputs(" ********", file);
            std::fwrite(eol, 1, static_cast<std::size_t>(next - eol), file);
        } else {
            std::fwrite(p, 1, static_cast<std::size_t>(next - p), file);
        }
        p = next;
    }
    if (end_with_blank_line && (length == 0 || text[length - 1] != '\n')) std::fputs("\n\n", file);
    file_close(file);
}

bool debug_on() { return http_state.debug != 0; }

// Whether a plain file of the request's size goes out with its header (as send_response
// decides; the header itself is counted there).
bool fits_with_header(const http_request* r) {
    return r->file_size >= 0 && static_cast<uint32_t>(r->file_size) < REQUEST_DATA_MAX / 2;
}

// The file of a response could not be opened or read: a file that is gone is not found,
// descriptors running short make 503, anything else 500.
void raise_unopened_file(http_thread* c, int error) {
    if (error == 0 || error == ENOENT || error == ENOTDIR) {
        raise_event(http_event::not_found);
        return;
    }
    c->request.status = error == EMFILE || error == ENFILE ? STATUS_UNAVAILABLE : STATUS_INTERNAL_ERROR;
    c->request.keep_alive = 0;
    raise_event(http_event::error_reply);
}

// Only requests that use a body store it (POST for programs, filters and extensions, and
// PUT); any other is refused when its body does not fit the buffer, where it is read and
// dropped. A stored body may be up to server:body-max bytes, and all bodies being stored
// at once up to server:spool-max. False when the request was refused (the event raised).
bool body_admitted(http_thread* c, int frame) {
    auto method_is = [c](const char* name, std::size_t length) {
        return c->buffer_used > length && string_compare_nocase_n(c->buffer, name, length) == 0 &&
               char_is_blank(c->buffer[length]);
    };
    if (frame != REQUEST_BODY_TO_FILE) return true;
    bool uses_body = method_is("POST", 4) || method_is("PUT", 3);
    uint64_t most = static_cast<uint64_t>(std::strtoull(config_value(main_config, "server:body-max"), nullptr, 10));
    if (!uses_body || c->content_length > most) {
        parse_for_reply(c);
        raise_event(http_event::too_large);
        return false;
    }
    uint64_t spool_max = static_cast<uint64_t>(std::strtoull(config_value(main_config, "server:spool-max"), nullptr, 10));
    if (spool_max > 0 && http_state.spooled_bytes + c->content_length > spool_max) {
        trace("- %lu bytes of bodies being stored: body of %lu bytes refused",
              static_cast<unsigned long>(http_state.spooled_bytes), static_cast<unsigned long>(c->content_length));
        parse_for_reply(c);
        c->request.status = STATUS_UNAVAILABLE;
        c->request.keep_alive = 0;
        raise_event(http_event::error_reply);
        return false;
    }
    return true;
}

// Opens the body file for a body that goes whole to disk and writes what has arrived of it.
// Bytes that follow the body stay in the buffer right after the header. False when the
// file cannot be had.
bool start_body_file(http_thread* c) {
    http_request* r = &c->request;
    heap_free_ptr(&r->post_file);
    c->body_file = temp_file_open(r, "cgi", &r->post_file);
    if (!c->body_file) return false;
    c->spooling = c->content_length;
    http_state.spooled_bytes += c->spooling;
    uint32_t to_file = c->body_received < c->content_length ? c->body_received : c->content_length;
    std::fwrite(c->buffer + c->header_length, 1, to_file, c->body_file);
    uint32_t excess = c->body_received - to_file;
    if (excess) std::memmove(c->buffer + c->header_length, c->buffer + c->header_length + to_file, excess);
    c->body_received = to_file;
    c->buffer_used = static_cast<uint16_t>(c->header_length + excess);
    c->buffer[c->buffer_used] = '\0';
    return true;
}

// Decodes chunked body bytes into the body file. Bytes after the body's end are put back in
// the buffer right after the header (the next request). False, with the event raised, when
// the chunks are malformed, too large, or the file cannot be written.
bool decode_chunks(http_thread* c, const char* data, uint32_t size) {
    char decoded[8192];
    while (size) {
        uint32_t produced = 0;
        uint32_t consumed = 0;
        int result = chunk_decode(&c->chunks, data, size, decoded, sizeof decoded, &produced, &consumed);
        if (produced && std::fwrite(decoded, 1, produced, c->body_file) != produced) {
            parse_for_reply(c);
            raise_event(http_event::internal_error);
            return false;
        }
        data += consumed;
        size -= consumed;
        if (result == CHUNK_BAD || result == CHUNK_TOO_LARGE) {
            parse_for_reply(c);
            if (result == CHUNK_BAD) {
                c->request.status = STATUS_BAD_REQUEST;
                raise_event(http_event::error_reply);
            } else {
                raise_event(http_event::too_large);
            }
            return false;
        }
        if (result == CHUNK_DONE) {
            // What follows the body: after the header, where parse_request looks for it.
            std::memmove(c->buffer + c->header_length, data, size);
            c->buffer_used = static_cast<uint16_t>(c->header_length + size);
            c->buffer[c->buffer_used] = '\0';
            break;
        }
    }
    c->body_received = static_cast<uint32_t>(c->chunks.total);
    return true;
}

// A chunked body goes to the body file decoded, whatever its length; the bytes of it in the
// buffer already are decoded at once.
bool start_chunked_body(http_thread* c) {
    http_request* r = &c->request;
    heap_free_ptr(&r->post_file);
    c->body_file = temp_file_open(r, "cgi", &r->post_file);
    if (!c->body_file) return false;
    c->chunked = 1;
    chunk_start(&c->chunks);
    uint32_t held = c->body_received;
    c->body_received = 0;
    c->buffer_used = static_cast<uint16_t>(c->header_length);
    if (!held) return true;
    // The bytes are decoded from a copy: the leftover goes back where they stood.
    char* copy = heap_strndup(nullptr, c->buffer + c->header_length, held);
    if (!copy) {
        parse_for_reply(c);
        raise_event(http_event::internal_error);
        return true;
    }
    (void)decode_chunks(c, copy, held);
    heap_free(copy);
    return true;
}

// The body file holds exactly the body's bytes (a PUT stores it as it stands). CGI input
// wants one more line feed after the body: whoever hands the file to a program adds it.
// False when the last of the body could not be written (the file is short).
bool finish_body_file(http_thread* c) {
    release_spooling(c);
    if (!c->body_file) return true;
    bool written = file_close(c->body_file) == 0;
    c->body_file = nullptr;
    return written;
}

// Where a write request goes and what it is called. With `last` the bytes end the
// connection: the socket agent shuts the sending side right after them (WRITEF), so that
// the client has the end of the answer at once.
struct write_target {
    QueueId to;
    const char* name;
    bool last;
};
write_target write_target_of(const http_thread* c, bool last) {
    last = last && !c->is_ssl && !c->request.keep_alive;
    return {c->is_ssl ? c->ssl_queue : http_state.socket_queue, c->is_ssl ? "SSL_WRITE_REQUEST" : last ? "WRITEF" : "WRITE",
            last};
}

// The write request's body ("dqmMq": time-out, socket, size, the bytes, tag) has its bytes here.
constexpr uint16_t WRITE_DATA_OFFSET = 8;
constexpr uint16_t WRITE_TAG_SIZE = 4;

// A write request of `size` bytes, made but not sent: the caller puts the bytes at
// WRITE_DATA_OFFSET of its body, then sends it with send_write_event (or frees it). Null
// when it cannot be made: nothing is reported then, and the caller may try send_write.
Event* write_event_new(Thread* thread, uint16_t size, bool last) {
    http_thread* c = context_of(thread);
    write_target target = write_target_of(c, last);
    if (size > event_body_max(target.name) - WRITE_DATA_OFFSET - WRITE_TAG_SIZE) return nullptr;
    Event* event = event_new(target.to, thread->queue->id, target.name,
                             static_cast<uint16_t>(WRITE_DATA_OFFSET + size + WRITE_TAG_SIZE));
    if (!event) return nullptr;
    (void)message_put(event->body, "dqm", c->write_timeout, c->socket, size);
    (void)message_put(event->body + WRITE_DATA_OFFSET + size, "q", 0);
    return event;
}

void send_write_event(Thread* thread, Event* event, bool last) {
    http_thread* c = context_of(thread);
    event_send(event);
    if (write_target_of(c, last).last) c->send_shut = 1;
}

// The bytes are encoded straight into the event (no copy through the message buffer). With
// `more` a body follows at once on the socket: the bytes wait there for it (WRITEM).
bool send_write(Thread* thread, const char* data, uint16_t size, bool last = false, bool more = false) {
    http_thread* c = context_of(thread);
    write_target target = write_target_of(c, last);
    const char* name = more && !target.last && !c->is_ssl ? "WRITEM" : target.name;
    if (message_send(target.to, thread->queue->id, name, "dqmMq", c->write_timeout, c->socket, size, data, 0) !=
        0) {
        raise_event(http_event::abort);
        return false;
    }
    if (target.last) c->send_shut = 1;
    return true;
}

// The dialog event that the event the thread resumed with stands for: `finished` when the
// reply was written, else what ended the connection meanwhile. The thread resumes only with
// the write's answer or the connection's end (connection_wait_test); anything else would
// leave the write's outcome unknown (its answer would come later and be taken for request
// data): the connection is given up as closed.
http_event write_outcome(const Thread* thread) {
    const Event* event = thread->current_event;
    if (!event) return http_event::finished;
    switch (static_cast<http_event>(event->event_number)) {
    case http_event::ok: return http_event::finished;
    case http_event::closed: case http_event::error: case http_event::timeout: case http_event::ssl_error:
    case http_event::cancel: case http_event::shutdown:
        return static_cast<http_event>(event->event_number);
    default: return http_event::closed;
    }
}

// The socket that an answer of the socket agent names; -1 for an event that is none. Its
// answers are "qq" (socket, tag), SOCK_ERROR "sqq" (text, socket, tag), and "dq..." (a
// time-out, the socket, ...: the read answers, SOCK_TIMEOUT, and a SOCK_CLOSED that carries
// the bytes read so far, which is longer than the 8 bytes of "qq").
int64_t answer_socket(const Event* event) {
    const char* name = event->name;
    if (!name || std::strncmp(name, "SOCK_", 5) != 0 || !event->body) return -1;
    name += 5;
    uint16_t size = event->body_size;
    uint16_t at = 0;
    // The first letter tells which name it can be (most are WRITE_OK, with the socket first).
    switch (name[0]) {
    case 'E':
        if (std::strcmp(name, "ERROR") == 0) at = static_cast<uint16_t>(size >= 8 ? size - 8 : size);
        break;
    case 'R':
        if (std::strcmp(name, "READ_OK") == 0 || std::strcmp(name, "READH_OK") == 0) at = 2;
        break;
    case 'T':
        if (std::strcmp(name, "TIMEOUT") == 0) at = 2;
        break;
    case 'C':
        if (std::strcmp(name, "CLOSED") == 0 && size != 8) at = 2;
        break;
    default: break;
    }
    if (size < 4 || at > size - 4) return -1;
    const uint8_t* p = event->body + at;
    return static_cast<int64_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

void send_answer(Thread* thread, bool whole);

// The rows that answer with reply_with send nothing after the answer.
void reply_with(Thread* thread, uint16_t status) {
    context_of(thread)->request.status = status;
    send_answer(thread, true);
}

// Lower-cases the Host value into `out`, cut at ':' and without one final '.'.
void host_key(const char* host, char* out, std::size_t size) {
    std::size_t n = 0;
    while (host[n] && host[n] != ':' && n + 1 < size) {
        out[n] = char_lower(host[n]);
        ++n;
    }
    if (n > 0 && out[n - 1] == '.') --n;
    out[n] = '\0';
}


// The realm check of the request's URL (which needs the password table), made once per URL
// of the request: the answer for a URL already checked is the one given then.
int realm_outcome(http_thread* c) {
    const char* url = c->request.url ? c->request.url : "";
    if (c->realm_checked && std::strcmp(c->realm_url, url) == 0) return c->realm_outcome;
    int outcome = c->peer_text[0]
                      ? realm_access_check_from(&c->request, c->passwords, c->peer_text, c->socket, c->ssl_user,
                                                &c->update_allowed)
                      : realm_access_check(&c->request, c->passwords, c->socket, c->ssl_user, &c->update_allowed);
    std::size_t length = std::strlen(url);
    // The copy's room is had once per connection, when a first request is checked.
    if (!c->realm_url) c->realm_url = static_cast<char*>(heap_alloc(nullptr, REQUEST_PATH_MAX + 1));
    c->realm_checked = c->realm_url && length <= REQUEST_PATH_MAX ? 1 : 0;
    if (c->realm_checked) {
        std::memcpy(c->realm_url, url, length + 1);
        c->realm_outcome = static_cast<int16_t>(outcome);
    }
    return outcome;
}

// The realm check of another URL than the request's own (a destination, an alternative
// name), not kept for the request: REALM_ALLOWED or not, and the area's update right.
int realm_outcome_for(http_thread* c, char* url, uint16_t* update) {
    char* own = c->request.url;
    c->request.url = url;
    int outcome = c->peer_text[0]
                      ? realm_access_check_from(&c->request, c->passwords, c->peer_text, c->socket, c->ssl_user, update)
                      : realm_access_check(&c->request, c->passwords, c->socket, c->ssl_user, update);
    c->request.url = own;
    return outcome;
}

// A number of the main configuration (the host is not known while a request is read); 0
// for a value that is not one.
long config_number(const char* key) { return std::strtol(config_value(main_config, key), nullptr, 10); }

// A client must send the whole header within server:header-timeout seconds of its first
// byte, and a body at server:body-rate bytes a second on average once that long has
// passed, however often it sends a little: else the connection is given up (false). The
// next read's time-out is cut to what is left of the header's time.
bool request_in_time(http_thread* c, uint16_t* timeout) {
    // Nothing of a request yet (the next one on a kept connection): no time is counted.
    if (c->header_length == 0 && c->buffer_used == 0) return true;
    int64_t now = kernel_clock();
    long header_seconds = config_number("server:header-timeout");
    if (header_seconds <= 0) header_seconds = 0;
    if (c->header_length == 0) {  // the header is not whole yet
        if (header_seconds == 0) return true;
        if (c->header_deadline == 0) c->header_deadline = now + header_seconds * 1000;
        int64_t left = c->header_deadline - now;
        if (left <= 0) return false;
        auto seconds = static_cast<uint16_t>(left / 1000 + 1 < 65535 ? left / 1000 + 1 : 65535);
        if (*timeout == 0 || seconds < *timeout) *timeout = seconds;
        return true;
    }
    long rate = config_number("server:body-rate");
    if (rate <= 0) return true;
    if (c->body_began == 0) c->body_began = now;
    int64_t elapsed = now - c->body_began;
    if (elapsed <= header_seconds * 1000 || elapsed <= 0) return true;
    return static_cast<int64_t>(c->body_received) * 1000 / elapsed >= rate;
}

}  // namespace

int16_t connection_wait_test(const Thread* thread, const Event* event) {
    const http_thread* c = static_cast<const http_thread*>(thread->context);
    switch (static_cast<http_event>(event->event_number)) {
    case http_event::shutdown: case http_event::cancel: return WAIT_ANSWER;  // the connection ends
    case http_event::alarm: return WAIT_STRAY;  // a program's monitor, the program ended meanwhile
    default: break;
    }
    // The writes go to the SSL agent's thread of the connection, or to the socket agent for
    // the connection's socket. Any other answer of the socket agent is about a program's
    // wait handle (its end, or the flush of a killed program's wait, came first).
    int64_t socket = answer_socket(event);
    if (c->is_ssl) {
        if (socket >= 0) return WAIT_STRAY;
        return event->reply_to == c->ssl_queue ? WAIT_ANSWER : WAIT_LATER;
    }
    if (socket >= 0) return socket == c->socket ? WAIT_ANSWER : WAIT_STRAY;
    return WAIT_LATER;
}

void release_spooling(http_thread* c) {
    http_state.spooled_bytes -= c->spooling <= http_state.spooled_bytes ? c->spooling : http_state.spooled_bytes;
    c->spooling = 0;
}

void close_response_file(http_thread* c) {
    if (c->file_handle > 0) (void)::close(c->file_handle);
    c->file_handle = 0;
}

void allocate_request_buffer(Thread* thread) {
    http_thread* c = context_of(thread);
    if (c->buffer) return;
    c->buffer = static_cast<char*>(heap_alloc(nullptr, REQUEST_BUFFER_SIZE));
    if (!c->buffer) {
        report_error("arkhttp: out of memory");
        raise_event(http_event::abort);
        return;
    }
    // Every use reads only what was stored, which is zero-terminated: the rest needs no
    // zeros, and pages the connection never fills are never touched.
    c->buffer[0] = '\0';
    c->buffer[REQUEST_DATA_MAX] = '\0';
}

void reset_request_buffer(Thread* thread) {
    http_thread* c = context_of(thread);
    c->buffer_used = 0;
    c->next_request_buffered = 0;
}

void read_request_data(Thread* thread) {
    http_thread* c = context_of(thread);
    if (c->next_request_buffered) {  // a next request is in the buffer already: examine it first
        continue_with(http_event::ok);
        return;
    }
    uint16_t timeout = c->read_timeout;
    if (!request_in_time(c, &timeout)) {
        trace("- request too slow: connection closed");
        raise_event(http_event::timeout);
        return;
    }
    uint16_t maximum = static_cast<uint16_t>(REQUEST_DATA_MAX - c->buffer_used);
    if (c->body_file && !c->chunked) {  // never read past the body: what follows is the next request
        uint32_t left = c->content_length - c->body_received;
        maximum = static_cast<uint16_t>(left < REQUEST_DATA_MAX ? left : REQUEST_DATA_MAX);
        if (maximum == 0) maximum = 1;
    }
    if (c->is_ssl) {
        uint16_t length = message_put_descriptor(http_state.message_buffer, "q", static_cast<uint32_t>(maximum));
        (void)send_request(thread, c->ssl_queue, "SSL_READ_REQUEST", length);
        return;
    }
    // A first request arriving in pieces: the acknowledgement the listening socket lets wait
    // for the answer goes now, or a client holding its next piece until the last is
    // acknowledged would wait for the delayed-ACK time-out.
    if (c->keep_alive_carry < 0 && (c->buffer_used > 0 || c->body_file)) {
        int quick = 1;
        (void)::setsockopt(static_cast<int>(c->socket), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    }
    (void)send_read(thread, timeout, maximum);
}

void store_request_data(Thread* thread) { (void)store_data(thread); }

void check_request_complete(Thread* thread) {
    http_thread* c = context_of(thread);
    uint16_t skip = 0;
    while (skip < c->buffer_used && char_is_blank(c->buffer[skip])) ++skip;
    if (skip) {
        std::memmove(c->buffer, c->buffer + skip, c->buffer_used - skip);
        c->buffer_used = static_cast<uint16_t>(c->buffer_used - skip);
    }
    c->buffer[c->buffer_used] = '\0';
    if (debug_on()) append_debug_file(http_state.request_log_path, c->buffer, c->buffer_used, false);

    request_extent extent{};
    int frame = request_frame(c->buffer, c->buffer_used, REQUEST_DATA_MAX, &extent);
    c->header_length = extent.header_length;
    c->content_length = extent.content_length;
    c->body_received = extent.body_received;
    c->request.content_length = extent.content_length;
    switch (frame) {
    case REQUEST_INCOMPLETE:
        if (c->buffer_used >= REQUEST_DATA_MAX) {  // full, and still no end of the header
            parse_for_reply(c);
            raise_event(http_event::too_large);
            return;
        }
        continue_with(http_event::incomplete);
        return;
    case REQUEST_COMPLETE: continue_with(http_event::finished); return;
    case REQUEST_NEED_BODY: continue_with(http_event::need_body); return;
    case REQUEST_BODY_TO_FILE:
        if (!body_admitted(c, frame)) return;
        if (start_body_file(c)) {
            continue_with(http_event::need_body);
        } else if (c->header_length + c->content_length < REQUEST_DATA_MAX) {
            continue_with(http_event::need_body);  // it fits: kept in memory after all
        } else {
            parse_for_reply(c);
            raise_event(http_event::internal_error);
        }
        return;
    case REQUEST_CHUNKED:
        if (start_chunked_body(c)) {
            if (!fault_raised) continue_with(http_event::need_body);
        } else {
            parse_for_reply(c);
            raise_event(http_event::internal_error);
        }
        return;
    case REQUEST_TOO_LARGE:
        parse_for_reply(c);
        raise_event(http_event::too_large);
        return;
    case REQUEST_BAD_ENCODING:
        parse_for_reply(c);
        raise_event(http_event::not_implemented);
        return;
    default:  // REQUEST_BAD_HEADER
        parse_for_reply(c);
        c->request.status = STATUS_BAD_REQUEST;
        raise_event(http_event::error_reply);
        return;
    }
}

void store_body_data(Thread* thread) {
    http_thread* c = context_of(thread);
    if (!c->body_file) {
        c->body_received += store_data(thread);
        return;
    }
    uint16_t size = 0;
    const uint8_t* data = read_answer(thread, &size);
    if (c->chunked) {
        (void)decode_chunks(c, reinterpret_cast<const char*>(data), size);
        return;
    }
    uint32_t left = c->content_length - c->body_received;
    uint32_t to_file = size < left ? size : left;
    if (to_file && std::fwrite(data, 1, to_file, c->body_file) != to_file) {
        (void)finish_body_file(c);
        parse_for_reply(c);
        raise_event(http_event::internal_error);
        return;
    }
    c->body_received += to_file;
}

void check_body_complete(Thread* thread) {
    http_thread* c = context_of(thread);
    if (c->chunked) {
        if (!chunk_done(&c->chunks)) {
            continue_with(http_event::incomplete);
            return;
        }
        // The body's length is what the chunks held.
        c->content_length = c->body_received;
        c->request.content_length = c->body_received;
    } else if (c->body_received < c->content_length) {
        continue_with(http_event::incomplete);
        return;
    }
    if (!finish_body_file(c)) {
        parse_for_reply(c);
        raise_event(http_event::internal_error);
        return;
    }
    continue_with(http_event::finished);
}

void parse_request(Thread* thread) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    r->content_length = c->content_length;
    int parsed = request_parse(r, c->buffer, c->buffer_used);
    if (r->post_file && c->buffer_used > c->header_length) {
        // A body that went to a file: what followed it is the next request.
        uint16_t rest = static_cast<uint16_t>(c->buffer_used - c->header_length);
        heap_free_ptr(&r->pipelined);
        r->pipelined = request_own(r, heap_strndup(nullptr, c->buffer + c->header_length, rest));
        r->pipelined_size = r->pipelined ? rest : 0;
    }
    if (!parsed) {
        raise_event(http_event::error_reply);
        return;
    }
    if (!r->user && c->ssl_user) r->user = request_own(r, heap_strdup(nullptr, c->ssl_user));
    switch (r->method) {
    case METHOD_GET: case METHOD_HEAD: continue_with(http_event::get_request); break;
    case METHOD_POST: continue_with(http_event::post_request); break;
    case METHOD_PUT: case METHOD_DELETE: case METHOD_MOVE: case METHOD_COPY:
        continue_with(http_event::update_request);
        break;
    default: raise_event(http_event::error_reply); break;
    }
}

void select_virtual_host(Thread* thread) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    const virtual_host* host = nullptr;
    bool found = false;
    // With only the default host there is nothing to look up (unless the trace shows it).
    bool look = http_state.virtual_hosts && (http_state.virtual_hosts->count > 1 || trace_enabled());
    if (look) {
        const char* value = request_field(r, "host");
        if (*value) {
            char key[256];
            host_key(value, key, sizeof key);
            host = find_virtual_host(key);
            trace("Looking for VH using Host value: %s", key);
        }
        if (!host) {
            char local[16];
            std::snprintf(local, sizeof local, "%s", local_address(static_cast<sock_t>(c->socket)));
            host = find_virtual_host(local);
            trace(" - looking for VH using IP address: %s", local);
        }
        found = host != nullptr;
    }
    // The default host is looked up once in the table the connection holds.
    bool held = c->default_host && c->hosts && c->hosts == http_state.virtual_hosts;
    if (!host) {
        host = held ? c->default_host : find_virtual_host(DEFAULT_HOST_NAME);
        if (trace_enabled()) trace("- using default virtual host values");
    }
    hosts_use(c);
    if (!held && host && !found) c->default_host = host;
    if (host) {
        c->config = host->config;
        c->passwords = host->passwords;
        c->access_log = const_cast<log_binding*>(&host->access_log);
        c->error_log = const_cast<log_binding*>(&host->error_log);
    } else {  // the hosts are being reloaded (restart): the thread is about to be cancelled
        c->config = main_config;
        c->passwords = nullptr;
        c->access_log = nullptr;
        c->error_log = nullptr;
    }
    r->host_specific = found ? 1 : 0;
    if (host) {
        // The host's texts are set with its settings: the same generation, the same texts.
        request_set_host(r, host->name, host->webpages, host->cgi_bin, host->webmask, host->settings.generation);
    } else {
        request_set_host(r, DEFAULT_HOST_NAME, http_state.webpages_root, http_state.cgi_root, "*");
    }
    r->config = c->config;
    r->settings = host ? &host->settings : nullptr;
    request_set_limits(r);
    if (c->keep_alive_carry >= 0 && c->keep_alive_carry < r->keep_alive_left) r->keep_alive_left = c->keep_alive_carry;
    request_apply_host(r);  // the host's own keep-alive and password case, now that it is known
    // Further reads on the connection wait as long as the host's server:timeout says (the
    // time the Keep-Alive field announces).
    c->read_timeout = static_cast<uint16_t>(r->timeout > 0 ? r->timeout : 0);
}

void check_client_address(Thread* thread) {
    http_thread* c = context_of(thread);
    const char* mask = c->request.webmask ? c->request.webmask : "*";
    if (std::strcmp(mask, "*") == 0) return;
    if (!client_address_matches(mask, client_text(c), static_cast<sock_t>(c->socket))) {
        raise_event(http_event::forbidden);
    }
}

void classify_url(Thread* thread) {
    http_thread* c = context_of(thread);
    int result = request_classify(&c->request);
    c->cgi_url = result == CLASS_CGI ? 1 : 0;
    switch (result) {
    case CLASS_REFUSED: continue_with(http_event::not_found); break;
    case CLASS_FILE: continue_with(http_event::file_url); break;
    case CLASS_MAP: continue_with(http_event::map_url); break;
    case CLASS_CGI: continue_with(http_event::cgi_url); break;
    case CLASS_EXTENSION: continue_with(http_event::extension_url); break;
    case CLASS_FILTER: continue_with(http_event::filter_url); break;
    default: continue_with(http_event::error_reply); break;
    }
}

void resolve_file(Thread* thread) {
    http_thread* c = context_of(thread);
    // A protected area answers a stranger 401 before anything is looked for, so that no
    // answer (404, the trailing-slash redirect) tells which names exist there.
    if (c->passwords && realm_outcome(c) != REALM_ALLOWED) {
        raise_event(http_event::unauthorized);
        return;
    }
    int checked = request_check_file(&c->request);
    // A language or extension alternative may be a file of an area of its own.
    char* served = nullptr;
    int alternative = checked == CHECK_FILE && c->passwords ? request_alternative_url(&c->request, &served) : 0;
    if (alternative != 0) {
        uint16_t update = 0;
        int outcome = alternative > 0 ? realm_outcome_for(c, served, &update) : REALM_UNAUTHORIZED;
        heap_free(served);
        uint16_t m = c->request.method;
        bool changes = m == METHOD_PUT || m == METHOD_DELETE || m == METHOD_MOVE || m == METHOD_COPY;
        if (alternative < 0 || outcome != REALM_ALLOWED || (changes && !update)) {
            raise_event(alternative < 0               ? http_event::overloaded
                        : outcome != REALM_ALLOWED    ? http_event::unauthorized
                                                      : http_event::forbidden);
            return;
        }
    }
    switch (checked) {
    case CHECK_FILE: continue_with(http_event::plain_file); break;
    case CHECK_DIRECTORY: continue_with(http_event::directory); break;
    case CHECK_PROGRAM: continue_with(http_event::cgi_program); break;
    case CHECK_NOT_FOUND: continue_with(http_event::not_found); break;
    default: continue_with(http_event::error_reply); break;
    }
}

void resolve_image_map(Thread* thread) {
    if (image_map(&context_of(thread)->request) == 0) raise_event(http_event::error_reply);
}

void check_access(Thread* thread) {
    http_thread* c = context_of(thread);
    if (!c->passwords) {  // no password table while the hosts are reloaded: refuse
        raise_event(http_event::forbidden);
        return;
    }
    continue_with(realm_outcome(c) == REALM_ALLOWED ? http_event::ok : http_event::unauthorized);
}

void prepare_file_response(Thread* thread) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    c->inline_body = INLINE_BODY_NONE;
    check_if_modified(r);
    if (!r->send_body) {
        raise_event(http_event::no_body);
        return;
    }
    // A plain file from its start: send_response may send it with the header.
    if (r->kind == KIND_FILE && !r->temp_file && r->body_offset == 0) c->inline_body = INLINE_BODY_WANTED;
    if (fits_with_header(r) && c->inline_body == INLINE_BODY_WANTED) return;
    // Any other file is opened now, before its status line goes: a file that cannot be had
    // is answered as what it is, and the transfer is handed the open file.
    close_response_file(c);
    if (r->method == METHOD_HEAD || !r->file_name) return;
    int handle = ::open(r->file_name, O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
        raise_unopened_file(c, errno);
        return;
    }
    c->file_handle = handle;
}

void send_response(Thread* thread) { send_answer(thread, false); }

namespace {

// The response header, with the body when it fits; `whole` when nothing follows it (a body
// read into the buffer with the header counts so too).
void send_answer(Thread* thread, bool whole) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    if (!c->buffer) {  // an answer before any request byte came: the header needs the buffer
        allocate_request_buffer(thread);
        if (!c->buffer) return;
    }
    http_state.requests_total++;
    // An error answer ends the connection, unless the row let it keep it.
    if (r->status >= STATUS_BAD_REQUEST && !c->error_kept) r->keep_alive = 0;
    (void)response_header(r, c->buffer);
    std::size_t length = std::strlen(c->buffer);
    std::size_t body = 0;
    Event* write = nullptr;  // the write request the file's bytes were read into, behind the header
    if (c->inline_body == INLINE_BODY_WANTED) {
        c->inline_body = INLINE_BODY_NONE;
        bool fits = length > 0 && r->status == STATUS_OK && r->file_name && r->file_size >= 0 &&
                    length + static_cast<uint32_t>(r->file_size) <= REQUEST_DATA_MAX;
        if (fits) {
            // The size is the one of the file's status, given in Content-Length: exactly that
            // many bytes follow the header. A file gone or shortened since is not found. The
            // bytes go straight into the write request, so that the connection's buffer is
            // not written through; when it cannot be made they go behind the header.
            auto size = static_cast<uint32_t>(r->file_size);
            write = write_event_new(thread, static_cast<uint16_t>(length + size), true);
            char* into = write ? reinterpret_cast<char*>(write->body) + WRITE_DATA_OFFSET : c->buffer;
            errno = 0;
            if (!file_cache_read(r->file_name, r->file_id, into + length, size)) {
                (void)event_free(write);
                trace("- requested file '%s' could not be read", r->file_name);
                raise_unopened_file(c, errno);
                return;
            }
            if (write) std::memcpy(into, c->buffer, length);
            body = size;
            c->inline_body = INLINE_BODY_SENT;
        }
    }
    if (c->access_log) {
        write_log_records(thread);
    } else if (const virtual_host* host = find_virtual_host(DEFAULT_HOST_NAME)) {
        // An answer given before the request named its host (one too large or not understood)
        // is written to the default host's logs.
        c->access_log = const_cast<log_binding*>(&host->access_log);
        c->error_log = const_cast<log_binding*>(&host->error_log);
        write_log_records(thread);
        c->access_log = nullptr;
        c->error_log = nullptr;
    }
    if (length == 0) return;
    if (debug_on()) append_debug_file(http_state.header_log_path, c->buffer, length, true);
    whole = whole || c->inline_body == INLINE_BODY_SENT;
    if (write) {
        send_write_event(thread, write, whole);
    } else {
        // A file the transfer agent sends without a copy from its first byte follows the
        // header at once: the header leaves in one segment with the file's first bytes.
        bool more = !whole && c->file_handle > 0 && r->kind == KIND_FILE && r->file_size > TRANSFER_CHUNK;
        if (!send_write(thread, c->buffer, static_cast<uint16_t>(length + body), whole, more)) return;
    }
    // Nothing after a whole answer reads the request's texts (the log has them already):
    // they are let go now, while they are in the cache, not when the write's answer comes
    // back a batch of connections later. The trace of the transfer names the file.
    if (whole && !trace_enabled()) (void)request_release_texts(r);
    suspend_thread();
}

}  // namespace

void reply_bad_request(Thread* thread) { reply_with(thread, STATUS_BAD_REQUEST); }
void reply_unauthorized(Thread* thread) { reply_with(thread, STATUS_UNAUTHORIZED); }
void reply_forbidden(Thread* thread) { reply_with(thread, STATUS_FORBIDDEN); }
void reply_not_found(Thread* thread) { reply_with(thread, STATUS_NOT_FOUND); }
void reply_too_large(Thread* thread) { reply_with(thread, STATUS_TOO_LARGE); }
void reply_internal_error(Thread* thread) { reply_with(thread, STATUS_INTERNAL_ERROR); }
void reply_not_implemented(Thread* thread) { reply_with(thread, STATUS_NOT_IMPLEMENTED); }
void reply_overloaded(Thread* thread) { reply_with(thread, STATUS_OVERLOADED); }

void transfer_file(Thread* thread) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    if (trace_enabled())
        trace("Transfer file=%s size=%ld offset=%ld", r->file_name ? r->file_name : "",
              static_cast<long>(r->file_size), static_cast<long>(r->body_offset));
    if (c->inline_body == INLINE_BODY_SENT) {  // the body went with the header
        c->inline_body = INLINE_BODY_NONE;
        r->body_offset = 0;
        count_transferred(r->file_size);
        continue_with(write_outcome(thread));
        return;
    }
    // A listing's or a program's header alone for HEAD; and a program's output goes out only
    // under a 200 header (never after a redirect or error page the server made of it).
    if (r->method == METHOD_HEAD || (r->kind != KIND_FILE && r->temp_file && r->status != STATUS_OK)) {
        r->body_offset = 0;
        continue_with(write_outcome(thread));
        return;
    }
    // The slice ends where the Content-Length given ends, so that a file growing meanwhile
    // never sends bytes the client takes for the next reply (an unknown size: to the end).
    int32_t limit = r->file_size > 0 ? r->file_size : 0;
    const char* name = r->file_name ? r->file_name : "";
    uint16_t length = 0;
    if (c->file_handle > 0) {  // handed over with the request: the transfer (or SSL) agent closes it
        length = message_put_descriptor(http_state.message_buffer, "qsqqq", c->socket, name, r->body_offset, limit,
                                        c->file_handle);
    } else {
        length = message_put_descriptor(http_state.message_buffer, "qsqq", c->socket, name, r->body_offset, limit);
    }
    bool sent = c->is_ssl ? send_request(thread, c->ssl_queue, "SSL_PUT_SLICE", length)
                          : send_request(thread, http_state.transfer_queue, "PUT_SLICE", length);
    if (sent) {
        c->file_handle = 0;  // the receiver's now
    } else {
        close_response_file(c);
    }
    r->body_offset = 0;
    count_transferred(r->file_size);
}

void look_for_default_page(Thread* thread) {
    continue_with(find_default_page(&context_of(thread)->request) ? http_event::plain_file : http_event::not_found);
}

void build_directory_listing(Thread* thread) {
    http_thread* c = context_of(thread);
    const char* key = c->cgi_url ? "cgi:dirlist" : "security:dirlist";
    if (std::strcmp(config_value(c->config, key), "1") != 0 || list_directory(&c->request) == 0) {
        raise_event(http_event::forbidden);
    }
}

namespace {

// How long and how much a connection is drained after an error reply.
constexpr int64_t DRAIN_MILLISECONDS = 2000;
constexpr uint32_t DRAIN_BYTES_MAX = 16 * 1024 * 1024;

// Asks for the next read while draining, with a time-out that ends by the deadline.
void read_to_drain(Thread* thread) {
    http_thread* c = context_of(thread);
    int64_t left = c->drain_deadline - kernel_clock();
    uint32_t seconds = static_cast<uint32_t>((left + 999) / 1000);
    if (seconds == 0) seconds = 1;
    (void)send_read(thread, static_cast<uint16_t>(seconds), REQUEST_DATA_MAX);
}

}  // namespace

void linger_after_reply(Thread* thread) {
    http_thread* c = context_of(thread);
    // The answer's WRITEF has shut the sending side already; any other is shut here.
    if (c->is_ssl || c->socket == 0 || write_outcome(thread) != http_event::finished ||
        (!c->send_shut && sock_shutdown_send(static_cast<sock_t>(c->socket)) != 0)) {
        close_connection(thread);
        return;
    }
    c->send_shut = 1;
    c->drain_deadline = kernel_clock() + DRAIN_MILLISECONDS;
    c->drain_bytes = 0;
    read_to_drain(thread);
}

void drain_input(Thread* thread) {
    http_thread* c = context_of(thread);
    uint16_t size = 0;
    (void)read_answer(thread, &size);
    c->drain_bytes += size;
    if (size == 0 || c->drain_bytes >= DRAIN_BYTES_MAX || kernel_clock() >= c->drain_deadline) {
        close_connection(thread);
        return;
    }
    read_to_drain(thread);
}

namespace {

void set_cgi_deadline(http_thread* c) {
    int32_t seconds = std::atoi(config_value(c->config, "cgi:timeout"));
    if (seconds == 0) seconds = 3600;
    int32_t date = today_date();
    int32_t time = now_time();
    date_time_add(date, time, 0, seconds * 100);
    c->request.cgi_deadline_date = date;
    c->request.cgi_deadline_time = time;
}

// The socket agent is asked to wait for the program's end with the connection's other
// sockets (its wait handle is readable once the program has ended): "SOCK_INPUT_OK" comes
// the moment it ends. The cgi:monitor alarms go on beside it for the deadline and a client
// that goes away; where the system gives no wait handle they find the end too.
void watch_program(Thread* thread) {
    http_thread* c = context_of(thread);
    int handle = process_wait_handle(c->request.process);
    if (handle <= 0) return;
    uint16_t length = message_put_descriptor(http_state.message_buffer, "dqq", 0, handle, 0);
    if (send_message(http_state.socket_queue, thread->queue->id, "INPUT", http_state.message_buffer, length) == 0)
        c->program_watch = handle;
}

// Takes the wait off before the program is given back for good (killed): no answer about
// it may reach the connection in a later state.
void unwatch_program(Thread* thread) {
    http_thread* c = context_of(thread);
    if (!c->program_watch) return;
    uint16_t length = message_put_descriptor(http_state.message_buffer, "q", c->program_watch);
    (void)send_message(http_state.socket_queue, thread->queue->id, "FLUSH", http_state.message_buffer, length);
    c->program_watch = 0;
}

}  // namespace

void start_cgi_program(Thread* thread) {
    http_thread* c = context_of(thread);
    if (cgi_start(&c->request) < 0) {
        raise_event(http_event::internal_error);
        return;
    }
    set_cgi_deadline(c);
    watch_program(thread);
}

void start_filter(Thread* thread) {
    http_thread* c = context_of(thread);
    if (filter_start(&c->request) < 0) {
        raise_event(http_event::internal_error);
        return;
    }
    set_cgi_deadline(c);
    watch_program(thread);
}

void monitor_cgi(Thread* thread) {
    http_thread* c = context_of(thread);
    int polled = cgi_poll(&c->request);
    // Under a wait the end is taken from its answer, already on its way: the answer is then
    // never left to arrive in a later state.
    if (polled != 0 && c->program_watch) return;
    switch (polled) {
    case 1: continue_with(http_event::finished); return;
    case 2: raise_event(http_event::internal_error); return;
    default: break;
    }
    // Nobody waits for the answer any more: the program is killed and its files go with the
    // connection (close_connection resets the request).
    if (!c->is_ssl && sock_peer_closed(static_cast<sock_t>(c->socket))) {
        trace("- client closed the connection while its CGI program ran");
        unwatch_program(thread);
        raise_event(http_event::closed);
        return;
    }
    if (date_time_is_past(c->request.cgi_deadline_date, c->request.cgi_deadline_time)) {
        trace("- CGI program still running at its deadline: killed");
        unwatch_program(thread);
        raise_event(http_event::overloaded);
        return;
    }
    int32_t hundredths = std::atoi(config_value(c->config, "cgi:monitor")) / 10;
    uint16_t length = message_put_descriptor(http_state.message_buffer, "qqmM", 0, hundredths, 0, nullptr);
    (void)send_request(thread, http_state.timer_queue, "ALARM", length);
}

// "SOCK_INPUT_OK" while a program runs: the answer of its wait when it names the wait
// handle (any other is a stray and changes nothing).
void program_ended(Thread* thread) {
    http_thread* c = context_of(thread);
    const Event* event = thread->current_event;
    uint32_t socket = 0;
    if (!c->program_watch || !event ||
        message_get_sized(event->body, event->body_size, "q", &socket) != 0 ||
        static_cast<int32_t>(socket) != c->program_watch)
        return;
    c->program_watch = 0;
    // The monitor's alarm is still on its way: it may arrive while the answer's writes wait
    // (connection_wait_test throws it away) or in a later state, which ignores it.
    monitor_cgi(thread);
}

void collect_cgi_output(Thread* thread) { cgi_close(&context_of(thread)->request); }

constexpr int LOCAL_REDIRECTS_MAX = 10;

void prepare_cgi_response(Thread* thread) {
    http_request* r = &context_of(thread)->request;
    int local = cgi_reparse_file(r);
    if (r->cgi_dropped) {
        report_warning("arkhttp: %u header lines of the output of %s dropped (too long or too many)",
                       static_cast<unsigned>(r->cgi_dropped), r->script_name ? r->script_name : "");
    }
    // A program's own complete response has a framing of its own: the connection ends with it.
    if (r->raw_output) r->keep_alive = 0;
    if (local == 1) {
        // A few local redirects are followed, no more: a program that sends the client back
        // to itself (or two that send it to each other) would be started again and again.
        http_thread* c = context_of(thread);
        if (++c->local_redirects > LOCAL_REDIRECTS_MAX) {
            report_warning("arkhttp: more than %d local redirects, the last to %s", LOCAL_REDIRECTS_MAX,
                           r->url ? r->url : "");
            raise_event(http_event::internal_error);
            return;
        }
        raise_event(http_event::redirect);
    }
}

void perform_update(Thread* thread) {
    http_thread* c = context_of(thread);
    if (!c->update_allowed) {
        raise_event(http_event::forbidden);
        return;
    }
    // A destination beside the URL may be an area of its own: it must let this client change it.
    if (char* target = publish_destination_url(&c->request)) {
        uint16_t update = 0;
        int outcome = realm_outcome_for(c, target, &update);
        heap_free(target);
        if (outcome != REALM_ALLOWED || !update) {
            raise_event(outcome != REALM_ALLOWED ? http_event::unauthorized : http_event::forbidden);
            return;
        }
    }
    if (publish_request(&c->request) == -1) raise_event(http_event::error_reply);
}

void keep_error_connection(Thread* thread) { context_of(thread)->error_kept = 1; }

void keep_or_linger(Thread* thread) {
    http_thread* c = context_of(thread);
    c->error_kept = 0;
    bool keep = c->request.keep_alive && c->socket != 0 && write_outcome(thread) == http_event::finished;
    continue_with(keep ? http_event::ok : http_event::linger);
}

void check_keep_alive(Thread* thread) {
    http_thread* c = context_of(thread);
    // The connection's socket stays valid until this thread closes it (and sets it to 0),
    // so asking the system again on every request would tell nothing new.
    bool keep = c->request.keep_alive && c->socket != 0;
    continue_with(keep ? http_event::ok : http_event::close);
}

void reset_for_next_request(Thread* thread) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    int16_t left = r->keep_alive_left;
    // Bytes that followed the request are the start of the next one (kept by request_parse).
    c->buffer_used = request_take_pipelined(r, c->buffer);
    c->next_request_buffered = c->buffer_used > 0 ? 1 : 0;
    uint16_t port = r->port;  // the connection's port: base_port plus port_base, as at its start
    request_next(r);
    r->port = port;
    r->secure = c->is_ssl ? 1 : 0;
    r->socket = c->socket;
    r->keep_alive_left = static_cast<int16_t>(left - 1);
    c->keep_alive_carry = r->keep_alive_left;
    (void)finish_body_file(c);
    // Nothing of the previous request outlives it: no access right, no CGI flag, no body.
    c->update_allowed = 0;
    c->realm_checked = 0;  // the next request brings its own credentials
    c->cgi_url = 0;
    c->program_watch = 0;
    c->content_length = 0;
    c->body_received = 0;
    c->chunked = 0;
    c->header_length = 0;
    c->inline_body = INLINE_BODY_NONE;
    c->error_kept = 0;
    c->local_redirects = 0;
    // Hosts a restart replaced are let go at once: the next request takes the new ones.
    if (c->hosts && c->hosts != http_state.virtual_hosts) {
        hosts_release(c);
        c->config = main_config;
        r->config = main_config;
        r->settings = nullptr;  // they were the released host's
        c->passwords = nullptr;
        c->access_log = nullptr;
        c->error_log = nullptr;
    }
    c->request_began = ++http_state.waits_begun;
    c->header_deadline = 0;
    c->body_began = 0;
    close_response_file(c);
}

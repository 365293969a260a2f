// The SSL agent ARKSSL: its dialog, the HTTPS port and the TLS connections.
//
// The thread "main" waits for SSL_OPEN from the HTTP agent's master (whose queue then
// receives every SSL_ACCEPT), builds the TLS contexts, opens the HTTPS port and asks the
// socket agent for INPUT on it. Each accepted connection gets a thread of its own, which
// owns the socket and its TLS state. OpenSSL reads and writes the non-blocking socket
// itself; when it would block, the thread asks the socket agent for INPUT or OUTPUT and
// goes on at the answer, so a handshake or a client that stalls holds nobody else. A
// handshake has handshake-timeout seconds in all (each INPUT carries what is left of it),
// and at most handshake-limit connections may be in handshake at once: while that many are,
// "main" stops accepting (new clients wait in the listening queue) until one of them ends.
//
// Once the handshake is done the thread sends SSL_ACCEPT and serves the HTTP connection
// thread's requests one at a time: SSL_READ_REQUEST (one TLS record's data), SSL_WRITE_REQUEST
// and SSL_PUT_SLICE (a file sent through SSL_write in turns of at most SLICE_TURN bytes, each
// followed by an OUTPUT so that every other connection is served in between). A failure on
// the connection is answered with SSL_ERROR, and every later request too, until SSL_CLOSE:
// then the thread sends its close_notify, closes the socket and ends.
#include "net/sslagent.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/agent.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "net/socklayer.h"
#include "net/sslconfig.h"
#include "util/memory.h"

namespace {

// --- Dialog ---------------------------------------------------------------------------

enum class S : int16_t { initial, idle, listening, handshaking, open, reading, writing, sending, broken, defaults, count };
// The events, with the names the agent's methods take.
#define SSL_EVENTS(EVENT, METHOD)                                                            \
    EVENT(master) METHOD("_MASTER", master, 0)                                               \
    EVENT(client) METHOD("_CLIENT", client, 0)                                               \
    EVENT(open) METHOD("SSL_OPEN", open, 0)                                                  \
    EVENT(restart) METHOD("RESTART", restart, 0)                                             \
    EVENT(ready) METHOD("SOCK_INPUT_OK", ready, 0) METHOD("SOCK_OUTPUT_OK", ready, 0)        \
        METHOD("_ACCEPT", ready, 0) /* main: a handshake ended below the limit */            \
    EVENT(closed) METHOD("SOCK_CLOSED", closed, 0)                                           \
    EVENT(error) METHOD("SOCK_ERROR", error, 0)                                              \
    EVENT(timeout) METHOD("SOCK_TIMEOUT", timeout, 0)                                        \
    EVENT(read_request) METHOD("SSL_READ_REQUEST", read_request, 0)                          \
    EVENT(write_request) METHOD("SSL_WRITE_REQUEST", write_request, 0)                       \
    EVENT(put_slice) METHOD("SSL_PUT_SLICE", put_slice, 0)                                   \
    EVENT(close) METHOD("SSL_CLOSE", close, 0)                                               \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 255)                                        \
    EVENT(done)   /* the step asked for is complete */                                       \
    EVENT(failed) /* the connection (or the service) cannot go on */                         \
    EVENT(rearm)  /* main: a reload asks for INPUT on the listening socket again */           \
    EVENT(stale)  /* main: a late answer about the listening socket a reload closed */
enum class E : int16_t { SSL_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
constexpr method_row methods[] = {SSL_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};

#define SSL_MODULES(X)                                                                          \
    X(load_service) X(open_https_port) X(wait_for_connection) X(accept_connections)              \
    X(check_listener) X(reload_service) X(report_port_closed) X(close_https_port) X(start_handshake)               \
    X(continue_handshake) X(hand_over) X(store_read_request) X(read_tls) X(store_write_request) \
    X(write_tls) X(store_slice_request) X(send_slice) X(report_ssl_error) X(close_tls)           \
    X(end_ssl_thread)

#define X_DECLARE(name) void name(Thread* thread);
SSL_MODULES(X_DECLARE)
#undef X_DECLARE

enum class M : int16_t { SSL_MODULES(DIALOG_MODULE_ENUM) count };

constexpr dialog_row<S, E, M> rows[] = {
    // The thread "main": the HTTPS port.
    {S::initial, E::master, S::idle, {}},
    {S::idle, E::open, S::listening, {M::load_service, M::open_https_port, M::wait_for_connection}},
    {S::listening, E::ready, STAY, {M::check_listener, M::accept_connections, M::wait_for_connection}},
    {S::listening, E::open, STAY, {M::reload_service}},
    {S::listening, E::restart, STAY, {M::reload_service}},
    {S::listening, E::rearm, STAY, {M::wait_for_connection}},
    {S::listening, E::stale, STAY, {}},
    {S::listening, E::closed, S::idle, {M::check_listener, M::report_port_closed, M::close_https_port}},
    {S::listening, E::error, S::idle, {M::check_listener, M::report_port_closed, M::close_https_port}},
    // A connection: the handshake, then one request of the HTTP agent at a time.
    {S::initial, E::client, S::handshaking, {M::start_handshake, M::continue_handshake}},
    {S::initial, E::failed, STAY, {M::end_ssl_thread}},
    {S::handshaking, E::ready, STAY, {M::continue_handshake}},
    {S::handshaking, E::done, S::open, {M::hand_over}},
    {S::handshaking, E::failed, STAY, {M::end_ssl_thread}},
    {S::handshaking, E::timeout, STAY, {M::end_ssl_thread}},
    {S::handshaking, E::closed, STAY, {M::end_ssl_thread}},
    {S::handshaking, E::error, STAY, {M::end_ssl_thread}},
    {S::open, E::read_request, S::reading, {M::store_read_request, M::read_tls}},
    {S::open, E::write_request, S::writing, {M::store_write_request, M::write_tls}},
    {S::open, E::put_slice, S::sending, {M::store_slice_request, M::send_slice}},
    {S::reading, E::ready, STAY, {M::read_tls}},
    {S::reading, E::done, S::open, {}},
    {S::writing, E::ready, STAY, {M::write_tls}},
    {S::writing, E::done, S::open, {}},
    {S::sending, E::ready, STAY, {M::send_slice}},
    {S::sending, E::done, S::open, {}},
    // A failure raised by the first step of a request comes while the thread is still open.
    {S::open, E::failed, S::broken, {M::report_ssl_error}},
#define SSL_BROKEN_ROWS(state)                                     \
    {state, E::failed, S::broken, {M::report_ssl_error}},          \
    {state, E::timeout, S::broken, {M::report_ssl_error}},         \
    {state, E::closed, S::broken, {M::report_ssl_error}},          \
    {state, E::error, S::broken, {M::report_ssl_error}}
    SSL_BROKEN_ROWS(S::reading),
    SSL_BROKEN_ROWS(S::writing),
    SSL_BROKEN_ROWS(S::sending),
#undef SSL_BROKEN_ROWS
    // A request that comes while the connection is broken (or out of turn) gets SSL_ERROR.
    {S::defaults, E::read_request, STAY, {M::report_ssl_error}},
    {S::defaults, E::write_request, STAY, {M::report_ssl_error}},
    {S::defaults, E::put_slice, STAY, {M::report_ssl_error}},
    {S::defaults, E::close, STAY, {M::close_tls, M::end_ssl_thread}},
    {S::defaults, E::shutdown, STAY, {M::close_tls, M::end_ssl_thread}},
    // Anything else that comes out of turn (a RESTART while the port is closed, a late answer
    // of the socket agent) changes nothing.
    {S::defaults, E::master, STAY, {}},
    {S::defaults, E::client, STAY, {}},
    {S::defaults, E::open, STAY, {}},
    {S::defaults, E::restart, STAY, {}},
    {S::defaults, E::ready, STAY, {}},
    {S::defaults, E::closed, STAY, {}},
    {S::defaults, E::error, STAY, {}},
    {S::defaults, E::timeout, STAY, {}},
    {S::defaults, E::done, STAY, {}},
    {S::defaults, E::failed, STAY, {}},
    {S::defaults, E::rearm, STAY, {}},
    {S::defaults, E::stale, STAY, {}},
};

// Every event has a row in the defaults state, so that none is ever refused.
consteval bool defaults_take_every_event() {
    constexpr auto built = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
    for (int e = 0; e < static_cast<int>(E::count); ++e)
        if (built.action[static_cast<int>(S::defaults) * static_cast<int>(E::count) + e] == 0) return false;
    return true;
}
static_assert(defaults_take_every_event());
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {SSL_MODULES(DIALOG_MODULE_FUNCTION)};

// --- State ----------------------------------------------------------------------------

constexpr int16_t ROLE_MAIN = 1;
constexpr int16_t ROLE_CONNECTION = 2;
constexpr uint16_t READ_MAX = 32000;     // most bytes one SSL_READ_OK carries
constexpr uint32_t SLICE_CHUNK = 16384;  // one TLS record's worth of file per SSL_write
constexpr uint32_t SLICE_TURN = 262144;  // most file bytes sent before others get a turn
constexpr int ACCEPT_BURST = 32;         // most connections accepted per SOCK_INPUT_OK

// The context block of every thread of the agent; the creator clears it and sets `role`
// (and `socket` for a connection).
struct ssl_thread {
    int16_t role;
    int16_t counted;       // counted among the pending handshakes
    int16_t handed_over;   // SSL_ACCEPT has been sent
    sock_t socket;         // the listening socket (main) or the connection; -1 once closed
    SSL* tls;              // owned
    int64_t deadline;      // kernel_clock() by which the handshake must be done (monotonic)
    QueueId http_queue;    // the HTTP connection thread of the request in progress
    uint16_t read_max;     // SSL_READ_REQUEST: most bytes wanted
    uint16_t write_timeout;  // SSL_WRITE_REQUEST: its time-out for OUTPUT (0 = none)
    uint8_t* out;          // owned: unsent bytes of a write (null while sent from the event)
    uint16_t out_size;
    uint16_t out_done;
    int file;              // SSL_PUT_SLICE: the open file, or -1
    int64_t file_at;       // next file offset to read
    int64_t file_end;      // offset where the slice ends
    int64_t sent;          // file bytes written so far
    uint8_t* chunk;        // owned: SLICE_CHUNK bytes read from the file
    uint32_t chunk_size;
    uint32_t chunk_done;
};

struct agent_state {
    ssl_setting_lookup lookup = nullptr;
    QueueId operator_queue{};
    QueueId socket_queue{};
    QueueId http_master{};        // the reply-to of SSL_OPEN: where SSL_ACCEPT goes
    char config_file[256] = "";   // the file of the last SSL_OPEN
    ssl_service service;
    uint16_t port = 0;            // the open HTTPS port; 0 when closed
    QueueId main_queue{};
    Event* spare_input = nullptr; // owned: main's next INPUT, made one wait ahead
    Event* spare_accept = nullptr; // owned: the "_ACCEPT" that ends a pause, made when it began
    uint32_t handshakes = 0;      // connections in handshake
    bool accept_paused = false;   // main waits for a handshake to end before it accepts again
    int64_t limit_reported = -1;  // kernel_clock() of the last "handshakes in progress" WARNING
    bool running = false;
};
agent_state state;

// Replies are encoded here and copied by event_post.
alignas(8) uint8_t message_area[READ_MAX + 64];

ssl_thread* context_of(Thread* thread) { return thread_context<ssl_thread>(thread); }

void set_next(E event) { next_event = static_cast<int16_t>(event); }
void raise(E event) { raise_fault(static_cast<int16_t>(event)); }

[[gnu::format(printf, 2, 3)]] void report(const char* event, const char* format, ...) {
    char text[600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    (void)send_text_event(state.operator_queue, event, "ARKSSL: %s", text);
}

const char* setting(const char* key) {
    const char* value = state.lookup ? state.lookup(key) : nullptr;
    return value ? value : "";
}

// 0; -1 when the event could not be posted (reported as a lost event).
int post(QueueId to, QueueId reply_to, const char* event, const void* body, uint16_t length) {
    if (length == 0) return report_lost_event(to, event);
    if (event_post(to, reply_to, event, body, length, nullptr, nullptr, nullptr, 0) == 0) return 0;
    return report_lost_event(to, event);
}
int post(QueueId to, QueueId reply_to, const char* event, uint16_t length) {
    return post(to, reply_to, event, message_area, length);
}

// Asks the socket agent for INPUT or OUTPUT on the thread's socket.
void wait_socket(Thread* thread, const char* event, int32_t timeout) {
    ssl_thread* c = context_of(thread);
    if (timeout < 0) timeout = 0;
    if (timeout > 0xFFFF) timeout = 0xFFFF;
    uint16_t length = message_put(message_area, "dqq", timeout, static_cast<uint32_t>(c->socket), 0);
    if (post(state.socket_queue, thread->queue->id, event, length) != 0) raise(E::failed);
}

// What SSL_get_error says of a call that returned `result`: waits (INPUT or OUTPUT) and
// returns false when it would block; raises `failed` (false) on a real failure.
bool would_block(Thread* thread, int result, int32_t timeout) {
    ssl_thread* c = context_of(thread);
    switch (SSL_get_error(c->tls, result)) {
    case SSL_ERROR_WANT_READ: wait_socket(thread, "INPUT", timeout); return true;
    case SSL_ERROR_WANT_WRITE: wait_socket(thread, "OUTPUT", timeout); return true;
    default:
        ERR_clear_error();
        raise(E::failed);
        return false;
    }
}

int32_t read_timeout() {
    int32_t seconds = state.service.settings.read_timeout;
    if (seconds <= 0) seconds = static_cast<int32_t>(std::atol(setting("server:timeout")));
    return seconds > 0 ? seconds : 0;
}

void uncount(ssl_thread* c) {
    if (!c->counted) return;
    c->counted = 0;
    if (state.handshakes > 0) --state.handshakes;
    if (state.accept_paused && state.handshakes < static_cast<uint32_t>(state.service.settings.handshake_limit)) {
        // The wake-up made when the pause began goes without an allocation; a pause without
        // one (main's INPUT was lost) stays until a post goes, at this or a later end.
        if (Event* wake = state.spare_accept) {
            state.spare_accept = nullptr;
            wake->body[0] = 0;
            event_send(wake);
            state.accept_paused = false;
        } else if (post(state.main_queue, NULL_QUEUE_ID, "_ACCEPT", "", 1) == 0) {
            state.accept_paused = false;
        }
    }
}

void release_slice(ssl_thread* c) {
    if (c->file >= 0) ::close(c->file);
    c->file = -1;
    heap_free_ptr(&c->chunk);
    c->chunk_size = c->chunk_done = 0;
}

void ssl_thread_init(Thread*) {}  // the creator has set the context

void drop_spares();

void ssl_term() {
    state.running = false;
    drop_spares();
    ssl_current_service = nullptr;
    ssl_service_free(&state.service);
    ssl_ticket_keys_clear();
}

// The file name of an SSL_OPEN body into state.config_file; false when the body holds none.
bool take_config_file(const Event* event) {
    char* name = nullptr;
    if (!event || !event->body || message_get_sized(event->body, event->body_size, "s", &name) != 0) return false;
    std::snprintf(state.config_file, sizeof state.config_file, "%s", name ? name : "");
    heap_free(name);
    return true;
}

}  // namespace

// --- The thread "main" -------------------------------------------------------------------

namespace {

void load_service(Thread* thread) {
    state.http_master = thread->current_event->reply_to;
    if (!take_config_file(thread->current_event)) {
        report("ERROR", "SSL_OPEN without a configuration file name");
        raise(E::failed);
        return;
    }
    char error[512] = "";
    if (!ssl_service_build(state.config_file, &state.service, error, sizeof error)) {
        report("ERROR", "%s", error);
        report("ERROR", "HTTPS port stays closed");
        raise(E::failed);
        return;
    }
    ssl_current_service = &state.service;
}

// A listening socket for the file's port `configured` plus the port base, trying the further
// port bases (server:portbase1, 2, ...) while the port is taken; *opened is the port that
// opened. INVALID_SOCKET, with every attempt reported, when none did.
sock_t open_listener(int32_t configured, uint16_t* opened) {
    const char* address = setting("server:ipaddress");
    int16_t http_base = port_base;
    int16_t base = port_base;
    for (int attempt = 1;; ++attempt) {
        auto port = static_cast<uint16_t>(configured + base);
        char service[8];
        std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
        listen_address = *address && address[0] != '*' ? inet_addr(address) : 0;
        port_base = 0;  // the service is the whole port number
        sock_t listening = port != 0 ? passive_tcp(service, 5) : INVALID_SOCKET;
        port_base = http_base;
        report("INFO", "preparing for HTTPS connections on port %u", static_cast<unsigned>(port));
        if (listening != INVALID_SOCKET) {
            *opened = port;
            report("INFO", "ready for HTTPS connections on port %u", static_cast<unsigned>(port));
            return listening;
        }
        report("ERROR", "could not open HTTPS port %u", static_cast<unsigned>(port));
        report("ERROR", "%s", sock_error_text(sock_error_code()));
        report("ERROR", "%s", sock_error_name());
        char key[32];
        std::snprintf(key, sizeof key, "server:portbase%d", attempt);
        base = static_cast<int16_t>(std::atoi(setting(key)));
        if (base == 0) return INVALID_SOCKET;
    }
}

void open_https_port(Thread* thread) {
    ssl_thread* c = context_of(thread);
    uint16_t port = 0;
    sock_t listening = open_listener(state.service.settings.port, &port);
    if (listening != INVALID_SOCKET) {
        c->socket = listening;
        state.port = port;
        return;
    }
    report("ERROR", "HTTPS port stays closed");
    ssl_current_service = nullptr;
    ssl_service_free(&state.service);
    raise(E::failed);
}

// Main's INPUT on the listening socket, addressed and sized, its body still to write.
Event* new_input_event() { return event_new(state.socket_queue, state.main_queue, "INPUT", 10); }

// While accepting is paused, "_ACCEPT" (not the socket agent) says when to go on.
// Nothing but the answer to this INPUT brings main back to the port, so it is made one
// wait ahead: a wait sends the event made at the one before and makes the next. Memory
// short for a moment thus never leaves the port unwatched; short at two waits in a row,
// main waits for "_ACCEPT" (the end of a handshake) or a reload, as when paused.
void wait_for_connection(Thread* thread) {
    if (state.accept_paused) return;
    state.main_queue = thread->queue->id;
    Event* input = state.spare_input ? state.spare_input : new_input_event();
    state.spare_input = nullptr;
    if (!input) {
        (void)report_lost_event(state.socket_queue, "INPUT");
        state.accept_paused = true;
        return;
    }
    (void)message_put(input->body, "dqq", 0, static_cast<uint32_t>(context_of(thread)->socket), 0);
    event_send(input);
    state.spare_input = new_input_event();
}

void drop_spares() {
    (void)event_free(state.spare_input);
    state.spare_input = nullptr;
    (void)event_free(state.spare_accept);
    state.spare_accept = nullptr;
}

bool handshakes_full() {
    if (state.handshakes < static_cast<uint32_t>(state.service.settings.handshake_limit)) return false;
    int64_t now = kernel_clock();
    if (state.limit_reported < 0 || now - state.limit_reported >= 60000) {
        report("WARNING", "%u handshakes in progress: new connections wait until one ends",
               static_cast<unsigned>(state.handshakes));
        state.limit_reported = now;
    }
    return true;
}

void accept_connections(Thread* thread) {
    ssl_thread* c = context_of(thread);
    state.main_queue = thread->queue->id;
    for (int taken = 0; taken < ACCEPT_BURST; ++taken) {
        // A pause is ended by "_ACCEPT" from the end of a handshake, which is made now, so
        // that it is sure to go then; without it, accepting goes on past the limit rather
        // than risk never going on.
        if (handshakes_full()) {
            if (!state.spare_accept) state.spare_accept = event_new(state.main_queue, NULL_QUEUE_ID, "_ACCEPT", 1);
            if (state.spare_accept) {
                state.accept_paused = true;
                return;
            }
        }
        sock_t accepted = accept_socket(c->socket);
        if (accepted == INVALID_SOCKET) return;  // nothing more waiting, or the client went away
        Thread* connection = thread_new("ARKSSL", "");
        if (!connection) {
            (void)close_socket(accepted);
            return;
        }
        ssl_thread* n = context_of(connection);
        std::memset(n, 0, sizeof *n);
        n->role = ROLE_CONNECTION;
        n->socket = accepted;
        n->file = -1;
        if (post(connection->queue->id, NULL_QUEUE_ID, "_CLIENT", "", 1) != 0) {
            (void)close_socket(accepted);
            n->socket = -1;
            (void)thread_free(connection, true);
            continue;
        }
        n->counted = 1;  // in handshake from now on
        ++state.handshakes;
    }
}

// The socket an answer of the socket agent is about: "qq" (SOCK_INPUT_OK) has it first,
// "dqmMq" (SOCK_CLOSED) and "sqq" (SOCK_ERROR) second. -1 for an event that names none.
sock_t answered_socket(const Event* event) {
    if (!event || !event->body) return -1;
    uint32_t socket = 0;
    int got = -1;
    if (event->event_number == static_cast<int16_t>(E::closed))
        got = message_get_sized(event->body, event->body_size, "dq", nullptr, &socket);
    else if (event->event_number == static_cast<int16_t>(E::error))
        got = message_get_sized(event->body, event->body_size, "sq", nullptr, &socket);
    else if (std::strcmp(event->name, "_ACCEPT") != 0)
        got = message_get_sized(event->body, event->body_size, "q", &socket);
    return got == 0 ? static_cast<sock_t>(socket) : -1;
}

// An answer about a listening socket that a reload has since closed (its INPUT was still
// pending) changes nothing: the new socket has a request of its own.
void check_listener(Thread* thread) {
    sock_t about = answered_socket(thread->current_event);
    if (about >= 0 && about != context_of(thread)->socket) raise(E::stale);
}

// A reload that changes the file's port opens the new one before the old one closes, so
// that HTTPS is never without a port; when the new one cannot be opened the old one stays
// (and the next reload tries again).
void move_https_port(Thread* thread, int32_t configured_before) {
    ssl_thread* c = context_of(thread);
    uint16_t port = 0;
    sock_t listening = open_listener(state.service.settings.port, &port);
    if (listening == INVALID_SOCKET) {
        report("ERROR", "the HTTPS port stays %u", static_cast<unsigned>(state.port));
        state.service.settings.port = configured_before;
        return;
    }
    // Connections still in the old socket's queue are refused; accepted ones go on.
    (void)close_socket(c->socket);
    c->socket = listening;
    state.port = port;
}

void reload_service(Thread* thread) {
    if (thread->current_event && std::strcmp(thread->current_event->name, "SSL_OPEN") == 0) {
        state.http_master = thread->current_event->reply_to;
        (void)take_config_file(thread->current_event);
    }
    char error[512] = "";
    int32_t configured = state.service.settings.port;
    if (!ssl_service_build(state.config_file, &state.service, error, sizeof error)) {
        report("ERROR", "%s", error);
        report("ERROR", "certificates not reloaded: the ones in use stay");
        return;
    }
    ssl_current_service = &state.service;
    report("INFO", "certificates reloaded from %s", state.config_file);
    if (state.service.settings.port != configured) move_https_port(thread, configured);
    // The listening socket (moved or not) is watched afresh: a new INPUT replaces one still
    // pending, and ends a wait that lost its INPUT for want of memory.
    if (state.handshakes < static_cast<uint32_t>(state.service.settings.handshake_limit)) state.accept_paused = false;
    set_next(E::rearm);
}

void report_port_closed(Thread*) {
    report("ERROR", "HTTPS socket was closed: %s", sock_error_name());
}

void close_https_port(Thread* thread) {
    ssl_thread* c = context_of(thread);
    if (c->socket > 0) (void)close_socket(c->socket);
    c->socket = -1;
    state.port = 0;
    state.accept_paused = false;
}

// --- Connections ----------------------------------------------------------------------------

void start_handshake(Thread* thread) {
    ssl_thread* c = context_of(thread);
    c->tls = state.service.context ? SSL_new(state.service.context) : nullptr;
    if (!c->tls || SSL_set_fd(c->tls, c->socket) != 1) {
        ERR_clear_error();
        raise(E::failed);
        return;
    }
    SSL_set_accept_state(c->tls);
    c->deadline = kernel_clock() + int64_t{state.service.settings.handshake_timeout} * 1000;
}

void continue_handshake(Thread* thread) {
    ssl_thread* c = context_of(thread);
    // Whole seconds left, for the socket request; the last part of a second counts as one.
    int64_t left_ms = c->deadline - kernel_clock();
    auto left = static_cast<int32_t>((left_ms + 999) / 1000);
    if (left_ms <= 0) {
        raise(E::failed);
        return;
    }
    ERR_clear_error();
    int result = SSL_do_handshake(c->tls);
    if (result == 1) {
        uncount(c);
        set_next(E::done);
        return;
    }
    (void)would_block(thread, result, left);
}

void hand_over(Thread* thread) {
    ssl_thread* c = context_of(thread);
    char user[256];
    ssl_client_subject(c->tls, user, sizeof user);
    char protocol[128];
    std::snprintf(protocol, sizeof protocol, "%s %s", SSL_get_version(c->tls), SSL_get_cipher_name(c->tls));
    uint16_t length = message_put(message_area, "qssd", static_cast<uint32_t>(c->socket), user, protocol,
                                  static_cast<int>(state.port));
    if (length == 0 || post(state.http_master, thread->queue->id, "SSL_ACCEPT", length) != 0) {
        raise(E::failed);
        return;
    }
    c->handed_over = 1;
}

void store_read_request(Thread* thread) {
    ssl_thread* c = context_of(thread);
    const Event* event = thread->current_event;
    c->http_queue = event->reply_to;
    uint32_t maximum = READ_MAX;
    if (event->body && message_get_sized(event->body, event->body_size, "q", &maximum) != 0) maximum = READ_MAX;
    c->read_max = static_cast<uint16_t>(maximum == 0 || maximum > READ_MAX ? READ_MAX : maximum);
}

void read_tls(Thread* thread) {
    ssl_thread* c = context_of(thread);
    ERR_clear_error();
    // The data goes straight into the reply: "mM" is the size, then the bytes.
    int result = SSL_read(c->tls, message_area + 2, c->read_max);
    if (result <= 0) {
        (void)would_block(thread, result, read_timeout());
        return;
    }
    message_area[0] = static_cast<uint8_t>(result >> 8);
    message_area[1] = static_cast<uint8_t>(result & 0xFF);
    if (post(c->http_queue, thread->queue->id, "SSL_READ_OK", static_cast<uint16_t>(result + 2)) != 0) {
        raise(E::failed);
        return;
    }
    set_next(E::done);
}

void store_write_request(Thread* thread) {
    ssl_thread* c = context_of(thread);
    c->http_queue = thread->current_event->reply_to;
    heap_free_ptr(&c->out);
    c->out_size = c->out_done = 0;
}

// The bytes of the write in progress: the event's own while its first attempt runs, the
// copy kept in `out` after that.
const uint8_t* write_data(Thread* thread, uint16_t* size) {
    ssl_thread* c = context_of(thread);
    if (c->out) {
        *size = c->out_size;
        return c->out;
    }
    const Event* event = thread->current_event;
    // "dqmMq": time-out, socket, size, data, tag.
    *size = 0;
    if (!event->body || event->body_size < 8) return nullptr;
    c->write_timeout = static_cast<uint16_t>((event->body[0] << 8) | event->body[1]);
    uint16_t n = static_cast<uint16_t>((event->body[6] << 8) | event->body[7]);
    if (n > event->body_size - 8) n = static_cast<uint16_t>(event->body_size - 8);
    c->out_size = n;
    *size = n;
    return event->body + 8;
}

void write_tls(Thread* thread) {
    ssl_thread* c = context_of(thread);
    uint16_t size = 0;
    const uint8_t* data = write_data(thread, &size);
    while (c->out_done < size) {
        ERR_clear_error();
        int result = SSL_write(c->tls, data + c->out_done, size - c->out_done);
        if (result > 0) {
            c->out_done = static_cast<uint16_t>(c->out_done + result);
            continue;
        }
        if (!c->out) {  // the event goes when the answer comes: keep what is left
            uint16_t left = static_cast<uint16_t>(size - c->out_done);
            c->out = static_cast<uint8_t*>(heap_alloc(nullptr, left ? left : 1));
            if (!c->out) {
                raise(E::failed);
                return;
            }
            std::memcpy(c->out, data + c->out_done, left);
            c->out_size = left;
            c->out_done = 0;
        }
        (void)would_block(thread, result, c->write_timeout);
        return;
    }
    heap_free_ptr(&c->out);
    c->out_size = c->out_done = 0;
    uint16_t length = message_put(message_area, "qq", static_cast<uint32_t>(c->socket), 0);
    if (post(c->http_queue, thread->queue->id, "SSL_WRITE_OK", length) != 0) {
        raise(E::failed);
        return;
    }
    set_next(E::done);
}

// The handle an SSL_PUT_SLICE body hands over in its fifth field ("qsqqq"); 0 when the body
// has only four (the file is then opened here, by its name).
int32_t handed_file(const Event* event) {
    uint32_t socket = 0, start = 0, limit = 0, handle = 0;
    if (!event || !event->body ||
        message_get_sized(event->body, event->body_size, "qsqqq", &socket, nullptr, &start, &limit, &handle) != 0)
        return 0;
    return static_cast<int32_t>(handle) > 0 ? static_cast<int32_t>(handle) : 0;
}

void store_slice_request(Thread* thread) {
    ssl_thread* c = context_of(thread);
    const Event* event = thread->current_event;
    c->http_queue = event->reply_to;
    release_slice(c);
    c->sent = 0;
    int32_t handle = handed_file(event);
    char* name = nullptr;
    uint32_t socket = 0, start = 0, limit = 0;
    if (!event->body || message_get_sized(event->body, event->body_size, "qsqq", &socket, &name, &start, &limit) != 0) {
        if (handle > 0) (void)::close(handle);
        raise(E::failed);
        return;
    }
    // From here the slice owns the file: release_slice closes it, whatever comes.
    c->file = handle > 0 ? handle : name ? ::open(name, O_RDONLY | O_CLOEXEC) : -1;
    struct stat st{};
    if (c->file < 0 || fstat(c->file, &st) != 0 || !S_ISREG(st.st_mode)) {
        report("ERROR", "cannot open '%s'", name ? name : "");
        heap_free(name);
        raise(E::failed);
        return;
    }
    heap_free(name);
    c->file_at = static_cast<int32_t>(start) > 0 ? static_cast<int32_t>(start) : 0;
    c->file_end = st.st_size;
    if (static_cast<int32_t>(limit) > 0 && c->file_at + static_cast<int32_t>(limit) < c->file_end)
        c->file_end = c->file_at + static_cast<int32_t>(limit);
    c->chunk = static_cast<uint8_t*>(heap_alloc(nullptr, SLICE_CHUNK));
    if (!c->chunk) raise(E::failed);
}

void send_slice(Thread* thread) {
    ssl_thread* c = context_of(thread);
    uint32_t turn = 0;
    for (;;) {
        if (c->chunk_done == c->chunk_size) {  // the chunk is out: read the next
            if (c->file_at >= c->file_end) break;
            int64_t want = c->file_end - c->file_at;
            if (want > SLICE_CHUNK) want = SLICE_CHUNK;
            ssize_t got = ::pread(c->file, c->chunk, static_cast<std::size_t>(want), c->file_at);
            if (got <= 0) break;  // the file shrank: the client sees a short body
            c->file_at += got;
            c->chunk_size = static_cast<uint32_t>(got);
            c->chunk_done = 0;
        }
        if (turn >= SLICE_TURN) {  // others go first; the socket agent's answer brings the next turn
            wait_socket(thread, "OUTPUT", c->write_timeout);
            return;
        }
        ERR_clear_error();
        int result = SSL_write(c->tls, c->chunk + c->chunk_done, static_cast<int>(c->chunk_size - c->chunk_done));
        if (result <= 0) {
            (void)would_block(thread, result, 0);
            return;
        }
        c->chunk_done += static_cast<uint32_t>(result);
        c->sent += result;
        turn += static_cast<uint32_t>(result);
    }
    release_slice(c);
    uint16_t length = message_put(message_area, "d", static_cast<int>(c->sent & 0xFFFF));
    if (post(c->http_queue, thread->queue->id, "SSL_PUTF_OK", length) != 0) {
        raise(E::failed);
        return;
    }
    set_next(E::done);
}

void report_ssl_error(Thread* thread) {
    ssl_thread* c = context_of(thread);
    const Event* event = thread->current_event;
    if (event && !queue_id_null(event->reply_to) && event->event_number != static_cast<int16_t>(E::ready) &&
        event->event_number != static_cast<int16_t>(E::closed) &&
        event->event_number != static_cast<int16_t>(E::error) &&
        event->event_number != static_cast<int16_t>(E::timeout))
        c->http_queue = event->reply_to;
    // A slice refused (the connection broken, or out of turn) still closes the file it hands over.
    if (event && event->event_number == static_cast<int16_t>(E::put_slice)) {
        int32_t handle = handed_file(event);
        if (handle > 0) (void)::close(handle);
    }
    release_slice(c);
    heap_free_ptr(&c->out);
    static constexpr char text[] = "connection failed";
    (void)post(c->http_queue, thread->queue->id, "SSL_ERROR", text, sizeof text);
}

void close_tls(Thread* thread) {
    ssl_thread* c = context_of(thread);
    // One close_notify when the socket takes it; nobody waits for the client's.
    if (c->role == ROLE_CONNECTION && c->tls && c->handed_over && c->socket > 0) {
        ERR_clear_error();
        (void)SSL_shutdown(c->tls);
        ERR_clear_error();
    }
}

void end_ssl_thread(Thread* thread) {
    ssl_thread* c = context_of(thread);
    if (c->role == ROLE_MAIN) {
        close_https_port(thread);
        drop_spares();
        ssl_current_service = nullptr;
        ssl_service_free(&state.service);
        ssl_ticket_keys_clear();
    } else {
        uncount(c);
        release_slice(c);
        heap_free_ptr(&c->out);
        if (c->tls) SSL_free(c->tls);
        c->tls = nullptr;
        if (c->socket > 0) (void)close_socket(c->socket);
        c->socket = -1;
    }
    next_event = EVENT_TERMINATE;
}

constexpr agent_declaration declaration{
    .name = "ARKSSL",
    .priority = 100,
    .max_threads = 0,
    .context_size = sizeof(ssl_thread),
    .dialog = agent_dialog(tables, modules),
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = ssl_thread_init,
    .first_event = EVENT_NONE,  // main starts with _MASTER, a connection with _CLIENT
    .first_thread = "main",
    .term_handler = ssl_term,
};

}  // namespace

int ssl_init(ssl_setting_lookup lookup) {
    if (agent_find("ARKSSL")) return 0;
    state.operator_queue = queue_of("arkoper", "");
    state.socket_queue = queue_of("arksock", "");
    if (queue_id_null(state.operator_queue) || queue_id_null(state.socket_queue)) return -1;
    state.lookup = lookup;
    state.port = 0;
    state.handshakes = 0;
    state.limit_reported = -1;
    state.accept_paused = false;
    Thread* main = nullptr;
    Agent* agent = agent_declare(declaration, &main);
    if (main) {
        state.main_queue = main->queue->id;
        ssl_thread* c = context_of(main);
        std::memset(c, 0, sizeof *c);
        c->role = ROLE_MAIN;
        c->socket = -1;
        c->file = -1;
        if (event_post(main->queue->id, NULL_QUEUE_ID, "_MASTER", "", 1, nullptr, nullptr, nullptr, 0) == 0) {
            state.running = true;
            return 0;
        }
    }
    if (agent) (void)agent_free(agent);
    return -1;
}

uint32_t ssl_pending_handshakes() { return state.running ? state.handshakes : 0; }
uint16_t ssl_port() { return state.running ? state.port : 0; }

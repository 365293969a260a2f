// The master thread's modules: server log, HTTP port, accepting connections, refresh,
// restart and the end of the server. The ending both roles share is in http/ending.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/actions.h"
#include "http/events.h"
#include "http/filecache.h"
#include "http/http.h"
#include "http/logs.h"
#include "http/rows.h"
#include "http/vhosts.h"
#include "kernel/message.h"
#include "net/socklayer.h"
#include "request/defaults.h"
#include "request/response.h"
#include "request/statcache.h"
#include "transfer/transfer.h"
#include "util/config.h"
#include "util/dates.h"
#include "util/files.h"
#include "kernel/console.h"
#include "util/notify.h"
#include "util/trace.h"

namespace {

// Most connections taken from the listening socket per "SOCK_INPUT_OK".
constexpr int ACCEPT_BURST = 32;
// Set while accepting fails for want of descriptors or memory, so that it is reported once.
bool accept_short = false;
// A descriptor held in reserve: when the table is full it is given up for a moment, so that
// a waiting connection can be taken off the queue and answered 503 instead of being left
// there (its readiness would bring the master back at once, for ever). -1 when none.
int spare_descriptor = -1;

void keep_spare_descriptor() {
    if (spare_descriptor < 0) spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Connections accepted from `listening` start with delayed acknowledgements: a request's
// ACK then rides on the answer's first segment instead of going alone (a connection per
// request costs one segment less, on the client's CPU as much as ours). The kernel still
// acknowledges at once every second full segment of a large body, and at the latest after
// its delayed-ACK time-out. Failing to set it changes nothing but that segment.
void acknowledge_with_answers(sock_t listening) {
    int quick = 0;
    (void)::setsockopt(listening, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

// The answer to a connection that cannot be served for want of descriptors.
constexpr char UNAVAILABLE_REPLY[] =
    "HTTP/1.0 503 Service unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

// Every thread of the agent, in queue order.
template <typename Visit>
void for_each_thread(Visit visit) {
    Agent* agent = http_state.http_agent;
    if (!agent) return;
    for (list_node* q = agent->queues.next; q != &agent->queues; q = q->next) {
        auto* queue = reinterpret_cast<EventQueue*>(q);
        for (list_node* t = queue->threads.next; t != &queue->threads; t = t->next) {
            visit(reinterpret_cast<Thread*>(t));
        }
    }
}

// Connection threads must not keep pointers into virtual hosts that are about to go:
// they read `config` (the fallback given), no password table and no logs until they
// choose a host again.
void detach_threads(symbol_table* config) {
    for_each_thread([config](Thread* t) {
        http_thread* c = context_of(t);
        if (!c || t->state == -1) return;  // not initialised yet: nothing to detach
        c->config = config;
        c->request.config = config;
        c->request.settings = nullptr;
        c->hosts = nullptr;
        c->default_host = nullptr;
        c->passwords = nullptr;
        c->access_log = nullptr;
        c->error_log = nullptr;
    });
}

// Creates a connection thread for an accepted socket; false when none can be made.
bool start_connection_thread(uint32_t socket, int16_t is_ssl, QueueId ssl_queue, const char* ssl_user,
                             uint16_t ssl_port) {
    Thread* client = thread_new("arkhttp", "");
    if (!client) return false;
    post_empty_text(client->queue->id, "_CLIENT");
    http_thread* c = context_of(client);
    c->role = HTTP_ROLE_CLIENT;
    c->socket = socket;
    c->is_ssl = is_ssl;
    c->ssl_queue = ssl_queue;
    c->ssl_user = ssl_user ? heap_strdup(nullptr, ssl_user) : nullptr;
    c->ssl_port = ssl_port;
    http_state.connections_total++;
    http_state.connections_current++;
    if (http_state.connections_current > http_state.connections_max) {
        http_state.connections_max = http_state.connections_current;
    }
    return true;
}

// Accept errors after which the listening socket is still good: the client went away, or
// descriptors or memory are short for a moment.
bool accept_error_is_transient(int error) {
    switch (error) {
    case ECONNABORTED: case EPROTO: case EINTR: case EPERM:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
        return true;
    default:
        return false;
    }
}

// The connection thread in `state` whose request began longest ago, not yet asked to end.
Thread* oldest_in_state(int16_t state) {
    Thread* oldest = nullptr;
    int64_t oldest_began = 0;
    for_each_thread([&](Thread* t) {
        http_thread* c = context_of(t);
        if (!c || c->role != HTTP_ROLE_CLIENT || t->state != state || c->shed || c->socket == 0) return;
        if (!oldest || c->request_began < oldest_began) {
            oldest = t;
            oldest_began = c->request_began;
        }
    });
    return oldest;
}

// Descriptors are short: the connection that has waited longest for a request that is not
// whole (an idle keep-alive connection or a slow client) is asked to end, so that the
// descriptor goes to a newcomer; with none idle, the one draining longest after an error
// reply. Answers under way are never cut. False when there is none to ask.
bool shed_slowest_idle_connection() {
    static const int16_t states[] = {http_dialog_state("reading-request"), http_dialog_state("draining")};
    Thread* oldest = nullptr;
    for (int16_t state : states)
        if (!oldest) oldest = oldest_in_state(state);
    if (!oldest) return false;
    context_of(oldest)->shed = 1;
    post_empty_text(oldest->queue->id, "_CANCEL");
    return true;
}

// Takes one waiting connection with the spare descriptor, answers it 503 and closes it.
// False when there is no spare descriptor.
bool refuse_with_spare_descriptor(sock_t listening) {
    if (spare_descriptor < 0) return false;
    ::close(spare_descriptor);
    spare_descriptor = -1;
    sock_t accepted = accept_socket(listening);
    if (accepted != INVALID_SOCKET) {
        (void)sock_write(accepted, UNAVAILABLE_REPLY, static_cast<int32_t>(sizeof UNAVAILABLE_REPLY - 1));
        (void)close_socket(accepted);
    }
    keep_spare_descriptor();
    return true;
}

}  // namespace

void start_refresh_timer() {
    int32_t interval = static_cast<int32_t>(std::atol(config_value(main_config, "server:refresh"))) * 100;
    if (interval == 0) return;
    if (interval < 1000) interval = 1000;
    if (event_post(http_state.timer_queue, http_state.master_queue, "FLUSH", nullptr, 0, nullptr, nullptr, nullptr,
                   0) != 0)
        (void)report_lost_event(http_state.timer_queue, "FLUSH");
    uint16_t length = message_put_descriptor(http_state.message_buffer, "qqwmM", 0, interval, 0, 0, nullptr);
    (void)send_message(http_state.timer_queue, http_state.master_queue, "CLOCK", http_state.message_buffer, length);
}

void open_server_log(Thread* thread) {
    (void)thread;
    heap_free_ptr(&http_state.server_log_path);
    http_state.server_log_path =
        heap_strdup(nullptr, log_file_path(main_config, config_value(main_config, "serverlog:filename")));
    const char* path = http_state.server_log_path ? http_state.server_log_path : "";
    http_state.server_log_enabled = config_flag(main_config, "serverlog:enabled") && *path;
    if (http_state.server_log_enabled) {
        (void)file_cycle_rename(path, log_cycle_mode(main_config, "serverlog", true));
        Thread* log = thread_find("arklog", path);
        if (!log) log = thread_new("arklog", path);
        http_state.server_log_queue = log ? log->queue->id : NULL_QUEUE_ID;
        post_empty_text(http_state.server_log_queue, "APPEND");
        (void)send_text_event(http_state.operator_queue, "LOG", "%s", path);
        post_empty_text(http_state.operator_queue, "ENABLE");
    } else {
        http_state.server_log_queue = NULL_QUEUE_ID;
        post_empty_text(http_state.operator_queue, "DISABLE");
    }
    start_refresh_timer();
    const char* debug_dir = config_value(main_config, "server:debug-dir");
    for (auto [target, file] : {std::pair{&http_state.request_log_path, "request.log"},
                                std::pair{&http_state.header_log_path, "header.log"}}) {
        heap_free_ptr(target);
        const char* located = path_search_file('s', debug_dir, file, "");
        *target = heap_strdup(nullptr, located ? located : file);
    }
}

namespace {

// The directory of temporary files (request bodies, program output) is made at start-up
// like the log directory, private to the server, so that they never land in its home.
void make_temp_directory(const symbol_table* config) {
    const char* dir = config_value(config, "server:temp-dir");
    if (!*dir || path_is_directory(dir)) return;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        report_error("arkhttp: could not create the directory of temporary files %s: %s", dir, std::strerror(errno));
}

}  // namespace

void load_virtual_hosts_action(Thread* thread) {
    if (!load_virtual_hosts(context_of(thread))) raise_event(http_event::fatal);
    make_temp_directory(main_config);
    make_temp_directory(context_of(thread)->config);
    // File threads sending for connections time out their writes as the connections do.
    long timeout = std::strtol(config_value(main_config, "server:timeout"), nullptr, 10);
    transfer_set_write_timeout(static_cast<uint16_t>(timeout > 0 && timeout < 65536 ? timeout : 0));
}

void check_webpages_directory(Thread* thread) {
    (void)thread;
    const char* root = http_state.webpages_root ? http_state.webpages_root : "";
    if (path_is_directory(root)) {
        // Before the first request, which would wait for it; every virtual host's own root too.
        status_cache_watch_directory(root);
        for (const symbol* sym = http_state.virtual_hosts ? http_state.virtual_hosts->symbols : nullptr; sym;
             sym = sym->next) {
            const auto* host = static_cast<const virtual_host*>(sym->data);
            if (host && host->webpages && path_is_directory(host->webpages))
                status_cache_watch_directory(host->webpages);
        }
        return;
    }
    int error = errno ? errno : ENOENT;
    set_server_error_text("Webpages directory '%s' not found - %s", root, std::strerror(error));
    report_error("%s", server_error_text);
    raise_event(http_event::fatal);
}

void open_ssl_service(Thread* thread) {
    (void)thread;
    if (!http_state.ssl_present) return;
    uint16_t length = message_put_descriptor(http_state.message_buffer, "s",
                                             config_value(main_config, "ssl-http:config-file"));
    (void)send_message(http_state.ssl_queue, http_state.master_queue, "SSL_OPEN", http_state.message_buffer, length);
}

void open_http_port(Thread* thread) {
    http_thread* c = context_of(thread);
    const char* address = config_value(c->config, "server:ipaddress");
    listen_address = address[0] == '*' ? 0 : inet_addr(address);
    uint16_t port = static_cast<uint16_t>(std::atoi(http_state.base_port) + port_base);
    c->request.port = port;
    // A deep queue: connections arriving in a burst wait there rather than being refused.
    sock_t listening = passive_tcp(http_state.base_port, SOMAXCONN);
    report_info("arkhttp: preparing for connections on port %d", port);
    if (listening == INVALID_SOCKET) {
        c->socket = 0;
        char text[64], name[32];
        std::snprintf(text, sizeof text, "%s", sock_error_text(sock_error_code()));
        std::snprintf(name, sizeof name, "%s", sock_error_name());
        report_error("arkhttp: could not open HTTP port %d", port);
        report_error("arkhttp: %s", text);
        report_error("arkhttp: %s", name);
        raise_event(http_event::fatal);
        set_server_error_text("Could not open HTTP port %d - %s (%s)", port, text, name);
        c->port_attempt++;
        char key[32];
        std::snprintf(key, sizeof key, "server:portbase%u", c->port_attempt);
        int next_base = std::atoi(config_value(c->config, key));
        if (next_base != 0) {
            port_base = static_cast<int16_t>(next_base);
            raise_event(http_event::retry_port);
        }
        return;
    }
    c->socket = static_cast<uint32_t>(listening);
    acknowledge_with_answers(listening);
    keep_spare_descriptor();
    report_info("arkhttp: ready for HTTP connections on port %d", port);
    if (address[0] != '*') {
        report_info("arkhttp: accepting connections on %s", address);
    } else {
        for (const uint32_t* a = http_state.local_addresses; a && *a; ++a) {
            report_info("arkhttp: accepting connections on %s", address_text(*a));
        }
        report_info("arkhttp: accepting connections on %s", "127.0.0.1");
    }
    set_server_error_text("HTTP service started at %s", log_time_string());
}

void switch_user(Thread* thread) {
    http_thread* c = context_of(thread);
    if (std::strcmp(config_value(c->config, "security:setuid"), "1") != 0) return;
    const char* user = config_value(c->config, "security:setuid-user");
    const char* group = config_value(c->config, "security:setuid-group");
    (void)identity_to_root();
    // The log files made so far belong to root: the user must be able to open them afresh.
    struct names {
        const char* user;
        const char* group;
    } owner{user, group};
    for_each_log_file(
        [](QueueId, const char* path, bool, void* data) {
            auto* n = static_cast<names*>(data);
            (void)identity_hand_over(path, nullptr, n->user, n->group);
        },
        &owner);
    (void)identity_hand_over(nullptr, console_capture, user, group);
    (void)identity_hand_over(nullptr, trace_file(), user, group);
    int result = identity_set(user, group);
    switch (result) {
    case IDENTITY_OK: report_info("arkhttp: user/group set to %s/%s", user, group); break;
    case IDENTITY_UNKNOWN: report_error("arkhttp: no such user/group: %s/%s", user, group); break;
    default: report_error("arkhttp: unable to setuid to %s/%s", user, group); break;
    }
    // A server asked to give up root must not serve with it.
    if (result != IDENTITY_OK && identity_has_root()) {
        set_server_error_text("Refusing to run as root: cannot switch to user/group %s/%s", user, group);
        report_error("%s", server_error_text);
        raise_event(http_event::fatal);
    }
}

// Nothing but the answer to this INPUT brings the master back to the port, so it is made
// one wait ahead: a wait sends the event made at the one before and makes the next. Memory
// short for a moment thus never leaves the port unwatched; short at two waits in a row,
// the port waits for the refresh tick (watch_port_again).
namespace {
Event* spare_wait = nullptr;  // owned: the master's next INPUT, its body still to write
bool port_unwatched = false;
constexpr uint16_t WAIT_BODY = 10;  // "dqq": time-out, socket, tag

Event* new_wait(const Thread* thread) {
    return event_new(http_state.socket_queue, thread->queue->id, "INPUT", WAIT_BODY);
}
}  // namespace

void wait_for_connection(Thread* thread) {
    http_thread* c = context_of(thread);
    Event* input = spare_wait ? spare_wait : new_wait(thread);
    spare_wait = nullptr;
    port_unwatched = input == nullptr;
    if (!input) {
        (void)report_lost_event(http_state.socket_queue, "INPUT");
        return;
    }
    (void)message_put(input->body, "dqq", c->read_timeout, c->socket, 0);
    event_send(input);
    spare_wait = new_wait(thread);
}

void watch_port_again(Thread* thread) {
    if (port_unwatched) wait_for_connection(thread);
}

void drop_spare_wait() {
    (void)event_free(spare_wait);
    spare_wait = nullptr;
    port_unwatched = false;
}

void accept_connection(Thread* thread) {
    http_thread* c = context_of(thread);
    for (int taken = 0; taken < ACCEPT_BURST; ++taken) {
        sock_t accepted = accept_socket(static_cast<sock_t>(c->socket));
        if (accepted == INVALID_SOCKET) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;  // nothing (more) was waiting
            (void)sock_note_errno();
            if (accept_error_is_transient(error)) {
                if (!accept_short && error != ECONNABORTED && error != EPROTO && error != EINTR) {
                    report_error("arkhttp: could not accept connection: %s", sock_error_name());
                    accept_short = true;
                }
                // Out of descriptors: the slowest idle connection makes room, and the next
                // readiness takes the newcomer (the ended thread has closed its socket by
                // then: the socket agent runs last). With none to end, the newcomer is
                // answered 503 rather than left on the queue.
                if (error == EMFILE || error == ENFILE) {
                    if (shed_slowest_idle_connection()) return;
                    if (refuse_with_spare_descriptor(static_cast<sock_t>(c->socket))) continue;
                }
                return;
            }
            set_server_error_text("Network problem: %s", sock_error_name());
            report_error("arkhttp: could not accept connection: %s", sock_error_name());
            raise_event(http_event::abort);
            return;
        }
        accept_short = false;
        if (!start_connection_thread(static_cast<uint32_t>(accepted), 0, NULL_QUEUE_ID, nullptr, 0)) {
            (void)close_socket(accepted);
            return;
        }
    }
}

void accept_ssl_connection(Thread* thread) {
    const Event* event = thread->current_event;
    if (!event || !event->body) return;
    uint32_t socket = 0;
    char* user = nullptr;
    uint16_t port = 0;  // the SSL agent gives its HTTPS port in the last field
    if (message_get_sized(event->body, event->body_size, "qssd", &socket, &user, nullptr, &port) != 0) {
        post_empty_text(event->reply_to, "SSL_CLOSE");
        return;
    }
    // The SSL agent owns the socket: it closes it when told that the connection ends.
    if (!start_connection_thread(socket, 1, event->reply_to, user, port)) post_empty_text(event->reply_to, "SSL_CLOSE");
    heap_free(user);
}

void refresh_configuration(Thread* thread) {
    (void)thread;
    if (reload_virtual_hosts()) start_refresh_timer();
    if (Thread* ftp = thread_find("arkftpc", "main")) post_empty_text(ftp->queue->id, "RELOAD");
}

void free_virtual_hosts_action(Thread* thread) {
    (void)thread;
    detach_threads(main_config);
    free_virtual_hosts();
    free_retired_hosts();
    if (http_state.server_log_enabled) post_empty_text(http_state.server_log_queue, "CLOSE");
}

void retire_virtual_hosts_action(Thread* thread) {
    (void)thread;
    if (!retire_virtual_hosts()) {
        detach_threads(main_config);
        free_virtual_hosts();
    }
    if (http_state.server_log_enabled) post_empty_text(http_state.server_log_queue, "CLOSE");
}

void hand_over_logs(Thread* thread) {
    (void)thread;
    hand_over_retired_logs();
}

void restart_ftp_service(Thread* thread) {
    (void)thread;
    if (Thread* ftp = thread_find("arkftpc", "main")) post_empty_text(ftp->queue->id, "RESTART");
}

void restart_ssl_service(Thread* thread) {
    (void)thread;
    if (http_state.ssl_present) post_empty_text(http_state.ssl_queue, "RESTART");
}

void report_port_closed(Thread* thread) {
    (void)thread;
    set_server_error_text("HTTP socket was closed: %s", sock_error_name());
    report_error("%s", server_error_text);
}

void notify_ready(Thread*) { service_ready(); }
void notify_reloading(Thread*) { service_reloading(); }

void reopen_log_files(Thread* thread) {
    (void)thread;
    reopen_logs();
    reopen_library_files();
    report_info("arkhttp: log files opened afresh");
}

void report_closing(Thread* thread) {
    http_thread* c = context_of(thread);
    if (c->request.port != 0) report_info("arkhttp: closing HTTP connections on port %d", c->request.port);
}

void free_server_data(Thread* thread) {
    (void)thread;
    drop_spare_wait();
    set_reopen_queue(NULL_QUEUE_ID);
    heap_free_ptr(&http_state.webpages_root);
    heap_free_ptr(&http_state.cgi_root);
    heap_free_ptr(&http_state.server_log_path);
    heap_free_ptr(&http_state.request_log_path);
    heap_free_ptr(&http_state.header_log_path);
    heap_free_ptr(&http_state.local_addresses);
    file_cache_clear();
    status_cache_clear();
    // The library's tables go now; threads still alive read the built-in defaults.
    detach_threads(nullptr);
    http_library_term();
    request_shutdown();
}


// The HTTP agent's declaration, its thread initialiser, the agent-wide state and the
// small helpers its modules share.
#include "http/http.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/actions.h"
#include "http/rows.h"
#include "http/events.h"
#include "http/logs.h"
#include "kernel/logagent.h"
#include "kernel/operator.h"
#include "net/sockagent.h"
#include "net/socklayer.h"
#include "net/sslagent.h"
#include "net/timeragent.h"
#include "request/defaults.h"
#include "transfer/transfer.h"
#include "util/process.h"
#include "util/dates.h"

http_agent_state http_state{};
char server_error_text[256] = "";

namespace {

// Outgoing request bodies are encoded here and copied by event_post.
alignas(8) uint8_t message_area[MESSAGE_BUFFER_SIZE];
block_descriptor message_descriptor{MESSAGE_BUFFER_SIZE, message_area};

using E = http_event;
constexpr method_row methods[] = {HTTP_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};

// The agent; its first thread is the master, "main".
const agent_declaration declaration{
    .name = "arkhttp",
    .priority = 100,
    .max_threads = 0,
    .context_size = sizeof(http_thread),
    .dialog = http_dialog,
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = http_thread_init,
    .first_event = EVENT_NONE,  // the master starts with _MASTER, a connection with _CLIENT
    .first_thread = "main",
    .term_handler = nullptr,
    .wait_test = connection_wait_test,  // a connection waits for its writes' answers alone
};

// The queue of an agent's thread into *id (the null id when there is none); false then.
bool find_queue(const char* agent, const char* thread, QueueId* id) {
    *id = queue_of(agent, thread);
    return !queue_id_null(*id);
}

// A value of the main configuration, for the SSL agent.
const char* main_setting(const char* key) { return config_value(main_config, key); }

void report(const char* event, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    (void)send_text_event(http_state.operator_queue, event, "%s", text);
}

}  // namespace

void set_server_error_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(server_error_text, sizeof server_error_text, format, args);
    va_end(args);
}

void report_info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    report("INFO", format, args);
    va_end(args);
}

void report_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    report("ERROR", format, args);
    va_end(args);
}

void report_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    report("WARNING", format, args);
    va_end(args);
}

void post_empty_text(QueueId to, const char* event) { post_empty_text_from(to, NULL_QUEUE_ID, event); }

void post_empty_text_from(QueueId to, QueueId reply_to, const char* event) {
    if (event_post(to, reply_to, event, "", 1, nullptr, nullptr, nullptr, 0) != 0) (void)report_lost_event(to, event);
}

// A program's wait handle may be in the socket agent's set (a connection waits there for
// the program's end): the agent hears of its close as of a socket's, so that its number is
// never taken for the descriptor that gets it next. The handle is no socket: close_socket
// leaves its closing to the process layer.
namespace {
void forget_wait_handle(int handle) { (void)close_socket(handle); }
}  // namespace

void http_request_restart() { post_empty_text(http_state.master_queue, "_RESTART"); }

int http_init(const char* webpages, const char* cgi_bin) {
    if (agent_find("arkhttp")) return 0;
    // A new start keeps the statistics; everything else starts afresh.
    http_agent_state fresh{};
    fresh.connections_total = http_state.connections_total;
    fresh.requests_total = http_state.requests_total;
    fresh.connections_max = http_state.connections_max;
    fresh.waits_begun = http_state.waits_begun;  // the order of waits goes on
    http_state = fresh;
    http_state.message_buffer = &message_descriptor;
    http_take_main_settings();

    if (log_init() != 0 || operator_init() != 0) return -1;
    if (!find_queue("arkoper", "", &http_state.operator_queue)) return -1;
    if (sock_init() != 0 || !find_queue("arksock", "", &http_state.socket_queue)) return -1;
    process_set_wait_handle_watcher(forget_wait_handle);
    // ssl-http:enabled "1" declares the SSL agent; the HTTP agent works without it.
    if (config_flag(main_config, "ssl-http:enabled") && ssl_init(main_setting) != 0)
        report_error("arkhttp: the SSL agent could not be started");
    http_state.ssl_present = find_queue("ARKSSL", "main", &http_state.ssl_queue) ? 1 : 0;
    if (time_init() != 0 || !find_queue("arktime", "", &http_state.timer_queue)) return -1;
    if (transfer_init() != 0 || !find_queue("arktran", "", &http_state.transfer_queue)) return -1;

    Thread* master = nullptr;
    Agent* agent = agent_declare(declaration, &master);
    if (!master) return -1;
    post_empty_text(master->queue->id, "_MASTER");
    http_thread* c = context_of(master);
    c->role = HTTP_ROLE_MASTER;
    c->socket = 0;
    c->is_ssl = 0;
    c->ssl_user = nullptr;
    http_state.http_agent = agent;
    http_state.base_port = "80";

    // The log directory exists before anything is written into it (the console capture
    // file of the library's start-up among the first).
    bool loaded = main_config != nullptr;
    if (loaded) (void)log_file_path(main_config, "");
    if (!http_library_init()) return -1;
    if (!loaded) {
        (void)log_file_path(main_config, "");
        (void)start_console_capture();
    }
    http_state.webpages_root = heap_strdup(nullptr, webpages ? webpages : "");
    http_state.cgi_root = heap_strdup(nullptr, cgi_bin ? cgi_bin : "");
    http_state.local_addresses = host_addresses();
    if (!http_state.webpages_root || !http_state.cgi_root) return -1;
    return 0;
}

void http_thread_init(Thread* thread) {
    http_thread* c = context_of(thread);
    // The creator set these; everything else starts empty.
    int16_t role = c->role;
    uint32_t socket = c->socket;
    int16_t is_ssl = c->is_ssl;
    QueueId ssl_queue = c->ssl_queue;
    char* ssl_user = c->ssl_user;
    uint16_t ssl_port = c->ssl_port;
    std::memset(c, 0, sizeof *c);
    c->role = role;
    c->socket = socket;
    c->is_ssl = is_ssl;
    c->ssl_queue = is_ssl ? ssl_queue : NULL_QUEUE_ID;
    c->ssl_user = ssl_user;
    c->ssl_port = is_ssl ? ssl_port : 0;
    c->keep_alive_carry = -1;
    c->config = main_config;
    c->request.config = main_config;
    request_init(&c->request);
    if (role == HTTP_ROLE_CLIENT) {
        c->read_timeout = static_cast<uint16_t>(c->request.timeout > 0 ? c->request.timeout : 0);
        // A client that stops reading is given up as one that stops sending is.
        c->write_timeout = c->read_timeout;
        c->request.port = is_ssl ? ssl_port : static_cast<uint16_t>(std::atoi(http_state.base_port) + port_base);
        c->request.secure = is_ssl ? 1 : 0;
        c->request.socket = socket;
        c->update_allowed = 0;
        c->start_time = now_time();
        c->request_began = ++http_state.waits_begun;
    } else {
        c->read_timeout = 0;
        c->write_timeout = 0;
        c->request.port = 0;
        http_state.master_queue = thread->queue->id;
        set_reopen_queue(thread->queue->id);
        int32_t limit = std::atoi(config_value(main_config, "server:limit"));
        if (limit > 0 && http_state.http_agent) http_state.http_agent->max_threads = limit + 1;
    }
    // The thread waits for its first event ("_MASTER" or "_CLIENT", already queued).
}

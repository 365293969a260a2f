/* http/http.h - the HTTP agent arkhttp: its declaration (http_init), the context
 * block `http_thread` that every thread of the agent carries, and the agent-wide
 * state shared by the master thread and the connection threads (queue ids of the
 * agents it talks to, the two root directories, the virtual hosts, the message
 * buffer, the statistics and the last error text). The agent owns everything in
 * `http_state`; each connection thread owns its request buffer, its request record,
 * its extension reply and its body file, all released by close_connection. */
#pragma once
#include <cstdint>
#include <cstdio>

#include "kernel/kernel.h"
#include "request/chunked.h"
#include "request/request.h"
#include "util/symbols.h"

struct log_binding;

// The dialog events a thread is started with (and raised again when it ends).
constexpr int16_t HTTP_ROLE_CLIENT = 4;   // `client`
constexpr int16_t HTTP_ROLE_MASTER = 20;  // `master`

constexpr uint16_t REQUEST_BUFFER_SIZE = 32001;  // request data, a zero byte; also the reply header
constexpr uint16_t REQUEST_DATA_MAX = 32000;     // most request bytes kept in the buffer
constexpr uint16_t MESSAGE_BUFFER_SIZE = 32064;  // outgoing request bodies are encoded here

// The context block of every thread of the agent. The kernel does not clear it:
// the creator sets `role`, `socket`, `is_ssl`, `ssl_queue`, `ssl_user` and `ssl_port`; http_thread_init the rest.
struct http_thread {
    int16_t role;                 // HTTP_ROLE_MASTER or HTTP_ROLE_CLIENT
    uint16_t port_attempt;        // master: failed attempts to open the HTTP port
    uint32_t socket;              // master: listening socket; client: the connection; 0 once closed
    http_request request;         // the current request (connection threads)
    uint16_t buffer_used;         // bytes held in `buffer`
    uint16_t next_request_buffered;  // the buffer holds bytes of a next request not yet examined
    uint32_t content_length;      // Content-Length of the current request (32-bit: see store_body_data)
    uint32_t body_received;       // body bytes received so far
    uint32_t header_length;       // offset just after the header's empty line
    int32_t start_time;           // HHMMSSCC when the connection thread started
    int16_t cgi_url;              // the current URL was classified as a CGI URL
    int32_t program_watch;        // the running program's wait handle under INPUT, or 0
    uint16_t update_allowed;      // the URL's protected area allows PUT, DELETE, MOVE and COPY
    char* buffer;                 // owned: REQUEST_BUFFER_SIZE bytes (connection threads)
    char* reply_body;             // owned: an extension agent's answer, or null
    uint16_t read_timeout;        // seconds for READ and INPUT; 0 = none
    uint16_t write_timeout;       // seconds for WRITE; 0 = none
    symbol_table* config;         // borrowed: the current virtual host's configuration
    symbol_table* passwords;      // borrowed: the current virtual host's password table
    std::FILE* body_file;         // owned: temporary file receiving a large request body
    log_binding* access_log;      // borrowed: the current virtual host's access log
    log_binding* error_log;       // borrowed: the current virtual host's error log
    QueueId ssl_queue;            // the SSL agent's queue serving this connection
    int16_t is_ssl;               // the connection came through the SSL agent
    char* ssl_user;               // owned: client user name given by the SSL agent, or null
    uint16_t ssl_port;            // the HTTPS port the SSL agent accepted the connection on
    char peer_text[16];           // the client's dotted address, "" until first asked
    int16_t keep_alive_carry;     // keep_alive_left carried from the previous request; -1 at first
    uint16_t inline_body;         // INLINE_BODY_*: a small file goes out in the header's write
    uint16_t chunked;             // the body comes in chunks, decoded into `body_file` by `chunks`
    chunk_decoder chunks;
    // The realm check of the current request, made once for the URL it names: resolve_file
    // asks before looking for the file, check_access after, with the same answer.
    uint16_t realm_checked;       // `realm_url` and `realm_outcome` hold a check of this request
    int16_t realm_outcome;        // REALM_* of that check
    char* realm_url;              // owned: REQUEST_PATH_MAX + 1 bytes, made at the first check
    int64_t drain_deadline;       // kernel_clock milliseconds when draining after an error reply ends
    uint32_t drain_bytes;         // bytes dropped so far while draining
    uint16_t error_kept;          // the current error answer may keep the connection (keep_error_connection)
    uint8_t local_redirects;      // local redirects of programs followed for this request
    int64_t request_began;        // when the thread began to wait for its current request, as
                                  // an order (http_state.waits_begun then): smaller is earlier
    int64_t header_deadline;      // kernel_clock milliseconds by which the header must be whole
    int64_t body_began;           // kernel_clock milliseconds of the first read of the body
    int16_t shed;                 // asked to end to free its descriptor (descriptors short)
    uint16_t send_shut;           // the socket's sending side is shut (WRITEF or lingering): close it only
    int32_t file_handle;          // the response's file, opened before its header; 0 when none
    uint32_t spooling;            // bytes of `body_file` counted in http_state.spooled_bytes
    symbol_table* hosts;          // borrowed: the table of virtual hosts the current request
                                  // uses (kept alive by it through a restart), or null
    // Borrowed: the default host of `hosts`, once looked up there; null whenever `hosts`
    // changes (hosts_release), so that it never outlives its table.
    const struct virtual_host* default_host;
};

// `inline_body`: prepare_file_response offers the file to send_response, which reads a body
// that fits the buffer after the header into it and writes both at once; transfer_file then
// has nothing left to send.
constexpr uint16_t INLINE_BODY_NONE = 0;
constexpr uint16_t INLINE_BODY_WANTED = 1;
constexpr uint16_t INLINE_BODY_SENT = 2;

// The agent-wide state: one instance, shared by every thread of the agent.
struct http_agent_state {
    Agent* http_agent;            // the declared agent
    QueueId operator_queue;
    QueueId socket_queue;
    QueueId timer_queue;
    QueueId transfer_queue;
    QueueId ssl_queue;            // the SSL agent's "main" thread, when present
    QueueId master_queue;
    QueueId server_log_queue;
    int16_t ssl_present;          // "ARKSSL" had a thread "main" at initialisation
    char* webpages_root;          // owned: the web-pages directory given to http_init
    char* cgi_root;               // owned: the CGI directory given to http_init
    const char* base_port = "80";  // the service of the HTTP port
    symbol_table* virtual_hosts;  // owned: host name -> virtual_host (http/vhosts.h)
    uint32_t hosts_users;         // connection threads whose request uses `virtual_hosts`
    struct retired_hosts* retired;  // owned: tables a restart replaced, while requests use them
    uint32_t* local_addresses;    // owned: the machine's addresses, zero-terminated
    block_descriptor* message_buffer;  // MESSAGE_BUFFER_SIZE static bytes for outgoing bodies
    int16_t server_log_enabled;
    char* server_log_path;        // owned
    char* request_log_path;       // owned: debug file of request texts
    char* header_log_path;        // owned: debug file of reply headers
    uint32_t connections_total;   // connections accepted since start
    uint32_t requests_total;      // responses begun since start
    uint32_t connections_current; // connection threads alive
    uint32_t connections_max;     // highest connections_current
    uint64_t spooled_bytes;       // request bodies being stored to files now (their lengths)
    int64_t waits_begun;          // waits for a request begun since start (request_began)
    uint8_t debug;                // server:debug of the main configuration is "1" (taken by
                                  // http_take_main_settings)
};
extern http_agent_state http_state;

// Takes what the main configuration says that every request reads: call it whenever the
// main configuration is loaded (again).
void http_take_main_settings();

// The last error text of the server (at most 255 characters), shown when it stops by itself.
extern char server_error_text[256];
// Formats into server_error_text (cut to fit).
[[gnu::format(printf, 1, 2)]] void set_server_error_text(const char* format, ...);

// Declares arkhttp and the agents it uses, creates the master thread and sends it
// "_MASTER", and starts the HTTP request library. Keeps copies of the two directories.
// 0 on success, also when the agent is declared already (nothing is done then);
// -1 when the agent cannot be declared, another agent has no thread, the master
// thread cannot be made or memory is short.
[[nodiscard]] int http_init(const char* webpages, const char* cgi_bin);

// The agent's initialiser, run once for every new thread before its first event.
void http_thread_init(Thread* thread);

// Asks the master thread for a restart, as an extension's "_RESTART" does (SIGHUP).
void http_request_restart();


/* http/actions.h - the modules of the HTTP agent's dialog, one verb each, and the
 * few helpers they share (operator messages, empty-text events, the context of
 * the running thread). Each module takes the running Thread and steers the dialog
 * only through next_event, raise_fault and suspend_thread. Internal to http/:
 * the dialog rows (http/rows.cpp) and the tests are its only other users. */
#pragma once
#include <cstdint>

#include "http/http.h"
#include "kernel/agent.h"
#include "kernel/kernel.h"

inline constexpr auto context_of = thread_context<http_thread>;

// "INFO" / "ERROR" / "WARNING" texts to the operator agent, formatted as given (texts of the agent
// itself begin with "arkhttp: ").
[[gnu::format(printf, 1, 2)]] void report_info(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void report_error(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void report_warning(const char* format, ...);
// An event whose body is the empty text (one zero byte), without reply queue.
void post_empty_text(QueueId to, const char* event);
// The same with the thread's own queue as reply queue.
void post_empty_text_from(QueueId to, QueueId reply_to, const char* event);

// Closes the response's file opened before its header, unless it went to the transfer.
void close_response_file(http_thread* c);
// The request's body file no longer counts among the bodies being stored.
void release_spooling(http_thread* c);

// Master thread (http/master.cpp).
void open_server_log(Thread* thread);
void load_virtual_hosts_action(Thread* thread);
void check_webpages_directory(Thread* thread);
void open_ssl_service(Thread* thread);
void open_http_port(Thread* thread);
void switch_user(Thread* thread);
// The master's INPUT on the port, made one wait ahead (see master.cpp); watch_port_again
// sends it on the refresh tick when memory was short at two waits in a row, and
// drop_spare_wait frees the one made ahead.
void wait_for_connection(Thread* thread);
void watch_port_again(Thread* thread);
void drop_spare_wait();
void accept_connection(Thread* thread);
void accept_ssl_connection(Thread* thread);
void refresh_configuration(Thread* thread);
void free_virtual_hosts_action(Thread* thread);
// A restart: the hosts are set aside for the requests in progress (retire_virtual_hosts),
// and after the new ones are loaded the log threads they share pass to them.
void retire_virtual_hosts_action(Thread* thread);
void hand_over_logs(Thread* thread);
void restart_ftp_service(Thread* thread);
void restart_ssl_service(Thread* thread);
void report_port_closed(Thread* thread);
void report_closing(Thread* thread);
// Readiness for the service manager: listening, restarting (ending: notify_stopping).
void notify_ready(Thread* thread);
void notify_reloading(Thread* thread);
// "REOPEN": every log file, the console capture and the trace file opened afresh.
void reopen_log_files(Thread* thread);
void free_server_data(Thread* thread);
// Sends the timer agent "FLUSH" and a "CLOCK" of server:refresh seconds (at least 10;
// nothing when 0), with the master's queue as reply queue.
void start_refresh_timer();

// Both roles: the end of a thread (http/ending.cpp).
void report_socket_error(Thread* thread);
void end_by_role(Thread* thread);
// STOPPING to the service manager when the master ends.
void notify_stopping(Thread* thread);
void close_connection(Thread* thread);
void flush_socket_requests(Thread* thread);

// Connection thread (http/connection.cpp).
// What an event is to a connection thread suspended until its writes are answered (the
// agent's wait test): the answer of the socket agent about the connection's socket, or of
// its SSL agent thread, and the connection's end (SHUTDOWN, _CANCEL) resume it; a program
// monitor's alarm and the socket agent's answers about anything else (a program's wait
// handle) are strays; anything else waits for the thread's dialog.
int16_t connection_wait_test(const Thread* thread, const Event* event);
void allocate_request_buffer(Thread* thread);
void reset_request_buffer(Thread* thread);
void read_request_data(Thread* thread);
void store_request_data(Thread* thread);
void check_request_complete(Thread* thread);
void store_body_data(Thread* thread);
void check_body_complete(Thread* thread);
void parse_request(Thread* thread);
void select_virtual_host(Thread* thread);
void check_client_address(Thread* thread);
void classify_url(Thread* thread);
void resolve_file(Thread* thread);
void resolve_image_map(Thread* thread);
void check_access(Thread* thread);
void prepare_file_response(Thread* thread);
void send_response(Thread* thread);
void reply_bad_request(Thread* thread);
void reply_unauthorized(Thread* thread);
void reply_forbidden(Thread* thread);
void reply_not_found(Thread* thread);
void reply_too_large(Thread* thread);
void reply_internal_error(Thread* thread);
void reply_not_implemented(Thread* thread);
void reply_overloaded(Thread* thread);
void transfer_file(Thread* thread);
void look_for_default_page(Thread* thread);
void build_directory_listing(Thread* thread);
// After an error reply: shuts the sending side down and reads (and drops) what the client
// still sends, for a short bounded time, so that closing with data unread does not reset
// the connection before the client has read the reply. Closes at once when the reply's write
// failed, and for connections of the SSL agent.
void linger_after_reply(Thread* thread);
// One read answer while draining: dropped; reads again, or closes once the time or the
// byte allowance is used up.
void drain_input(Thread* thread);
void start_cgi_program(Thread* thread);
void start_filter(Thread* thread);
void monitor_cgi(Thread* thread);
void program_ended(Thread* thread);
void collect_cgi_output(Thread* thread);
void prepare_cgi_response(Thread* thread);
void perform_update(Thread* thread);
void check_keep_alive(Thread* thread);
// An error answer to a whole request (401, 403, 404) may keep a kept-alive connection:
// keep_error_connection, before the reply, lets the reply keep the connection's
// keep-alive; after it, keep_or_linger goes on with the next request (`ok`), or lingers
// (`linger`) when the connection is not kept.
void keep_error_connection(Thread* thread);
void keep_or_linger(Thread* thread);
void reset_for_next_request(Thread* thread);

// Extension agents (http/extension.cpp).
void install_extension(Thread* thread);
void cancel_extension(Thread* thread);
void call_extension(Thread* thread);
void receive_extension_page(Thread* thread);
void receive_extension_data(Thread* thread);
void receive_extension_error(Thread* thread);
void receive_extension_redirect(Thread* thread);
void prepare_extension_response(Thread* thread);
void send_extension_body(Thread* thread);
void ask_master_restart(Thread* thread);
void ask_master_shutdown(Thread* thread);

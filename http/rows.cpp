// The HTTP agent's dialog rows: its states, its modules and its rows, in the order of
// the master thread, the connection thread and the extension interface.
#include "http/rows.h"

#include "http/actions.h"
#include "http/events.h"
#include "kernel/dialog.h"

#include <cstring>
#include <iterator>

namespace {

using E = http_event;

// The states of one dialog shared by two kinds of thread: the event taken in `initial` decides
// which part is walked, `master` or `retry_port` leading to `accepting` and `client` to
// `reading_request`. An enumerator's number is its row in the built tables and its position in the
// name list of http_dialog_state, so the two orders have to change together. `initial` is 0 and
// `defaults` is 33; `count` stays last, because the table size and the assertions below are taken
// from it.
enum class S : int16_t {
    initial,
    accepting,
    reading_request,
    checking_request,
    reading_body,
    checking_body,
    request_parsed,
    resolving_get,
    resolving_file,
    checking_file_access,
    resolving_post,
    resolving_update,
    resolving_update_file,
    checking_update_access,
    transferring,
    checking_directory_access,
    listing_directory,
    checking_map_access,
    resolving_cgi,
    checking_cgi_access,
    running_cgi,
    resolving_filter,
    checking_filter_access,
    running_filter,
    after_response,
    checking_extension_access,
    waiting_for_extension,
    extension_page,
    extension_multipart,
    extension_restart,
    extension_kill,
    draining,
    ending,
    defaults,
    count
};

// The one list of the modules, expanded twice: into the enumerators of M and into the function
// array `modules`. Since both come from the same text in the same order, the number of a module is
// also its index in the array, and a module added, moved or taken out here changes both at once.
// Each line but the last has to end in its backslash, and a `//` comment inside the list would
// swallow the modules after it, as the lines are joined before comments are taken out.
#define HTTP_MODULES(X)                                                                              \
    X(open_server_log) X(load_virtual_hosts_action) X(check_webpages_directory) X(open_ssl_service) \
    X(open_http_port) X(switch_user) X(wait_for_connection) X(accept_connection)                    \
    X(accept_ssl_connection) X(refresh_configuration) X(watch_port_again)                          \
    X(free_virtual_hosts_action) X(retire_virtual_hosts_action) X(hand_over_logs) X(restart_ftp_service)    \
    X(restart_ssl_service) X(report_port_closed) X(report_socket_error) X(end_by_role)              \
    X(report_closing) X(notify_ready) X(notify_reloading) X(notify_stopping) X(reopen_log_files)    \
    X(free_server_data) X(close_connection) X(flush_socket_requests)              \
    X(allocate_request_buffer) X(reset_request_buffer) X(read_request_data) X(store_request_data)   \
    X(check_request_complete) X(store_body_data) X(check_body_complete) X(parse_request)            \
    X(select_virtual_host) X(check_client_address) X(classify_url) X(resolve_file)                  \
    X(resolve_image_map) X(check_access) X(prepare_file_response) X(send_response)                  \
    X(reply_bad_request) X(reply_unauthorized) X(reply_forbidden) X(reply_not_found)                \
    X(reply_too_large) X(reply_internal_error) X(reply_not_implemented) X(reply_overloaded)         \
    X(transfer_file) X(look_for_default_page) X(build_directory_listing) X(start_cgi_program)       \
    X(start_filter) X(monitor_cgi) X(program_ended) X(collect_cgi_output) X(prepare_cgi_response) X(perform_update)  \
    X(check_keep_alive) X(reset_for_next_request) X(install_extension) X(cancel_extension)          \
    X(call_extension) X(receive_extension_page) X(receive_extension_data)                           \
    X(receive_extension_error) X(receive_extension_redirect) X(prepare_extension_response)          \
    X(send_extension_body) X(ask_master_restart) X(ask_master_shutdown) X(linger_after_reply)           \
    X(drain_input) X(keep_error_connection) X(keep_or_linger)

// `count` follows the expansion directly, so the list macro has to leave a comma after its last
// name. Being last, `count` equals the number of modules and sizes the tables below.
enum class M : int16_t { HTTP_MODULES(DIALOG_MODULE_ENUM) count };

// The rows every connection state has: error replies end the connection, after draining
// what the client still sends (so that the reply is not lost to a reset); a closed socket,
// a socket error, a read time-out or an SSL error end it without a reply.
// A state with an own row for `error-reply` or `not-found` takes the rest of them.
#define ERROR_REPLY_ROW(state) {state, E::error_reply, S::draining, {M::send_response, M::linger_after_reply}},
// The reply for a 404 met while the request is still being read, or once an answer or a program is
// under way: the connection is not kept, whatever the client asked for. It is apart from the other
// common rows so that a set can be put together with or without it. Like the other row macros it
// ends in a comma, so uses stand in the table with nothing between them.
#define NOT_FOUND_ROW(state) {state, E::not_found, S::draining, {M::reply_not_found, M::linger_after_reply}},
// The 403 and 401 that give the connection up. They reach a state only through OTHER_COMMON_ROWS;
// the states between the parsed request and the start of its answer use KEPT_ACCESS_ROWS instead.
// The two must not be given to one state together, as both hold a row for the same pair of state
// and event.
#define ACCESS_ROWS(state)                                                                          \
    {state, E::forbidden, S::draining, {M::reply_forbidden, M::linger_after_reply}},                \
    {state, E::unauthorized, S::draining, {M::reply_unauthorized, M::linger_after_reply}},
// Once the whole request (and its body) is read, a 401, 403 or 404 keeps a kept-alive
// connection for the next request; a connection that is not kept lingers as above.
#define KEPT_NOT_FOUND_ROW(state)                                                                   \
    {state, E::not_found, S::after_response,                                                        \
     {M::keep_error_connection, M::reply_not_found, M::keep_or_linger}},
// The order of the three modules matters: whether the connection is kept has to be settled before
// the reply is made, because the reply's header tells the client so. `keep_or_linger` comes last,
// and what it decides is met in `after_response`, which has a row for each way on: `ok` reads the
// next request, `close` ends the connection and `linger` goes to `draining`. So a GET of a
// protected page without credentials can be answered 401 and then repeated with them on the same
// connection.
#define KEPT_ACCESS_ROWS(state)                                                                     \
    {state, E::forbidden, S::after_response,                                                        \
     {M::keep_error_connection, M::reply_forbidden, M::keep_or_linger}},                            \
    {state, E::unauthorized, S::after_response,                                                     \
     {M::keep_error_connection, M::reply_unauthorized, M::keep_or_linger}},
// Eight rows for what no connection outlives, the same before and after the request is parsed. The
// first four answer and move to `draining`; the last four have nobody left to answer, so they
// close where they are, and only `error` is reported first. A 501 or a 413 therefore ends even a
// connection that asked for keep-alive. A state that uses this set has no row of its own for any
// of these eight events.
#define CLOSING_ROWS(state)                                                                         \
    {state, E::internal_error, S::draining, {M::reply_internal_error, M::linger_after_reply}},      \
    {state, E::not_implemented, S::draining, {M::reply_not_implemented, M::linger_after_reply}},    \
    {state, E::overloaded, S::draining, {M::reply_overloaded, M::linger_after_reply}},              \
    {state, E::too_large, S::draining, {M::reply_too_large, M::linger_after_reply}},                \
    {state, E::closed, STAY, {M::close_connection}},                                           \
    {state, E::error, STAY, {M::report_socket_error, M::close_connection}},                    \
    {state, E::timeout, STAY, {M::close_connection}},                                          \
    {state, E::ssl_error, STAY, {M::close_connection}},
// The ten rows that both sets below share: two for access and eight for closing. `error_reply` and
// `not_found` are left out, and each set adds what it needs.
#define OTHER_COMMON_ROWS(state) ACCESS_ROWS(state) CLOSING_ROWS(state)
// All twelve rows, for the four states that read and check the request and its body, and for
// `transferring` and `after_response`. In the reading states part of the request may still be on
// its way, so its end is not known and the connection cannot be used for another one; that is why
// these replies drain instead of keeping it.
#define COMMON_ROWS(state) ERROR_REPLY_ROW(state) NOT_FOUND_ROW(state) OTHER_COMMON_ROWS(state)
// For `running_cgi`, `running_filter` and `waiting_for_extension`, whose own `error_reply` rows
// have work to do before the reply goes out: the program's output is collected, or the extension's
// error received. Those rows then send the response and close at once, without passing through
// `draining`.
#define COMMON_ROWS_BUT_ERROR_REPLY(state) NOT_FOUND_ROW(state) OTHER_COMMON_ROWS(state)
// The same for the states after the request is read.
#define PARSED_ROWS(state) ERROR_REPLY_ROW(state) KEPT_NOT_FOUND_ROW(state) KEPT_ACCESS_ROWS(state) CLOSING_ROWS(state)
// For the two states where `not_found` is no error. In `listing_directory` it means that no
// default page was there, so the listing is built and sent. In `resolving_update_file` it means
// that the target does not exist yet, as with a PUT that makes a new page, and the access check
// has to come before anything is said about the name. The other eleven rows are those of
// PARSED_ROWS.
#define PARSED_ROWS_BUT_NOT_FOUND(state) ERROR_REPLY_ROW(state) KEPT_ACCESS_ROWS(state) CLOSING_ROWS(state)
// The defaults state ignores every event it has no row of its own for.
#define IGNORED(event) {S::defaults, E::event, STAY, {}},

// A row reads: in this state, on this event, go to that state and run these modules in order. The
// event that follows is looked up in the new state, so a module's outcome is handled one row
// further on. A plain GET runs `reading_request` (ok), `checking_request` (finished),
// `request_parsed` (get_request), `resolving_get` (file_url), `resolving_file` (plain_file),
// `checking_file_access` (ok), `transferring` (finished) and `after_response`, where `ok` leads
// back to `reading_request`. `check_access` thus runs on the way into a checking state, and only
// that state's `ok` row sends the file.
constexpr dialog_row<S, E, M> rows[] = {
    // Master thread.
    {S::initial, E::master, S::accepting,
     {M::open_server_log, M::load_virtual_hosts_action, M::check_webpages_directory, M::open_ssl_service,
      M::open_http_port, M::switch_user, M::wait_for_connection, M::notify_ready}},
    {S::initial, E::retry_port, S::accepting,
     {M::open_http_port, M::switch_user, M::wait_for_connection, M::notify_ready}},
    // A connection holds no request buffer until its first bytes arrive.
    {S::initial, E::client, S::reading_request, {M::reset_request_buffer, M::read_request_data}},

    {S::accepting, E::ok, STAY, {M::accept_connection, M::wait_for_connection}},
    {S::accepting, E::ssl_accept, STAY, {M::accept_ssl_connection}},
    {S::accepting, E::alarm, STAY, {M::refresh_configuration, M::watch_port_again}},
    // A restart loses nothing: requests in progress end with the hosts they started with,
    // and connections that arrive meanwhile wait on the listening socket's queue.
    {S::accepting, E::restart, STAY,
     {M::notify_reloading, M::retire_virtual_hosts_action, M::open_server_log, M::load_virtual_hosts_action,
      M::hand_over_logs, M::check_webpages_directory, M::restart_ftp_service, M::restart_ssl_service,
      M::open_ssl_service, M::notify_ready}},
    {S::accepting, E::reopen, STAY, {M::reopen_log_files}},
    {S::accepting, E::closed, S::ending, {M::report_port_closed, M::end_by_role}},
    {S::accepting, E::cancel, STAY, {}},
    {S::accepting, E::extension_install, STAY, {M::install_extension}},
    {S::accepting, E::extension_cancel, STAY, {M::cancel_extension}},

    // Connection thread: reading the request and its body.
    {S::reading_request, E::ok, S::checking_request,
     {M::allocate_request_buffer, M::store_request_data, M::check_request_complete}},
    COMMON_ROWS(S::reading_request)
    {S::checking_request, E::finished, S::request_parsed,
     {M::parse_request, M::select_virtual_host, M::check_client_address}},
    {S::checking_request, E::incomplete, S::reading_request, {M::read_request_data}},
    {S::checking_request, E::need_body, S::checking_body, {M::check_body_complete}},
    COMMON_ROWS(S::checking_request)
    {S::reading_body, E::ok, S::checking_body, {M::store_body_data, M::check_body_complete}},
    COMMON_ROWS(S::reading_body)
    {S::checking_body, E::finished, S::request_parsed,
     {M::parse_request, M::select_virtual_host, M::check_client_address}},
    {S::checking_body, E::incomplete, S::reading_body, {M::read_request_data}},
    COMMON_ROWS(S::checking_body)

    // Resolving the URL.
    {S::request_parsed, E::get_request, S::resolving_get, {M::classify_url}},
    {S::request_parsed, E::post_request, S::resolving_post, {M::classify_url}},
    {S::request_parsed, E::update_request, S::resolving_update, {M::classify_url}},
    PARSED_ROWS(S::request_parsed)
    {S::resolving_get, E::file_url, S::resolving_file, {M::resolve_file}},
    {S::resolving_get, E::cgi_url, S::resolving_cgi, {M::resolve_file}},
    {S::resolving_get, E::filter_url, S::resolving_filter, {M::resolve_file}},
    // An image map inside a protected area asks for its credentials like any file.
    {S::resolving_get, E::map_url, S::checking_map_access, {M::check_access}},
    {S::resolving_get, E::extension_url, S::checking_extension_access, {M::check_access}},
    PARSED_ROWS(S::resolving_get)
    {S::resolving_file, E::plain_file, S::checking_file_access, {M::check_access}},
    {S::resolving_file, E::cgi_program, S::checking_file_access, {M::check_access}},
    {S::resolving_file, E::directory, S::checking_directory_access, {M::check_access}},
    PARSED_ROWS(S::resolving_file)
    {S::checking_file_access, E::ok, S::transferring,
     {M::prepare_file_response, M::send_response, M::transfer_file}},
    {S::checking_file_access, E::no_body, S::after_response, {M::send_response, M::check_keep_alive}},
    PARSED_ROWS(S::checking_file_access)
    {S::resolving_post, E::cgi_url, S::resolving_cgi, {M::resolve_file}},
    {S::resolving_post, E::filter_url, S::resolving_filter, {M::resolve_file}},
    {S::resolving_post, E::extension_url, S::checking_extension_access, {M::check_access}},
    {S::resolving_post, E::file_url, STAY, {M::reply_bad_request, M::close_connection}},
    {S::resolving_post, E::map_url, STAY, {M::reply_bad_request, M::close_connection}},
    PARSED_ROWS(S::resolving_post)
    {S::resolving_update, E::file_url, S::resolving_update_file, {M::resolve_file}},
    {S::resolving_update, E::cgi_url, STAY, {M::reply_bad_request, M::close_connection}},
    {S::resolving_update, E::filter_url, STAY, {M::reply_bad_request, M::close_connection}},
    {S::resolving_update, E::map_url, STAY, {M::reply_bad_request, M::close_connection}},
    {S::resolving_update, E::extension_url, STAY, {M::reply_bad_request, M::close_connection}},
    PARSED_ROWS(S::resolving_update)
    {S::resolving_update_file, E::plain_file, S::checking_update_access, {M::check_access}},
    {S::resolving_update_file, E::not_found, S::checking_update_access, {M::check_access}},
    {S::resolving_update_file, E::directory, STAY, {M::reply_forbidden, M::close_connection}},
    {S::resolving_update_file, E::cgi_program, STAY, {M::reply_forbidden, M::close_connection}},
    PARSED_ROWS_BUT_NOT_FOUND(S::resolving_update_file)
    {S::checking_update_access, E::ok, S::after_response,
     {M::perform_update, M::send_response, M::check_keep_alive}},
    PARSED_ROWS(S::checking_update_access)
    {S::transferring, E::finished, S::after_response, {M::check_keep_alive}},
    COMMON_ROWS(S::transferring)

    // Directories, CGI programs and filters.
    {S::checking_directory_access, E::ok, S::listing_directory, {M::look_for_default_page}},
    PARSED_ROWS(S::checking_directory_access)
    {S::listing_directory, E::plain_file, S::resolving_get, {M::classify_url}},
    {S::listing_directory, E::not_found, S::transferring,
     {M::build_directory_listing, M::send_response, M::transfer_file}},
    PARSED_ROWS_BUT_NOT_FOUND(S::listing_directory)
    {S::checking_map_access, E::ok, S::after_response,
     {M::resolve_image_map, M::send_response, M::check_keep_alive}},
    PARSED_ROWS(S::checking_map_access)
    {S::resolving_cgi, E::cgi_program, S::checking_cgi_access, {M::check_access}},
    {S::resolving_cgi, E::plain_file, S::checking_file_access, {M::check_access}},
    {S::resolving_cgi, E::directory, S::checking_directory_access, {M::check_access}},
    PARSED_ROWS(S::resolving_cgi)
    {S::checking_cgi_access, E::ok, S::running_cgi, {M::start_cgi_program, M::monitor_cgi}},
    PARSED_ROWS(S::checking_cgi_access)
    {S::running_cgi, E::alarm, STAY, {M::monitor_cgi}},
    {S::running_cgi, E::ok, STAY, {M::program_ended}},
    {S::running_cgi, E::finished, S::transferring,
     {M::collect_cgi_output, M::prepare_cgi_response, M::send_response, M::transfer_file}},
    {S::running_cgi, E::redirect, S::resolving_get, {M::classify_url}},
    {S::running_cgi, E::error_reply, STAY, {M::collect_cgi_output, M::send_response, M::close_connection}},
    COMMON_ROWS_BUT_ERROR_REPLY(S::running_cgi)
    {S::resolving_filter, E::cgi_program, S::checking_filter_access, {M::check_access}},
    {S::resolving_filter, E::plain_file, S::checking_filter_access, {M::check_access}},
    {S::resolving_filter, E::directory, S::checking_directory_access, {M::check_access}},
    PARSED_ROWS(S::resolving_filter)
    {S::checking_filter_access, E::ok, S::running_filter, {M::start_filter, M::monitor_cgi}},
    PARSED_ROWS(S::checking_filter_access)
    {S::running_filter, E::alarm, STAY, {M::monitor_cgi}},
    {S::running_filter, E::ok, STAY, {M::program_ended}},
    {S::running_filter, E::finished, S::transferring,
     {M::collect_cgi_output, M::prepare_cgi_response, M::send_response, M::transfer_file}},
    {S::running_filter, E::redirect, S::resolving_get, {M::classify_url}},
    {S::running_filter, E::error_reply, STAY, {M::collect_cgi_output, M::send_response, M::close_connection}},
    COMMON_ROWS_BUT_ERROR_REPLY(S::running_filter)

    // After the response: the next request on the connection, or its end.
    {S::after_response, E::ok, S::reading_request, {M::reset_for_next_request, M::read_request_data}},
    {S::after_response, E::close, STAY, {M::close_connection}},
    {S::after_response, E::linger, S::draining, {M::linger_after_reply}},
    COMMON_ROWS(S::after_response)

    // Extension agents.
    {S::checking_extension_access, E::ok, S::waiting_for_extension, {M::call_extension}},
    PARSED_ROWS(S::checking_extension_access)
    {S::waiting_for_extension, E::ok, S::extension_page, {M::receive_extension_page}},
    {S::waiting_for_extension, E::binary_reply, S::extension_page, {M::receive_extension_data}},
    {S::waiting_for_extension, E::multipart_reply, S::extension_multipart, {M::receive_extension_page}},
    {S::waiting_for_extension, E::multipart_binary_reply, S::extension_multipart, {M::receive_extension_data}},
    {S::waiting_for_extension, E::restart, S::extension_restart, {M::receive_extension_page}},
    {S::waiting_for_extension, E::kill_reply, S::extension_kill, {M::receive_extension_page}},
    {S::waiting_for_extension, E::error_reply, STAY,
     {M::receive_extension_error, M::send_response, M::close_connection}},
    {S::waiting_for_extension, E::redirect, STAY,
     {M::receive_extension_redirect, M::send_response, M::close_connection}},
    COMMON_ROWS_BUT_ERROR_REPLY(S::waiting_for_extension)
    {S::extension_page, E::ok, S::after_response,
     {M::prepare_extension_response, M::send_response, M::send_extension_body, M::check_keep_alive}},
    {S::extension_page, E::redirect, S::transferring, {M::prepare_cgi_response, M::send_response, M::transfer_file}},
    {S::extension_multipart, E::ok, S::waiting_for_extension,
     {M::prepare_extension_response, M::send_response, M::send_extension_body}},
    {S::extension_multipart, E::redirect, S::waiting_for_extension,
     {M::prepare_cgi_response, M::send_response, M::transfer_file}},
    {S::extension_restart, E::ok, STAY,
     {M::prepare_extension_response, M::send_response, M::send_extension_body, M::ask_master_restart,
      M::close_connection}},
    {S::extension_restart, E::redirect, STAY,
     {M::prepare_cgi_response, M::send_response, M::transfer_file, M::ask_master_restart, M::close_connection}},
    {S::extension_kill, E::ok, STAY,
     {M::prepare_extension_response, M::send_response, M::send_extension_body, M::ask_master_shutdown,
      M::close_connection}},
    {S::extension_kill, E::redirect, STAY,
     {M::prepare_cgi_response, M::send_response, M::transfer_file, M::ask_master_shutdown, M::close_connection}},

    // Draining after an error reply: what the client still sends is read and dropped for a
    // short time, then the connection is closed.
    {S::draining, E::ok, STAY, {M::drain_input}},
    {S::draining, E::closed, STAY, {M::close_connection}},
    {S::draining, E::error, STAY, {M::close_connection}},
    {S::draining, E::timeout, STAY, {M::close_connection}},
    {S::draining, E::ssl_error, STAY, {M::close_connection}},

    // Ending (entered through end_by_role, which raises the thread's role).
    {S::ending, E::master, STAY,
     {M::notify_stopping, M::report_closing, M::free_virtual_hosts_action, M::free_server_data, M::close_connection}},
    {S::ending, E::client, STAY, {M::flush_socket_requests, M::close_connection}},

    // Defaults state.
    {S::defaults, E::cancel, S::ending, {M::end_by_role}},
    {S::defaults, E::abort, S::ending, {M::end_by_role}},
    {S::defaults, E::fatal, STAY,
     {M::notify_stopping, M::report_closing, M::free_virtual_hosts_action, M::free_server_data,
      M::close_connection}},
    {S::defaults, E::shutdown, S::ending, {M::end_by_role}},
    {S::defaults, E::closed, S::ending, {M::end_by_role}},
    {S::defaults, E::error, S::ending, {M::report_socket_error, M::end_by_role}},
    {S::defaults, E::timeout, S::ending, {M::end_by_role}},
    IGNORED(unused) IGNORED(binary_reply) IGNORED(cgi_url) IGNORED(client) IGNORED(close) IGNORED(directory)
    IGNORED(error_reply) IGNORED(cgi_program) IGNORED(plain_file) IGNORED(filter_url) IGNORED(finished)
    IGNORED(forbidden) IGNORED(get_request) IGNORED(file_url) IGNORED(map_url) IGNORED(internal_error)
    IGNORED(kill_reply) IGNORED(master) IGNORED(incomplete) IGNORED(multipart_reply)
    IGNORED(multipart_binary_reply) IGNORED(ssl_accept) IGNORED(not_found) IGNORED(not_implemented) IGNORED(ok)
    IGNORED(overloaded) IGNORED(need_body) IGNORED(post_request) IGNORED(redirect) IGNORED(restart)
    IGNORED(no_body) IGNORED(retry_port) IGNORED(ssl_error) IGNORED(alarm) IGNORED(too_large)
    IGNORED(unauthorized) IGNORED(update_request) IGNORED(extension_url) IGNORED(extension_cancel)
    IGNORED(extension_install) IGNORED(reopen) IGNORED(linger)
};

// Turns the rows into tables at compile time, with one cell for each pair of state and event,
// found at state * HTTP_EVENT_COUNT + event. `S::defaults` names the state whose rows answer for a
// state that has none for an event. `extension_page`, for example, has no row for `closed`, so the
// defaults row applies: `end_by_role` runs and `ending` is next.
constexpr auto tables = dialog_build<S::count, HTTP_EVENT_COUNT, M::count>(rows, S::defaults);
// The functions behind the numbers in M: the entry at a module's number is that module's function.
// The bound is left to the compiler, so that the next line can compare it with `M::count`.
constexpr Module modules[] = {HTTP_MODULES(DIALOG_MODULE_FUNCTION)};
// Holds the two expansions of the list to the same length, so no module number the tables can hold
// points past the array.
static_assert(std::size(modules) == static_cast<std::size_t>(M::count));
// The number is written out on purpose beside `count`: a state added or taken out stops the build
// here, until this line is changed too. The enumerators run from 0 to 33, which makes `count` 34.
static_assert(static_cast<int>(S::count) == 34, "the agent's 34 states");
// The defaults state answers every event: nothing reaches a thread it cannot dispatch.
static_assert([] {
    // Walks the one line of the action table that belongs to `defaults`: its number is 33, so its
    // cells start at 33 * HTTP_EVENT_COUNT. An action of 0 means that no row was given. An IGNORED
    // row passes although it runs no module, since having a row is what counts. An event added to
    // the agent without a row in the defaults state stops the build here.
    for (int e = 0; e < HTTP_EVENT_COUNT; ++e)
        if (tables.action[static_cast<int>(S::defaults) * HTTP_EVENT_COUNT + e] == 0) return false;
    // Reached only when each event has its row. The lambda is called on the spot and reads only
    // `tables`, which is constexpr, so the compiler can work out the answer.
    return true;
}());

}  // namespace

// `constinit` makes the build fail unless this value is ready at compile time, so code that runs
// during the start-up of other files can already use it. The tables and modules have static
// storage and last as long as the program. A const object would normally be private to its file;
// the extern declaration in the header is what lets the agent's declaration see this one.
constinit const dialog_ref http_dialog = agent_dialog(tables, modules);

// Compares `name` with each entry in turn and returns the position of the match, which is the
// state's number because the list follows the order of S. The match is exact: "reading-request"
// gives 2, while "reading_request" or a capital letter gives -1. `name` has to be a terminated
// string, as it goes straight to strcmp.
int16_t http_dialog_state(const char* name) {
    // Same order as the enumerators of S, with hyphens for underscores. The check below compares
    // only the number of names, so a state moved in S has to be moved here by hand, or the
    // function returns another state's number.
    static constexpr const char* names[] = {
        "initial", "accepting", "reading-request", "checking-request", "reading-body",
        "checking-body", "request-parsed", "resolving-get", "resolving-file", "checking-file-access",
        "resolving-post", "resolving-update", "resolving-update-file", "checking-update-access", "transferring",
        "checking-directory-access", "listing-directory", "checking-map-access", "resolving-cgi",
        "checking-cgi-access", "running-cgi", "resolving-filter", "checking-filter-access", "running-filter", "after-response",
        "checking-extension-access", "waiting-for-extension", "extension-page", "extension-multipart",
        "extension-restart", "extension-kill", "draining", "ending", "defaults"};
    // Stops the build when a state has no name here. It also catches a comma forgotten between two
    // names: the compiler would join them into one string and the list would be one short.
    static_assert(std::size(names) == static_cast<std::size_t>(S::count));
    // The highest position is 33, so the cast to int16_t loses nothing.
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (std::strcmp(names[i], name) == 0) return static_cast<int16_t>(i);
    // No state has this number, since they start at 0; a caller has to test for it before using
    // the result as an index.
    return -1;
}

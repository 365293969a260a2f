/* http/events.h - the dialog events of the HTTP agent with the methods that lead to
 * them (event 0 is unused), and the two ways a module steers the dialog with one:
 * continue with it, or raise it as an exception. Owns nothing. */
#pragma once
#include <cstdint>

#include "kernel/agent.h"
#include "kernel/kernel.h"

// The events in their numbers' order, each with the methods (event names, priority) that
// lead to it; an event without a method is one the modules give themselves. This one list
// makes http_event, HTTP_EVENT_COUNT and the agent's method table (http/http.cpp).
#define HTTP_EVENTS(EVENT, METHOD)                                                              \
    EVENT(unused)                                                                               \
    EVENT(binary_reply) METHOD("WSX_BIN", binary_reply, 0)                                      \
    EVENT(cancel) METHOD("_CANCEL", cancel, 0)                                                  \
    EVENT(cgi_url)                                                                              \
    EVENT(client) METHOD("_CLIENT", client, 0)                                                  \
    EVENT(close)                                                                                \
    EVENT(directory)                                                                            \
    EVENT(error_reply) METHOD("WSX_ERROR", error_reply, 0)                                      \
    EVENT(abort)                                                                                \
    EVENT(cgi_program)                                                                          \
    EVENT(fatal)                                                                                \
    EVENT(plain_file)                                                                           \
    EVENT(filter_url)                                                                           \
    EVENT(finished) METHOD("TRAN_PUT_OK", finished, 0) METHOD("SSL_PUTF_OK", finished, 0)       \
    EVENT(forbidden)                                                                            \
    EVENT(get_request)                                                                          \
    EVENT(file_url)                                                                             \
    EVENT(map_url)                                                                              \
    EVENT(internal_error)                                                                       \
    EVENT(kill_reply) METHOD("WSX_KILL", kill_reply, 0)                                         \
    EVENT(master) METHOD("_MASTER", master, 0)                                                  \
    EVENT(incomplete)                                                                           \
    EVENT(multipart_reply) METHOD("WSX_MULTIPART", multipart_reply, 0)                          \
    EVENT(multipart_binary_reply) METHOD("WSX_MBIN", multipart_binary_reply, 0)                 \
    EVENT(ssl_accept) METHOD("SSL_ACCEPT", ssl_accept, 0)                                       \
    EVENT(not_found)                                                                            \
    EVENT(not_implemented)                                                                      \
    EVENT(ok) METHOD("SOCK_INPUT_OK", ok, 0) METHOD("SOCK_OUTPUT_OK", ok, 0)                    \
        METHOD("SOCK_READ_OK", ok, 0) METHOD("SOCK_WRITE_OK", ok, 0) METHOD("WSX_OK", ok, 0)    \
        METHOD("SSL_READ_OK", ok, 0) METHOD("SSL_WRITE_OK", ok, 0)                              \
    EVENT(overloaded)                                                                           \
    EVENT(need_body)                                                                            \
    EVENT(post_request)                                                                         \
    EVENT(redirect) METHOD("WSX_REDIRECT", redirect, 0)                                         \
    EVENT(restart) METHOD("_RESTART", restart, 0) METHOD("WSX_RESTART", restart, 0)             \
    EVENT(no_body)                                                                              \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 255)                                           \
    EVENT(closed) METHOD("SOCK_CLOSED", closed, 0) METHOD("TRAN_CLOSED", closed, 0)             \
    EVENT(error) METHOD("SOCK_ERROR", error, 0) METHOD("TRAN_ERROR", error, 0)                  \
    EVENT(retry_port)                                                                           \
    EVENT(timeout) METHOD("SOCK_TIMEOUT", timeout, 0)                                           \
    EVENT(ssl_error) METHOD("SSL_ERROR", ssl_error, 0)                                          \
    EVENT(alarm) METHOD("TIME_ALARM", alarm, 50)                                                \
    EVENT(too_large)                                                                            \
    EVENT(unauthorized)                                                                         \
    EVENT(update_request)                                                                       \
    EVENT(extension_url)                                                                        \
    EVENT(extension_cancel) METHOD("WSX_CANCEL", extension_cancel, 0)                           \
    EVENT(extension_install) METHOD("WSX_INSTALL", extension_install, 0)                       \
    EVENT(reopen) METHOD("REOPEN", reopen, 0) /* from the kernel on SIGUSR1 */                   \
    EVENT(linger)

enum class http_event : int16_t { HTTP_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
constexpr int16_t HTTP_EVENT_COUNT = static_cast<int16_t>(http_event::count);

// The dialog continues with `event` after the current vector.
inline void continue_with(http_event event) { next_event = static_cast<int16_t>(event); }
// The rest of the vector is dropped and `event` is dispatched in the current state.
inline void raise_event(http_event event) { raise_fault(static_cast<int16_t>(event)); }

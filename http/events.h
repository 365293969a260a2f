/* http/events.h - the dialog events of the HTTP agent, numbered as its methods
 * declare them (event 0 is unused), and the two ways a module steers the dialog
 * with one: continue with it, or raise it as an exception. Owns nothing. */
#pragma once
#include <cstdint>

#include "kernel/kernel.h"

enum class HttpEvent : int16_t {
    unused = 0,
    binary_reply = 1,            // "WSX_BIN"
    cancel = 2,                  // "_CANCEL"
    cgi_url = 3,
    client = 4,                  // "_CLIENT"
    close = 5,
    directory = 6,
    error_reply = 7,             // "WSX_ERROR"
    abort = 8,
    cgi_program = 9,
    fatal = 10,
    plain_file = 11,
    filter_url = 12,
    finished = 13,               // "TRAN_PUT_OK", "SSL_PUTF_OK"
    forbidden = 14,
    get_request = 15,
    file_url = 16,
    map_url = 17,
    internal_error = 18,
    kill_reply = 19,             // "WSX_KILL"
    master = 20,                 // "_MASTER"
    incomplete = 21,
    multipart_reply = 22,        // "WSX_MULTIPART"
    multipart_binary_reply = 23, // "WSX_MBIN"
    ssl_accept = 24,             // "SSL_ACCEPT"
    not_found = 25,
    not_implemented = 26,
    ok = 27,                     // "SOCK_INPUT_OK", "SOCK_OUTPUT_OK", "SOCK_READ_OK", ...
    overloaded = 28,
    need_body = 29,
    post_request = 30,
    redirect = 31,               // "WSX_REDIRECT"
    restart = 32,                // "_RESTART", "WSX_RESTART"
    no_body = 33,
    shutdown = 34,               // "SHUTDOWN"
    closed = 35,                 // "SOCK_CLOSED", "TRAN_CLOSED"
    error = 36,                  // "SOCK_ERROR", "TRAN_ERROR"
    retry_port = 37,
    timeout = 38,                // "SOCK_TIMEOUT"
    ssl_error = 39,              // "SSL_ERROR"
    alarm = 40,                  // "TIME_ALARM"
    too_large = 41,
    unauthorized = 42,
    update_request = 43,
    extension_url = 44,
    extension_cancel = 45,       // "WSX_CANCEL"
    extension_install = 46,      // "WSX_INSTALL"
    reopen = 47,                 // "REOPEN" (from the kernel on SIGUSR1)
};
constexpr int16_t HTTP_EVENT_COUNT = 48;

// The dialog continues with `event` after the current vector.
inline void continue_with(HttpEvent event) { next_event = static_cast<int16_t>(event); }
// The rest of the vector is dropped and `event` is dispatched in the current state.
inline void raise_event(HttpEvent event) { raise_fault(static_cast<int16_t>(event)); }

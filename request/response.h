/* request/response.h - the text sent before (or instead of) a response body: the
 * status line and header fields, and for redirects and errors the whole response
 * with its small HTML body built from the configured or built-in error page parts.
 * Owns the status table, the CGI error texts, the server name and the error
 * counter. Error page template files are read once and kept until they change. */
#pragma once
#include <cstdint>

#include "request/request.h"

struct status_entry {
    const char* code;
    const char* text;
};
// Indexed by `status`; ends with an empty pair.
inline constexpr status_entry status_table[] = {
    {"200", "Ok"},
    {"201", "Created"},
    {"202", "Accepted"},
    {"203", "Partial information"},
    {"204", "No content"},
    {"301", "Moved"},
    {"302", "Found"},
    {"303", "Method"},
    {"304", "Not modified"},
    {"400", "Bad request"},
    {"401", "Unauthorized"},
    {"402", "Payment required"},
    {"403", "Forbidden"},
    {"404", "Not found"},
    {"412", "Precondition failed"},
    {"413", "Request entity too large"},
    {"500", "Internal error"},
    {"501", "Not implemented"},
    {"502", "Service temporarily overloaded"},
    {"503", "Service unavailable"},
    {"", ""},
};
constexpr uint16_t STATUS_COUNT = 20;
static_assert(sizeof(status_table) / sizeof(status_table[0]) == STATUS_COUNT + 1);

// Indexed by `cgi_error`; ends with an empty text.
inline constexpr const char* cgi_error_texts[] = {
    "Undetermined error",
    "Insufficient resources to run this CGI program",
    "CGI arguments are too long - request was refused",
    "Cannot create stdin stream for CGI",
    "Cannot create CGI process - program not found",
    "CGI process ended with an error status",
    "CGI process was interrupted before ending",
    "Internal server error while running CGI",
    "",
};
constexpr uint16_t CGI_ERROR_COUNT = 8;

// The text of every "Server:" field: "Orvane" until the program entry sets its banner.
extern const char* server_name;
// Error pages built for a status of 9 or more other than 10 (read by the control panel).
extern uint32_t error_count;

// Size of the output buffer (the connection thread's request buffer).
constexpr uint16_t RESPONSE_BUFFER_SIZE = 32001;

// Writes the status line and header (and for redirects and errors the body too) from the
// start of `buffer` (RESPONSE_BUFFER_SIZE bytes), zero-terminated; returns the buffer. Empty
// when `raw_output` is set. Never writes CR or LF inside a field value, and never beyond the
// buffer (a CGI header too long for it is cut after its last whole field).
char* response_header(http_request* request, char* buffer);
// Appends the header fields and body of an error or body-less response to the zero-terminated
// text in `buffer` (RESPONSE_BUFFER_SIZE bytes); returns the buffer. Clears `cgi_error`.
char* error_response(http_request* request, char* buffer);
// Forgets the cached error page template files (read again on next use).
void response_forget_templates();

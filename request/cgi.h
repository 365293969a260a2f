/* request/cgi.h - CGI programs and filters as the connection thread sees them, and
 * the names of temporary files. This build starts no programs: a start fails with
 * CGI error 4 ("Cannot create CGI process - program not found"), which the thread
 * answers with 500. temp_file_name returns a new string the caller frees. */
#pragma once

#include "request/request.h"

// 0 when the program was started (`process` set); -1 on failure with `cgi_error` set.
[[nodiscard]] int cgi_start(http_request* request);
// The same for a filter.
[[nodiscard]] int filter_start(http_request* request);
// 0 running, 1 ended, 2 failed (`cgi_error` set).
[[nodiscard]] int cgi_poll(http_request* request);
// Ends the process record; `process` := 0.
void cgi_close(http_request* request);
// Reads the header of the program's output file; 1 when it asks for a local redirect, else 0.
[[nodiscard]] int cgi_reparse_file(http_request* request);
// A new string: "pipe" and a program-wide counter (at least four digits, 1 to 10000 then 1
// again), "." and `extension`, in server:temp-dir (or the current directory when that is not
// a directory). Null when memory is short.
[[nodiscard]] char* temp_file_name(const http_request* request, const char* extension);

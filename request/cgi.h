/* request/cgi.h - CGI programs and filters: the input and output files, the command
 * line, the working directory and the CGI/1.1 environment of a program; its start, its
 * polling and its end through the process layer (util/process.h); and the parsing of
 * its output header (or of an extension agent's reply held in memory) into the
 * response. The files and strings made here belong to the request record, which
 * request_reset releases (and deletes). temp_file_name and temp_file_create hand new
 * strings to the caller. */
#pragma once

#include <cstdio>

#include "request/request.h"
#include "util/symbols.h"

// 0 when the program was started (`process` set, `file_name` the output file); -1 on failure
// with `cgi_error` set: 1 no memory or no output file, 3 no input file, 4 the program could not
// be started (exec failure included).
[[nodiscard]] int cgi_start(http_request* request);
// The same for a filter: the requested file (GET, HEAD) or the body (POST) through the filter
// program named in `script_name`. 7 for another method.
[[nodiscard]] int filter_start(http_request* request);
// 0 running, 1 ended, 2 failed (`cgi_error` set: 6 ended by a signal, 7 no process).
[[nodiscard]] int cgi_poll(http_request* request);
// Ends the process record: an ended program is closed, a running one killed with its group;
// `process` := 0.
void cgi_close(http_request* request);
// A new table of the CGI variables of the request (names already in their NAME form), or
// null when memory is short. Variables from the request (header and form fields) never
// replace the server's own environment, the cgi-environment section or a fixed variable, and
// never make a loader or shell variable.
[[nodiscard]] symbol_table* cgi_environment_table(http_request* request);
// Reads the header of the output file (`file_name`): header fields into `header_table`,
// Status into `cgi_status`, Location into `url` (local redirect, 302 or 404); `body_offset`
// and `file_size` tell what of the file is the body. 1 when the program asked for a local
// redirect (the output file is deleted then), else 0.
[[nodiscard]] int cgi_reparse_file(http_request* request);
// The same for an output of `file_size` bytes held in memory (an extension agent's reply).
[[nodiscard]] int cgi_reparse_memory(http_request* request, const char* output);
// A new string: "pipe" and a program-wide counter (at least four digits, 1 to 10000 then 1
// again), "." and `extension`, in server:temp-dir (or the current directory when that is not
// a directory), made absolute. Null when memory is short.
[[nodiscard]] char* temp_file_name(const http_request* request, const char* extension);
// Creates the next temporary file that does not exist yet (never through a symbolic link,
// mode 0600), skipping names that exist. A descriptor open for writing (close-on-exec) with
// *name a new string holding its name; -1 with *name null when no file could be made.
[[nodiscard]] int temp_file_create(const http_request* request, const char* extension, char** name);
// temp_file_create as a binary stream, or null.
[[nodiscard]] std::FILE* temp_file_open(const http_request* request, const char* extension, char** name);

/* request/resolve.h - URL classification and the mapping of a URL to a file:
 * alias sections, the CGI directory, extension agents and filters, language and
 * extension alternatives, the checks on the file found, and absolute URLs of this
 * server for redirects. New strings are the caller's (heap_free) unless stored in
 * the request, which then owns them. A mapped file never lies outside the root it
 * was mapped under (web-pages, CGI or alias directory). */
#pragma once
#include <cstddef>
#include <cstdint>

#include "request/request.h"
#include "util/symbols.h"

// request_classify results.
constexpr int CLASS_REFUSED = 0;    // reply 404
constexpr int CLASS_FILE = 1;
constexpr int CLASS_MAP = 2;        // image map
constexpr int CLASS_CGI = 3;
constexpr int CLASS_EXTENSION = 4;  // extension agent
constexpr int CLASS_FILTER = 5;

// request_check_file results.
constexpr int CHECK_FILE = 1;       // serve `file_name` (file_size, file_date, file_time are set)
constexpr int CHECK_DIRECTORY = 2;  // a directory named with a final "/": default page or listing
constexpr int CHECK_PROGRAM = 3;    // run the CGI program
constexpr int CHECK_ERROR = 4;      // `status` set: redirect (302), illegal name (403), no memory (502)
constexpr int CHECK_NOT_FOUND = 5;  // `status` 13 (404)

// Size of the buffers given to full_server_url.
constexpr std::size_t SERVER_URL_SIZE = 2048;

// Sets `kind` and says what the URL is (CLASS_*). CLASS_REFUSED for a URL not beginning with
// "/" and for a CGI URL while cgi:enabled is not "1".
[[nodiscard]] int request_classify(http_request* request);
// True once after request_check_file of this very request read the notification queue of the
// directory names (its error page then needs no second read); false for any other request
// and once another URL was mapped since.
[[nodiscard]] bool request_names_checked(const http_request* request);
// When the last request_check_file of `request` serves another name than its URL's (a
// language or extension alternative): 1 and in *url the URL of that name, a new string the
// caller frees; the area that protects the file may be another than the URL's. 0 (*url null)
// when the URL names the file itself; -1 when memory is short.
[[nodiscard]] int request_alternative_url(const http_request* request, char** url);
// Maps the URL to `file_name` and checks it (CHECK_*), with one file status lookup for the
// file found. A CGI URL naming a readable file that is not a program is served as a file when
// cgi:mixed-url is "1" and refused with 403 otherwise.
[[nodiscard]] int request_check_file(http_request* request);
// Frees `path_info`, `script_path`, `script_name`, `file_name`; sets `file_name` (and for CGI
// and filter requests the script fields) and returns it; null when memory is short.
char* map_url_to_file(http_request* request);
// A new string: the file name for `url` under the alias, CGI or web-pages root; null when
// memory is short.
[[nodiscard]] char* resolve_uri(const symbol_table* config, const char* webpages_dir, const char* cgi_dir,
                                const char* url, const char* cgi_url);
// The alias symbol of `section` whose key is a path prefix of `url` (segment-wise, ignoring
// case), or null; *rest (when given) points into `url` after the prefix ("" or "/...").
const symbol* find_alias(const symbol_table* table, const char* url, const char* section,
                         const char** rest = nullptr);
// The extension agent serving the URL (also copied to `wsx_agent`, with `path_info` set), or null.
const char* find_extension_agent(http_request* request);
// The filter program configured for the URL's extension, or null. Owned by the configuration.
const char* filter_program(const http_request* request);
// A new string naming a readable alternative of `name` (itself, ".htm"/".html" exchanged,
// Accept-Language variants), or null.
[[nodiscard]] char* find_alternative(const http_request* request, const char* name);
// Writes an absolute URL of this server for `path` (plus `suffix`) into `buffer` (at least
// SERVER_URL_SIZE bytes) and returns it. Blanks, control characters, '"', '<' and '>' are
// written as %XX escapes, so the text is safe in a header field and in an HTML attribute.
char* full_server_url(const http_request* request, char* buffer, const char* path, const char* suffix);
// The host name under which the server is addressed: server:hostname, else the Host field,
// else the machine's host name. Borrowed text.
const char* server_host_name(const http_request* request);


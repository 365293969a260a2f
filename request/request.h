/* request/request.h - the per-request record of a connection thread and the
 * parsing of the request text: request line, header fields, in-memory body,
 * keep-alive decision and Basic credentials; also the framing check that tells
 * the connection thread when a request (and its body) has arrived.
 * The record owns every text field it holds (tracked allocator) and its
 * temporary files; request_reset frees them all. `config` is borrowed. */
#pragma once
#include <cstdint>

#include "util/memory.h"
#include "util/symbols.h"

struct request_settings;  // request/settings.h

// Status indices (the `status` field; the table of codes and texts is in request/response.h).
constexpr uint16_t STATUS_OK = 0;                    // 200
constexpr uint16_t STATUS_CREATED = 1;               // 201
constexpr uint16_t STATUS_ACCEPTED = 2;              // 202
constexpr uint16_t STATUS_PARTIAL = 3;               // 203
constexpr uint16_t STATUS_NO_CONTENT = 4;            // 204
constexpr uint16_t STATUS_MOVED = 5;                 // 301
constexpr uint16_t STATUS_FOUND = 6;                 // 302
constexpr uint16_t STATUS_METHOD = 7;                // 303
constexpr uint16_t STATUS_NOT_MODIFIED = 8;          // 304
constexpr uint16_t STATUS_BAD_REQUEST = 9;           // 400; this index and above are errors
constexpr uint16_t STATUS_UNAUTHORIZED = 10;         // 401
constexpr uint16_t STATUS_PAYMENT_REQUIRED = 11;     // 402
constexpr uint16_t STATUS_FORBIDDEN = 12;            // 403
constexpr uint16_t STATUS_NOT_FOUND = 13;            // 404
constexpr uint16_t STATUS_PRECONDITION_FAILED = 14;  // 412
constexpr uint16_t STATUS_TOO_LARGE = 15;            // 413
constexpr uint16_t STATUS_INTERNAL_ERROR = 16;       // 500
constexpr uint16_t STATUS_NOT_IMPLEMENTED = 17;      // 501
constexpr uint16_t STATUS_OVERLOADED = 18;           // 502
constexpr uint16_t STATUS_UNAVAILABLE = 19;          // 503: out of descriptors for the moment

// Method indices (`method`) and their names; the list ends with an empty name.
constexpr uint16_t METHOD_GET = 0;
constexpr uint16_t METHOD_HEAD = 1;
constexpr uint16_t METHOD_POST = 2;
constexpr uint16_t METHOD_PUT = 3;
constexpr uint16_t METHOD_DELETE = 4;
constexpr uint16_t METHOD_MOVE = 5;
constexpr uint16_t METHOD_COPY = 6;
inline constexpr const char* method_names[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "MOVE", "COPY", ""};

// Protocol indices (`protocol`) and their names; the list ends with an empty name.
constexpr uint16_t PROTOCOL_HTTP = 0;
constexpr uint16_t PROTOCOL_HTTP_09 = 1;
constexpr uint16_t PROTOCOL_HTTP_10 = 2;
constexpr uint16_t PROTOCOL_HTTP_11 = 3;
inline constexpr const char* protocol_names[] = {"HTTP", "HTTP/0.9", "HTTP/1.0", "HTTP/1.1", ""};

// Request kinds (`kind`).
constexpr uint16_t KIND_FILE = 0;       // also directory, image map, default page
constexpr uint16_t KIND_CGI = 1;
constexpr uint16_t KIND_EXTENSION = 2;  // served by an extension agent
constexpr uint16_t KIND_FILTER = 3;

// Longest request path accepted; a longer one gives 413 and a `url` cut to 80 characters.
constexpr uint16_t REQUEST_PATH_MAX = 255;

// One per connection thread (inside its context). Text fields: owned, zero-terminated,
// tracked allocator, freed (and nulled) by request_reset, null when absent. Flags are 0 or 1.
// The identity of a file as one status lookup saw it: a file whose identity is unchanged
// has the same contents, provided its change time lies in the past (see http/filecache.h).
struct file_identity {
    uint64_t device;
    uint64_t inode;
    int64_t size;
    int64_t modified_ns;  // modification time, nanoseconds since the epoch
    int64_t changed_ns;   // status change time, nanoseconds since the epoch
};

struct http_request {
    uint16_t status;           // index into the status table; 0 = 200 Ok
    uint16_t method;           // METHOD_*
    uint16_t protocol;         // PROTOCOL_*
    int16_t keep_alive_left;   // further requests allowed on this connection
    uint16_t port;             // server port of the connection (redirect URLs, CGI Server-Port)
    uint16_t secure;           // the connection came through the SSL agent (https:// URLs, HTTPS=on for programs)
    uint16_t kind;             // KIND_*
    uint16_t cgi_error;        // 0 none, else index into the CGI error texts (request/response.h)
    uint32_t socket;           // the connection's socket handle
    char* request_line;        // the first line as written to the access log
    char* url;                 // decoded path, "." and ".." resolved, no query
    char* query;               // text after the first "?", as received
    const char* extension;     // borrowed: the last "." of `url` (or a constant), or null
    char* file_name;           // the file that serves the request
    char* user;                // Basic credentials: user, lower-cased
    char* password;            // Basic credentials: password
    char* realm;               // realm of the protected area the URL lies in
    char* host_name;           // key of the chosen virtual host (a host text, as webpages_dir)
    char* script_path;         // CGI: directory of the program; filter: directory of the file
    char* script_name;         // CGI: URL of the program; filter: the request URL
    char* path_info;           // CGI: path after the program; extension: path after the alias
    char* post_data;           // in-memory body: content_length bytes and a zero byte
    char* referer;             // whole Referer value (query included)
    char* user_agent;          // User-Agent value, kept for the log (a program's answer
                               // replaces the header table)
    char* post_file;           // temporary file holding the body, or null
    char* cgi_status;          // "status" line of CGI output
    char** cgi_environment;    // owned null-terminated NAME=value array, or null
    char* wsx_agent;           // extension agent serving the request
    // The virtual host's texts: each a block of its own, outside `memory`, so that a
    // kept connection holds them from one request to the next (see request_set_host).
    char* webpages_dir;        // the virtual host's web-pages directory
    char* cgi_dir;             // the virtual host's CGI directory
    char* webmask;             // the virtual host's address mask
    uint16_t send_body;        // the file body is sent (GET; cleared by a 304 or HEAD)
    uint16_t temp_file;        // `file_name` is a temporary file, deleted at the end
    uint16_t keep_alive;       // the connection stays open after this response
    uint16_t host_specific;    // virtual host found by Host field or address
    uint16_t default_page;     // see static.h find_default_page / check_if_modified
    uint16_t raw_output;       // CGI output is a complete HTTP response
    uint16_t authenticated;    // `user` was checked against a realm (a password or the SSL agent)
    uint16_t cgi_dropped;      // header lines of the program's output left out (too long or too many)
    int32_t file_size;         // body bytes to send
    file_identity file_id;     // what the one status lookup said of `file_name` (size 0 and
                               // inode 0 when not known)
    int32_t file_date;         // last modified, local YYYYMMDD
    int32_t file_time;         // last modified, local HHMMSSCC
    int32_t body_offset;       // where in `file_name` the body to send begins
    int32_t cgi_deadline_date;
    int32_t cgi_deadline_time;
    uint32_t content_length;   // request body length (Content-Length); 32-bit, see request_frame
    symbol_table* config;      // borrowed: the virtual host's configuration table
    const request_settings* settings;  // borrowed: what the host's table says that every
                                       // request reads, or null (then `config` is read); set
                                       // with the host, cleared with the record
    symbol_table* header_table;  // owned: lower-cased field names -> values
    int16_t timeout;           // connection time-out in seconds (server:timeout)
    uint32_t process;          // running CGI process, 0 when none
    // The socket whose keep-alive option has been set (0 = none yet): the option is set
    // once per connection, not again for each request on it. Kept by request_init.
    uint32_t keepalive_socket;
    // Owned, held aside by request_next for the next request on the connection, where
    // nothing reads them: the header table as the request left it (request_parse takes it
    // back and keeps the fields that come again, in the same order, without copying them
    // anew), and the virtual host's texts (taken back by request_set_host when they are
    // the same). Null otherwise; request_reset frees them.
    symbol_table* kept_headers;
    char* kept_host[4];  // host_name, webpages_dir, cgi_dir, webmask
    // The caller's stamp of the host texts held (0: none): request_set_host given the same
    // stamp again takes the kept texts back without comparing them.
    uint64_t host_stamp;
    // Where this request ends in the text given to request_parse: just after the header's
    // empty line plus the in-memory body (or after the only line of a one-line request).
    uint32_t request_end;
    // Owned copy of the bytes that followed the request (the start of the next pipelined
    // request), kept by request_parse when it is told the text's size; see request_take_pipelined.
    char* pipelined;
    uint16_t pipelined_size;
    // Owned: the memory of the request. Every text field above but the host texts
    // (REQUEST_TEXTS) is a block of this transaction, given to it with request_own, so that
    // request_reset frees them all in one step and request_next releases them for the next
    // request, keeping the transaction itself. Made at the first text.
    memory_transaction* memory;
};

// The text fields the record owns that are blocks of its memory. A text stored in one of
// them without request_own joins the memory when the record is released.
inline constexpr char* http_request::*REQUEST_TEXTS[] = {
    &http_request::request_line, &http_request::url,         &http_request::query,
    &http_request::file_name,    &http_request::user,        &http_request::password,
    &http_request::realm,        &http_request::script_path, &http_request::script_name,
    &http_request::path_info,    &http_request::post_data,   &http_request::referer,
    &http_request::post_file,    &http_request::cgi_status,  &http_request::wsx_agent,
    &http_request::pipelined,    &http_request::user_agent,
};
// The host texts, owned by the record on their own (request_reset frees them).
inline constexpr char* http_request::*REQUEST_HOST_TEXTS[] = {
    &http_request::host_name, &http_request::webpages_dir, &http_request::cgi_dir, &http_request::webmask,
};

// All fields to 0 or null, then `default_page` := 1; `config`, `host_specific`, the CGI
// deadline and `keepalive_socket` are left as they are; then request_set_limits. Call it on a
// fresh record or after request_reset (it does not free anything).
void request_init(http_request* request);
// `timeout` := server:timeout, `keep_alive_left` := server:keep-alive-max (decimal, from
// `settings`, else read through config_value on `config`; a null `config` reads the
// built-in defaults).
void request_set_limits(http_request* request);
// Releases what the request holds: the header table, CGI environment and process, its
// memory (every text field, in one step), the body file (deleted unless cgi:debug is "1")
// and a temporary `file_name` (deleted for kind 0, or for the other kinds unless
// cgi:debug is "1"); then clears the record as request_init does, without reading the
// limits. Safe to call twice.
void request_reset(http_request* request);
// Makes a block (a text just allocated with the tracked allocator, or null) part of the
// request's memory and returns it: what is stored in a text field of the record must be.
// Null when memory is too short for the record's transaction (the block is then freed).
[[nodiscard]] char* request_own(http_request* request, char* block);

// Ends the request and prepares the record for the next one on the same connection: what
// request_reset then request_init do, except that the header table (emptied) and the
// virtual host's texts are kept aside to be used again instead of made anew, and that
// `timeout` and `keep_alive_left` stay as they are instead of being read again (the
// caller sets the count; the next request_set_limits reads both for the next host).
void request_next(http_request* request);
// Frees the texts of a request whose answer is out whole while they are still in the cache
// (request_next would free them a turn later, when they are not): every text field and
// `extension` become null; the header table, the host texts and every other field stay.
// Only a request that holds nothing outside its memory (no program, CGI environment, body
// file, temporary file, nor bytes of a next request) is released: false, and nothing done,
// for any other.
bool request_release_texts(http_request* request);
// host_name, webpages_dir, cgi_dir and webmask := copies of the texts (a null text gives "");
// the copies kept by request_next serve again when they are equal. A copy that memory is too
// short for leaves its field null. `stamp` (not 0) names these four texts for the caller:
// given again with the texts kept, they serve without being compared, so a new stamp is
// due whenever one of the texts may have changed.
void request_set_host(http_request* request, const char* name, const char* webpages, const char* cgi_dir,
                      const char* webmask, uint64_t stamp = 0);

// Parses the request text (zero-terminated, modified in place up to `request_end`; the body
// may hold zero bytes as long as `content_length` of them follow the header). Returns 1 when
// the request line named a known method, else 0 with `status` set: 16 (500) no method,
// 17 (501) unknown method, 15 (413) path longer than 255, 9 (400) a path whose dots could
// not be resolved. `url` has single slashes between its components. The in-memory body is taken
// only when `post_file` is null. Sets `request_end`. When `size` (the bytes held, the
// connection's buffer_used) is given and the body is not in a file, the bytes from
// `request_end` to `size` are kept in `pipelined` (left out when memory is short).
[[nodiscard]] int request_parse(http_request* request, char* text, uint32_t size = 0);
// Applies the settings of the virtual host chosen for the parsed request (`config` is the
// host's, its limits read): the keep-alive decision (`keep_alive`; the socket's keep-alive
// option is set once per connection) and the letter case of the Basic password
// (security:password-case "0" lower-cases it). Call it after request_parse and the choice
// of the host, never before: a host's own keys must decide.
void request_apply_host(http_request* request);
// The value of a header field (name matched case-insensitively), or "" when absent. Never null.
const char* request_header(const http_request* request, const char* name);
// The same for a name given in lower case (as the table keeps them), looked up as it stands.
const char* request_field(const http_request* request, const char* lower_name);
// A new copy of the first request line for the access log: blanks other than the first and
// the last written as "%20"; cut to 1024 characters. Null when memory is short.
[[nodiscard]] char* request_line_for_log(const char* line);
// A new string: the Host value lower-cased, cut at the first ":", one trailing "." removed.
// Null when memory is short.
[[nodiscard]] char* normalise_host(const char* host);

// Framing: what the bytes received so far hold. The connection thread's completeness check
// calls it after removing leading white space from its buffer. A body that goes to a file
// takes exactly content_length bytes; bytes after it belong to the next request.
struct request_extent {
    uint32_t header_length;   // offset just after the empty line ending the header (or after
                              // the only line of a one-line request, one that names no
                              // "HTTP/" version); 0 while incomplete
    uint32_t content_length;  // the Content-Length value; 0 when absent
    uint32_t body_received;   // body bytes already held after the header
};
constexpr int REQUEST_INCOMPLETE = 0;     // read more
constexpr int REQUEST_COMPLETE = 1;       // header and any body are all in the buffer
constexpr int REQUEST_NEED_BODY = 2;      // body still arriving; it fits the buffer
constexpr int REQUEST_BODY_TO_FILE = 3;   // body goes whole to a temporary file (`post_file`):
                                          // it does not fit `limit`, or the type is multipart
constexpr int REQUEST_CHUNKED = 4;        // "Transfer-Encoding: chunked": the body, decoded, goes
                                          // to a temporary file (request/chunked.h); its length
                                          // is known at its end
constexpr int REQUEST_TOO_LARGE = -1;     // Content-Length above 2^31-1: reply 413
constexpr int REQUEST_BAD_HEADER = -2;    // Content-Length not a number, two differing ones,
                                          // both it and chunked, or a zero byte in the header: 400
constexpr int REQUEST_BAD_ENCODING = -3;  // a Transfer-Encoding other than chunked: 501
// `data` holds `size` bytes (the header text need not be zero-terminated); `limit` is the
// most the buffer keeps (32 000). Content-Length, Content-Type and Transfer-Encoding are
// found among the header lines whatever their letter case. Fills `extent` in every case.
[[nodiscard]] int request_frame(const char* data, uint32_t size, uint32_t limit, request_extent* extent);
// Pipelining: copies the kept `pipelined` bytes to the start of `buffer` (which holds at least
// 32 001 bytes), zero-terminates them, frees the copy and returns their number: the new
// buffer_used (0 when nothing followed the request). Call after the response has been sent
// and before request_reset; when the result is not 0, run the completeness check on the
// buffer before asking for more data (the next request may already be whole).
[[nodiscard]] uint16_t request_take_pipelined(http_request* request, char* buffer);

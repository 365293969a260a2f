// The request record: life cycle, parsing of the request text and framing.
#include "request/request.h"
#include "request/settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request/cgi.h"
#include "net/socklayer.h"
#include "request/defaults.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/url.h"

namespace {

static_assert(std::char_traits<char>::length(protocol_names[PROTOCOL_HTTP_09]) == 8 &&
              std::char_traits<char>::length(protocol_names[PROTOCOL_HTTP_10]) == 8 &&
              std::char_traits<char>::length(protocol_names[PROTOCOL_HTTP_11]) == 8);

constexpr std::size_t LOG_LINE_MAX = 1024;       // request_line_for_log cuts here
constexpr std::size_t AUTHORIZATION_MAX = 1000;  // Base64 characters of Basic credentials read
constexpr std::size_t URL_LOG_CUT = 80;          // `url` of a refused long path
constexpr std::size_t FIELD_NAME_MAX = 255;      // request_header looks up names up to this long


void free_text(char** field) { heap_free_ptr(field); }

// A new copy of `length` bytes of text, or null.
char* copy_text(const char* text, std::size_t length) {
    if (length >= 0xFFFF) return nullptr;
    return heap_strndup(nullptr, text, length);
}

// Collapses every run of slashes into one, in place: "//private/x" and "/private/x" must
// name the same protected area and the same file.
void collapse_slashes(char* path) {
    char* out = path;
    for (const char* p = path; *p; ++p)
        if (*p != '/' || out == path || out[-1] != '/') *out++ = *p;
    *out = '\0';
}

// True when a component of the path is made of dots only (".", "..", "..."): such a
// component could climb above the root, and dot resolution leaves none behind.
bool has_dot_component(const char* path) {
    const char* p = path;
    while (*p) {
        while (*p == '/') ++p;
        const char* start = p;
        bool dots_only = true;
        while (*p && *p != '/') {
            if (*p != '.') dots_only = false;
            ++p;
        }
        if (p > start && dots_only) return true;
    }
    return false;
}

// True when the path is as decoding and resolving would leave it: no escape, no backslash,
// no run of slashes and no component that begins with a dot (so none made of dots only);
// *length is then its length.
bool plain_path(const char* path, std::size_t* length) {
    if (path[0] == '.' || std::strpbrk(path, "%\\") || std::strstr(path, "/.") || std::strstr(path, "//"))
        return false;
    *length = std::strlen(path);
    return true;
}

// Offset just after the empty line (LF or CR LF after a line feed) that ends the header of
// `data`, or 0 when there is none. The first line is the request line and never counts.
uint32_t header_end(const char* data, uint32_t size) {
    const char* end = data + size;
    const char* p = data;
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!lf) return 0;
        p = lf + 1;
        if (p < end && *p == '\n') return static_cast<uint32_t>(p + 1 - data);
        if (p + 1 < end && p[0] == '\r' && p[1] == '\n') return static_cast<uint32_t>(p + 2 - data);
    }
    return 0;
}

// True when the request line (`length` bytes, up to its line end) ends with a version
// word "HTTP/...", as every request with header lines has.
bool names_version(const char* line, std::size_t length) {
    while (length && (line[length - 1] == '\n' || line[length - 1] == '\r' || char_is_blank(line[length - 1])))
        --length;
    std::size_t start = length;
    while (start && !char_is_blank(line[start - 1])) --start;
    return start > 0 && length - start >= 5 && std::memcmp(line + start, "HTTP/", 5) == 0;
}

// True when the header line at `line` (length `length`) names the field `name` (lower case,
// ':' included), whatever the letter case; *value is set to the text after it and its blanks.
bool field_is(const char* line, std::size_t length, const char* name, std::size_t name_length,
              const char** value) {
    if (length < name_length || string_compare_nocase_n(line, name, name_length) != 0) return false;
    const char* v = line + name_length;
    const char* end = line + length;
    while (v < end && (*v == ' ' || *v == '\t')) ++v;
    *value = v;
    return true;
}

// The header fields of the request before on the connection, which the parse keeps as
// long as they come again in the same order (most clients send the same fields each time):
// a kept field costs no copy and no lookup. The table then holds what a fresh one would, in
// the same order. Fields are marked as a parse's, so that a table someone else filled (a
// program's answer) is never taken for one.
char parsed_field;  // its address marks a field that a parse put into the table

struct kept_fields {
    bool fresh = false;          // the table holds only what this parse puts into it
    bool authorization = false;  // an "authorization" field came
    symbol_table* table = nullptr;
    symbol* next = nullptr;  // the oldest kept field not yet met again; newer ones by `prev`
    symbol* length = nullptr;  // the kept "content-length" field
};

// Drops the kept fields that did not come again (all from `next` on).
void drop_kept(kept_fields& kept) {
    for (symbol* sym = kept.next; sym;) {
        symbol* newer = sym->prev;
        (void)symtab_remove(kept.table, sym);
        sym = newer;
    }
    kept.next = nullptr;
}

// The header table for a parse: the one set aside by request_next, whose fields after
// "content-length" (the oldest, as every parse puts it first) may serve again; else a new
// one. A table that is not a parse's is emptied but for "content-length".
kept_fields take_header_table(http_request* request) {
    kept_fields kept;
    if (request->header_table) return kept;  // parsed again: put into the table as it is
    symbol_table* table = request->kept_headers;
    request->kept_headers = nullptr;
    request->header_table = table ? table : symtab_new();
    kept.fresh = true;
    if (!table) return kept;
    kept.table = table;
    symbol* oldest = table->symbols;
    bool parsed = true;
    for (symbol* sym = oldest; sym; sym = sym->next) {
        parsed = parsed && sym->data == &parsed_field;
        oldest = sym;
    }
    if (parsed && oldest && std::strcmp(oldest->name, "content-length") == 0) {
        kept.length = oldest;
        kept.next = oldest->prev;
        return kept;
    }
    for (symbol* sym = table->symbols; sym;) {
        symbol* next = sym->next;
        if (std::strcmp(sym->name, "content-length") != 0) (void)symtab_remove(table, sym);
        sym = next;
    }
    return kept;
}

// Puts a field into the header table: the next kept field when it has this name, else
// through a lookup (the kept fields left are dropped then: their order is broken).
void put_field(http_request* request, kept_fields& kept, const char* name, const char* value) {
    symbol* sym = nullptr;
    if (kept.next && std::strcmp(kept.next->name, name) == 0) {
        sym = kept.next;
        kept.next = sym->prev;
        if (sym->value && std::strcmp(sym->value, value) != 0) {
            symtab_set_value(sym, value);
            if (!sym->value) {  // memory is short: the field is left out, as a failed copy is
                (void)symtab_remove(kept.table, sym);
                return;
            }
        }
    } else {
        drop_kept(kept);
        if (request->header_table) sym = symtab_put(request->header_table, name, value);
    }
    if (sym) sym->data = &parsed_field;
}

// Puts one header line (from `line` to before `end`, which is its LF or the text's end) into
// the table. The line is modified in place (the name lower-cased, zeros written).
void put_header_line(http_request* request, kept_fields& kept, char* line, char* end) {
    char* colon = static_cast<char*>(std::memchr(line, ':', static_cast<std::size_t>(end - line)));
    if (!colon) return;
    *colon = '\0';
    string_lower(line);
    char* value = colon + 1;
    while (value < end && (*value == ' ' || *value == '\t')) ++value;
    char* value_end = static_cast<char*>(std::memchr(value, '\r', static_cast<std::size_t>(end - value)));
    if (!value_end) value_end = end;
    char saved = *value_end;
    *value_end = '\0';
    std::size_t name_length = static_cast<std::size_t>(colon - line);
    if (name_length == 7 && std::memcmp(line, "referer", 7) == 0) {
        free_text(&request->referer);
        request->referer = request_own(request, copy_text(value, static_cast<std::size_t>(value_end - value)));
        if (char* query = std::strchr(value, '?')) *query = '\0';
    } else if (name_length == 10 && std::memcmp(line, "user-agent", 10) == 0) {
        free_text(&request->user_agent);
        request->user_agent = request_own(request, copy_text(value, static_cast<std::size_t>(value_end - value)));
    } else if (name_length == 13 && std::memcmp(line, "authorization", 13) == 0) {
        kept.authorization = true;
    }
    put_field(request, kept, line, value);
    *value_end = saved;
}

// Parses the header lines from `text` on. Returns the offset (from `text`) just after the empty
// line that ends the header, or -1 when the lines run out first.
long header_lines(http_request* request, kept_fields& kept, char* text) {
    if (symbol* sym = kept.length) {
        if (sym->value && std::strcmp(sym->value, "0") != 0) symtab_set_value(sym, "0");
    } else if (request->header_table) {
        if ((sym = symtab_put(request->header_table, "content-length", "0"))) sym->data = &parsed_field;
    }
    char* line = text;
    while (*line) {
        if (*line == '\n') return line + 1 - text;
        if (line[0] == '\r' && line[1] == '\n') return line + 2 - text;
        char* lf = std::strchr(line, '\n');
        char* end = lf ? lf : line + std::strlen(line);
        put_header_line(request, kept, line, end);
        if (!lf) break;
        line = lf + 1;
    }
    return -1;
}

// The same, with the kept fields that did not come again dropped before anything reads the table.
long parse_header_lines(http_request* request, kept_fields& kept, char* text) {
    long end = header_lines(request, kept, text);
    drop_kept(kept);
    return end;
}

void decide_keep_alive(http_request* request) {
    request->keep_alive = 0;
    bool allowed = request->settings ? request->settings->keep_alive != 0 : config_flag(request->config, "server:keep-alive");
    if (!allowed) return;
    if (std::strncmp(request_field(request, "connection"), "Keep-Alive", 10) != 0) return;
    if (request->keep_alive_left <= 1) return;
    if (request->keepalive_socket != request->socket) {  // once per connection
        (void)set_keepalive(static_cast<sock_t>(request->socket));
        request->keepalive_socket = request->socket;
    }
    request->keep_alive = 1;
}

void parse_authorization(http_request* request) {
    const char* field = request_field(request, "authorization");
    if (std::strncmp(field, "Basic ", 6) != 0) return;
    const char* encoded = field + 6;
    std::size_t length = std::strlen(encoded);
    if (length > AUTHORIZATION_MAX) length = AUTHORIZATION_MAX;
    char decoded[AUTHORIZATION_MAX / 4 * 3 + 1];
    uint16_t size = base64_decode(encoded, decoded, static_cast<uint16_t>(length));
    decoded[size] = '\0';
    char* colon = std::strchr(decoded, ':');
    if (colon) {
        free_text(&request->user);
        free_text(&request->password);
        request->user = request_own(request, string_lower(copy_text(decoded, static_cast<std::size_t>(colon - decoded))));
        request->password = request_own(request, heap_strdup(nullptr, colon + 1));
    }
    // The decoded credentials stay on the stack no longer than needed.
    volatile char* wipe = decoded;
    for (std::size_t i = 0; i < sizeof(decoded); ++i) wipe[i] = 0;
}

// Takes the body, the end of the request and the pipelined rest. `header_length` is the offset
// after the empty line (0 when there was none), `scanned` how far the text was read.
void finish_request(http_request* request, char* text, uint32_t size, uint32_t header_length,
                    uint32_t scanned) {
    uint32_t end = scanned;
    if (header_length) {
        end = header_length;
        if (!request->post_file) {
            uint32_t available = size > header_length ? size - header_length : 0;
            uint32_t length = request->content_length;
            if (length > available) length = available;
            // A body is kept when there is one, and always for POST and PUT (which tell an
            // empty body from none); GET and HEAD need no block.
            bool wanted = request->content_length > 0 || request->method == METHOD_POST ||
                          request->method == METHOD_PUT;
            if (wanted && request->content_length < 0xFFFF) {
                heap_free_ptr(&request->post_data);
                request->post_data =
                    request_own(request, static_cast<char*>(heap_alloc(nullptr, request->content_length + 1)));
                if (request->post_data) {
                    std::memcpy(request->post_data, text + header_length, length);
                    std::memset(request->post_data + length, 0, request->content_length + 1 - length);
                }
            }
            end = header_length + length;
        }
    }
    request->request_end = end;
    heap_free_ptr(&request->pipelined);
    request->pipelined_size = 0;
    if (size > end && !request->post_file && size - end < 0xFFFF) {
        request->pipelined = request_own(request, copy_text(text + end, size - end));
        if (request->pipelined) request->pipelined_size = static_cast<uint16_t>(size - end);
    }
}

}  // namespace

namespace {

// request_init without reading the limits.
void clear_record(http_request* request) {
    symbol_table* config = request->config;
    uint16_t host_specific = request->host_specific;
    int32_t deadline_date = request->cgi_deadline_date;
    int32_t deadline_time = request->cgi_deadline_time;
    uint32_t keepalive_socket = request->keepalive_socket;
    std::memset(request, 0, sizeof(*request));
    request->config = config;
    request->keepalive_socket = keepalive_socket;
    request->host_specific = host_specific;
    request->cgi_deadline_date = deadline_date;
    request->cgi_deadline_time = deadline_time;
    request->default_page = 1;
}

}  // namespace

void request_init(http_request* request) {
    clear_record(request);
    request_set_limits(request);
}

void request_set_limits(http_request* request) {
    if (const request_settings* settings = request->settings) {
        request->timeout = settings->timeout;
        request->keep_alive_left = settings->keep_alive_max;
        return;
    }
    long timeout = std::strtol(config_value(request->config, "server:timeout"), nullptr, 10);
    long keep_alive_max = std::strtol(config_value(request->config, "server:keep-alive-max"), nullptr, 10);
    auto clamp16 = [](long v) -> int16_t { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); };
    request->timeout = clamp16(timeout);
    request->keep_alive_left = clamp16(keep_alive_max);
}

namespace {

// What a request holds beyond its memory: the CGI environment and process, and its files
// on disk (removed as request_reset says); the names stay readable until the memory goes.
void release_outside_memory(http_request* request) {
    if (request->cgi_environment) {
        for (char** p = request->cgi_environment; *p; ++p) heap_free(*p);
        heap_free_ptr(&request->cgi_environment);
    }
    if (request->process) cgi_close(request);
    // Files a program used stay for inspection while cgi:debug is "1".
    if (request->post_file && !config_flag(request->config, "cgi:debug")) (void)file_remove(request->post_file);
    if (request->file_name && request->temp_file &&
        (request->kind == KIND_FILE || !config_flag(request->config, "cgi:debug")))
        (void)file_remove(request->file_name);
}

// Makes sure every text field is a block of the memory (adopting one that is already
// there only moves it), so that releasing the memory releases them all.
void gather_texts(http_request* request) {
    for (char* http_request::*field : REQUEST_TEXTS)
        if (request->*field && !request_own(request, request->*field)) request->*field = nullptr;
}

}  // namespace

char* request_own(http_request* request, char* block) {
    if (!block) return nullptr;
    if (!request->memory) request->memory = heap_txn_new(__FILE__, __LINE__);
    if (!request->memory) {
        heap_free(block);
        return nullptr;
    }
    return static_cast<char*>(heap_txn_adopt(request->memory, block));
}

void request_reset(http_request* request) {
    symtab_free(request->header_table);
    symtab_free(request->kept_headers);
    for (char* kept : request->kept_host) heap_free(kept);
    for (char* http_request::*field : REQUEST_HOST_TEXTS) heap_free(request->*field);
    release_outside_memory(request);
    gather_texts(request);
    heap_txn_rollback(request->memory);
    clear_record(request);
}

bool request_release_texts(http_request* request) {
    // Anything kept outside the memory, and the bytes of a next request, stay for request_next.
    if (request->cgi_environment || request->process || request->post_file || request->temp_file ||
        request->pipelined)
        return false;
    // Each text is freed on its own (a block of the memory or not): every one of them is in
    // the cache, and the memory is left empty.
    for (char* http_request::*field : REQUEST_TEXTS) heap_free_ptr(&(request->*field));
    request->extension = nullptr;  // it pointed into `url`
    return true;
}

void request_next(http_request* request) {
    // The header table goes aside as it is: the next parse keeps what comes again.
    symbol_table* headers = request->header_table;
    request->header_table = nullptr;
    // The virtual host's texts are set aside, to serve the next request when its host is
    // the same (request_set_host); nothing reads them before.
    char* host_texts[4];
    for (char*& kept : request->kept_host) heap_free_ptr(&kept);
    for (int i = 0; i < 4; ++i) {
        host_texts[i] = request->*REQUEST_HOST_TEXTS[i];
        request->*REQUEST_HOST_TEXTS[i] = nullptr;
    }
    uint64_t host_stamp = request->host_stamp;
    // The limits of the same configuration: select_virtual_host reads them again for the
    // next request's host, and nothing reads them before.
    int16_t timeout = request->timeout;
    int16_t keep_alive_left = request->keep_alive_left;
    symtab_free(request->kept_headers);
    release_outside_memory(request);
    gather_texts(request);
    memory_transaction* memory = request->memory;
    heap_txn_release(memory);
    clear_record(request);
    request->memory = memory;
    request->timeout = timeout;
    request->keep_alive_left = keep_alive_left;
    request->kept_headers = headers;
    for (int i = 0; i < 4; ++i) request->kept_host[i] = host_texts[i];
    request->host_stamp = host_stamp;
}

void request_set_host(http_request* request, const char* name, const char* webpages, const char* cgi_dir,
                      const char* webmask, uint64_t stamp) {
    const char* values[4] = {name, webpages, cgi_dir, webmask};
    // The same stamp: the kept texts are these very texts.
    bool same = stamp != 0 && stamp == request->host_stamp;
    for (int i = 0; i < 4 && same; ++i) same = request->kept_host[i] != nullptr;
    if (same && !request->host_name && !request->webpages_dir && !request->cgi_dir && !request->webmask) {
        // As request_next left them: the kept texts go back in place, nothing to free.
        request->host_name = request->kept_host[0];
        request->webpages_dir = request->kept_host[1];
        request->cgi_dir = request->kept_host[2];
        request->webmask = request->kept_host[3];
        for (char*& kept : request->kept_host) kept = nullptr;
        return;
    }
    bool complete = true;
    for (int i = 0; i < 4; ++i) {
        char*& field = request->*REQUEST_HOST_TEXTS[i];
        char*& kept = request->kept_host[i];
        heap_free_ptr(&field);
        const char* value = values[i] ? values[i] : "";
        if (kept && (same || std::strcmp(kept, value) == 0)) {
            field = kept;  // the previous request's copy
            kept = nullptr;
            continue;
        }
        heap_free_ptr(&kept);
        field = heap_strdup(nullptr, value);
        complete = complete && field;
    }
    request->host_stamp = complete ? stamp : 0;
}

namespace {

int parse_text(http_request* request, kept_fields& kept, char* text, uint32_t size) {
    if (size == 0) size = static_cast<uint32_t>(std::strlen(text));

    char* line_end = std::strpbrk(text, "\r\n");
    char* headers = nullptr;  // first header line
    if (line_end) {
        char saved = *line_end;
        *line_end = '\0';
        free_text(&request->request_line);
        request->request_line = request_own(request, request_line_for_log(text));
        *line_end = saved;
        headers = line_end + (saved == '\r' && line_end[1] == '\n' ? 2 : 1);
    } else {
        line_end = text + std::strlen(text);
    }
    uint32_t scanned = static_cast<uint32_t>((headers ? headers : line_end) - text);

    request->status = STATUS_OK;
    char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    char* method = p;
    while (p < line_end && *p != ' ' && *p != '\t') ++p;
    if (p == method) {
        request->status = STATUS_INTERNAL_ERROR;
        return 0;
    }
    char method_saved = *p;
    *p = '\0';
    int index = -1;
    for (int i = 0; index < 0 && method_names[i][0]; ++i)
        if (string_compare_nocase(method, method_names[i]) == 0) index = i;
    *p = method_saved;
    if (index < 0) {
        request->status = STATUS_NOT_IMPLEMENTED;
        return 0;
    }
    request->method = static_cast<uint16_t>(index);
    if (request->method == METHOD_GET) request->send_body = 1;

    while (p < line_end && (*p == ' ' || *p == '\t')) ++p;
    if (p < line_end) {
        char* path = p;
        char saved_end = *line_end;
        *line_end = '\0';
        request->protocol = PROTOCOL_HTTP_10;
        std::size_t length = static_cast<std::size_t>(line_end - path);
        if (length >= 8 && std::memcmp(line_end - 8, "HTTP/", 5) == 0) {
            // The last eight characters: "HTTP/0.9", "HTTP/1.0" or "HTTP/1.1" (the names of eight).
            for (uint16_t i = PROTOCOL_HTTP_09; i <= PROTOCOL_HTTP_11; ++i)
                if (std::memcmp(line_end - 8, protocol_names[i], 8) == 0) request->protocol = i;
            line_end[-8] = '\0';
            string_trim_end(path);
        }
        if (char* question = std::strchr(path, '?')) {
            *question = '\0';
            free_text(&request->query);
            request->query = request_own(request, heap_strdup(nullptr, question + 1));
        }
        free_text(&request->url);
        bool plain = plain_path(path, &length);
        if (!plain) {
            url_path_unescape(path);
            string_replace_char(path, '\\', '/');
            length = std::strlen(path);
        }
        if (length > REQUEST_PATH_MAX) {
            request->url = request_own(request, copy_text(path, URL_LOG_CUT));
            request->status = STATUS_TOO_LARGE;
            *line_end = saved_end;
            return 0;
        }
        if (plain) {
            request->url = request_own(request, copy_text(path, length));
        } else {
            const char* resolved = path_resolve_dots(path);
            if (!resolved || has_dot_component(resolved)) {
                request->url = request_own(request, copy_text(path, std::min(length, URL_LOG_CUT)));
                request->status = STATUS_BAD_REQUEST;
                *line_end = saved_end;
                return 0;
            }
            request->url = request_own(request, heap_strdup(nullptr, resolved));
            if (request->url) collapse_slashes(request->url);
        }
        request->extension = request->url ? std::strrchr(request->url, '.') : nullptr;
        *line_end = saved_end;
    }

    uint32_t header_length = 0;
    if (!headers) drop_kept(kept);  // no field line at all: none of the kept fields came
    if (headers) {
        long end = parse_header_lines(request, kept, headers);
        if (end >= 0) {
            header_length = static_cast<uint32_t>(headers - text + end);
        } else {
            scanned = static_cast<uint32_t>(std::strlen(headers) + static_cast<std::size_t>(headers - text));
        }
    }
    finish_request(request, text, size, header_length, scanned);
    // A table of this parse alone holds credentials only when the field came.
    if (!kept.fresh || kept.authorization) parse_authorization(request);
    return 1;
}

}  // namespace

int request_parse(http_request* request, char* text, uint32_t size) {
    kept_fields kept = take_header_table(request);
    int parsed = parse_text(request, kept, text, size);
    drop_kept(kept);  // what did not come again
    return parsed;
}

void request_apply_host(http_request* request) {
    decide_keep_alive(request);
    if (request->password && config_value(request->config, "security:password-case")[0] == '0')
        string_lower(request->password);
}

const char* request_field(const http_request* request, const char* lower_name) {
    if (!request->header_table || !lower_name) return "";
    const symbol* sym = symtab_find(request->header_table, lower_name);
    return sym && sym->value ? sym->value : "";
}

const char* request_header(const http_request* request, const char* name) {
    if (!request->header_table || !name) return "";
    // The table's names are lower case: a name given so (as the server's own are) is looked
    // up as it stands, any other through a lower-cased copy.
    std::size_t length = 0;
    while (name[length] && !(name[length] >= 'A' && name[length] <= 'Z')) ++length;
    const char* key = name;
    char lowered[FIELD_NAME_MAX + 1];
    if (name[length]) {
        length += std::strlen(name + length);
        if (length > FIELD_NAME_MAX) return "";
        for (std::size_t i = 0; i <= length; ++i) lowered[i] = char_lower(name[i]);
        key = lowered;
    } else if (length > FIELD_NAME_MAX) {
        return "";
    }
    const symbol* sym = symtab_find(request->header_table, key);
    return sym && sym->value ? sym->value : "";
}

char* request_line_for_log(const char* line) {
    const char* first = std::strchr(line, ' ');
    const char* last = std::strrchr(line, ' ');
    std::size_t length = std::strlen(line);
    std::size_t inner = 0;
    // Blanks inside the path are rare: they are counted only when there is one.
    if (first && last != first && std::memchr(first + 1, ' ', static_cast<std::size_t>(last - first - 1)))
        for (const char* p = first + 1; p < last; ++p) inner += *p == ' ';
    std::size_t total = length + 2 * inner;
    if (total > LOG_LINE_MAX) total = LOG_LINE_MAX;
    if (!inner) return heap_strndup(nullptr, line, total);  // nothing to escape: a plain copy
    auto* copy = static_cast<char*>(heap_alloc(nullptr, total + 1));
    if (!copy) return nullptr;
    std::size_t out = 0;
    for (const char* p = line; *p && out < total; ++p) {
        if (*p == ' ' && inner && p != first && p != last) {
            if (out + 3 > total) break;
            copy[out++] = '%';
            copy[out++] = '2';
            copy[out++] = '0';
        } else {
            copy[out++] = *p;
        }
    }
    copy[out] = '\0';
    return copy;
}

char* normalise_host(const char* host) {
    std::size_t length = std::strcspn(host, ":");
    if (length > 0 && host[length - 1] == '.') --length;
    return string_lower(copy_text(host, length));
}

int request_frame(const char* data, uint32_t size, uint32_t limit, request_extent* extent) {
    extent->header_length = 0;
    extent->content_length = 0;
    extent->body_received = 0;
    if (size == 0) return REQUEST_INCOMPLETE;  // nothing yet (and no buffer to look into)
    uint32_t header_length = header_end(data, size);
    if (!header_length) {
        // A request line alone is a whole request only when it names no version: one that
        // does ("GET / HTTP/1.0") has header lines to come, even when they come later.
        const char* lf = static_cast<const char*>(std::memchr(data, '\n', size));
        if (!lf || lf != data + size - 1 || names_version(data, size)) return REQUEST_INCOMPLETE;
        header_length = size;  // a request of one line
    }
    if (std::memchr(data, '\0', header_length)) return REQUEST_BAD_HEADER;
    extent->header_length = header_length;
    extent->body_received = size - header_length;

    bool has_length = false;
    bool multipart = false;
    bool chunked = false;
    uint64_t content_length = 0;
    const char* end = data + header_length;
    const char* line = static_cast<const char*>(std::memchr(data, '\n', header_length));
    while (line && ++line < end) {
        const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        std::size_t length = static_cast<std::size_t>((lf ? lf : end) - line);
        const char* value = nullptr;
        // Only a name beginning with "c" or "t" (either case) can be one of the three.
        char first = static_cast<char>(line[0] | 0x20);
        if (first != 'c' && first != 't') {
            line = lf;
            continue;
        }
        if (field_is(line, length, "content-length:", 15, &value)) {
            const char* stop = line + length;
            if (value >= stop || !char_is_digit(*value)) return REQUEST_BAD_HEADER;
            uint64_t number = 0;
            while (value < stop && char_is_digit(*value)) {
                number = number * 10 + static_cast<uint64_t>(*value++ - '0');
                if (number > 0x7FFFFFFF) return REQUEST_TOO_LARGE;
            }
            while (value < stop && char_is_blank(*value)) ++value;
            if (value < stop) return REQUEST_BAD_HEADER;
            if (has_length && number != content_length) return REQUEST_BAD_HEADER;
            has_length = true;
            content_length = number;
        } else if (field_is(line, length, "content-type:", 13, &value)) {
            multipart = static_cast<std::size_t>(line + length - value) >= 9 &&
                        string_compare_nocase_n(value, "multipart", 9) == 0;
        } else if (field_is(line, length, "transfer-encoding:", 18, &value)) {
            const char* stop = line + length;
            while (stop > value && char_is_blank(stop[-1])) --stop;
            if (chunked || stop - value != 7 || string_compare_nocase_n(value, "chunked", 7) != 0)
                return REQUEST_BAD_ENCODING;
            chunked = true;
        }
        line = lf;
    }
    // A body framed twice is refused: which framing a peer obeyed cannot be known.
    if (chunked) return has_length ? REQUEST_BAD_HEADER : REQUEST_CHUNKED;
    if (!has_length) return REQUEST_COMPLETE;
    extent->content_length = static_cast<uint32_t>(content_length);
    if (header_length + content_length > limit || multipart) return REQUEST_BODY_TO_FILE;
    if (content_length > extent->body_received) return REQUEST_NEED_BODY;
    return REQUEST_COMPLETE;
}

uint16_t request_take_pipelined(http_request* request, char* buffer) {
    uint16_t count = request->pipelined ? request->pipelined_size : 0;
    if (count) std::memcpy(buffer, request->pipelined, count);
    buffer[count] = '\0';
    heap_free_ptr(&request->pipelined);
    request->pipelined_size = 0;
    return count;
}

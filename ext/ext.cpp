// The extension agents' declaration and what they share: decoded requests, their blocks,
// answers to the connection thread and the page buffer.
#include "ext/ext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ext/admin.h"
#include "ext/status.h"
#include "ext/xlog.h"
#include "kernel/message.h"
#include "request/defaults.h"
#include "request/request.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/url.h"

namespace {

// Answers are encoded here ("s" of a page of at most PAGE_MAX bytes, or "d").
alignas(8) uint8_t reply_area[PAGE_MAX + 16];
// One byte more than PAGE_MAX, so that a full page still has room for its closing zero.
char page_area[PAGE_MAX + 1];
page_buffer the_page{page_area, 0, false};

// Only the first character counts: a value of "0", "yes" or "" leaves the agent off.
bool switched_on(const char* key) { return config_value(main_config, key)[0] == '1'; }

// Fills a table from a packed block of "name=value" strings.
symbol_table* table_from_block(const uint8_t* block, uint16_t size) {
    // The table has to keep its own copies: the names come from a stack buffer, and
    // ext_request_take frees the block right after this returns.
    symbol_table* table = symtab_new();
    if (!table) return nullptr;
    const char* p = reinterpret_cast<const char*>(block);
    const char* end = p + size;
    // An empty string ends the block early, as does a last string without its zero; the entries
    // before it are kept. For "a=1", "b", "c=x=y" the table gets a -> "1" and c -> "x=y", as the
    // first '=' splits, and "b" is skipped.
    while (p < end && *p) {
        const char* zero = static_cast<const char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (!zero) break;
        const char* equals = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(zero - p)));
        if (equals) {
            char name[256];
            std::size_t n = static_cast<std::size_t>(equals - p);
            // Names of 256 bytes or more are skipped, not cut, so they cannot turn into another
            // key.
            if (n < sizeof name) {
                std::memcpy(name, p, n);
                name[n] = '\0';
                if (!symtab_put(table, name, equals + 1)) {
                    symtab_free(table);
                    return nullptr;
                }
            }
        }
        p = zero + 1;
    }
    return table;
}

}  // namespace

// A switched-off agent is no failure. The first agent that fails to start ends the sequence, and
// those after it are not tried.
int ext_init() {
    if (switched_on("ovxlog:enabled") && xlog_init() != 0) return -1;
    if (switched_on("ovadmin:enabled") && admin_init() != 0) return -1;
    if (switched_on("ovstatus:enabled") && status_init() != 0) return -1;
    return 0;
}

// Unpacks the body of the thread's current event. After true the request owns its strings, blocks
// and table until ext_request_free.
bool ext_request_take(const Thread* thread, ext_request* request) {
    *request = ext_request{};
    const Event* event = thread->current_event;
    if (!event || !event->body) return false;
    uint16_t config_size = 0;
    uint8_t* config = nullptr;
    // The format and the argument list go together: five strings, then a size and a pointer for
    // the variables and again for the configuration. Change both at once.
    if (message_get_sized(event->body, event->body_size, "sssssmMmM", &request->url, &request->query, &request->host,
                          &request->file_name, &request->body_argument, &request->variables_size,
                          &request->variables, &config_size, &config) != 0) {
        *request = ext_request{};
        return false;
    }
    request->config = table_from_block(config, config_size);
    heap_free(config);
    request->reply_to = event->reply_to;
    // Only the url and the table are required; the body argument and the variables may be null,
    // which ext_request_body and ext_variable handle.
    if (!request->config || !request->url) {
        ext_request_free(request);
        return false;
    }
    return true;
}

void ext_request_free(ext_request* request) {
    heap_free_ptr(&request->url);
    heap_free_ptr(&request->query);
    heap_free_ptr(&request->host);
    heap_free_ptr(&request->file_name);
    heap_free_ptr(&request->body_argument);
    heap_free_ptr(&request->variables);
    symtab_free(request->config);
    request->config = nullptr;
}

// The result points into the request's own block, so it is valid only until ext_request_free.
// Letter case in the name is ignored and the first match wins.
const char* ext_variable(const ext_request* request, const char* name) {
    const char* p = reinterpret_cast<const char*>(request->variables);
    if (!p) return nullptr;
    const char* end = p + request->variables_size;
    std::size_t length = std::strlen(name);
    while (p < end && *p) {
        const char* zero = static_cast<const char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (!zero) break;
        // The length test comes first, so that p[length] lies inside this string. "HOST" does not
        // match "HOSTNAME=x", whose fifth character is 'N'.
        if (static_cast<std::size_t>(zero - p) > length && p[length] == '=' &&
            string_compare_nocase_n(p, name, length) == 0) {
            return p + length + 1;
        }
        p = zero + 1;
    }
    return nullptr;
}

// An argument starting with '@' names a file holding the body; otherwise it is the body itself.
// The result may be the buffer, the request's own memory or a constant, so use it before either is
// released. The size must be at least 1, and a longer file is cut to size - 1 bytes.
const char* ext_request_body(const ext_request* request, char* buffer, std::size_t size) {
    const char* argument = request->body_argument;
    if (!argument) return "";
    if (argument[0] != '@') return argument;
    std::FILE* file = file_open_mode(argument + 1, 'r');
    if (!file) return "";
    std::size_t n = std::fread(buffer, 1, size - 1, file);
    file_close(file);
    buffer[n] = '\0';
    return buffer;
}

// For "a=1&b=2" and the name "b", the first piece fails the comparison, p moves past the '&', and
// out gets "2". Names are compared as they stand, before any decoding.
bool ext_form_field(const char* form, const char* name, char* out, std::size_t size) {
    if (!form || size == 0) return false;
    std::size_t length = std::strlen(name);
    for (const char* p = form; *p;) {
        const char* end = std::strchr(p, '&');
        if (!end) end = p + std::strlen(p);
        if (static_cast<std::size_t>(end - p) > length && p[length] == '=' && std::strncmp(p, name, length) == 0) {
            const char* value = p + length + 1;
            std::size_t n = static_cast<std::size_t>(end - value);
            while (n && (value[n - 1] == '\n' || value[n - 1] == '\r')) --n;  // a body file's last line feed
            // A value that is too long fails rather than being cut. The test uses the encoded
            // length, which is enough because decoding only shortens: "%41" becomes "A". The raw
            // buffer caps it at 511 bytes, whatever the size of out.
            if (n >= size) return false;
            char raw[512];
            if (n >= sizeof raw) return false;
            std::memcpy(raw, value, n);
            raw[n] = '\0';
            (void)url_unescape(raw, out);
            return true;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

// All answers are encoded in the one reply_area, so each call overwrites the bytes of the one
// before.
void ext_reply_text(QueueId to, const char* event, const char* text) {
    uint16_t length = message_put(reply_area, "s", text);
    if (event_post(to, NULL_QUEUE_ID, event, reply_area, length, nullptr, nullptr, nullptr, 0) == 0) return;
    // The page could not be posted: the requester gets an error rather than wait for it.
    (void)report_lost_event(to, event);
    ext_reply_error(to, STATUS_INTERNAL_ERROR);
}

// This is the last resort of ext_reply_text, so a failed post is only reported and not answered
// again.
void ext_reply_error(QueueId to, uint16_t status) {
    uint16_t length = message_put(reply_area, "d", static_cast<int>(status));
    if (event_post(to, NULL_QUEUE_ID, "WSX_ERROR", reply_area, length, nullptr, nullptr, nullptr, 0) != 0)
        (void)report_lost_event(to, "WSX_ERROR");
}

// True means that the request to install was queued, not that the path is in place. False also
// covers a server thread that does not exist yet.
bool ext_install(const char* agent, const char* path) {
    Thread* master = thread_find("arkhttp", "main");
    if (!master) return false;
    uint16_t length = message_put(reply_area, "sss", "", path, agent);
    return event_post(master->queue->id, NULL_QUEUE_ID, "WSX_INSTALL", reply_area, length, nullptr, nullptr, nullptr,
                      0) == 0;
}

// A missing or empty client address is refused, whatever the mask.
bool ext_client_allowed(const ext_request* request, const char* mask) {
    const char* client = ext_variable(request, "REMOTE_ADDR");
    return client && *client && mask_list_match(client, mask);
}

// There is a single page: starting one discards the text of the last, so send a page before
// starting the next.
page_buffer* page_start() {
    the_page.used = 0;
    the_page.cut = false;
    the_page.text[0] = '\0';
    return &the_page;
}

// Keeps used at or below PAGE_MAX, so the subtraction cannot wrap, and keeps the text
// zero-terminated. With 3 bytes left, "hello" adds "hel" and sets cut, which stays set until
// page_start.
void page_add(page_buffer* page, const char* text) {
    std::size_t length = std::strlen(text);
    if (page->used + length > PAGE_MAX) {
        length = PAGE_MAX - page->used;
        page->cut = true;
    }
    std::memcpy(page->text + page->used, text, length);
    page->used += length;
    page->text[page->used] = '\0';
}

// One call adds at most 2047 bytes; longer strings belong in page_add. Nothing is escaped here, so
// outside text goes through page_add_html or page_add_json.
void page_addf(page_buffer* page, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    page_add(page, text);
}

// Both kinds of quotes are replaced too, so the result also fits inside a quoted attribute. Null
// adds nothing.
void page_add_html(page_buffer* page, const char* text) {
    char piece[2];
    piece[1] = '\0';
    for (const char* p = text ? text : ""; *p; ++p) {
        switch (*p) {
        case '&': page_add(page, "&amp;"); break;
        case '<': page_add(page, "&lt;"); break;
        case '>': page_add(page, "&gt;"); break;
        case '"': page_add(page, "&quot;"); break;
        case '\'': page_add(page, "&#39;"); break;
        default: piece[0] = *p; page_add(page, piece);
        }
    }
}

// Adds the surrounding quotes itself; null gives an empty JSON string.
void page_add_json(page_buffer* page, const char* text) {
    page_add(page, "\"");
    char piece[8];
    // The bytes are read as unsigned: as a signed char, 0xC3 would be -61, fall below 0x20 and be
    // escaped as a control character.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            piece[0] = '\\';
            piece[1] = static_cast<char>(*p);
            piece[2] = '\0';
        } else if (*p < 0x20 || *p == 0x7f) {
            std::snprintf(piece, sizeof piece, "\\u%04x", *p);
        } else {
            piece[0] = static_cast<char>(*p);
            piece[1] = '\0';
        }
        page_add(page, piece);
    }
    page_add(page, "\"");
}

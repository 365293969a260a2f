// Status lines, response headers and error pages.
#include "request/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "request/defaults.h"
#include "request/dirnames.h"
#include "request/resolve.h"
#include "request/settings.h"
#include "request/static.h"
#include "util/dates.h"

const char* server_name = "Orvane";
uint32_t error_count = 0;

namespace {

constexpr const char* BUILTIN_HEADER = "<HTML><TITLE>Error</TITLE><BODY><H2>";
constexpr const char* BUILTIN_FOOTER = "</H2></BODY></HTML>";
constexpr std::size_t PARTS_MAX = 31500;     // the configured parts together, at most
constexpr std::size_t TRAILER_ROOM = 512;    // kept free for the fields after a CGI header
constexpr std::size_t TEMPLATE_NAME_MAX = 255;

// Writes `n` in decimal at `p` and returns the end.
char* put_decimal(char* p, long n) {
    char digits[24];
    char* d = digits + sizeof digits;
    unsigned long v = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    do {
        *--d = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (n < 0) *--d = '-';
    std::size_t length = static_cast<std::size_t>(digits + sizeof digits - d);
    std::memcpy(p, d, length);
    return p + length;
}

// Appends to the output buffer and never beyond it; `full` tells that something was cut.
struct writer {
    char* buffer;
    std::size_t used;
    std::size_t capacity;  // bytes of text the buffer may hold (its size less the zero byte)
    bool full = false;

    void bytes(const char* data, std::size_t length) {
        if (length > capacity - used) {
            length = capacity - used;
            full = true;
        }
        std::memcpy(buffer + used, data, length);
        used += length;
        buffer[used] = '\0';
    }
    void text(const char* data) { bytes(data, std::strlen(data)); }
    void text(std::string_view data) { bytes(data.data(), data.size()); }
    // A field value: CR and LF are left out, so a value can never end the field early.
    void value(const char* data) {
        for (const char* p = data; *p;) {
            std::size_t run = std::strcspn(p, "\r\n");
            bytes(p, run);
            p += run;
            while (*p == '\r' || *p == '\n') ++p;
        }
    }
    void number(long n) {
        char digits[24];
        bytes(digits, static_cast<std::size_t>(put_decimal(digits, n) - digits));
    }
    void field(const char* name, const char* data) {
        value(name);
        text(": ");
        value(data);
        text("\r\n");
    }
    // A field whose name is a literal of this module ("Name: " with its blank).
    template <std::size_t N>
    void named(const char (&name)[N], const char* data) {
        bytes(name, N - 1);
        value(data);
        bytes("\r\n", 2);
    }
    template <std::size_t N>
    void named(const char (&name)[N], long n) {
        bytes(name, N - 1);
        number(n);
        bytes("\r\n", 2);
    }
};

writer start_writer(char* buffer, std::size_t used) {
    return writer{buffer, used, RESPONSE_BUFFER_SIZE - 1};
}

uint16_t valid_status(uint16_t status) { return status < STATUS_COUNT ? status : STATUS_INTERNAL_ERROR; }

// The Last-Modified field of the file's stamp, whole; the last one is kept, since most
// responses in a row name the same few files.
std::string_view last_modified_field(int32_t date, int32_t time) {
    static int32_t cached_date = -1;
    static int32_t cached_time = -1;
    static char cached_text[64];
    static std::size_t cached_length = 0;
    if (date != cached_date || time != cached_time) {
        int n = std::snprintf(cached_text, sizeof cached_text, "Last-Modified: %s\r\n", http_date_string(date, time));
        cached_length = n > 0 && static_cast<std::size_t>(n) < sizeof cached_text ? static_cast<std::size_t>(n) : 0;
        cached_date = date;
        cached_time = time;
    }
    return {cached_text, cached_length};
}

// The Date field for the current second, whole: formatted once a second, not per response.
std::string_view date_field() {
    static std::time_t cached_second = -1;
    static char cached_text[64];
    static std::size_t cached_length = 0;
    std::time_t now = current_timer();
    if (now != cached_second) {
        std::tm tm{};
        if (!gmtime_r(&now, &tm)) return "Date: ?\r\n";
        int n = std::snprintf(cached_text, sizeof cached_text, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                              day_names[tm.tm_wday], tm.tm_mday, month_names[tm.tm_mon + 1], tm.tm_year + 1900,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached_length = n > 0 && static_cast<std::size_t>(n) < sizeof cached_text ? static_cast<std::size_t>(n) : 0;
        cached_second = now;
    }
    return {cached_text, cached_length};
}

// The Server field, whole, made again only when the name changes; a name too long for the
// kept copy is written as it stands.
void server_field(writer& out) {
    static const char* made_for = nullptr;
    static char text[96];
    static std::size_t length = 0;
    if (made_for != server_name) {
        writer made{text, 0, sizeof text - 1};
        made.named("Server: ", server_name);
        if (made.full) {
            out.named("Server: ", server_name);
            return;
        }
        length = made.used;
        made_for = server_name;
    }
    out.bytes(text, length);
}

// The status line of a status of the table ("HTTP/1.0 404 Not Found" and its line end),
// made once for each.
std::string_view status_line(uint16_t status) {
    static char lines[STATUS_COUNT][64];
    static uint8_t lengths[STATUS_COUNT];
    if (!lengths[status]) {
        writer made{lines[status], 0, sizeof lines[0] - 1};
        made.text("HTTP/1.0 ");
        made.text(status_table[status].code);
        made.text(" ");
        made.text(status_table[status].text);
        made.text("\r\n");
        lengths[status] = static_cast<uint8_t>(made.used);
    }
    return {lines[status], lengths[status]};
}

// Error page template files, read once and kept (in a fixed area, outside the allocator)
// until the file changes. A template larger than PARTS_MAX is never used, so never kept.
// A template found missing is looked for next time in its directory's names, which cost
// one status lookup of the directory for all the parts of a page.
struct template_entry {
    char name[TEMPLATE_NAME_MAX + 1];
    std::size_t length;  // of `name`
    bool missing;  // the file was not there at its last lookup
    dev_t device;
    ino_t inode;
    struct timespec modified;
    off_t size;
    std::size_t offset;  // into template_area
};
constexpr std::size_t TEMPLATE_ENTRIES = 32;
constexpr std::size_t TEMPLATE_AREA_SIZE = 3 * PARTS_MAX + 4096;
template_entry template_entries[TEMPLATE_ENTRIES];
std::size_t template_count = 0;
char template_area[TEMPLATE_AREA_SIZE];
std::size_t template_area_used = 0;
uint64_t template_generation = 0;  // moves whenever a template is read into the area

bool in_template_area(const char* data) {
    return data >= template_area && data < template_area + TEMPLATE_AREA_SIZE;
}

// One part of an error page.
struct page_part {
    const char* data;
    std::size_t length;
};

bool read_whole(const char* name, char* into, std::size_t length) {
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, into + done, length - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == length;
}

// The template file `name`: found (possibly read now), or {null, 0} when it cannot be read;
// a file too large to be used gives a length above PARTS_MAX and no data.
// The directory names of the page's template parts: looked up once for the parts in the
// same directory.
struct part_names {
    const char* looked_for = nullptr;  // the template whose directory `names` are of
    dir_names names;
    bool queue_read = false;  // the request's own file lookup read the queue already
    int lookups = 0;          // directories whose names were looked up
    int proven = 0;           // parts those names proved missing

    bool proves_missing(const char* name) {
        const char* slash = std::strrchr(name, '/');
        std::size_t directory = slash ? static_cast<std::size_t>(slash - name) : 0;
        const char* other = looked_for ? std::strrchr(looked_for, '/') : nullptr;
        bool same = looked_for && (other ? static_cast<std::size_t>(other - looked_for) : 0) == directory &&
                    (slash != nullptr) == (other != nullptr) && std::memcmp(looked_for, name, directory) == 0;
        if (!same) {
            names = names_of_directory(name, true, queue_read);  // a directory just changed: ask for the file itself
            looked_for = name;
            ++lookups;
        }
        return names.absent(leaf_of(name, names));
    }
};

template_entry* find_template(const char* name, std::size_t length) {
    for (std::size_t i = 0; i < template_count; ++i) {
        template_entry& entry = template_entries[i];
        if (entry.length == length && std::memcmp(entry.name, name, length) == 0) return &entry;
    }
    return nullptr;
}

void set_name(template_entry* entry, const char* name, std::size_t length) {
    std::memcpy(entry->name, name, length + 1);
    entry->length = length;
}

// Takes note that the template is not there, so that its directory's names are asked next time.
void note_missing(template_entry* entry, const char* name, std::size_t length) {
    if (!entry) {
        if (template_count == TEMPLATE_ENTRIES) return;
        entry = &template_entries[template_count++];
        set_name(entry, name, length);
        entry->offset = 0;
    }
    entry->missing = true;
    entry->size = 0;
    entry->modified = timespec{};
}

page_part load_template(const char* name, part_names& names) {
    std::size_t length = std::strlen(name);
    if (length > TEMPLATE_NAME_MAX) return {nullptr, 0};
    template_entry* entry = find_template(name, length);
    if (entry && entry->missing && names.proves_missing(name)) {
        ++names.proven;
        return {nullptr, 0};
    }
    struct stat st;
    if (::stat(name, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) note_missing(entry, name, length);
        return {nullptr, 0};
    }
    if (!S_ISREG(st.st_mode)) return {nullptr, 0};
    if (st.st_size > static_cast<off_t>(PARTS_MAX)) return {nullptr, PARTS_MAX + 1};
    if (entry && !entry->missing && entry->device == st.st_dev && entry->inode == st.st_ino && entry->size == st.st_size &&
        entry->modified.tv_sec == st.st_mtim.tv_sec && entry->modified.tv_nsec == st.st_mtim.tv_nsec)
        return {template_area + entry->offset, static_cast<std::size_t>(entry->size)};
    std::size_t size = static_cast<std::size_t>(st.st_size);
    if (template_area_used + size > TEMPLATE_AREA_SIZE || (!entry && template_count == TEMPLATE_ENTRIES)) {
        template_count = 0;  // start afresh; what is still in use is read again
        template_area_used = 0;
        entry = nullptr;
    }
    if (!entry) entry = &template_entries[template_count++];
    set_name(entry, name, length);
    entry->missing = false;
    entry->offset = template_area_used;
    entry->size = 0;
    entry->modified = timespec{};
    if (!read_whole(name, template_area + template_area_used, size)) {
        entry->name[0] = '\0';  // a failed read is tried again next time
        entry->length = 0;
        return {nullptr, 0};
    }
    template_area_used += size;
    ++template_generation;
    entry->device = st.st_dev;
    entry->inode = st.st_ino;
    entry->size = st.st_size;
    entry->modified = st.st_mtim;
    return {template_area + entry->offset, size};
}

// The length of a part once every bare LF in it is written as CR LF.
std::size_t crlf_length(const page_part& part) {
    std::size_t length = part.length;
    for (std::size_t i = 0; i < part.length; ++i)
        if (part.data[i] == '\n' && (i == 0 || part.data[i - 1] != '\r')) ++length;
    return length;
}

bool ends_line(const page_part& part) { return part.length && part.data[part.length - 1] == '\n'; }

// A part with its lines ending in CR LF, then CR LF unless it ended a line itself.
std::size_t line_part_length(const page_part& part) { return crlf_length(part) + (ends_line(part) ? 0 : 2); }

// The part with its bare LFs written as CR LF.
void write_crlf(writer& out, const page_part& part) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < part.length; ++i) {
        if (part.data[i] != '\n' || (i > 0 && part.data[i - 1] == '\r')) continue;
        out.bytes(part.data + start, i - start);
        out.bytes("\r\n", 2);
        start = i + 1;
    }
    out.bytes(part.data + start, part.length - start);
}

void write_line_part(writer& out, const page_part& part) {
    write_crlf(out, part);
    if (!ends_line(part)) out.bytes("\r\n", 2);
}

// A configured part: the value as it stands, or the content of the file named after "@";
// {null, 0} when that file cannot be read.
page_part configured_part(const char* value, part_names& names) {
    if (value[0] != '@') return {value, std::strlen(value)};
    return load_template(value + 1, names);
}

// The two fields of a kept connection, put together first and written in one piece.
void keep_alive_fields(writer& out, const http_request* request) {
    if (!request->keep_alive) return;
    static constexpr char head[] = "Connection: Keep-Alive\r\nKeep-Alive: timeout=";
    static constexpr char middle[] = ", max=";
    // Everything up to the count, kept for the last time-out (the same for every request
    // of a host); only the count is written each time.
    static char text[sizeof head + sizeof middle + 2 * 24 + 2];
    static std::size_t head_length = 0;
    static int16_t head_timeout = 0;
    if (head_length == 0 || head_timeout != request->timeout) {
        std::memcpy(text, head, sizeof head - 1);
        char* p = put_decimal(text + sizeof head - 1, request->timeout);
        std::memcpy(p, middle, sizeof middle - 1);
        head_length = static_cast<std::size_t>(p + sizeof middle - 1 - text);
        head_timeout = request->timeout;
    }
    char* p = put_decimal(text + head_length, request->keep_alive_left);
    *p++ = '\r';
    *p++ = '\n';
    out.bytes(text, static_cast<std::size_t>(p - text));
}

// The realm in its quoted string: no CR or LF, and '"' and '\' escaped.
void quoted_realm(writer& out, const char* realm) {
    out.text("\"");
    for (const char* p = realm; *p; ++p) {
        if (*p == '\r' || *p == '\n') continue;
        if (*p == '"' || *p == '\\') out.text("\\");
        out.bytes(p, 1);
    }
    out.text("\"");
}

// Fills the file's size and stamp when they are not known yet, with one status lookup.
void complete_file_facts(http_request* request) {
    if (!request->file_name) return;
    if (request->file_size != 0 && request->file_date != 0 && request->file_time != 0) return;
    struct stat st;
    bool known = ::stat(request->file_name, &st) == 0;
    // A program's output has its body size from the parse of its header (0 is a size then).
    if (request->file_size == 0 && request->kind == KIND_FILE)
        request->file_size = known && st.st_size <= 0x7FFFFFFF ? static_cast<int32_t>(st.st_size) : -1;
    if (request->file_date == 0 || request->file_time == 0) {
        request->file_date = known ? timer_to_local_date(st.st_mtime) : 0;
        request->file_time = known ? timer_to_local_time(st.st_mtime) : 0;
    }
}

void ok_header(http_request* request, writer& out) {
    complete_file_facts(request);
    if (request->kind != KIND_FILE) {
        if (request->header_table) {
            for (const symbol* sym = request->header_table->symbols; sym; sym = sym->next) {
                std::size_t length = std::strlen(sym->name) + (sym->value ? std::strlen(sym->value) : 0) + 4;
                if (out.used + length + TRAILER_ROOM > out.capacity) break;  // cut after a whole field
                out.field(sym->name, sym->value ? sym->value : "");
            }
        }
        out.named("Server: ", server_name);
        out.named("Content-Length: ", static_cast<long>(request->file_size));
    } else {
        server_field(out);
        out.named("Content-Type: ", mime_type(request, request->extension));
        out.named("Content-Length: ", static_cast<long>(request->file_size));
    }
    out.text(last_modified_field(request->file_date, request->file_time));
    keep_alive_fields(out, request);
    out.bytes("\r\n", 2);
}

void redirect_response(http_request* request, writer& out) {
    char target[SERVER_URL_SIZE];
    full_server_url(request, target, request->url ? request->url : "/", "");
    static const char before[] = "<HTML><BODY><A HREF=\"";
    static const char after[] = "\">Moved</A></BODY></HTML>";
    std::size_t body_length = sizeof before - 1 + std::strlen(target) + sizeof after - 1;
    out.named("Server: ", server_name);
    out.named("Location: ", target);
    out.named("Content-Type: ", "text/html");
    out.named("Content-Length: ", static_cast<long>(body_length));
    out.text("\r\n");
    if (request->method == METHOD_HEAD) return;
    out.text(before);
    out.text(target);
    out.text(after);
}

// Error pages as last built for each error status, made again only when a part changes:
// the parts are the built-in ones or templates kept in the area (a generation of the area
// tells a template read again); a page with a configured text or a CGI error text is built
// each time.
constexpr std::size_t PAGE_KEPT_MAX = 2048;
struct page_key {
    uint8_t protocol;
    bool builtin_message;
    const char* data[3];  // header, message (null when built in), footer
    std::size_t length[3];
    uint64_t generation;

    bool operator==(const page_key&) const = default;
};
struct kept_page {
    bool used;
    page_key key;
    uint16_t length;
    char body[PAGE_KEPT_MAX];
    char fields[64];  // "Content-Length: <length>" and "Content-Type: text/html", each with its line end
    uint8_t fields_length;
};
kept_page kept_pages[STATUS_COUNT - STATUS_BAD_REQUEST];

bool page_part_kept(const page_part& part) {
    return part.data == BUILTIN_HEADER || part.data == BUILTIN_FOOTER || in_template_area(part.data);
}

// The key of a page of these parts, or false when such a page is not kept.
bool key_of(const http_request* request, const page_part& header, const page_part& message, bool builtin_message,
            const page_part& footer, page_key* key) {
    if (!page_part_kept(header) || !page_part_kept(footer) || (!builtin_message && !in_template_area(message.data)))
        return false;
    *key = page_key{static_cast<uint8_t>(request->protocol < 4 ? request->protocol : 0), builtin_message,
                    {header.data, builtin_message ? nullptr : message.data, footer.data},
                    {header.length, builtin_message ? 0 : message.length, footer.length}, template_generation};
    return true;
}

// The names of a directory kept by its identity and time stamps (those read for a single
// lookup, or of a directory changed just now, carry neither).
const name_dir* kept_names(const dir_names& names) {
    return names.state == listing::names && names.dir && names.dir->path[0] && names.dir->settled ? names.dir
                                                                                                   : nullptr;
}

// The parts of the last page of each error status, when they were all templates that the
// kept names of their one directory proved missing: while those names stand as they were
// (and the host's settings and the kept templates too), the parts are missing still and
// are not looked for one by one.
struct missing_parts {
    bool used;
    listing state;  // names (kept ones) or none: the directory does not exist
    uint64_t settings_generation;
    uint64_t template_generation;
    dev_t device;
    ino_t inode;
    timespec modified;
    timespec changed;
};
missing_parts missing_pages[STATUS_COUNT - STATUS_BAD_REQUEST];

bool same_stamp(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_names(const missing_parts& m, const dir_names& names) {
    if (names.state != m.state) return false;
    if (names.state == listing::none) return true;
    const name_dir* d = kept_names(names);
    return d && d->device == m.device && d->inode == m.inode && same_stamp(d->modified, m.modified) &&
           same_stamp(d->changed, m.changed);
}

}  // namespace

void response_forget_templates() {
    template_count = 0;
    template_area_used = 0;
    ++template_generation;
}

namespace {

// The built-in message of an error page, "<protocol> <code>: <text>", made once for each
// protocol and status.
page_part builtin_message_of(uint16_t protocol, uint16_t status) {
    static char texts[4][STATUS_COUNT][96];
    static uint8_t lengths[4][STATUS_COUNT];
    char* text = texts[protocol][status];
    if (!lengths[protocol][status]) {
        writer built{text, 0, sizeof texts[0][0] - 1};  // "%s %s: %s"
        built.text(protocol_names[protocol]);
        built.text(" ");
        built.text(status_table[status].code);
        built.text(": ");
        built.text(status_table[status].text);
        lengths[protocol][status] = static_cast<uint8_t>(built.used);
    }
    return {text, lengths[protocol][status]};
}

// error_response on the text `out` holds so far.
void error_page(http_request* request, writer& out) {
    char* buffer = out.buffer;
    uint16_t status = valid_status(request->status);
    if (status < STATUS_BAD_REQUEST) {
        keep_alive_fields(out, request);
        out.named("Server: ", server_name);
        out.named("Content-Length: ", 0L);
        out.named("Content-Type: ", "text/html");
        out.text("\r\n");
        return;
    }

    const status_entry& entry = status_table[status];
    const char* header_value;
    const char* footer_value;
    const char* message_value;
    if (const request_settings* settings = request->settings) {
        header_value = settings->error_header;
        footer_value = settings->error_footer;
        message_value = settings->error_texts[status];
    } else {
        char key[32];
        writer key_text{key, 0, sizeof key - 1};
        key_text.text("server:text-");
        key_text.text(entry.code);
        header_value = config_value(request->config, "server:error-header");
        footer_value = config_value(request->config, "server:error-footer");
        message_value = config_value(request->config, key);
    }
    part_names names;
    names.queue_read = request_names_checked(request);
    const request_settings* settings = request->settings;
    missing_parts& missing = missing_pages[status - STATUS_BAD_REQUEST];
    bool known_missing = false;
    if (settings && missing.used && missing.settings_generation == settings->generation &&
        missing.template_generation == template_generation)
        known_missing = same_names(missing, names_of_directory(header_value + 1, true, names.queue_read));
    page_part header{};
    page_part footer{};
    page_part message{};
    if (!known_missing) {
        header = configured_part(header_value, names);
        footer = configured_part(footer_value, names);
        message = configured_part(message_value, names);
        missing.used = false;
        const name_dir* kept = kept_names(names.names);
        if (settings && names.proven == 3 && names.lookups == 1 && (kept || names.names.state == listing::none)) {
            missing = missing_parts{true, names.names.state, settings->generation, template_generation, {}, {}, {}, {}};
            if (kept) {
                missing.device = kept->device;
                missing.inode = kept->inode;
                missing.modified = kept->modified;
                missing.changed = kept->changed;
            }
        }
    }
    // A file too large to be used makes the three parts too large together.
    bool oversized = header.length > PARTS_MAX || footer.length > PARTS_MAX || message.length > PARTS_MAX;
    const page_part builtin = builtin_message_of(request->protocol < 4 ? request->protocol : 0, status);
    const char* builtin_message = builtin.data;
    if (!header.data) header = {BUILTIN_HEADER, std::strlen(BUILTIN_HEADER)};
    if (!footer.data) footer = {BUILTIN_FOOTER, std::strlen(BUILTIN_FOOTER)};
    if (!message.data) message = builtin;

    const char* cgi_text = nullptr;
    if (request->cgi_error) cgi_text = cgi_error_texts[request->cgi_error < CGI_ERROR_COUNT ? request->cgi_error : 0];
    request->cgi_error = 0;

    // The page as built before from the same parts, when it fits what the buffer still holds.
    constexpr std::size_t FIELDS_ROOM = 192;
    kept_page& kept = kept_pages[status - STATUS_BAD_REQUEST];
    page_key page{};
    bool keyed = !cgi_text && key_of(request, header, message, message.data == builtin_message, footer, &page);
    if (keyed && kept.used && kept.key == page && out.used + FIELDS_ROOM + kept.length <= out.capacity) {
        server_field(out);
        out.bytes(kept.fields, kept.fields_length);  // its Content-Length and Content-Type
        keep_alive_fields(out, request);
        out.bytes("\r\n", 2);
        if (request->method != METHOD_HEAD) out.bytes(kept.body, kept.length);
        return;
    }

    auto body_length = [&]() {
        return line_part_length(header) + line_part_length(message) + (cgi_text ? 4 + std::strlen(cgi_text) : 0) +
               crlf_length(footer);
    };
    // Too large together, or too large for what the buffer still holds: the built-in parts.
    if (oversized || header.length + footer.length + message.length > PARTS_MAX ||
        out.used + FIELDS_ROOM + body_length() > out.capacity) {
        header = {BUILTIN_HEADER, std::strlen(BUILTIN_HEADER)};
        footer = {BUILTIN_FOOTER, std::strlen(BUILTIN_FOOTER)};
        message = builtin;
    }
    std::size_t length = body_length();
    out.named("Server: ", server_name);
    out.named("Content-Length: ", static_cast<long>(length));
    out.named("Content-Type: ", "text/html");
    keep_alive_fields(out, request);  // an error answer that keeps the connection
    out.text("\r\n");
    if (request->method == METHOD_HEAD) return;  // the fields of the page, not the page
    std::size_t body_at = out.used;
    write_line_part(out, header);
    write_line_part(out, message);
    if (cgi_text) {
        out.text("<BR>");
        out.text(cgi_text);
    }
    write_crlf(out, footer);
    keyed = !cgi_text && key_of(request, header, message, message.data == builtin_message, footer, &page);
    if (keyed && !out.full && out.used - body_at == length && length <= PAGE_KEPT_MAX) {
        kept.used = true;
        kept.key = page;
        kept.length = static_cast<uint16_t>(length);
        std::memcpy(kept.body, buffer + body_at, length);
        writer fields{kept.fields, 0, sizeof kept.fields - 1};
        fields.named("Content-Length: ", static_cast<long>(length));
        fields.named("Content-Type: ", "text/html");
        kept.fields_length = static_cast<uint8_t>(fields.used);
    }
}

}  // namespace

char* error_response(http_request* request, char* buffer) {
    writer out = start_writer(buffer, std::strlen(buffer));
    error_page(request, out);
    return buffer;
}

char* response_header(http_request* request, char* buffer) {
    buffer[0] = '\0';
    if (request->raw_output) return buffer;
    writer out = start_writer(buffer, 0);
    uint16_t status = valid_status(request->status);
    if (request->cgi_status) {
        out.text("HTTP/1.0 ");
        out.value(request->cgi_status);
        out.text("\r\n");
    } else {
        out.text(status_line(status));
    }
    // A program that dates its own answer keeps its date.
    if (request->kind == KIND_FILE || !request->header_table || !symtab_find(request->header_table, "date"))
        out.text(date_field());
    // Answers over HTTPS tell browsers to keep to https:// for the host for max-age seconds,
    // when ssl-http:hsts-max-age asks for it; answers over plain HTTP never do (a browser
    // would not heed them, and a man in the middle could forge one).
    if (request->secure) {
        long max_age = std::strtol(config_value(request->config, "ssl-http:hsts-max-age"), nullptr, 10);
        if (max_age > 0) out.named("Strict-Transport-Security: max-age=", max_age);
    }

    if (status == STATUS_UNAUTHORIZED) {
        out.text("WWW-Authenticate: Basic realm=");
        quoted_realm(out, request->realm ? request->realm : request->url ? request->url : "");
        out.text("\r\n");
        error_page(request, out);
        return buffer;
    }
    // An update's 200 carries no file: the header is a body-less one, as for 201 and 204.
    bool update = request->method >= METHOD_PUT && request->method <= METHOD_COPY;
    if (status == STATUS_OK && !update) {
        ok_header(request, out);
        return buffer;
    }
    if (status == STATUS_FOUND) {
        redirect_response(request, out);
        return buffer;
    }
    if (status >= STATUS_BAD_REQUEST) ++error_count;
    error_page(request, out);
    return buffer;
}

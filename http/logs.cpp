// Log bindings, access and error records, extended records and log cycling.
#include "http/logs.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "http/actions.h"
#include "http/http.h"
#include "http/vhosts.h"
#include "kernel/logagent.h"
#include "kernel/message.h"
#include "net/socklayer.h"
#include "request/defaults.h"
#include "request/response.h"
#include "util/dates.h"
#include "util/files.h"
#include "util/trace.h"

namespace {

// Threads of both log agents are named by the path of the log file, so bindings with the same path
// find the same thread through thread_find and write through one queue.
constexpr const char* LOG_AGENT = "arklog";
constexpr const char* EXTENDED_LOG_AGENT = "ovxlog";

// section:key of the configuration (with the built-in defaults behind it).
const char* section_value(const symbol_table* config, const char* section, const char* key) {
    // The longest key built here, "accesslog:cycle-argument", has 24 characters, so 64 bytes leave
    // ample room; a longer name would be cut and looked up in its cut form.
    char name[64];
    std::snprintf(name, sizeof name, "%s:%s", section, key);
    return config_value(config, name);
}

// Only the first character counts: "1" and "10" are both true, while "0", "yes" and an empty value
// are false.
bool section_flag(const symbol_table* config, const char* section, const char* key) {
    return section_value(config, section, key)[0] == '1';
}

// True when a binding of the current virtual hosts already owns the log thread of `path`.
bool path_owned(const char* path) {
    // With no table of hosts in place nothing counts as owned, so an already existing log thread
    // is opened again by the caller.
    if (!http_state.virtual_hosts) return false;
    for (const symbol* sym = http_state.virtual_hosts->symbols; sym; sym = sym->next) {
        const auto* host = static_cast<const virtual_host*>(sym->data);
        if (!host) continue;
        // A binding that merely shares another's thread has `opened` 0 and is passed over; only
        // the one that opened the thread makes the path owned.
        for (const log_binding* b : {&host->access_log, &host->error_log}) {
            if (b->opened && b->path && std::strcmp(b->path, path) == 0) return true;
        }
    }
    return false;
}

// Finds or creates the thread named by the path and hands it the section's settings in a single
// "OPEN". When another binding already owns the thread nothing is sent, so the settings of the
// first binding stay in force for all that share the file.
void open_extended(const symbol_table* config, const char* section, log_binding* binding) {
    binding->extended = 1;
    Thread* thread = thread_find(EXTENDED_LOG_AGENT, binding->path);
    // As with plain logs, a thread that outlived the hosts that owned it (a restart closed
    // its file) is opened again.
    if (!thread || !path_owned(binding->path)) {
        if (!thread) thread = thread_new(EXTENDED_LOG_AGENT, binding->path);
        if (!thread) return;
        char file[256];
        std::snprintf(file, sizeof file, "%s", section_value(config, section, "filename"));
        // The values must stand in the order of the format string: ten strings, then the translate
        // flag as `B`. The descriptor is built in the agent's shared message buffer, so it is sent
        // before anything else is encoded there.
        uint16_t length = message_put_descriptor(
            http_state.message_buffer, "ssssssssssB", config_value(config, "server:log-dir"), file,
            section_value(config, section, "format"), section_value(config, section, "cycle"),
            section_value(config, section, "cycle-how"), section_value(config, section, "cycle-time"),
            section_value(config, section, "cycle-day"), section_value(config, section, "cycle-size"),
            section_value(config, section, "cycle-lines"), section_value(config, section, "cycle-argument"),
            static_cast<int>(section_flag(config, section, "translate") ? 1 : 0));
        (void)send_message(thread->queue->id, http_state.master_queue, "OPEN", http_state.message_buffer, length);
        binding->opened = 1;
    }
    // Reached also when the thread is owned elsewhere: the binding then shares the queue but keeps
    // `opened` 0, so it neither cycles nor closes the file.
    binding->queue = thread->queue->id;
}

void open_plain(const symbol_table* config, const char* section, log_binding* binding) {
    Thread* thread = thread_find(LOG_AGENT, binding->path);
    // A thread that outlived the hosts that owned it (a restart closed it) is opened again.
    bool take = !thread || !path_owned(binding->path);
    // Only the binding that takes the thread cycles the file, and it does so before "APPEND" is
    // posted, so new records start in the fresh file. A second host with the same path skips this
    // and cannot rename a file that is already being written.
    if (take) {
        (void)file_cycle_rename(binding->path, log_cycle_mode(config, section, true));
        if (!thread) thread = thread_new(LOG_AGENT, binding->path);
        // Without a thread the queue stays null and `opened` stays 0, so log_on treats the log as
        // switched off.
        if (!thread) return;
        post_empty_text(thread->queue->id, "APPEND");
        // The thread adds no time stamp of its own in this mode; write_log_records puts the time
        // into each line.
        post_empty_text(thread->queue->id, "PLAIN");
        post_empty_text(thread->queue->id, "BUFFER");  // records go out together, once a second
        binding->opened = 1;
    }
    binding->queue = thread->queue->id;
}

// The client's dotted address, asked of the socket once per connection.
const char* client_text(http_thread* context) {
    if (!context->peer_text[0]) {
        std::snprintf(context->peer_text, sizeof context->peer_text, "%s",
                      peer_address(static_cast<sock_t>(context->socket)));
    }
    return context->peer_text;
}

bool client_is_local(const char* peer) {
    if (std::strncmp(peer, "127", 3) == 0) return true;
    for (const uint32_t* a = http_state.local_addresses; a && *a; ++a) {
        if (std::strcmp(peer, address_text(*a)) == 0) return true;
    }
    return false;
}

// A log that takes records: served by the extended log agent, or by a log thread.
bool log_on(const log_binding* binding) {
    // A null binding is off, and so is a plain one whose queue is null because the log is disabled
    // or its thread could not be made.
    return binding && (binding->extended || binding->queue.number != 0);
}

const char* or_text(const char* text, const char* fallback) { return text && *text ? text : fallback; }

// The three digits of the status the client was sent: those of a program's or an
// extension's Status line (or of the status line of its own complete answer) when it
// begins with them, else those of the record's status. Into `out` (4 bytes).
const char* sent_status_code(const http_request* r, char* out) {
    const char* line = r->cgi_status;
    // The tests stop at the first mismatch, so a text shorter than three characters is not read
    // past its end. "404 Not Found" gives "404"; "4040" fails on its fourth character and the
    // record's own status is used.
    if (line && std::isdigit(static_cast<unsigned char>(line[0])) && std::isdigit(static_cast<unsigned char>(line[1])) &&
        std::isdigit(static_cast<unsigned char>(line[2])) && (line[3] == '\0' || line[3] == ' ')) {
        std::memcpy(out, line, 3);
        out[3] = '\0';
        return out;
    }
    return std::strcpy(out, status_table[r->status < STATUS_COUNT ? r->status : STATUS_INTERNAL_ERROR].code);
}

// Milliseconds since the connection thread started (its HHMMSSCC start time).
uint32_t elapsed_milliseconds(int32_t start_time) {
    int32_t hundredths = time_to_hundredths(now_time()) - time_to_hundredths(start_time);
    // The time of day starts again at midnight, and a day has 8640000 hundredths. Started at
    // 23:59:59.50 (8639950) and read at 00:00:00.25 (25), the difference is -8639925; adding a day
    // gives 75, that is 750 milliseconds. Whole days are not counted.
    if (hundredths < 0) hundredths += 8640000;
    return static_cast<uint32_t>(hundredths) * 10;
}

// Room for the escaped fields of one line; together they stay below the 4 096 bytes of
// one text event.
constexpr std::size_t LOGGED_REQUEST_MAX = 1600;
// The access line is the longest: 1600 + 128 + 1000 + 1000 = 3728 bytes, leaving 368 for the
// address, time, status, byte count and punctuation. Raising any of these limits must keep that
// sum below 4096.
constexpr std::size_t LOGGED_USER_MAX = 128;
constexpr std::size_t LOGGED_FIELD_MAX = 1000;  // Referer, User-Agent, file name
constexpr std::size_t LOGGED_HOST_MAX = 256;

}  // namespace

namespace {

// log_escaped's text written at `out` (room for `size` bytes with the zero byte); its length.
std::size_t escape_into(const char* text, char* out, std::size_t size) {
    static const char hex[] = "0123456789abcdef";
    std::size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        bool escape = *p < 0x20 || *p >= 0x7F || *p == '"' || *p == '\\';
        if (n + (escape ? 4 : 1) >= size) break;
        if (escape) {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 15];
        } else {
            out[n++] = static_cast<char>(*p);
        }
    }
    out[n] = '\0';
    return n;
}

// A log line assembled in place: fixed texts, escaped fields and a number, never beyond
// LINE_ROOM (the fields' limits keep a line well below it).
constexpr std::size_t LINE_ROOM = 4096;
struct line_text {
    char text[LINE_ROOM];
    std::size_t used = 0;

    line_text& put(const char* part) {
        std::size_t length = std::strlen(part);
        if (length > LINE_ROOM - 1 - used) length = LINE_ROOM - 1 - used;
        std::memcpy(text + used, part, length);
        used += length;
        text[used] = '\0';
        return *this;
    }
    // `field` as log_escaped writes it into a buffer of `size` bytes.
    line_text& escaped(const char* field, std::size_t size) {
        if (size > LINE_ROOM - used) size = LINE_ROOM - used;
        used += escape_into(field, text + used, size);
        return *this;
    }
    // The same, cut so that `after` more characters still fit in a log agent's line: a long
    // field gives up its end, never the fields behind it nor the closing quotes.
    line_text& escaped_fitting(const char* field, std::size_t size, std::size_t after) {
        std::size_t room = used + after < LOG_LINE_MAX ? LOG_LINE_MAX - used - after + 1 : 1;
        return escaped(field, size < room ? size : room);
    }
};

// The decimal digits of `n`, written at the end of `digits`.
const char* decimal(unsigned long n, char (&digits)[24]) {
    char* p = digits + sizeof digits;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    return p;
}

// Posts the line as a PUT to the log's thread as it stands: no formatting pass over it again.
void post_line(QueueId queue, const line_text& line) {
    if (event_post(queue, NULL_QUEUE_ID, "PUT", line.text, static_cast<uint16_t>(line.used + 1), nullptr, nullptr,
                   nullptr, 0) != 0)
        (void)report_lost_event(queue, "PUT");
}

}  // namespace

const char* log_escaped(const char* text, char* out, std::size_t size) {
    (void)escape_into(text, out, size);
    return out;
}

namespace {

// The body bytes of the reply just built in the context's buffer: a page built with the
// header (error, redirect) follows its empty line; a file, listing or program output goes
// after it, unless the request was HEAD or the file is not sent (304).
uint32_t reply_body_bytes(const http_thread* context) {
    const http_request* r = &context->request;
    if (r->raw_output) return r->file_size > 0 ? static_cast<uint32_t>(r->file_size) : 0;  // the program's own
    // Counted from the text itself, so the buffer must still hold the zero-terminated reply. A
    // reply that ends with its empty line, such as a bare 304 header, counts 0.
    if (r->status != STATUS_OK) {
        const char* text = context->buffer ? context->buffer : "";
        const char* end = std::strstr(text, "\r\n\r\n");
        return end ? static_cast<uint32_t>(std::strlen(end + 4)) : 0;
    }
    if (r->method == METHOD_HEAD || (r->kind == KIND_FILE && !r->send_body)) return 0;
    return r->file_size > 0 ? static_cast<uint32_t>(r->file_size) : 0;
}

}  // namespace

const char* log_file_path(const symbol_table* config, const char* file) {
    const char* dir = config_value(config, "server:log-dir");
    // Only the last directory of the path is made. A failure is ignored here and shows up later,
    // when the file cannot be opened.
    if (*dir && !path_is_directory(dir)) (void)mkdir(dir, 0755);
    const char* path = path_search_file('s', dir, file, "");
    return path ? path : file;
}

bool open_log_binding(const symbol_table* config, const char* section, log_binding* binding) {
    // The binding is put into its disabled state first, so each early return leaves it without a
    // queue. Its `path` must be null or an owned string on entry, because the old one is freed.
    binding->queue = NULL_QUEUE_ID;
    binding->opened = 0;
    binding->extended = 0;
    heap_free_ptr(&binding->path);
    binding->path = heap_strdup(nullptr, log_file_path(config, section_value(config, section, "filename")));
    if (!binding->path) return false;
    // A disabled log still counts as success and keeps its path, but has the null queue and owns
    // no thread.
    if (!section_flag(config, section, "enabled")) return true;
    // When the extended agent is not declared, a section that asks for it falls back to a plain
    // log.
    if (agent_find(EXTENDED_LOG_AGENT) && section_flag(config, section, "extended")) {
        open_extended(config, section, binding);
    } else {
        open_plain(config, section, binding);
    }
    return true;
}

void close_log_binding(log_binding* binding) {
    // Only the owner may send this; a sharing binding would otherwise close the file under the
    // others. The queue is cleared afterwards, so it must be used first.
    if (binding->opened) post_empty_text(binding->queue, "CLOSE");
    binding->opened = 0;
    binding->queue = NULL_QUEUE_ID;
    heap_free_ptr(&binding->path);
}

void send_extended_record(http_thread* context, const log_binding* binding, QueueId reply_to) {
    const http_request* r = &context->request;
    const char* peer = client_text(context);
    char local[16];
    std::snprintf(local, sizeof local, "%s", local_address(static_cast<sock_t>(context->socket)));
    // A method number beyond the last name, METHOD_COPY, is sent as an empty text instead of being
    // read past the table.
    const char* method = r->method < METHOD_COPY + 1 ? method_names[r->method] : "";
    char code[4];
    // The fields travel as separate values, so they are not escaped as in a plain line. The three
    // numbers are the bytes received, the bytes of the reply body and the milliseconds: a 300-byte
    // header with a 1200-byte body gives 1500 for the first.
    uint16_t length = message_put_descriptor(
        http_state.message_buffer, "sssssssqqqssss", peer, local, or_text(r->user, ""), "HTTP",
        or_text(r->request_line, ""), method, sent_status_code(r, code),
        static_cast<uint32_t>(context->header_length + context->body_received), reply_body_bytes(context),
        elapsed_milliseconds(context->start_time), or_text(r->referer, ""), or_text(r->user_agent, ""),
        or_text(r->file_name, ""), or_text(r->host_name, ""));
    (void)send_message(binding->queue, reply_to, "LOG", http_state.message_buffer, length);
}

void write_log_records(Thread* thread) {
    auto* context = static_cast<http_thread*>(thread->context);
    const http_request* r = &context->request;
    bool access_on = log_on(context->access_log);
    bool error_log_on = log_on(context->error_log);
    if (!access_on && !error_log_on) return;  // no log at all: nothing to look at
    char code[4];
    (void)sent_status_code(r, code);
    // Every error but 401, by the status the client got.
    bool error = code[0] >= '4' && std::strcmp(code, "401") != 0;
    bool error_on = error && error_log_on;
    if (!access_on && !error_on) return;  // nothing to write: the client's address is not needed
    const char* peer = client_text(context);
    bool local = client_is_local(peer);
    const char* user = or_text(r->user, "-");
    QueueId self = thread->queue->id;

    // The host's settings say it when the request has them (they are of `config`).
    const request_settings* settings = r->settings;
    if (access_on && (!local || (settings ? settings->access_local != 0 : config_flag(context->config, "accesslog:local")))) {
        if (context->access_log->extended) {
            send_extended_record(context, context->access_log, self);
        } else {
            // peer - user [time] "request line" code bytes "referer" "agent"; the log
            // agent keeps LOG_LINE_MAX characters of a line, so the texts of a long one
            // are cut to fit, leaving the status, the size and the quotes whole.
            line_text line;
            line.put(peer).put(" - ").escaped(user, LOGGED_USER_MAX).put(" [").put(log_time_string()).put("] \"");
            char digits[24];
            const char* bytes = decimal(reply_body_bytes(context), digits);
            std::size_t tail = std::strlen(code) + std::strlen(bytes) + 9;  // `" c b "" ""`
            line.escaped_fitting(r->request_line, LOGGED_REQUEST_MAX, tail).put("\" ").put(code).put(" ");
            line.put(bytes).put(" \"").escaped_fitting(r->referer, LOGGED_FIELD_MAX, 4).put("\" \"");
            line.escaped_fitting(r->user_agent, LOGGED_FIELD_MAX, 1).put("\"");
            post_line(context->access_log->queue, line);
        }
    }
    if (error_on && (!local || (settings ? settings->error_local != 0 : config_flag(context->config, "errorlog:local")))) {
        if (context->error_log->extended) {
            send_extended_record(context, context->error_log, self);
        } else {
            // peer - user [time] code "host::request line" "file"
            line_text line;
            line.put(peer).put(" - ").escaped(user, LOGGED_USER_MAX).put(" [").put(log_time_string()).put("] ");
            line.put(code).put(" \"").escaped(r->host_name, LOGGED_HOST_MAX).put("::");
            line.escaped_fitting(r->request_line, LOGGED_REQUEST_MAX, 4).put("\" \"");
            line.escaped_fitting(or_text(r->file_name, "(None)"), LOGGED_FIELD_MAX, 1).put("\"");
            post_line(context->error_log->queue, line);
        }
    }
}

void cycle_host_logs(const symbol_table* config, const log_binding* access_log, const log_binding* error_log) {
    const struct {
        const log_binding* binding;
        const char* section;
    } logs[] = {{access_log, "accesslog"}, {error_log, "errorlog"}};
    for (const auto& log : logs) {
        const log_binding* b = log.binding;
        if (!b || !b->opened || !b->path) continue;
        int mode = log_cycle_mode(config, log.section, false);
        // ovxlog's periods may begin later than the calendar's (cycle-time, cycle-day); a
        // plain log's begin with the hour, day, week or month.
        cycle_offset offset{};
        if (b->extended)
            (void)cycle_offset_of(mode, section_value(config, log.section, "cycle-time"),
                                  section_value(config, log.section, "cycle-day"), offset);
        if (file_cycle_due(b->path, mode, offset)) {
            (void)send_text_event(b->queue, "CYCLE", "%s", b->path);
        }
    }
}

void cycle_server_log() {
    // The server log belongs to no virtual host, so its cycle mode comes from the main
    // configuration.
    if (!http_state.server_log_enabled || !http_state.server_log_path) return;
    if (file_cycle_due(http_state.server_log_path, log_cycle_mode(main_config, "serverlog", false))) {
        (void)send_text_event(http_state.server_log_queue, "CYCLE", "%s", http_state.server_log_path);
    }
}

void cycle_logs() {
    for (const symbol* sym = http_state.virtual_hosts ? http_state.virtual_hosts->symbols : nullptr; sym;
         sym = sym->next) {
        const auto* host = static_cast<const virtual_host*>(sym->data);
        if (host) cycle_host_logs(host->config, &host->access_log, &host->error_log);
    }
    cycle_server_log();
}

void for_each_log_file(void (*visit)(QueueId queue, const char* path, bool extended, void* data), void* data) {
    for (const symbol* sym = http_state.virtual_hosts ? http_state.virtual_hosts->symbols : nullptr; sym;
         sym = sym->next) {
        const auto* host = static_cast<const virtual_host*>(sym->data);
        if (!host) continue;
        // Sharing bindings are skipped, so a file used by several hosts is visited once, through
        // its owner. The path is lent for the duration of the call only.
        for (const log_binding* b : {&host->access_log, &host->error_log})
            if (b->opened && b->path && !queue_id_null(b->queue)) visit(b->queue, b->path, b->extended != 0, data);
    }
    if (http_state.server_log_enabled && http_state.server_log_path)
        visit(http_state.server_log_queue, http_state.server_log_path, false, data);
}

void reopen_logs() {
    // The callback captures nothing, as it must to convert to the plain function pointer. The
    // server log is visited as not extended and so gets "APPEND".
    for_each_log_file([](QueueId queue, const char*, bool extended, void*) {
        post_empty_text(queue, extended ? "REOPEN" : "APPEND");
    }, nullptr);
}

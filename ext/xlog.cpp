// The extended log agent: its settings, its line formats and its dialog.
#include "ext/xlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/xlognames.h"
#include "http/logs.h"
#include "kernel/agent.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "request/defaults.h"
#include "util/dates.h"
#include "util/files.h"
#include "util/strings.h"

namespace {

// Turns the records sent to a log thread as events into text lines appended to the file that the
// thread is named after. The rows table drives everything: each event runs its modules in order,
// and the modules share nothing but the thread's xlog_context, which holds the open handle, the
// settings and the running size and line counts. OPEN has to come first, because it fills in the
// settings that opening, cycling and writing rely on. A record goes from write_record through
// xlog_format_line, which builds it with a line_writer, to the file. The file is closed before it
// is cycled and opened again afterwards, and that opening takes the counts afresh.
constexpr const char* AGENT_NAME = "ovxlog";
constexpr const char* COMMON = "%h - %u %t \"%r\" %s %b";
constexpr const char* COMBINED = "%h - %u %t \"%r\" %s %b \"%R\" \"%U\"";
// Serves as a marker as well as a name: xlog_format_line compares with this exact lower-case text,
// and xlog_format_named returns it for "json" in any case.
constexpr const char* JSON = "json";
constexpr std::size_t LINE_SIZE = 8192;

// Lives in the thread's context and lasts across OPEN, CLOSE and REOPEN. A handle of 0 is the one
// sign that nothing can be written, so code that closes the file must also reset it.
struct xlog_context {
    int32_t handle;      // the open file; 0 when none
    int16_t truncate;    // cycle-how "truncate": a cycled file starts empty, it is not renamed
    int16_t translate;   // client addresses are written as host names once they are known
    uint64_t max_size;   // cycle-size: the file is cycled once it holds this many bytes; 0 never
    uint64_t max_lines;  // cycle-lines: the same for lines
    uint64_t size;       // bytes and lines in the file (lines counted only under a line limit)
    uint64_t lines;
    char* format;        // owned
    char* cycled_name;   // owned: cycle-argument, the pattern of a renamed file's name; null: the plain logs' rule
};

constexpr auto context_of = thread_context<xlog_context>;

// --- Line formats ----------------------------------------------------------------------

struct line_writer {
    // Appends to a caller's buffer of `size` bytes and silently drops what does not fit. It never
    // writes the ending NUL itself: whoever uses it must store one at out[used].
    char* out;
    std::size_t size;
    std::size_t used;
    void put(char c) {
        // Keeps one byte back for the NUL, so `used` never passes size - 1. Written as used + 1 <
        // size because size - 1 would wrap round for a size of 0.
        if (used + 1 < size) out[used++] = c;
    }
    void text(const char* t) {
        while (*t) put(*t++);
    }
    void hex(unsigned char c, const char* prefix) {
        static const char digits[] = "0123456789abcdef";
        text(prefix);
        put(digits[c >> 4]);
        put(digits[c & 15]);
    }
    // A text field, escaped as plain log lines escape it.
    void field(const char* t) {
        // The buffer is static, so its content lasts only until the next field; text() copies it
        // out at once.
        static char escaped[LINE_SIZE];
        text(log_escaped(t, escaped, sizeof escaped));
    }
    void json(const char* name, const char* t) {
        // The first member finds `used` at 0 and opens the object; after it `used` is well above
        // 1, so later members begin with a comma. This holds only when the writer starts empty and
        // nothing is put before the first member.
        put(used > 1 ? ',' : '{');
        put('"');
        text(name);
        text("\":\"");
        // A null text gives an empty string value, so the key is present in each line. Bytes are
        // read as unsigned because a signed char from 0x80 on would be negative and pass for a
        // control character.
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t ? t : ""); *p; ++p) {
            if (*p == '"' || *p == '\\') {
                put('\\');
                put(static_cast<char>(*p));
            } else if (*p < 0x20 || *p >= 0x7f) {
                hex(*p, "\\u00");
            } else {
                put(static_cast<char>(*p));
            }
        }
        put('"');
    }
    void json(const char* name, unsigned long value) {
        char number[48];
        std::snprintf(number, sizeof number, "%c\"%s\":%lu", used > 1 ? ',' : '{', name, value);
        text(number);
    }
};

const char* or_dash(const char* text) { return text && *text ? text : "-"; }

// The local time of `now`, with its offset from GMT as a sign and minutes.
struct local_moment {
    std::tm tm;
    char sign;
    int zone;
};

local_moment local_moment_of(std::time_t now) {
    local_moment m{};
    localtime_r(&now, &m.tm);
    // tm_gmtoff is in seconds east of GMT. For -12600 this gives -210 minutes, then sign '-' and
    // zone 210, which the callers print as 03 and 30. The sign is kept apart because an offset of
    // -30 minutes has 0 whole hours and would otherwise lose it.
    m.zone = static_cast<int>(m.tm.tm_gmtoff / 60 % (24 * 60));
    m.sign = m.zone < 0 ? '-' : '+';
    if (m.zone < 0) m.zone = -m.zone;
    return m;
}

void common_time(std::time_t now, char* out, std::size_t size) {
    // The names are spelled out here so that the log's dates do not change with the process's
    // locale, as strftime's %b would.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    local_moment m = local_moment_of(now);
    std::snprintf(out, size, "%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d", m.tm.tm_mday, months[m.tm.tm_mon % 12],
                  m.tm.tm_year + 1900, m.tm.tm_hour, m.tm.tm_min, m.tm.tm_sec, m.sign, m.zone / 60, m.zone % 60);
}

void iso_time(std::time_t now, char* out, std::size_t size) {
    local_moment m = local_moment_of(now);
    std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", m.tm.tm_year + 1900, m.tm.tm_mon + 1,
                  m.tm.tm_mday, m.tm.tm_hour, m.tm.tm_min, m.tm.tm_sec, m.sign, m.zone / 60, m.zone % 60);
}

std::size_t json_line(const xlog_fields& f, std::time_t now, char* out, std::size_t size) {
    line_writer w{out, size, 0};
    char time[64];
    iso_time(now, time, sizeof time);
    w.json("time", time);
    w.json("peer", f.peer);
    w.json("local", f.local);
    w.json("user", f.user);
    w.json("method", f.method);
    w.json("request", f.request_line);
    // The status arrives as text but is written as a JSON number: "200" gives 200, and a null or
    // non-numeric status gives 0.
    w.json("status", std::strtoul(f.status ? f.status : "0", nullptr, 10));
    w.json("received", static_cast<unsigned long>(f.received));
    w.json("sent", static_cast<unsigned long>(f.sent));
    w.json("ms", static_cast<unsigned long>(f.milliseconds));
    w.json("referer", f.referer);
    w.json("agent", f.user_agent);
    w.json("file", f.file_name);
    w.json("host", f.host_name);
    w.put('}');
    // Within bounds because put() stops at size - 1, and because xlog_format_line has already
    // turned away a size of 0.
    out[w.used] = '\0';
    return w.used;
}

// --- Modules -------------------------------------------------------------------------

QueueId operator_id() { return queue_of("arkoper", ""); }

// A cycle-size or cycle-lines value: a count, in bytes with an optional K, M or G; 0 (or
// anything that is not a count) means no limit.
uint64_t limit_of(const char* text) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(text ? text : "", &end, 10);
    if (!end || end == text) return 0;
    // Setting bit 0x20 folds the suffix to lower case, so "10K" and "10k" both give 10 << 10 =
    // 10240. Only the first character after the digits counts: "64MB" is read as 64M, and an
    // unknown suffix leaves the plain number.
    switch (*end | 0x20) {
    case 'k': return n << 10;
    case 'm': return n << 20;
    case 'g': return n << 30;
    default: return n;
    }
}

// Cycles the (closed) file when it is due under the mode (its periods beginning `offset`
// later): renamed as plain logs are (under the cycle-argument pattern when there is one),
// or emptied under cycle-how "truncate".
void cycle_closed_file(Thread* thread, int mode, cycle_offset offset = {}) {
    // The caller must have closed the file, and truncate and cycled_name must already be set.
    // Whether cycling is due is decided once, here, so the rename below is asked for with
    // CYCLE_ALWAYS instead of testing the mode again.
    xlog_context* context = context_of(thread);
    if (!file_cycle_due(thread->name, mode, offset)) return;
    if (context->truncate) {
        (void)::truncate(thread->name, 0);
    } else if (!file_cycle_rename(thread->name, CYCLE_ALWAYS, context->cycled_name)) {
        (void)send_text_event(operator_id(), "ERROR", "ovxlog: could not cycle %s", thread->name);
    }
}

// A cycle-argument left at a built-in default keeps the plain rule, which gives the same
// names for the default files and the file's own first two letters for any other file, as
// every cycled log had before patterns were read.
bool is_builtin_argument(const char* argument) {
    for (const default_pair& pair : default_pairs()) {
        if (pair.value && std::strcmp(pair.name, "cycle-argument") == 0 && std::strcmp(pair.value, argument) == 0) {
            return true;
        }
    }
    return false;
}

// Replaces all the settings on each OPEN; nothing carries over from an earlier one. Without a
// readable body the texts stay null, which means the combined format, renaming, no limits and no
// translation. The first two texts of the body are not taken.
void take_settings(Thread* thread) {
    xlog_context* context = context_of(thread);
    const Event* event = thread->current_event;
    char* format = nullptr;
    char* cycle = nullptr;
    char* how = nullptr;
    char* time = nullptr;
    char* day = nullptr;
    char* size = nullptr;
    char* lines = nullptr;
    char* argument = nullptr;
    uint16_t translate = 0;
    if (event && event->body) {
        (void)message_get_sized(event->body, event->body_size, "ssssssssssB", nullptr, nullptr, &format, &cycle,
                                &how, &time, &day, &size, &lines, &argument, &translate);
    }
    heap_free_ptr(&context->format);
    // Copied because xlog_format_named may return its own argument, which is freed at the end of
    // this function, or a constant, which must never reach heap_free_ptr.
    context->format = heap_strdup(nullptr, xlog_format_named(format ? format : ""));
    context->truncate = how && string_compare_nocase(how, "truncate") == 0;
    // A missing or empty cycle-how means rename without a warning; only a text that is neither of
    // the two known words is reported.
    if (how && *how && !context->truncate && string_compare_nocase(how, "rename") != 0) {
        (void)send_text_event(operator_id(), "WARNING", "ovxlog: cycle-how %s of %s is not known: rename is used",
                              how, thread->name);
    }
    context->max_size = limit_of(size);
    context->max_lines = limit_of(lines);
    context->translate = translate != 0;
    heap_free_ptr(&context->cycled_name);
    if (argument && *argument && !is_builtin_argument(argument)) {
        // The pattern is tried out with the present date and time, so one that cannot give a name
        // is reported at OPEN and not at the first cycle.
        if (file_cycle_name(thread->name, argument, today_date(), now_time())) {
            context->cycled_name = heap_strdup(nullptr, argument);
        } else {
            (void)send_text_event(operator_id(), "WARNING",
                                  "ovxlog: cycle-argument %s of %s does not name a file: the plain logs' names are used",
                                  argument, thread->name);
        }
    }
    // The file is cycled now when its cycle mode asks for it at start-up, its periods
    // beginning at cycle-time (and cycle-day). Later the HTTP agent's refresh ticks send
    // CYCLE when the time mode is due under the same settings.
    int mode = cycle_mode_of(cycle ? cycle : "", true);
    cycle_offset offset{};
    if (!cycle_offset_of(mode, time, day, offset)) {
        (void)send_text_event(operator_id(), "WARNING",
                              "ovxlog: cycle-time %s or cycle-day %s of %s cannot be read: 00:00 and day 0 are used",
                              time ? time : "", day ? day : "", thread->name);
    }
    // Must come after truncate and cycled_name are set, since it reads both, and before open_file,
    // which the dialog runs next.
    cycle_closed_file(thread, mode, offset);
    for (char* t : {format, cycle, how, time, day, size, lines, argument}) heap_free(t);
}

// The lines of the file at `path` (read only under a line limit, so at most that many).
uint64_t lines_in(const char* path) {
    // Counts line feeds, so a last line without one is not included. A file that cannot be opened
    // counts as 0 lines.
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    uint64_t n = 0;
    char block[8192];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        n += static_cast<uint64_t>(std::count(block, block + got, '\n'));
    std::fclose(file);
    return n;
}

// Failure leaves the handle at 0 while the dialog still moves to opened. Records are then dropped
// by write_record until a later OPEN, REOPEN or CYCLE opens the file.
void open_file(Thread* thread) {
    xlog_context* context = context_of(thread);
    context->handle = 0;
    int handle = io_open_text(thread->name, O_APPEND | O_WRONLY | O_CREAT | O_CLOEXEC);
    if (handle <= 0) {
        // Descriptor 0 is a valid one to the system, but here 0 means no file, so it is given back
        // and treated as a failure.
        if (handle == 0) (void)io_close(handle);
        (void)send_text_event(operator_id(), "ERROR", "ovxlog: could not open %s", thread->name);
        return;
    }
    context->handle = handle;
    struct stat st {};
    // Starts from what the file already holds, because it is opened for appending. A file that is
    // already at its limit is therefore cycled before its next record.
    context->size = ::fstat(handle, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    context->lines = context->max_lines ? lines_in(thread->name) : 0;
}

void close_file(Thread* thread) {
    xlog_context* context = context_of(thread);
    if (context->handle > 0) (void)io_close(context->handle);
    context->handle = 0;
}

void cycle_file(Thread* thread) { cycle_closed_file(thread, CYCLE_ALWAYS); }

// Before a record: a file that has reached its size or line limit is cycled.
void cycle_when_full(Thread* thread) {
    // The test comes before the write, so a file can pass its limit by part of one record. With
    // cycle-size 10K, a file of 10200 bytes still takes a 150-byte line and reaches 10350; the
    // record after that starts the cycle.
    xlog_context* context = context_of(thread);
    if (context->handle <= 0) return;
    bool full = (context->max_size && context->size >= context->max_size) ||
                (context->max_lines && context->lines >= context->max_lines);
    if (!full) return;
    close_file(thread);
    cycle_file(thread);
    open_file(thread);
}

void write_record(Thread* thread) {
    xlog_context* context = context_of(thread);
    const Event* event = thread->current_event;
    if (context->handle <= 0 || !event || !event->body) return;
    // Starts as nulls so that the loop at the end can free the texts whether or not the body could
    // be read. The fields of `f` only borrow these pointers, so they must not be freed before the
    // line is formatted.
    char* texts[11] = {};
    xlog_fields f{};
    if (message_get_sized(event->body, event->body_size, "sssssssqqqssss", &texts[0], &texts[1], &texts[2],
                          &texts[3], &texts[4], &texts[5], &texts[6], &f.received, &f.sent, &f.milliseconds,
                          &texts[7], &texts[8], &texts[9], &texts[10]) == 0) {
        // Declared outside the call because f.peer may point into it until the line has been
        // built.
        char name[256];
        f.peer = context->translate ? xlog_host_name(texts[0], name, sizeof name) : texts[0];
        f.local = texts[1];
        f.user = texts[2];
        f.protocol = texts[3];
        f.request_line = texts[4];
        f.method = texts[5];
        f.status = texts[6];
        f.referer = texts[7];
        f.user_agent = texts[8];
        f.file_name = texts[9];
        f.host_name = texts[10];
        // The extra byte leaves room for the line feed, which replaces the NUL. The formatter
        // returns at most 8191, so with the feed a line has at most 8192 bytes and fits the
        // uint16_t length below.
        static char line[LINE_SIZE + 1];
        std::size_t length = xlog_format_line(context->format ? context->format : COMBINED, f, std::time(nullptr),
                                              line, LINE_SIZE);
        line[length++] = '\n';
        if (io_write(context->handle, line, static_cast<uint16_t>(length)) > 0) {
            // Counted only after a successful write, so failed writes do not bring the next cycle
            // nearer.
            context->size += length;
            ++context->lines;
        }
    }
    for (char* t : texts) heap_free(t);
}

void free_settings(xlog_context* context) {
    heap_free_ptr(&context->format);
    heap_free_ptr(&context->cycled_name);
}

// Runs after close_file in the SHUTDOWN row; the context's texts are not to be used after it.
void end_thread(Thread* thread) {
    free_settings(context_of(thread));
    next_event = EVENT_TERMINATE;
}

void close_all_files() {
    // Does for the remaining threads what SHUTDOWN does for one. Threads with no context or with a
    // negative state are passed over, as there is nothing here to read from them.
    agent_for_each_thread(agent_find(AGENT_NAME), [](Thread* thread) {
        if (!thread->context || thread->state < 0) return;
        close_file(thread);
        free_settings(context_of(thread));
    });
}

// --- Dialog --------------------------------------------------------------------------

enum class S : int16_t { starting, closed, opened, defaults, count };
// One list yields both the event enum and the method table, so a new event is added here once. ok
// has no METHOD entry, since it is the thread's own first event and not a message.
#define XLOG_EVENTS(EVENT, METHOD)                     \
    EVENT(ok)                                          \
    EVENT(open) METHOD("OPEN", open, 100)              \
    EVENT(log) METHOD("LOG", log, 100)                 \
    EVENT(cycle) METHOD("CYCLE", cycle, 100)           \
    EVENT(close) METHOD("CLOSE", close, 100)           \
    EVENT(reopen) METHOD("REOPEN", reopen, 100)        \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 255)
enum class E : int16_t { XLOG_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
constexpr method_row methods[] = {XLOG_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};
#undef XLOG_EVENTS
// The enum M and the modules array are both expanded from this list, which keeps each enum value
// equal to its function's index. A new module must be added here and not to either of them alone.
#define XLOG_MODULES(X) \
    X(take_settings) X(open_file) X(close_file) X(cycle_file) X(cycle_when_full) X(write_record) X(end_thread)
enum class M : int16_t { XLOG_MODULES(DIALOG_MODULE_ENUM) count };

// Modules run from left to right, and their order matters: close_file precedes cycling so that the
// file is not renamed or emptied while open, and open_file comes last to start the new one. REOPEN
// skips take_settings and so keeps the current settings. LOG has no row under closed, so the empty
// defaults row lets such a record go unwritten.
constexpr dialog_row<S, E, M> rows[] = {
    {S::starting, E::ok,       S::closed,   {}},
    {S::closed,   E::open,     S::opened,   {M::take_settings, M::open_file}},
    {S::opened,   E::open,     S::opened,   {M::close_file, M::take_settings, M::open_file}},
    {S::opened,   E::log,      S::opened,   {M::cycle_when_full, M::write_record}},
    {S::opened,   E::cycle,    S::opened,   {M::close_file, M::cycle_file, M::open_file}},
    {S::opened,   E::reopen,   S::opened,   {M::close_file, M::open_file}},
    {S::opened,   E::close,    S::closed,   {M::close_file}},
    {S::defaults, E::shutdown, STAY,        {M::close_file, M::end_thread}},
    {S::defaults, E::ok,       STAY,        {}},
    {S::defaults, E::open,     STAY,        {}},
    {S::defaults, E::log,      STAY,        {}},
    {S::defaults, E::cycle,    STAY,        {}},
    {S::defaults, E::close,    STAY,        {}},
    {S::defaults, E::reopen,   STAY,        {}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {XLOG_MODULES(DIALOG_MODULE_FUNCTION)};
#undef XLOG_MODULES

// Gives a handle of 0 and null texts, which the first take_settings relies on when it frees the
// old format and pattern.
void initialise_thread(Thread* thread) { *context_of(thread) = xlog_context{}; }

constexpr agent_declaration declaration{
    .name = AGENT_NAME,
    .priority = 100,
    .max_threads = 0,
    .context_size = sizeof(xlog_context),
    .dialog = agent_dialog(tables, modules),
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = initialise_thread,
    .first_event = static_cast<int16_t>(E::ok),
    .first_thread = nullptr,  // the HTTP agent makes one thread per log file
    .term_handler = close_all_files,
};

}  // namespace

const char* xlog_format_named(const char* name) {
    // Tested first, so "json %h" is taken as a format of its own. The result is then the caller's
    // pointer and lasts only as long as that text; otherwise it is a constant.
    if (std::strchr(name, '%')) return name;
    if (string_compare_nocase(name, "common") == 0) return COMMON;
    if (string_compare_nocase(name, "json") == 0) return JSON;
    return COMBINED;
}

std::size_t xlog_format_line(const char* format, const xlog_fields& f, std::time_t now, char* out,
                             std::size_t size) {
    // There is no room even for the NUL, so `out` is left untouched.
    if (size == 0) return 0;
    if (std::strcmp(format, JSON) == 0) return json_line(f, now, out, size);
    line_writer w{out, size, 0};
    char number[64];
    for (const char* p = format; *p; ++p) {
        // A '%' at the very end has no letter after it and is copied as it stands.
        if (*p != '%' || !p[1]) {
            w.put(*p);
            continue;
        }
        switch (*++p) {
        // Only the two addresses and the user get "-" when null or empty, which keeps the number
        // of space-separated columns steady.
        case 'h': w.field(or_dash(f.peer)); break;
        case 'A': w.field(or_dash(f.local)); break;
        case 'u': w.field(or_dash(f.user)); break;
        case 'P': w.field(f.protocol); break;
        case 'r': w.field(f.request_line); break;
        case 'm': w.field(f.method); break;
        case 's': w.field(f.status); break;
        case 'i': std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(f.received)); w.text(number); break;
        case 'b': std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(f.sent)); w.text(number); break;
        case 'D': std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(f.milliseconds)); w.text(number); break;
        case 'R': w.field(f.referer); break;
        case 'U': w.field(f.user_agent); break;
        case 'f': w.field(f.file_name); break;
        case 'v': w.field(f.host_name); break;
        case 't': common_time(now, number, sizeof number); w.put('['); w.text(number); w.put(']'); break;
        case 'T': iso_time(now, number, sizeof number); w.text(number); break;
        case '%': w.put('%'); break;
        // An unknown field is written out unchanged, so "%x" appears as "%x" in the log, where a
        // mistyped format is easy to spot.
        default: w.put('%'); w.put(*p); break;
        }
    }
    out[w.used] = '\0';
    return w.used;
}

int xlog_init() { return agent_declare(declaration) ? 0 : -1; }

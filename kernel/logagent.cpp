// The log agent: its dialog, its modules and its declaration.
#include "kernel/logagent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/agent.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "kernel/operator.h"
#include "util/dates.h"
#include "util/files.h"
#include "util/memory.h"

namespace {

constexpr const char* AGENT_NAME = "arklog";
constexpr std::size_t LINE_MAX = LOG_LINE_MAX;  // characters of a line before its line feed

// Lines held by a thread after BUFFER go out together: when they would not fit, at the
// timer agent's alarm a second after the first of them, and when the file is closed
// (CLOSE, a re-open, a cycle, the end of the kernel). Without the timer agent every line
// goes out at once.
constexpr std::size_t HELD_MAX = 16384;
constexpr uint16_t HOLD_HUNDREDTHS = 100;

// The context block of each thread.
struct log_context {
    int32_t handle;  // the open file's descriptor; 0 when no file is open
    int16_t stamp;   // prefix each line with the date and time
    int16_t buffered;  // BUFFER was asked: lines are held
    int16_t alarm_set;  // an alarm to write the held lines is on its way
    uint16_t held_lines;
    uint32_t held_used;  // bytes in `held`
    char* held;          // owned: HELD_MAX bytes of lines not written yet; null until needed
};

QueueId operator_id = NULL_QUEUE_ID;  // where open failures are reported
char line[LINE_MAX + 1];              // the line being written, with its line feed

constexpr auto context_of = thread_context<log_context>;

enum class S : int16_t { starting, closed, opened, defaults, count };
#define LOG_EVENTS(EVENT, METHOD)                              \
    EVENT(alarm) METHOD("TIME_ALARM", alarm, 100)              \
    EVENT(append) METHOD("APPEND", append, 100)                \
    EVENT(buffer) METHOD("BUFFER", buffer, 100)                \
    EVENT(close) METHOD("CLOSE", close, 100)                   \
    EVENT(cycle) METHOD("CYCLE", cycle, 100)                   \
    EVENT(fatal)                                               \
    EVENT(open_failed)                                         \
    EVENT(ok)                                                  \
    EVENT(open) METHOD("OPEN", open, 100)                      \
    EVENT(plain) METHOD("PLAIN", plain, 100)                   \
    EVENT(put) METHOD("PUT", put, 100)                         \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 255)          \
    EVENT(stamp) METHOD("STAMP", stamp, 100)
enum class E : int16_t { LOG_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
constexpr method_row methods[] = {LOG_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};
#undef LOG_EVENTS

// The file named by the event body, or by the thread's name when the body is empty;
// null for "" and "NULL" (no file). The name is copied into `buffer`.
const char* file_name(Thread* thread, char* buffer, std::size_t size)
{
    const Event* event = thread->current_event;
    std::size_t length = 0;
    if (event && event->body) length = strnlen(reinterpret_cast<const char*>(event->body), event->body_size);
    if (length >= size) length = size - 1;
    if (length) {
        std::memcpy(buffer, event->body, length);
        buffer[length] = 0;
    } else {
        std::snprintf(buffer, size, "%s", thread->name ? thread->name : "");
    }
    if (!*buffer || std::strcmp(buffer, "NULL") == 0) return nullptr;
    return buffer;
}

void open_file(Thread* thread, int flags)
{
    log_context* context = context_of(thread);
    char buffer[4096];
    const char* name = file_name(thread, buffer, sizeof buffer);
    context->handle = 0;
    if (!name) return;
    int handle = io_open_text(name, flags | O_WRONLY | O_CREAT | O_CLOEXEC);
    if (handle < 0) {
        if (io_done) {
            (void)send_text_event(operator_id, "ERROR", "Could not open %s", name);
            (void)send_system_error(operator_id);
            raise_fault(static_cast<int16_t>(E::open_failed));
        }
        return;
    }
    if (handle == 0) {  // descriptor 0 would read as "no file": move it
        int moved = fcntl(handle, F_DUPFD_CLOEXEC, 1);
        (void)close(handle);
        if (moved < 0) {
            (void)send_text_event(operator_id, "ERROR", "Could not open %s", name);
            (void)send_system_error(operator_id);
            raise_fault(static_cast<int16_t>(E::open_failed));
            return;
        }
        handle = moved;
    }
    context->handle = handle;
}

// Lines that could not be written (the disk full, the file too large): counted, and the
// first of a run reported once, until a line goes out again.
uint32_t lost_lines = 0;
bool losing = false;

// Writes the lines whole or not at all: a write cut short (the disk filled up under it)
// is taken back, so that the file never ends in half a line.
void write_whole(Thread* thread, const char* text, std::size_t length, uint32_t lines = 1) {
    log_context* context = context_of(thread);
    off_t end = lseek(context->handle, 0, SEEK_END);
    ssize_t written = ::write(context->handle, text, length);
    if (written == static_cast<ssize_t>(length)) {
        if (losing) {
            (void)send_text_event(operator_id, "INFO", "arklog: writing to %s again (%u lines lost)",
                                  thread->name ? thread->name : "", static_cast<unsigned>(lost_lines));
        }
        losing = false;
        return;
    }
    int error = written < 0 ? errno : ENOSPC;
    if (written > 0 && end >= 0) (void)ftruncate(context->handle, end);
    lost_lines += lines;
    if (losing) return;
    losing = true;
    (void)send_text_event(operator_id, "ERROR", "arklog: could not write to %s: %s (lines are dropped until it can)",
                          thread->name ? thread->name : "", std::strerror(error));
}

// Writes the held lines, if any.
void write_held(Thread* thread) {
    log_context* context = context_of(thread);
    if (context->held_used && context->handle != 0) write_whole(thread, context->held, context->held_used, context->held_lines);
    context->held_used = 0;
    context->held_lines = 0;
}

// Holds the line when the thread buffers and the timer agent can wake it; false when it
// must be written now.
bool hold_line(Thread* thread, const char* text, std::size_t length) {
    log_context* context = context_of(thread);
    if (!context->buffered) return false;
    if (!context->held) {
        context->held = static_cast<char*>(heap_alloc(nullptr, HELD_MAX));
        if (!context->held) return false;
    }
    if (context->held_used + length > HELD_MAX) write_held(thread);
    if (!context->alarm_set) {
        QueueId timer = queue_of("arktime", "");
        uint8_t body[16];
        uint16_t size = message_put(body, "qqmM", 0, static_cast<uint32_t>(HOLD_HUNDREDTHS), 0, nullptr);
        if (queue_id_null(timer) || event_post(timer, thread->queue->id, "ALARM", body, size, nullptr, nullptr,
                                               nullptr, 0) != 0) {
            write_held(thread);
            return false;
        }
        context->alarm_set = 1;
    }
    std::memcpy(context->held + context->held_used, text, length);
    context->held_used += static_cast<uint32_t>(length);
    ++context->held_lines;
    return true;
}

// --- Modules -------------------------------------------------------------------------

void open_new(Thread* thread) { open_file(thread, O_TRUNC); }
void open_append(Thread* thread) { open_file(thread, O_APPEND); }

void cycle_file(Thread* thread)
{
    char buffer[4096];
    if (const char* name = file_name(thread, buffer, sizeof buffer)) (void)file_cycle_rename(name, CYCLE_ALWAYS);
}

void close_file(Thread* thread)
{
    log_context* context = context_of(thread);
    write_held(thread);
    heap_free_ptr(&context->held);
    if (context->handle != 0) {
        (void)io_close(context->handle);
        context->handle = 0;
    }
}

void stamp_off(Thread* thread) { context_of(thread)->stamp = 0; }
void buffer_on(Thread* thread) { context_of(thread)->buffered = 1; }
void write_held_lines(Thread* thread) {
    context_of(thread)->alarm_set = 0;
    write_held(thread);
}
void stamp_on(Thread* thread) { context_of(thread)->stamp = 1; }

void write_line(Thread* thread)
{
    log_context* context = context_of(thread);
    std::size_t length = 0;
    if (context->stamp) {
        int32_t date = 0, time = 0;
        date_time_add(date, time, 0, 0);  // now, from one clock reading
        int written = std::snprintf(line, sizeof line, "%2d/%02d/%02d %2d:%02d:%02d: ", date / 10000 % 100,
                                    date / 100 % 100, date % 100, time / 1000000, time / 10000 % 100,
                                    time / 100 % 100);
        length = written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    const Event* event = thread->current_event;
    if (event && event->body) {
        std::size_t text = strnlen(reinterpret_cast<const char*>(event->body), event->body_size);
        if (text > LINE_MAX - length) text = LINE_MAX - length;
        std::memcpy(line + length, event->body, text);
        length += text;
    }
    line[length++] = '\n';
    if (context->handle != 0 && !hold_line(thread, line, length)) write_whole(thread, line, length);
}

void end_thread(Thread*) { next_event = EVENT_TERMINATE; }

void initialise_thread(Thread* thread)
{
    log_context* context = context_of(thread);
    context->handle = 0;
    context->stamp = 1;
    context->buffered = 0;
    context->alarm_set = 0;
    context->held_lines = 0;
    context->held_used = 0;
    context->held = nullptr;
}

// Closes the files still open when the kernel ends.
void close_all_files()
{
    agent_for_each_thread(agent_find(AGENT_NAME), [](Thread* thread) {
        if (thread->context && thread->state >= 0) close_file(thread);
    });
}

// --- Dialog --------------------------------------------------------------------------

#define LOG_MODULES(X) \
    X(open_new) X(open_append) X(cycle_file) X(close_file) X(stamp_off) X(stamp_on) X(write_line) X(end_thread) \
    X(buffer_on) X(write_held_lines)
enum class M : int16_t { LOG_MODULES(DIALOG_MODULE_ENUM) count };

constexpr dialog_row<S, E, M> rows[] = {
    {S::starting, E::ok,          S::closed,   {}},
    {S::starting, E::fatal,       S::starting, {M::end_thread}},
    {S::closed,   E::append,      S::opened,   {M::open_append}},
    {S::closed,   E::cycle,       S::closed,   {M::cycle_file}},
    {S::closed,   E::open,        S::opened,   {M::open_new}},
    {S::closed,   E::plain,       S::closed,   {M::stamp_off}},
    {S::closed,   E::buffer,      S::closed,   {M::buffer_on}},
    {S::opened,   E::append,      S::opened,   {M::close_file, M::open_append}},
    {S::opened,   E::close,       S::closed,   {M::close_file}},
    {S::opened,   E::cycle,       S::opened,   {M::close_file, M::cycle_file, M::open_new}},
    {S::opened,   E::open,        S::opened,   {M::close_file, M::open_new}},
    {S::opened,   E::plain,       S::opened,   {M::stamp_off}},
    {S::opened,   E::buffer,      S::opened,   {M::buffer_on}},
    {S::opened,   E::put,         S::opened,   {M::write_line}},
    {S::opened,   E::stamp,       S::opened,   {M::stamp_on}},
    {S::defaults, E::open_failed, STAY,        {M::end_thread}},
    {S::defaults, E::alarm,       STAY,        {M::write_held_lines}},
    {S::defaults, E::buffer,      STAY,        {}},
    {S::defaults, E::append,      STAY,        {}},
    {S::defaults, E::close,       STAY,        {}},
    {S::defaults, E::cycle,       STAY,        {}},
    {S::defaults, E::fatal,       STAY,        {}},
    {S::defaults, E::ok,          STAY,        {}},
    {S::defaults, E::open,        STAY,        {}},
    {S::defaults, E::plain,       STAY,        {}},
    {S::defaults, E::put,         STAY,        {}},
    {S::defaults, E::shutdown,    STAY,        {}},
    {S::defaults, E::stamp,       STAY,        {}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {LOG_MODULES(DIALOG_MODULE_FUNCTION)};
#undef LOG_MODULES

constexpr agent_declaration declaration{
    .name = AGENT_NAME,
    .priority = 100,
    .max_threads = 0,
    .context_size = sizeof(log_context),
    .dialog = agent_dialog(tables, modules),
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = initialise_thread,
    .first_event = static_cast<int16_t>(E::ok),
    .first_thread = nullptr,
    .term_handler = close_all_files,
};

}  // namespace

uint32_t log_lines_lost() { return lost_lines; }

int log_init()
{
    if (agent_find(AGENT_NAME)) return 0;
    // Open failures are told to the operator.
    if (operator_init() != 0) return -1;
    operator_id = queue_of("arkoper", "");
    return agent_declare(declaration) ? 0 : -1;
}

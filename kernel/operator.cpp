// The operator agent: its dialog, its modules and its declaration.
#include "kernel/operator.h"

#include <cstring>

#include "kernel/agent.h"
#include "kernel/console.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"

namespace {

constexpr const char* AGENT_NAME = "arkoper";
constexpr std::size_t TEXT_MAX = 255;

// A single copy at file level is enough because the agent is declared with one thread and no
// context.
struct operator_state {
    int16_t log_enabled;     // texts are copied into the server log (the console shows them always)
    int16_t log_attached;    // a log thread has been named by LOG
    QueueId log_queue;       // that thread's queue
    char text[TEXT_MAX + 1];  // the text being shown
};
operator_state op{1, 0, NULL_QUEUE_ID, {}};

// The event body as a text of at most TEXT_MAX bytes, in op.text.
void copy_body(const Thread* thread)
{
    const Event* event = thread->current_event;
    std::size_t size = 0;
    if (event && event->body) {
        // Cut, not refused: a body of 300 bytes gives 255, and the zero then goes into text[255],
        // the last byte of the array.
        size = event->body_size < TEXT_MAX ? event->body_size : TEXT_MAX;
        std::memcpy(op.text, event->body, size);
    }
    op.text[size] = 0;
}

// Shows op.text, which the caller must have filled. The copy to the log needs both flags;
// log_attached starts at 0, so nothing is posted before a LOG has found its thread. The posted
// length includes the zero, at most 256 bytes.
void show_text()
{
    // A text the log cannot take is still shown; the loss is only counted (a report
    // would come back here).
    if (op.log_enabled && op.log_attached &&
        event_post(op.log_queue, NULL_QUEUE_ID, "PUT", op.text, static_cast<uint16_t>(std::strlen(op.text) + 1),
                   nullptr, nullptr, nullptr, 0) != 0)
        (void)report_lost_event(op.log_queue, "PUT");
    (void)console_print_text(op.text);
}

// --- Modules -------------------------------------------------------------------------

void enable_output(Thread*) { op.log_enabled = 1; }
// Leaves log_attached and log_queue alone, so ENABLE resumes the copy without another LOG.
void disable_output(Thread*) { op.log_enabled = 0; }

void show_error(Thread* thread)
{
    copy_body(thread);
    show_text();
}
// Warnings and infos take the same path as errors; the kind of event leaves no mark in the text
// shown.
void show_warning(Thread* thread) { show_error(thread); }
void show_info(Thread* thread) { show_error(thread); }

// Looks up the log thread named in the body and remembers its queue. When no thread has that name,
// the state stays as it was, including a log attached earlier.
void attach_log(Thread* thread)
{
    // The thread is named after its file's path, which may be longer than a text.
    char name[4096];
    const Event* event = thread->current_event;
    std::size_t size = 0;
    if (event && event->body) {
        // The name ends at its zero, or at the end of the body when there is none.
        size = strnlen(reinterpret_cast<const char*>(event->body), event->body_size);
        // A name that leaves no room for the zero is dropped: cut short, it would be the name of
        // another thread.
        if (size >= sizeof name) return;
        std::memcpy(name, event->body, size);
    }
    name[size] = 0;
    if (Thread* log = thread_find("arklog", name)) {
        op.log_queue = log->queue->id;
        op.log_attached = 1;
    }
}

void show_shutdown(Thread* thread)
{
    const Event* event = thread->current_event;
    uint16_t reason = 0;
    // A missing event or a body shorter than two bytes gives reason 0, which the switch shows as
    // an unknown signal. The value is in network byte order: bytes 00 02 give 2.
    if (!event || message_get_sized(event->body, event->body_size, "w", &reason) != 0) reason = 0;
    const char* text;
    switch (reason) {
        case 1: text = "-- interrupted"; break;
        case 2: text = "-- terminated"; break;
        case 3: text = "-- segment violation"; break;
        // Returns without a line and without touching op.text.
        case 5: return;
        default: text = "-- unknown signal"; break;
    }
    // show_text reads op.text, so the constant has to be copied there; the longest one is 20
    // characters. The module sets no next event, so the thread goes back to waiting and can show
    // later texts.
    std::strcpy(op.text, text);
    show_text();
}

// The dialog engine acts on this once the action's modules have run: it then frees the thread.
void end_thread(Thread*) { next_event = EVENT_TERMINATE; }

// Runs once, before the thread's first dialog event. It leaves next_event alone, so the declared
// first event, ok, follows at once.
void initialise_thread(Thread*) { (void)console_set_stamp(1); }

// --- Dialog --------------------------------------------------------------------------

enum class S : int16_t { starting, ready, defaults, count };
// One list gives both the event numbers and the method table, so the two cannot drift apart. ok
// and fatal have no METHOD part and so get a number but no method row. Equal priorities make the
// scheduler deliver the oldest event first, so a DISABLE acts on the texts sent after it and not
// on those before.
#define OPERATOR_EVENTS(EVENT, METHOD)                         \
    EVENT(disable) METHOD("DISABLE", disable, 100)             \
    EVENT(enable) METHOD("ENABLE", enable, 100)                \
    EVENT(error) METHOD("ERROR", error, 100)                   \
    EVENT(fatal)                                               \
    EVENT(info) METHOD("INFO", info, 100)                      \
    EVENT(log) METHOD("LOG", log, 100)                         \
    EVENT(ok)                                                  \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 100)          \
    EVENT(warning) METHOD("WARNING", warning, 100)
enum class E : int16_t { OPERATOR_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
constexpr method_row methods[] = {OPERATOR_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};
#undef OPERATOR_EVENTS
// Expanded into both the enum M and the function table, so a module's number is its index there. A
// module added here needs a function of the same name.
#define OPERATOR_MODULES(X) \
    X(enable_output) X(disable_output) X(show_error) X(show_warning) X(show_info) \
    X(attach_log) X(show_shutdown) X(end_thread)
enum class M : int16_t { OPERATOR_MODULES(DIALOG_MODULE_ENUM) count };

// An event with no row in the current state is looked up under defaults, and STAY keeps the state
// the thread was in. The rows without modules matter: an event found in neither place is a dialog
// error, for which the scheduler frees the thread. So an INFO in starting is dropped quietly,
// while in ready it is shown.
constexpr dialog_row<S, E, M> rows[] = {
    {S::starting, E::ok,       S::ready,    {M::enable_output}},
    {S::starting, E::error,    S::starting, {M::end_thread}},
    {S::ready,    E::disable,  S::ready,    {M::disable_output}},
    {S::ready,    E::enable,   S::ready,    {M::enable_output}},
    {S::ready,    E::error,    S::ready,    {M::show_error}},
    {S::ready,    E::warning,  S::ready,    {M::show_warning}},
    {S::ready,    E::info,     S::ready,    {M::show_info}},
    {S::ready,    E::log,      S::ready,    {M::attach_log}},
    {S::defaults, E::shutdown, STAY,        {M::show_shutdown}},
    {S::defaults, E::fatal,    STAY,        {M::end_thread}},
    {S::defaults, E::disable,  STAY,        {}},
    {S::defaults, E::enable,   STAY,        {}},
    {S::defaults, E::error,    STAY,        {}},
    {S::defaults, E::info,     STAY,        {}},
    {S::defaults, E::log,      STAY,        {}},
    {S::defaults, E::ok,       STAY,        {}},
    {S::defaults, E::warning,  STAY,        {}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {OPERATOR_MODULES(DIALOG_MODULE_FUNCTION)};
#undef OPERATOR_MODULES

// With ok as first event, the thread goes from starting to ready in its first run, without waiting
// for a posted event.
constexpr agent_declaration declaration{
    .name = AGENT_NAME,
    .priority = 200,
    .max_threads = 1,
    .context_size = 0,
    .dialog = agent_dialog(tables, modules),
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = initialise_thread,
    .first_event = static_cast<int16_t>(E::ok),
    .first_thread = "",
    .term_handler = nullptr,
};

}  // namespace

int operator_init()
{
    // A repeated call must not reach the reset below, which would forget the attached log.
    if (agent_find(AGENT_NAME)) return 0;
    Thread* thread = nullptr;
    if (!agent_declare(declaration, &thread)) return -1;
    // The state outlives a kernel restart, so a queue id from an earlier run is cleared here,
    // before the new thread has run any module.
    op = operator_state{1, 0, NULL_QUEUE_ID, {}};
    set_operator_queue(thread->queue->id);
    return 0;
}

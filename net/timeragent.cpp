// The timer agent arktime: its dialog and the list of pending timers.
//
// ALARM and CLOCK delays run on the monotonic clock (kernel_clock, milliseconds): setting
// the calendar clock neither fires them early nor holds them back. A WAKEUP is a moment of
// the calendar: "now" for it is the kernel's calendar clock (kernel_now, whole seconds) as a
// local date and time, so a moment with hundredths is reached at the start of the
// following second. The wake timer is therefore armed for that second boundary of the
// real clock rather than for the raw difference, which would fire early and re-arm again
// and again.
#include "net/timeragent.h"

#include <time.h>

#include <cstdint>
#include <cstring>

#include "kernel/agent.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "net/socklayer.h"
#include "util/dates.h"
#include "util/lists.h"
#include "util/memory.h"

namespace {

enum class S : int16_t { initial, timing, defaults, count };
#define TIME_EVENTS(EVENT, METHOD)                                      \
    EVENT(alarm_request) METHOD("ALARM", alarm_request, 0)              \
    EVENT(clock_request) METHOD("CLOCK", clock_request, 0)              \
    EVENT(flush) METHOD("FLUSH", flush, 0)                              \
    EVENT(start)                                                        \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 255)                   \
    EVENT(tick) METHOD("TIMER", tick, 50) METHOD("_TIMER", tick, 50)    \
    EVENT(wakeup_request) METHOD("WAKEUP", wakeup_request, 0)
enum class E : int16_t { TIME_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
constexpr method_row methods[] = {TIME_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};

#define TIME_MODULES(X)                                                                      \
    X(flush_requester) X(add_alarm) X(add_clock) X(add_wakeup) X(check_timers)               \
    X(free_all_timers) X(end_time_thread)

enum class M : int16_t { TIME_MODULES(DIALOG_MODULE_ENUM) count };

constexpr dialog_row<S, E, M> rows[] = {
    {S::initial, E::start, S::timing, {}},
    {S::timing, E::alarm_request, STAY, {M::flush_requester, M::add_alarm, M::check_timers}},
    {S::timing, E::clock_request, STAY, {M::flush_requester, M::add_clock, M::check_timers}},
    {S::timing, E::wakeup_request, STAY, {M::flush_requester, M::add_wakeup, M::check_timers}},
    {S::timing, E::flush, STAY, {M::flush_requester, M::check_timers}},
    {S::timing, E::tick, STAY, {M::check_timers}},
    {S::defaults, E::shutdown, STAY, {M::free_all_timers, M::end_time_thread}},
    // Other events are ignored.
    {S::defaults, E::alarm_request, STAY, {}},
    {S::defaults, E::clock_request, STAY, {}},
    {S::defaults, E::wakeup_request, STAY, {}},
    {S::defaults, E::flush, STAY, {}},
    {S::defaults, E::tick, STAY, {}},
    {S::defaults, E::start, STAY, {}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);

struct timer_request {
    timer_request* next;  // the list, arrival order
    timer_request* prev;
    QueueId reply_to;             // the requester's reply queue
    int32_t interval_days;        // days of the delay or interval
    int32_t interval_hundredths;  // hundredths of the delay or interval
    uint16_t count;               // alarms still to send: 1 = the last; 0 = for ever
    int64_t due_clock;            // ALARM, CLOCK: kernel_clock() of the next alarm
    bool at_moment;               // WAKEUP: due at due_date and due_time instead
    int32_t due_date;             // WAKEUP: YYYYMMDD of the alarm
    int32_t due_time;             // WAKEUP: HHMMSSCC of the alarm
    uint16_t body_size;
    uint8_t* body;                // owned copy of the requester's block, or null
};

struct agent_state {
    list_node timers;  // timer_request, arrival order
    int32_t last_date;  // the moment of the last check
    int32_t last_time;
    QueueId own_queue;
    uint32_t count;
    bool running;
};
agent_state state;
uint8_t reply_buffer[0x10000];  // TIME_ALARM bodies

// The kernel's clock as a local date and time.
void now_moment(int32_t& date, int32_t& time) {
    std::time_t seconds = kernel_now();
    date = timer_to_local_date(seconds);
    time = timer_to_local_time(seconds);
}

// Compares two moments: negative, 0 or positive.
int compare(int32_t date1, int32_t time1, int32_t date2, int32_t time2) {
    if (date1 != date2) return date1 < date2 ? -1 : 1;
    if (time1 != time2) return time1 < time2 ? -1 : 1;
    return 0;
}

void timer_free(timer_request* t) {
    heap_free(t->body);
    list_node_free(t);
    --state.count;
}

void flush_requester(Thread* thread) {
    QueueId requester = thread->current_event->reply_to;
    for (list_node* n = state.timers.next; n != &state.timers;) {
        auto* t = static_cast<timer_request*>(static_cast<void*>(n));
        n = n->next;
        if (t->reply_to == requester) timer_free(t);
    }
}

// A new timer at the end of the list holding a copy of the request's block; null when
// memory is short (after answering TIME_ERROR) or the body is malformed (ignored).
timer_request* timer_new(Thread* thread, const char* format, int32_t& first, int32_t& second,
                         uint16_t* count) {
    const Event* event = thread->current_event;
    uint16_t size = 0;
    uint8_t* body = nullptr;
    int result = count ? message_get_sized(event->body, event->body_size, format, &first, &second, count,
                                           &size, &body)
                       : message_get_sized(event->body, event->body_size, format, &first, &second, &size,
                                           &body);
    if (result == -2) return nullptr;
    auto* t = result == 0 ? static_cast<timer_request*>(list_node_new(state.timers.prev, sizeof(timer_request)))
                          : nullptr;
    if (!t) {
        heap_free(body);
        const char* text = "Out of memory";
        if (event_post(event->reply_to, NULL_QUEUE_ID, "TIME_ERROR", text,
                       static_cast<uint16_t>(std::strlen(text) + 1), nullptr, nullptr, nullptr, 0) != 0)
            (void)report_lost_event(event->reply_to, "TIME_ERROR");
        return nullptr;
    }
    ++state.count;
    t->reply_to = event->reply_to;
    t->body_size = body ? size : 0;
    t->body = body;
    t->count = 1;
    return t;
}

// The delay or interval of an ALARM or CLOCK in milliseconds.
int64_t interval_milliseconds(const timer_request* t) {
    return (static_cast<int64_t>(t->interval_days) * HUNDREDTHS_PER_DAY + t->interval_hundredths) * 10;
}

void add_interval(Thread* thread, bool clock) {
    int32_t days = 0, hundredths = 0;
    uint16_t count = 1;
    timer_request* t = timer_new(thread, clock ? "qqwmM" : "qqmM", days, hundredths, clock ? &count : nullptr);
    if (!t) return;
    if (days == 0 && hundredths == 0) hundredths = 1;
    t->interval_days = days;
    t->interval_hundredths = hundredths;
    t->count = count;
    t->due_clock = kernel_clock() + interval_milliseconds(t);
}

void add_alarm(Thread* thread) { add_interval(thread, false); }
void add_clock(Thread* thread) { add_interval(thread, true); }

void add_wakeup(Thread* thread) {
    int32_t date = 0, time = 0;
    timer_request* t = timer_new(thread, "qqmM", date, time, nullptr);
    if (!t) return;
    t->at_moment = true;
    t->due_date = date;
    t->due_time = time;
}

// Milliseconds from now until the wake timer should fire for a moment `days` and
// `hundredths` ahead: the start of the whole second in which the moment is reached.
uint16_t wake_delay(int32_t days, int32_t hundredths) {
    if (days > 24) days = 24;
    int64_t total = static_cast<int64_t>(days) * HUNDREDTHS_PER_DAY + hundredths;
    if (total < 1) total = 1;
    int64_t seconds = (total + 99) / 100;
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    int64_t into_second = clock.tv_nsec / 1000000;
    // A little past the boundary: the calendar clock of time() may lag a tick behind.
    int64_t milliseconds = seconds * 1000 - into_second + 20;
    if (milliseconds < 1) milliseconds = 1;
    if (milliseconds > 0xFFFF) milliseconds = 0xFFFF;  // a longer delay is armed again later
    return static_cast<uint16_t>(milliseconds);
}

// True when the timer's alarm is due at these clocks.
bool due(const timer_request* t, int64_t clock, int32_t today, int32_t now) {
    if (t->at_moment) return compare(t->due_date, t->due_time, today, now) <= 0;
    return t->due_clock <= clock;
}

// Milliseconds until the wake timer should fire for the timer.
int64_t delay_of(const timer_request* t, int64_t clock, int32_t today, int32_t now) {
    if (!t->at_moment) return t->due_clock - clock;
    int32_t days = 0, hundredths = 0;
    date_time_difference(t->due_date, t->due_time, today, now, days, hundredths);
    return wake_delay(days, hundredths);
}

void check_timers(Thread*) {
    int64_t clock = kernel_clock();
    int32_t today = 0, now = 0;
    now_moment(today, now);
    // The calendar clock was set back: every WAKEUP moment moves back by as much.
    if (compare(state.last_date, state.last_time, today, now) > 0) {
        int32_t days = 0, hundredths = 0;
        date_time_difference(state.last_date, state.last_time, today, now, days, hundredths);
        for (list_node* n = state.timers.next; n != &state.timers; n = n->next) {
            auto* t = static_cast<timer_request*>(static_cast<void*>(n));
            if (t->at_moment) date_time_subtract(t->due_date, t->due_time, days, hundredths);
        }
    }
    state.last_date = today;
    state.last_time = now;

    for (list_node* n = state.timers.next; n != &state.timers;) {
        auto* t = static_cast<timer_request*>(static_cast<void*>(n));
        n = n->next;
        if (!due(t, clock, today, now)) continue;
        uint16_t size = message_put(reply_buffer, "mM", t->body_size, t->body);
        if (event_post(t->reply_to, NULL_QUEUE_ID, "TIME_ALARM", reply_buffer, size, nullptr, nullptr, nullptr, 0) != 0)
            (void)report_lost_event(t->reply_to, "TIME_ALARM");
        if (t->count == 1) {
            timer_free(t);
            continue;
        }
        t->due_clock += interval_milliseconds(t);
        // Alarms missed while the system was busy are not repeated.
        if (t->due_clock < clock) t->due_clock = clock + interval_milliseconds(t);
        if (t->count > 1) --t->count;
    }

    int64_t earliest = -1;
    for (list_node* n = state.timers.next; n != &state.timers; n = n->next) {
        int64_t delay = delay_of(static_cast<timer_request*>(static_cast<void*>(n)), clock, today, now);
        if (earliest < 0 || delay < earliest) earliest = delay < 0 ? 0 : delay;
    }
    if (earliest < 0) return;
    if (earliest < 1) earliest = 1;
    if (earliest > 0xFFFF) earliest = 0xFFFF;  // a longer delay is armed again later
    if (!set_wake_timer(static_cast<uint16_t>(earliest))) {
        const char empty = 0;
        // Without a wake-up the timers would stall: when memory is short, look again next turn.
        if (event_post(state.own_queue, NULL_QUEUE_ID, "_TIMER", &empty, 1, nullptr, nullptr, nullptr, 0) != 0)
            set_retry(true);
    }
}

void free_all_timers(Thread*) {
    while (!list_empty(&state.timers)) timer_free(static_cast<timer_request*>(static_cast<void*>(state.timers.next)));
    state.running = false;
}

void end_time_thread(Thread*) {
    set_timer_queue(NULL_QUEUE_ID);
    next_event = EVENT_TERMINATE;
}

constexpr Module modules[] = {TIME_MODULES(DIALOG_MODULE_FUNCTION)};

void time_thread_init(Thread* thread) {
    list_reset(&state.timers);
    state.last_date = 0;
    state.last_time = 0;
    state.own_queue = thread->queue->id;
    state.count = 0;
    state.running = true;
    set_timer_queue(thread->queue->id);
}

// At kernel termination the timers still held go with the agent.
void time_term() {
    if (state.running) free_all_timers(nullptr);
    kill_wake_timer();
}

constexpr agent_declaration declaration{
    .name = "arktime",
    .priority = 100,
    .max_threads = 1,
    .context_size = 0,
    .dialog = agent_dialog(tables, modules),
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = time_thread_init,
    .first_event = static_cast<int16_t>(E::start),
    .first_thread = "",
    .term_handler = time_term,
};

}  // namespace

int time_init() { return agent_declare(declaration) ? 0 : -1; }

uint32_t time_pending_timers() { return state.running ? state.count : 0; }

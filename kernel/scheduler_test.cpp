// The dialog engine and the scheduler, driven through a small test agent whose
// dialog has a defaults state, exceptions, a suspending vector, a retried read,
// internal events, two event priorities and SHUTDOWN.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/console.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "tests/kernel_support.h"
#include "util/memory.h"

namespace {

std::vector<std::string> trail;     // what the modules did, in order
// A reference to the capture's own list, so console.clear() in a test empties what ConsoleCapture
// has collected.
std::vector<std::string>& console = ConsoleCapture::lines();  // console lines
int reads_blocked = 0;              // how often try_read still would block
// EVENT_NONE leaves a new thread waiting; an event number makes it dispatch that event in the step
// that runs its initialiser.
int16_t initial_event = EVENT_NONE;  // what the initialiser sets next_event to

void note(Thread* thread, const char* what) {
    (void)thread;
    trail.emplace_back(what);
}

// --- The test agent "arktest" -------------------------------------------------------
namespace test_dialog {
// The enum values are table indexes, so the order matters: defaults is 2, and count gives the
// number of states to dialog_build.
enum class S : int16_t { idle, busy, defaults, count };
// The tests rely on these numbers: answer is 12 and count is 15, as the expected console lines in
// DialogErrorsEndTheThreadAndKeepItsQueue show.
enum class E : int16_t {
    start, ping, urgent, ask, read, fail, error, fault, reset, shutdown, go, ok, answer, interrupt, who, count
};

void note_start(Thread* t) { note(t, "start"); }
void note_ping(Thread* t) { note(t, "ping"); }
void note_urgent(Thread* t) { note(t, "urgent"); }
// After this module the thread is suspended. The next module of the vector, note_answer, does not
// run until an event is delivered.
void wait_answer(Thread* t) {
    note(t, "wait");
    suspend_thread();
}
void note_answer(Thread* t) {
    // Records the delivered event and next_event together, so a test can see that delivery sets
    // current_event but leaves next_event as it was.
    trail.push_back(std::string("answer:") + (t->current_event ? t->current_event->name : "-") + ":" +
                    std::to_string(next_event));
}
void try_read(Thread* t) {
    if (reads_blocked > 0) {
        // Each blocked run uses up one count: with reads_blocked = 2 the module runs three times,
        // twice blocked and then done.
        --reads_blocked;
        // errno must be set before io_check, which sorts a negative result by it; EAGAIN gives
        // io_done 0, and that makes the scheduler run this module again.
        errno = EAGAIN;
        (void)io_check(-1);
        note(t, "read-blocked");
    } else {
        (void)io_check(5);
        note(t, "read-ok");
    }
}
void note_read(Thread* t) { note(t, "read-done"); }
void raise_error(Thread* t) {
    note(t, "raise");
    // Raises error as an exception: the rest of the vector is skipped and the next state of the
    // row is not taken.
    raise_fault(static_cast<int16_t>(E::error));
}
// Follows raise_error in two rows; "never" in the trail would mean that the vector went on after
// an exception.
void never(Thread* t) { note(t, "never"); }
// Records the state the error is dispatched in, which tells the thread's own state (0 or 1) from
// defaults (2).
void note_error(Thread* t) { trail.push_back("error@" + std::to_string(t->state)); }
void note_reset(Thread* t) { note(t, "reset"); }
void note_shutdown(Thread* t) {
    // The body starts with the shutdown reason as two bytes, high byte first: 0 and 5 give 5.
    const uint8_t* body = t->current_event->body;
    // The shutdown row belongs to the defaults state, so the thread's own state is read from
    // saved_state.
    trail.push_back("shutdown:" + std::to_string((body[0] << 8) | body[1]) + "@" + std::to_string(t->saved_state));
}
// Must be the last module of the shutdown row: EVENT_TERMINATE as the next event ends the thread.
void end_thread(Thread*) { next_event = EVENT_TERMINATE; }
void set_ok(Thread* t) {
    note(t, "go");
    // Makes ok an internal event: it is dispatched without passing through the queue, before the
    // thread goes back to waiting.
    next_event = static_cast<int16_t>(E::ok);
}
void note_ok(Thread* t) { note(t, "ok"); }
void note_id(Thread* t) { trail.push_back("who:" + std::to_string(t->id)); }
void send_interrupt(Thread* t) {
    note(t, "interrupt");
    // raise returns after the signal handler has run, so the shutdown request is already recorded
    // when this module ends.
    std::raise(SIGINT);
}

// One list feeds both the enum M and the function table, which keeps a module's number and its
// function in step. A new module also changes the count in the static_assert and needs a name at
// the same place in module_names of the trace test.
#define TEST_MODULES(X)                                                                                           \
    X(note_start) X(note_ping) X(note_urgent) X(wait_answer) X(note_answer) X(try_read) X(note_read) X(raise_error) \
        X(never) X(note_error) X(note_reset) X(note_shutdown) X(end_thread) X(set_ok) X(note_ok) X(send_interrupt) X(note_id)
enum class M : int16_t { TEST_MODULES(DIALOG_MODULE_ENUM) count };

// Each row gives a state, an event, the next state (or STAY) and the modules to run in order.
// answer has no row on purpose: it is good for resuming a suspended vector, and anywhere else it
// is a dialog error.
constexpr dialog_row<S, E, M> rows[] = {
    {S::idle, E::start, STAY, {M::note_start}},
    {S::idle, E::ping, S::busy, {M::note_ping}},
    {S::busy, E::ping, S::idle, {M::note_ping}},
    {S::idle, E::ask, STAY, {M::wait_answer, M::note_answer}},
    {S::idle, E::read, STAY, {M::try_read, M::note_read}},
    {S::idle, E::fail, S::busy, {M::raise_error, M::never}},
    {S::idle, E::error, STAY, {M::note_error}},
    {S::busy, E::error, STAY, {M::note_error}},
    {S::idle, E::go, STAY, {M::set_ok}},
    {S::idle, E::ok, S::busy, {M::note_ok}},
    {S::idle, E::interrupt, S::busy, {M::send_interrupt}},
    {S::defaults, E::urgent, STAY, {M::note_urgent}},
    {S::defaults, E::who, STAY, {M::note_id}},
    {S::defaults, E::fault, S::idle, {M::raise_error, M::never}},
    {S::defaults, E::reset, S::idle, {M::note_reset}},
    {S::defaults, E::shutdown, STAY, {M::note_shutdown, M::end_thread}},
};
// Built at compile time, so the static_asserts below can check the layout before any test runs.
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {TEST_MODULES(DIALOG_MODULE_FUNCTION)};
static_assert(tables.state_count == 3 && tables.event_count == 15 && tables.module_count == 17);
// The next states lie row by row, 15 events to a state: defaults and urgent give 2 * 15 + 2 = 32.
// STAY in a defaults row is stored as 2, the defaults state itself, while the thread stays in its
// own state.
static_assert(tables.next_state[static_cast<int>(S::defaults) * 15 + static_cast<int>(E::urgent)] == 2);
}  // namespace test_dialog

using E = test_dialog::E;
using S = test_dialog::S;
constexpr int16_t event_of(E e) { return static_cast<int16_t>(e); }
constexpr int16_t state_of(S s) { return static_cast<int16_t>(s); }

void test_initialiser(Thread*) { next_event = initial_event; }

// Declares an agent with the test dialog and its methods, or returns null as soon as a step runs
// short. Several agents may share the constant tables; name and priority tell them apart.
Agent* declare_test_agent(const char* name, int16_t priority = 100) {
    Agent* agent = agent_new(name);
    if (!agent) return nullptr;
    agent->priority = priority;
    agent->initialiser = test_initialiser;
    dialog_install(agent, test_dialog::tables, test_dialog::modules);
    struct Declared {
        const char* name;
        int16_t event;
        int16_t priority;
    };
    // Maps event names to dialog events and queue priorities. NOISE is declared but discarded, and
    // BAD maps to 15, one past the last event, to reach the range check. The tests post in lower
    // case and the queues show the names in capitals.
    const Declared methods[] = {
        {"PING", event_of(E::ping), 0},        {"URGENT", event_of(E::urgent), 200},
        {"ASK", event_of(E::ask), 0},          {"READ", event_of(E::read), 0},
        {"FAIL", event_of(E::fail), 0},        {"FAULT", event_of(E::fault), 0},
        {"RESET", event_of(E::reset), 0},      {"SHUTDOWN", event_of(E::shutdown), 255},
        {"GO", event_of(E::go), 0},            {"ANSWER", event_of(E::answer), 0},
        {"INTERRUPT", event_of(E::interrupt), 0}, {"NOISE", EVENT_DISCARD, 0},
        {"WHO", event_of(E::who), 0},
        {"BAD", event_of(E::count), 0},
    };
    for (const Declared& m : methods)
        if (!method_new(agent, m.name, m.event, m.priority)) return nullptr;
    return agent;
}

// Gives each test a fresh kernel with one agent, "arktest", and checks at the end that the kernel
// has given back its memory.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Marked before kernel_init, so that everything the kernel allocates from its start on has
        // to be returned by kernel_term.
        heap_.mark();
        // These variables live outside the fixture and would carry values over from the test
        // before.
        trail.clear();
        reads_blocked = 0;
        initial_event = EVENT_NONE;
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_NE(declare_test_agent("arktest"), nullptr);
    }
    void TearDown() override {
        // A test that leaves early at a failed ASSERT may have an allocation failure still armed
        // or the clock moved; both are undone before the kernel ends.
        heap_fail_clear();
        kernel_set_now(0);
        EXPECT_EQ(kernel_term(), 0);
        // Has to follow kernel_term, since until then the kernel still holds its agents, queues
        // and threads.
        heap_.expect_back();
    }
    // A started thread waiting for its first event.
    static Thread* waiting_thread(const char* agent = "arktest", const char* name = "") {
        Thread* t = thread_new(agent, name);
        // Runs the initialiser, and with it any other thread that is ready. Make all the threads
        // of a test before posting events that should stay queued.
        if (t) run_until_idle();
        return t;
    }
    // Posts an event without a body to the thread's queue. By default it asks for no reply and has
    // no expiry. A failed ASSERT here returns from post alone; the calling test goes on.
    static void post(const Thread* t, const char* name, QueueId reply_to = NULL_QUEUE_ID, const char* accept = nullptr,
                     const char* reject = nullptr, const char* expire = nullptr, uint16_t timeout = 0) {
        ASSERT_EQ(event_post(t->queue->id, reply_to, name, nullptr, 0, accept, reject, expire, timeout), 0);
    }
    using Trail = std::vector<std::string>;
    ConsoleCapture capture_;
    HeapMark heap_;
};

TEST_F(SchedulerTest, NewThreadWaitsForItsFirstEventUnlessTheInitialiserStartsIt) {
    Thread* t = thread_new("arktest", "");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kernel_step(), 1);  // runs the initialiser
    EXPECT_EQ(t->sched_state, THREAD_WAITING);
    EXPECT_EQ(t->state, 0);
    EXPECT_EQ(kernel_step(), 0);  // waiting threads are not ready
    EXPECT_TRUE(trail.empty());
    post(t, "ping");
    // run_until_idle returns how many steps ran a thread, so 1 means that the ping took a single
    // step.
    EXPECT_EQ(run_until_idle(), 1);
    EXPECT_EQ(trail, Trail{"ping"});
    EXPECT_EQ(t->state, state_of(S::busy));
    EXPECT_EQ(t->current_event, nullptr);  // freed when the thread went back to waiting

    initial_event = event_of(E::start);
    Thread* started = thread_new("arktest", "");
    ASSERT_NE(started, nullptr);
    // Still one step: the initialiser sets next_event to start, and that event is dispatched
    // before the thread waits.
    EXPECT_EQ(run_until_idle(), 1);
    EXPECT_EQ(trail, (Trail{"ping", "start"}));
    EXPECT_EQ(started->sched_state, THREAD_WAITING);
}

TEST_F(SchedulerTest, HigherPriorityFirstThenOldest) {
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    post(t, "reset");
    post(t, "ping");
    post(t, "urgent");  // 200, sent last
    post(t, "ping");
    run_until_idle();
    // urgent has priority 200 and overtakes the three sent before it; those share one priority and
    // keep the order in which they were posted.
    EXPECT_EQ(trail, (Trail{"urgent", "reset", "ping", "ping"}));
    EXPECT_EQ(t->state, state_of(S::idle));  // reset -> idle, ping -> busy, ping -> idle
}

TEST_F(SchedulerTest, DefaultsStateAnswersWhatTheStateDoesNot) {
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    post(t, "urgent");  // defaults row with STAY: stays idle
    run_until_idle();
    EXPECT_EQ(t->state, state_of(S::idle));
    post(t, "ping");
    run_until_idle();
    ASSERT_EQ(t->state, state_of(S::busy));
    post(t, "urgent");  // and stays busy
    run_until_idle();
    EXPECT_EQ(t->state, state_of(S::busy));
    post(t, "reset");  // defaults row with a next state: taken
    run_until_idle();
    EXPECT_EQ(t->state, state_of(S::idle));
    EXPECT_EQ(trail, (Trail{"urgent", "ping", "urgent", "reset"}));
}

TEST_F(SchedulerTest, ExceptionsDispatchInTheThreadsOwnStateWithoutTransition) {
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    post(t, "fail");  // idle: raise error; the row's next state (busy) is not taken
    run_until_idle();
    // No "never" in the trail: the exception dropped the rest of the vector before error was
    // dispatched in idle (0).
    EXPECT_EQ(trail, (Trail{"raise", "error@0"}));
    EXPECT_EQ(t->state, state_of(S::idle));
    post(t, "ping");
    run_until_idle();
    ASSERT_EQ(t->state, state_of(S::busy));
    trail.clear();
    post(t, "fault");  // through the defaults state: the error runs in busy, not idle
    run_until_idle();
    // The 1 is busy. The fault row names idle as its next state, but an exception cancels that
    // transition as well.
    EXPECT_EQ(trail, (Trail{"raise", "error@1"}));
    EXPECT_EQ(t->state, state_of(S::busy));
}

TEST_F(SchedulerTest, InternalEventsRunWithinOneStep) {
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    post(t, "go");
    // One step covers both events: go runs set_ok and stays in idle, then the internal ok runs
    // note_ok and moves to busy.
    EXPECT_EQ(kernel_step(), 1);
    EXPECT_EQ(trail, (Trail{"go", "ok"}));
    EXPECT_EQ(t->state, state_of(S::busy));
    EXPECT_EQ(t->sched_state, THREAD_WAITING);
}

TEST_F(SchedulerTest, SuspendedVectorContinuesWithTheDeliveredEvent) {
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    post(t, "ask");
    run_until_idle();
    EXPECT_EQ(trail, Trail{"wait"});
    EXPECT_EQ(t->sched_state, THREAD_SUSPENDED);
    // The ask event is already released at the suspension, which leaves current_event free for the
    // event that resumes the vector.
    EXPECT_EQ(t->current_event, nullptr);
    post(t, "answer");  // not accepted in any state: it only resumes the vector
    run_until_idle();
    EXPECT_EQ(trail, (Trail{"wait", "answer:ANSWER:-2"}));  // next_event not changed by the delivery
    EXPECT_EQ(t->sched_state, THREAD_WAITING);
    EXPECT_EQ(t->state, state_of(S::idle));
    EXPECT_TRUE(console.empty());
}

// A wait test that takes ANSWER and SHUTDOWN as answers, throws URGENT away and keeps the
// rest for the dialog.
int16_t answers_only(const Thread*, const Event* event) {
    if (event->event_number == event_of(E::urgent)) return WAIT_STRAY;
    if (event->event_number == event_of(E::answer) || event->event_number == event_of(E::shutdown)) return WAIT_ANSWER;
    return WAIT_LATER;
}

// With a wait test a suspended thread resumes only with its answer, whatever came first
// and whatever its priority: strays go without a reply, the rest reaches the dialog after.
TEST_F(SchedulerTest, SuspendedThreadOfAnAgentWithAWaitTestResumesOnlyWithItsAnswer) {
    // The wait test belongs to the agent, so it holds for all its threads. The agent is declared
    // anew for each test, so nothing has to be put back.
    agent_find("arktest")->wait_test = answers_only;
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    // No thread reads this queue, so any reply would stay in it and could be counted.
    EventQueue* replies = queue_new(agent_find("arktest"), 0);
    ASSERT_NE(replies, nullptr);
    post(t, "ask");
    run_until_idle();
    ASSERT_EQ(t->sched_state, THREAD_SUSPENDED);
    post(t, "urgent", replies->id, "TAKEN", "REFUSED", "LAPSED");  // priority 200
    post(t, "ping");
    // The step looks at both queued events but runs no thread: it throws urgent away, leaves ping
    // in place and returns 0.
    EXPECT_EQ(kernel_step(), 0) << "neither resumes the thread";
    EXPECT_EQ(t->sched_state, THREAD_SUSPENDED);
    EXPECT_EQ(t->queue->event_count, 1) << "the stray is gone, the ping kept";
    EXPECT_EQ(replies->event_count, 0) << "a stray gets no reply";
    post(t, "answer");
    run_until_idle();
    // answer was posted after ping and still came first; ping was dispatched once the vector had
    // ended, and took the thread from idle to busy.
    EXPECT_EQ(trail, (Trail{"wait", "answer:ANSWER:-2", "ping"}));
    EXPECT_EQ(t->state, state_of(S::busy));

    // SHUTDOWN ends the wait too (the test says so): the vector goes on with it.
    trail.clear();
    // Brings the thread from busy back to idle, the state that has a row for ask.
    post(t, "ping");
    run_until_idle();
    post(t, "ask");
    run_until_idle();
    ASSERT_EQ(t->sched_state, THREAD_SUSPENDED);
    post(t, "urgent");
    request_shutdown();
    run_until_idle();
    // note_answer received SHUTDOWN, so the shutdown row of the dialog did not run for it: there
    // is no "shutdown:" entry and end_thread was not called.
    EXPECT_EQ(trail, (Trail{"ping", "wait", "answer:SHUTDOWN:-2"}));
    EXPECT_TRUE(console.empty());
}

TEST_F(SchedulerTest, BlockedReadRunsAgainBeforeTheNextModule) {
    Thread* t = waiting_thread();
    Thread* other = waiting_thread();
    ASSERT_TRUE(t && other);
    reads_blocked = 2;
    post(t, "read");
    post(other, "ping");
    EXPECT_EQ(kernel_step(), 1);  // t first: its read would block
    EXPECT_EQ(t->sched_state, THREAD_ACTIVE);
    // A zero io_done after the module is what keeps the thread active and makes the same module
    // run again.
    EXPECT_EQ(io_done, 0);
    EXPECT_EQ(kernel_step(), 1);  // t again, still first on the active list
    EXPECT_EQ(kernel_step(), 1);  // now it completes
    // Three steps and no "ping" yet: a thread with a blocked read keeps its place ahead of others
    // of its priority. read-done belongs to the third step, where the vector goes on as soon as
    // the read completes.
    EXPECT_EQ(trail, (Trail{"read-blocked", "read-blocked", "read-ok", "read-done"}));
    run_until_idle();
    EXPECT_EQ(trail.back(), "ping");
}

TEST_F(SchedulerTest, DialogErrorsEndTheThreadAndKeepItsQueue) {
    struct Case {
        const char* event;
        std::string line;
    };
    // The range check comes before any lookup, so bad is reported in state 0. answer is in range,
    // but idle has no row for it and the lookup moves on to defaults, so the line says state 2.
    const Case cases[] = {
        {"bad", "arktest: state 0 - event 15 is out of range"},
        {"answer", "arktest: state 2 - event 12 is not accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        // Each case compares the whole console, so the line of the case before must go.
        console.clear();
        Thread* t = waiting_thread();
        ASSERT_NE(t, nullptr);
        QueueId id = t->queue->id;
        post(t, c.event);
        // Queued behind the faulty event, to show that what the thread had not read yet outlives
        // it.
        post(t, "ping");
        run_until_idle();
        EXPECT_EQ(console, std::vector<std::string>{c.line});
        EXPECT_EQ(thread_find("arktest", ""), nullptr);
        EventQueue* q = queue_find(id);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(queued_names(q), std::vector<std::string>{"PING"});  // stays queued without a reader
    }
    EXPECT_EQ(agent_find("arktest")->thread_count, 0);
}

TEST_F(SchedulerTest, UndeclaredEventsAreRejectedAndDiscardedOnesSwallowed) {
    Agent* op = agent_new("arkoper");
    ASSERT_NE(op, nullptr);
    EventQueue* operator_box = queue_new(op, 0);
    EventQueue* replies = queue_new(op, 0);
    ASSERT_TRUE(operator_box && replies);
    // The kernel reports an undeclared event as an ERROR event to this queue. It has no reader, so
    // the message can still be read after the run.
    set_operator_queue(operator_box->id);
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    post(t, "nope", replies->id, "took", "refused");
    post(t, "noise", replies->id, "took", "refused");
    post(t, "ping");
    run_until_idle();
    EXPECT_EQ(trail, Trail{"ping"});
    EXPECT_EQ(queued_names(operator_box), std::vector<std::string>{"ERROR"});
    EXPECT_STREQ(reinterpret_cast<const char*>(event_next(operator_box, nullptr)->body),
                 "Event NOPE not declared by arktest");
    // An undeclared event is answered with its reject name; a discarded one counts as accepted and
    // gets its accept name, although no module saw it.
    EXPECT_EQ(queued_names(replies), (std::vector<std::string>{"REFUSED", "TOOK"}));
}

TEST_F(SchedulerTest, OldTimedEventsLapse) {
    Agent* agent = agent_find("arktest");
    EventQueue* box = queue_new(agent, 0);  // no reader: its events are only expired
    EventQueue* replies = queue_new(agent, 0);
    ASSERT_TRUE(box && replies);
    // A fixed clock makes the expiry exact: ping lapses after 1000 + 5 = 1005, urgent after 1000 +
    // 9 = 1009, and reset, with a timeout of 0, does not lapse.
    kernel_set_now(1000);
    ASSERT_EQ(event_post(box->id, replies->id, "ping", nullptr, 0, nullptr, nullptr, "lapsed", 5), 0);
    ASSERT_EQ(event_post(box->id, replies->id, "urgent", nullptr, 0, nullptr, nullptr, "lapsed2", 9), 0);
    ASSERT_EQ(event_post(box->id, NULL_QUEUE_ID, "reset", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    kernel_set_now(1005);  // expiry 1005 is not yet before now
    EXPECT_EQ(kernel_step(), 0);
    EXPECT_EQ(queued_names(box).size(), 3u);
    kernel_set_now(1006);
    // The pass expires events although no thread is ready, so the step returns 0 and the queue
    // changes all the same.
    EXPECT_EQ(kernel_step(), 0);
    EXPECT_EQ(queued_names(box), (std::vector<std::string>{"URGENT", "RESET"}));
    EXPECT_EQ(queued_names(replies), std::vector<std::string>{"LAPSED"});
    kernel_set_now(1010);
    EXPECT_EQ(kernel_step(), 0);
    EXPECT_EQ(queued_names(box), std::vector<std::string>{"RESET"});
    EXPECT_EQ(queued_names(replies), (std::vector<std::string>{"LAPSED", "LAPSED2"}));
}

TEST_F(SchedulerTest, ShutdownGoesToEveryQueueOnceBeforeOtherEvents) {
    Thread* t = waiting_thread();
    Thread* u = waiting_thread("arktest", "other");
    ASSERT_TRUE(t && u);
    Agent* agent = agent_find("arktest");
    EventQueue* loose = queue_new(agent, 0);  // no thread: SHUTDOWN stays queued
    ASSERT_NE(loose, nullptr);
    // Both pings are queued before the request. SHUTDOWN overtakes them and its row ends the
    // thread, so they leave no mark in the trail.
    post(t, "ping");
    post(t, "ping");
    request_shutdown();
    EXPECT_EQ(kernel_shutdown_reason(), SHUTDOWN_REQUESTED);
    EXPECT_FALSE(kernel_stopped_by_signal());
    run_until_idle();
    EXPECT_EQ(trail, (Trail{"shutdown:5@0", "shutdown:5@0"}));
    EXPECT_EQ(agent->thread_count, 0);
    // A queue made after the request still gets SHUTDOWN at the next pass; none twice.
    EventQueue* late = queue_new(agent, 0);
    ASSERT_NE(late, nullptr);
    // Three passes rather than one: a queue that was given SHUTDOWN again at a later pass would
    // show it twice.
    for (int i = 0; i < 3; ++i) (void)kernel_step();
    EXPECT_EQ(queued_names(loose), std::vector<std::string>{"SHUTDOWN"});
    EXPECT_EQ(queued_names(late), std::vector<std::string>{"SHUTDOWN"});
    // A thread made during the shutdown brings a new queue, which is owed its own SHUTDOWN; this
    // adds the third trail entry.
    Thread* newcomer = thread_new("arktest", "");
    ASSERT_NE(newcomer, nullptr);
    run_until_idle();
    EXPECT_EQ(trail.size(), 3u);
    EXPECT_EQ(trail.back(), "shutdown:5@0");
}

TEST_F(SchedulerTest, ThreadsRunByPriorityThenReadiness) {
    ASSERT_NE(declare_test_agent("arklow", 50), nullptr);
    ASSERT_NE(declare_test_agent("arkhigh", 200), nullptr);
    Thread* low = waiting_thread("arklow");
    Thread* first = waiting_thread("arktest");
    Thread* high = waiting_thread("arkhigh");
    Thread* second = waiting_thread("arktest");
    ASSERT_TRUE(low && first && high && second);
    // One pass delivers to all four; the active list orders them.
    post(low, "reset");
    // Posted before the ping to first and with a higher event priority, and still served after it:
    // event priority orders events within one queue, not threads.
    post(second, "urgent");
    post(first, "ping");
    post(high, "ask");
    std::vector<std::string> order;
    while (kernel_step()) order.push_back(trail.empty() ? "" : trail.back());
    // Each step adds one entry. high (200) comes first, then first and second (both 100) in the
    // order of their queues, then low (50).
    EXPECT_EQ(order, (std::vector<std::string>{"wait", "ping", "urgent", "reset"}));
}

// The pass set holds many queues at once, filled in no particular order and with some
// queues freed while in it: the threads still become ready in queue order.
TEST_F(SchedulerTest, ManyQueuesAreServedInCreationOrder) {
    constexpr int count = 64;
    Thread* threads[count];
    for (Thread*& t : threads) ASSERT_NE(t = thread_new("arktest", ""), nullptr);
    run_until_idle();
    // 37 and 64 have no common factor, so i * 37 % 64 reaches each thread exactly once in mixed
    // order: 0, 37, 10, 47 and so on.
    for (int i = 0; i < count; ++i) post(threads[(i * 37) % count], "who");
    Trail expected;
    for (int i = 0; i < count; ++i) {
        // Frees threads 2, 7, 12 up to 62, which is 13 of the 64, while their events are queued;
        // 51 are left to answer.
        if (i % 5 == 2) {
            (void)thread_free(threads[i], true);  // its queue leaves the pass set
        } else {
            // Thread ids count up from 0 in a fresh kernel, so the id matches the index in the
            // array.
            expected.push_back("who:" + std::to_string(i));
        }
    }
    EXPECT_EQ(run_until_idle(), static_cast<int>(expected.size()));
    EXPECT_EQ(trail, expected);
}

TEST_F(SchedulerTest, QueuesAheadOfThePassGetRepliesInTheSamePass) {
    Thread* a = waiting_thread("arktest", "a");
    Thread* b = waiting_thread("arktest", "b");
    ASSERT_TRUE(a && b);
    // Taking a's event answers b, which lies ahead: b is served in the same pass.
    post(a, "ping", b->queue->id, "reset");
    // The pass takes a's ping, which sends RESET to b. It then reaches b's queue and makes b ready
    // too, but the step runs just one thread, a.
    EXPECT_EQ(kernel_step(), 1);
    EXPECT_EQ(b->sched_state, THREAD_ACTIVE);
    run_until_idle();
    // Taking b's event answers a, which lies behind: a is served at the next pass.
    trail.clear();
    post(b, "ping", a->queue->id, "reset");
    EXPECT_EQ(kernel_step(), 1);
    // The pass had already gone by a's queue when the reply arrived, so a has its event queued and
    // is not ready yet.
    EXPECT_EQ(a->sched_state, THREAD_WAITING);
    EXPECT_EQ(kernel_step(), 1);
    EXPECT_EQ(trail, (Trail{"ping", "reset"}));
}

TEST_F(SchedulerTest, SignalsStopTheRunningThreadAndShutDown) {
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    post(t, "interrupt");  // idle -> busy, but the module raises SIGINT
    EXPECT_EQ(kernel_step(), 1);
    EXPECT_EQ(t->sched_state, THREAD_WAITING);
    EXPECT_EQ(t->state, state_of(S::idle));  // transition deferred
    EXPECT_EQ(kernel_shutdown_reason(), SHUTDOWN_INTERRUPT);
    EXPECT_TRUE(kernel_stopped_by_signal());
    run_until_idle();
    // The deferred transition is made, then SHUTDOWN dispatched in the new state.
    EXPECT_EQ(trail, (Trail{"interrupt", "shutdown:1@1"}));
}

TEST_F(SchedulerTest, AlarmSendsTimerToTheTimerQueue) {
    Agent* time_agent = agent_new("arktime");
    ASSERT_NE(time_agent, nullptr);
    EventQueue* timer_box = queue_new(time_agent, 0);
    ASSERT_NE(timer_box, nullptr);
    std::raise(SIGALRM);  // no timer queue yet: nothing is sent
    (void)kernel_step();
    set_timer_queue(timer_box->id);
    std::raise(SIGALRM);
    EXPECT_EQ(kernel_shutdown_reason(), 0);
    (void)kernel_step();
    (void)kernel_step();
    // One TIMER after two alarms and three steps: the first alarm was used up while no queue was
    // set, and the second is sent once.
    ASSERT_EQ(queued_names(timer_box), std::vector<std::string>{"TIMER"});
    Event* timer = event_next(timer_box, nullptr);
    EXPECT_EQ(timer->body_size, 1);
    EXPECT_EQ(timer->body[0], 0);
    // An alarm does not cancel a pending shutdown.
    request_shutdown();
    std::raise(SIGALRM);
    (void)kernel_step();
    EXPECT_EQ(kernel_shutdown_reason(), SHUTDOWN_REQUESTED);
    EXPECT_EQ(queued_names(timer_box), (std::vector<std::string>{"TIMER", "TIMER", "SHUTDOWN"}));
}

TEST_F(SchedulerTest, UserSignalSendsReopenToTheReopenQueue) {
    Agent* http = agent_new("arkhttp");
    ASSERT_NE(http, nullptr);
    EventQueue* master = queue_new(http, 0);
    ASSERT_NE(master, nullptr);
    std::raise(SIGUSR1);  // no reopen queue yet: the signal is dropped
    (void)kernel_step();
    set_reopen_queue(master->id);
    (void)kernel_step();
    // The step before set_reopen_queue used up the signal, so setting the queue later does not
    // bring it back.
    EXPECT_TRUE(queued_names(master).empty());
    // Two signals before a step make one REOPEN; neither is a shutdown nor arms the guard.
    kernel_set_now(100);
    std::raise(SIGUSR1);
    // Ten seconds after the first: two shutdown signals this far apart would abort the process.
    kernel_set_now(110);
    std::raise(SIGUSR1);
    EXPECT_EQ(kernel_shutdown_reason(), 0);
    (void)kernel_step();
    ASSERT_EQ(queued_names(master), std::vector<std::string>{"REOPEN"});
    Event* reopen = event_next(master, nullptr);
    EXPECT_EQ(reopen->body_size, 1);
    EXPECT_EQ(reopen->body[0], 0);
    std::raise(SIGTERM);
    kernel_set_now(120);
    std::raise(SIGUSR1);  // a shutdown in progress: still no abort, and REOPEN is queued
    (void)kernel_step();
    EXPECT_EQ(kernel_shutdown_reason(), SHUTDOWN_TERMINATE);
    EXPECT_EQ(queued_names(master), (std::vector<std::string>{"REOPEN", "REOPEN", "SHUTDOWN"}));
}

TEST_F(SchedulerTest, SecondShutdownSignalAfterTwoSecondsAborts) {
    kernel_set_now(100);
    std::raise(SIGTERM);
    kernel_set_now(102);
    // 102 - 100 = 2 is still within the limit; the abort needs a gap of more than two seconds.
    std::raise(SIGTERM);  // within two seconds: only a shutdown request
    kernel_set_now(110);
    // Without the cleared stamp the SIGINT below would come 110 - 100 = 10 seconds after the first
    // signal and abort. Now it counts as a first signal and is stamped 110.
    std::raise(SIGALRM);  // the alarm clears the stamp
    std::raise(SIGINT);
    EXPECT_EQ(kernel_shutdown_reason(), SHUTDOWN_INTERRUPT);
    // Runs in a child process, so the kernel of this test survives and TearDown can end it. At 113
    // the gap to the last SIGINT is 3 seconds, enough for the abort.
    EXPECT_DEATH(
        {
            kernel_set_now(113);
            std::raise(SIGINT);
        },
        "");
}

TEST_F(SchedulerTest, TraceShowsDispatchModulesAndExceptions) {
    // The three name lists are indexed by the numbers of S, E and M, so they must keep the order
    // of those enums.
    static const char* const state_names[] = {"idle", "busy", "defaults"};
    static const char* const event_names[] = {"start", "ping",  "urgent", "ask", "read",      "fail", "error", "fault",
                                              "reset", "shutdown", "go", "ok", "answer", "interrupt", "who"};
    static const char* const module_names[] = {"note_start", "note_ping",     "note_urgent", "wait_answer",
                                               "note_answer", "try_read",     "note_read",   "raise_error",
                                               "never",      "note_error",    "note_reset",  "note_shutdown",
                                               "end_thread", "set_ok",        "note_ok",     "send_interrupt",
                                               "note_id"};
    Agent* agent = agent_find("arktest");
    dialog_set_names(agent, module_names, state_names, event_names);
    // Turns the trace on for this agent; it must be set before the thread runs its events.
    agent->animate = 1;
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    post(t, "fail");
    run_until_idle();
    // The trace marks a dispatched event with (--), a module with + and an exception with (=>).
    // The state line is repeated after the exception because error is dispatched anew in idle.
    EXPECT_EQ(console, (std::vector<std::string>{
                           "arktest       0> idle:",
                           "arktest       0>     (--) fail",
                           "arktest       0>           + raise_error",
                           "arktest       0>     (=>) error",
                           "arktest       0> idle:",
                           "arktest       0>     (--) error",
                           "arktest       0>           + note_error",
                       }));
}

// Writes to stderr because EXPECT_EXIT compares the stderr of the child process.
void report_at_exit() { std::fputs("kernel ended at exit\n", stderr); }

TEST_F(SchedulerTest, ExitHookEndsAKernelLeftRunning) {
    // The child leaves through exit without calling kernel_term. The registered handler must still
    // run, and the exit code 3 must stay as it was.
    EXPECT_EXIT(
        {
            (void)register_term_handler(report_at_exit);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "kernel ended at exit");
}

TEST_F(SchedulerTest, IoCheckSortsResults) {
    struct Case {
        int result;
        int error;
        int16_t done;
        int16_t yield;
        int error_after;
    };
    // A result that would block leaves io_done 0 and sets yield_code. Error 10035 is treated the
    // same and errno becomes EAGAIN, so callers need to test one value. Any other failure, such as
    // ENOENT, counts as done.
    const Case cases[] = {
        {4, 0, 1, 0, 0},
        {-1, EAGAIN, 0, 1, EAGAIN},
        {-1, 10035, 0, 1, EAGAIN},
        {-1, ENOENT, 1, 0, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A blocked case leaves yield_code at 1, so it is cleared each time; 7 is a value io_check
        // does not produce, which shows that io_done was really written.
        yield_code = 0;
        io_done = 7;
        errno = c.error;
        EXPECT_EQ(io_check(c.result), c.result);
        EXPECT_EQ(io_done, c.done);
        EXPECT_EQ(yield_code, c.yield);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error_after);
        }
    }
    yield_code = 0;
}

TEST_F(SchedulerTest, FileHelpersGoThroughIoCheck) {
    std::string name = ::testing::TempDir() + "kernel_io_test.bin";
    int out = io_create(name.c_str(), 0600);
    ASSERT_GE(out, 0);
    EXPECT_EQ(io_write(out, "abc", 3), 3);
    EXPECT_EQ(io_close(out), 0);
    int in = io_open_binary(name.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    // Zero-filled, so the three bytes read are followed by a terminator and can be compared as a
    // string.
    char buffer[8] = {};
    EXPECT_EQ(io_read(in, buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(io_close(in), 0);
    EXPECT_EQ(io_open_text((name + ".none").c_str(), O_RDONLY), -1);
    // A failed open counts as finished: a missing file will not appear by waiting, so the module
    // must not be run again.
    EXPECT_EQ(io_done, 1);
    std::remove(name.c_str());
}

// With the Nth allocation failing, the SHUTDOWN owed to a queue is sent at a later pass.
TEST_F(SchedulerTest, ShortMemoryDelaysShutdownButLosesNone) {
    Thread* t = waiting_thread();
    ASSERT_NE(t, nullptr);
    request_shutdown();
    // 0 makes the very next allocation fail. It is armed after the thread and the request exist,
    // so the failure hits the SHUTDOWN event itself.
    heap_fail_after(0);
    EXPECT_EQ(kernel_step(), 0);
    heap_fail_clear();
    EXPECT_TRUE(trail.empty());
    run_until_idle();
    // Exactly one entry: the failed pass left the queue marked as still owed, and the later pass
    // paid it once.
    EXPECT_EQ(trail, Trail{"shutdown:5@0"});
}

TEST_F(SchedulerTest, ThreadNewUnderShortMemoryLeavesNothing) {
    // Each round lets one more allocation succeed before the failure, so every allocation in
    // thread_new fails once; the loop ends at the first round that needs no more than n.
    for (uint32_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        // Measured anew in each round, before the failure is armed, so any bytes left behind are
        // pinned to that n.
        uint32_t in_use = heap_bytes_in_use();
        heap_fail_after(n);
        Thread* t = thread_new("arktest", "worker");
        heap_fail_clear();
        if (t) break;
        EXPECT_EQ(kernel_error, KERNEL_NO_MEMORY);
        EXPECT_EQ(heap_bytes_in_use(), in_use);
        // A step finds nothing to run, so no half-made thread was left on the active list.
        EXPECT_EQ(kernel_step(), 0);
        // Stops the loop should thread_new keep failing for some other reason.
        ASSERT_LT(n, 20u);
    }
    // The one thread that was completed runs its initialiser; a second one left from a failed
    // round would raise the count.
    EXPECT_EQ(run_until_idle(), 1);
}

}  // namespace

// The timer agent on fake kernel clocks (the calendar and the monotonic one): checks are started by posting TIMER, as the
// kernel does when the wake timer fires. Alarms go to bare queues of a probe agent.
#include "net/timeragent.h"

#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "kernel/catalogue.h"
#include "kernel/kernel.h"
#include "kernel/logagent.h"
#include "kernel/message.h"
#include "net/socklayer.h"
#include "tests/kernel_support.h"
#include "util/dates.h"
#include "util/memory.h"

namespace {

constexpr int32_t T0 = 1200000000;  // a Saturday in January 2008
constexpr int64_t C0 = 777000;      // the monotonic clock at T0, in milliseconds

class TimeAgent : public ::testing::Test {
protected:
    void SetUp() override {
        before = heap_bytes_in_use();
        kernel_set_now(T0);
        kernel_set_clock(C0);
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(time_init(), 0);
        EXPECT_EQ(time_init(), 0);  // declared once
        Thread* t = thread_find("arktime", "");
        ASSERT_NE(t, nullptr);
        agent = t->queue->id;
        for (EventQueue*& q : requesters) {
            q = reply_queue("timeprobe");
            ASSERT_NE(q, nullptr);
        }
        run();
        EXPECT_TRUE(timer_queue == agent);
    }
    void TearDown() override {
        heap_fail_clear();
        kernel_term();
        EXPECT_FALSE(wake_timer_armed());  // no wake timer outlives the agent
        kernel_set_now(0);
        kernel_set_clock(0);
        EXPECT_EQ(heap_bytes_in_use(), before);
    }

    void run() {
        for (int i = 0; i < 20 && kernel_step(); ++i) {
        }
    }
    void alarm(int who, int32_t days, int32_t hundredths, const std::string& body = "") {
        timer_alarm_request m{days, hundredths, static_cast<uint16_t>(body.size()),
                              reinterpret_cast<const uint8_t*>(body.data())};
        ASSERT_EQ(send_timer_alarm_request(agent, requesters[who]->id, nullptr, nullptr, nullptr, 0, m), 0);
        run();
    }
    void clock(int who, int32_t days, int32_t hundredths, uint16_t count, const std::string& body = "") {
        timer_clock_request m{days, hundredths, count, static_cast<uint16_t>(body.size()),
                              reinterpret_cast<const uint8_t*>(body.data())};
        ASSERT_EQ(send_timer_clock_request(agent, requesters[who]->id, nullptr, nullptr, nullptr, 0, m), 0);
        run();
    }
    void wakeup(int who, int32_t date, int32_t time) {
        uint8_t* block = nullptr;
        uint16_t size = put_timer_alarm_request({date, time, 0, nullptr}, &block);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(event_post(agent, requesters[who]->id, "WAKEUP", block, size, nullptr, nullptr, nullptr, 0), 0);
        heap_free(block);
        run();
    }
    void flush(int who) {
        ASSERT_EQ(event_post(agent, requesters[who]->id, "FLUSH", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
        run();
    }
    // Moves both fake clocks `seconds` past the start (the calendar one `step` further)
    // and lets the agent check, as when its wake timer fires.
    void at(int32_t seconds, int32_t step = 0) {
        kernel_set_now(T0 + seconds + step);
        kernel_set_clock(C0 + seconds * 1000LL);
        const char empty = 0;
        ASSERT_EQ(event_post(agent, NULL_QUEUE_ID, "TIMER", &empty, 1, nullptr, nullptr, nullptr, 0), 0);
        run();
    }
    // Takes the alarms queued for one requester: their bodies, in order.
    std::vector<std::string> alarms(int who) {
        std::vector<std::string> bodies;
        while (requesters[who]->event_count) {
            Event* e = event_take(requesters[who], nullptr);
            if (std::string(e->name) == "TIME_ALARM") {
                uint16_t size = 0;
                EXPECT_EQ(message_get(e->body, "m", &size), 0);
                EXPECT_EQ(e->body_size, 2 + size);
                bodies.emplace_back(reinterpret_cast<char*>(e->body) + 2, size);
            } else {
                bodies.emplace_back(std::string("!") + e->name);
            }
            event_free(e);
        }
        return bodies;
    }
    size_t count(int who) { return alarms(who).size(); }

    uint32_t before = 0;
    QueueId agent{};
    EventQueue* requesters[2] = {};
};

TEST_F(TimeAgent, AlarmFiresOnceWhenItsDelayHasPassed) {
    struct Case {
        int32_t days;
        int32_t hundredths;
        int32_t fires_after;  // seconds
    };
    const Case cases[] = {{0, 100, 1}, {0, 0, 1}, {0, 1, 1}, {0, 250, 3}, {0, 6000, 60}, {1, 0, 86400}};
    int32_t base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hundredths);
        at(base);
        alarm(0, c.days, c.hundredths, "cookie");
        at(base + c.fires_after - 1);
        EXPECT_EQ(count(0), 0u);
        at(base + c.fires_after);
        EXPECT_EQ(alarms(0), std::vector<std::string>{"cookie"});
        at(base + c.fires_after + 100);
        EXPECT_EQ(count(0), 0u);
        EXPECT_EQ(time_pending_timers(), 0u);
        base += c.fires_after + 200;
    }
}

TEST_F(TimeAgent, ClockRepeatsItsCountOrForEver) {
    clock(0, 0, 1000, 3, "c3");
    clock(1, 0, 1000, 0, "c0");
    for (int period = 1; period <= 5; ++period) {
        SCOPED_TRACE(period);
        at(period * 10 - 1);
        EXPECT_EQ(count(0) + count(1), 0u);
        at(period * 10);
        EXPECT_EQ(count(0), period <= 3 ? 1u : 0u);
        EXPECT_EQ(alarms(1), std::vector<std::string>{"c0"});
    }
    EXPECT_EQ(time_pending_timers(), 1u);
    flush(1);
    at(60);
    at(70);
    EXPECT_EQ(count(1), 0u);
    EXPECT_EQ(time_pending_timers(), 0u);
}

TEST_F(TimeAgent, NewRequestReplacesTheRequestersOwnOnly) {
    alarm(0, 0, 500, "first");
    alarm(1, 0, 500, "other");
    alarm(0, 0, 1000, "second");
    EXPECT_EQ(time_pending_timers(), 2u);
    at(5);
    EXPECT_EQ(count(0), 0u);
    EXPECT_EQ(alarms(1), std::vector<std::string>{"other"});
    at(10);
    EXPECT_EQ(alarms(0), std::vector<std::string>{"second"});
}

TEST_F(TimeAgent, WakeupFiresAtItsMoment) {
    int32_t date = timer_to_local_date(T0 + 90);
    int32_t time = timer_to_local_time(T0 + 90);
    wakeup(0, date, time);
    at(89);
    EXPECT_EQ(count(0), 0u);
    at(90);
    EXPECT_EQ(count(0), 1u);
    // A moment already past fires at once.
    wakeup(0, timer_to_local_date(T0), timer_to_local_time(T0));
    EXPECT_EQ(count(0), 1u);
}

// Delays run on the monotonic clock: a calendar clock set an hour back or on neither holds
// an alarm back nor fires it early.
TEST_F(TimeAgent, SettingTheCalendarClockKeepsTheRequestedDelay) {
    for (int32_t step : {-3600, 3600}) {
        SCOPED_TRACE(step);
        alarm(0, 0, 1000);
        at(0, step);
        EXPECT_EQ(count(0), 0u);
        at(9, step);
        EXPECT_EQ(count(0), 0u);
        at(10, step);
        EXPECT_EQ(count(0), 1u);
        at(0);  // both clocks back to the start for the next case
    }
}

TEST_F(TimeAgent, MissedAlarmsAreNotRepeated) {
    clock(0, 0, 1000, 0);
    at(100);  // ten periods late
    EXPECT_EQ(count(0), 1u);
    at(105);
    EXPECT_EQ(count(0), 0u);
    at(109);
    EXPECT_EQ(count(0), 0u);
    at(110);  // the interval runs on from the moment it fired
    EXPECT_EQ(count(0), 1u);
}

TEST_F(TimeAgent, ShortMemoryAnswersTimeErrorAndStoresNothing) {
    for (uint32_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        timer_alarm_request m{0, 100, 4, reinterpret_cast<const uint8_t*>("body")};
        ASSERT_EQ(send_timer_alarm_request(agent, requesters[0]->id, nullptr, nullptr, nullptr, 0, m), 0);
        heap_fail_once(n);  // the record or the copy of the body
        run();
        heap_fail_clear();
        EXPECT_EQ(time_pending_timers(), 0u);
        Event* e = event_take(requesters[0], nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, "TIME_ERROR");
        EXPECT_STREQ(reinterpret_cast<char*>(e->body), "Out of memory");
        event_free(e);
    }
    at(5);
    EXPECT_EQ(count(0), 0u);
}

TEST_F(TimeAgent, ShutdownDropsEveryTimer) {
    alarm(0, 0, 100, "x");
    clock(1, 0, 100, 0, "y");
    request_shutdown();
    run();
    EXPECT_EQ(thread_find("arktime", ""), nullptr);
    EXPECT_EQ(time_pending_timers(), 0u);
    EXPECT_TRUE(timer_queue == NULL_QUEUE_ID);
}

TEST_F(TimeAgent, WakeTimerBringsTheAlarmOnTheRealClock) {
    kernel_set_now(0);
    kernel_set_clock(0);
    alarm(0, 0, 0, "now");  // due in the next second
    EXPECT_TRUE(wake_timer_armed());
    for (int i = 0; i < 100000 && requesters[0]->event_count == 0; ++i) {
        if (!kernel_step()) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    EXPECT_EQ(alarms(0), std::vector<std::string>{"now"});
}

}  // namespace

// A log thread asked to BUFFER holds its lines until the alarm it asks of the timer agent
// a second after the first of them, and writes what it still holds when it is closed.
TEST_F(TimeAgent, HeldLogLinesGoOutAtTheAlarmAndAtClose) {
    TempWorkDir directory{"heldlog"};
    ASSERT_TRUE(directory.ok());
    ASSERT_EQ(log_init(), 0);
    Thread* log = thread_new("arklog", "held.log");
    ASSERT_NE(log, nullptr);
    auto send = [&](const char* event, const char* text) {
        ASSERT_EQ(send_text_event(log->queue->id, event, "%s", text), 0);
        run();
    };
    at(0);
    for (const char* event : {"OPEN", "PLAIN", "BUFFER"}) send(event, "");
    send("PUT", "one");
    send("PUT", "two");
    EXPECT_EQ(read_file("held.log"), "");
    at(1);
    EXPECT_EQ(read_file("held.log"), "one\ntwo\n");
    send("PUT", "three");
    EXPECT_EQ(read_file("held.log"), "one\ntwo\n");
    send("CLOSE", "");
    EXPECT_EQ(read_file("held.log"), "one\ntwo\nthree\n");
    at(2);  // the alarm of the third line finds nothing more to write
    EXPECT_EQ(read_file("held.log"), "one\ntwo\nthree\n");
}

/*
 * Runs the operator agent inside a started kernel and compares what reaches the captured console
 * and the log file. The fixture fixes the clock and time zone, starts the kernel and the log
 * agent, and runs until idle. Each test then queues events, runs the kernel again and only
 * afterwards looks at the lines, since posting an event shows nothing by itself.
 */
#include "kernel/operator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/console.h"
#include "kernel/kernel.h"
#include "kernel/logagent.h"
#include "kernel/message.h"
#include "tests/kernel_support.h"
#include "util/dates.h"
#include "util/memory.h"

namespace {

constexpr std::time_t FIXED_NOW = 894290829;  // 1998-05-04 14:07:09 UTC
constexpr const char* STAMP = "1998/05/04 14:07:09: ";

class Operator : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(directory.ok());
        fake_clock_at(FIXED_NOW);
        // Marked before the kernel starts and compared after it has ended, so each test also
        // checks that the tracked heap is back where it was.
        heap_.mark();
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(log_init(), 0);
        // Lets the start-up work finish, the operator's initialiser included, so that a test's own
        // console settings are not overwritten later.
        run();
    }
    void TearDown() override
    {
        kernel_term();
        date_clock_set(nullptr);
        heap_.expect_back();
    }
    void tell(const char* event, const char* text)
    {
        // The text goes in as an argument, not as the format, so the percent signs in "100% busy
        // %s %d" arrive unchanged.
        EXPECT_EQ(send_text_event(operator_queue, event, "%s", text), 0);
    }
    static void run() { run_until_idle(10000); }

    TimeZone zone_{"UTC"};
    ConsoleCapture capture_;
    std::vector<std::string>& console_lines = ConsoleCapture::lines();
    TempDir directory{"operator"};
    HeapMark heap_;
};

TEST_F(Operator, TextsGoToTheConsoleWithTheStampUntilALogIsNamed)
{
    tell("INFO", "arkhttp: server ready");
    tell("LOG", "no such thread");  // leaves the operator as it was
    tell("WARNING", "arksock: 100% busy %s %d");
    run();
    EXPECT_EQ(console_lines, (std::vector<std::string>{std::string(STAMP) + "arkhttp: server ready",
                                                       std::string(STAMP) + "arksock: 100% busy %s %d"}));
}

TEST_F(Operator, DisableEnableAndTheServerLog)
{
    // a path longer than a text: the log thread is still found by its whole name
    std::string folder = directory / std::string(240, 'd');
    std::filesystem::create_directory(folder);
    std::string path = folder + "/orvane.log";
    // The folder name has 240 characters and "/orvane.log" 11 more, so the path of the temporary
    // directory takes the total past 255. That is more than op.text holds, which is why attach_log
    // uses a buffer of its own.
    ASSERT_GT(path.size(), 255u);
    Thread* log = thread_new("arklog", path.c_str());
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(send_text_event(log->queue->id, "APPEND", "%s", path.c_str()), 0);
    tell("LOG", path.c_str());
    tell("ENABLE", "");
    tell("ERROR", "arkhttp: one");
    // The texts two and three fall between DISABLE and ENABLE and are missing from the file. Four
    // is logged again without a second LOG.
    tell("DISABLE", "");
    tell("ERROR", "arkhttp: two");
    tell("INFO", "arkhttp: three");
    tell("ENABLE", "");
    tell("WARNING", "arkhttp: four 50%");
    // Everything above is still queued here; one run handles it in the order sent, because the
    // operator's methods share one priority.
    run();
    // DISABLE stops the copy into the server log only: the console shows every text.
    EXPECT_EQ(console_lines, (std::vector<std::string>{std::string(STAMP) + "arkhttp: one",
                                                       std::string(STAMP) + "arkhttp: two",
                                                       std::string(STAMP) + "arkhttp: three",
                                                       std::string(STAMP) + "arkhttp: four 50%"}));
    // The log file stamps its lines with a two-digit year, unlike the console.
    EXPECT_EQ(read_file(path), "98/05/04 14:07:09: arkhttp: one\n98/05/04 14:07:09: arkhttp: four 50%\n");
}

TEST_F(Operator, LongTextsAreCut)
{
    std::string text(300, 'x');
    // Switched off so the line holds the text alone and its length can be compared. This has to
    // come after the set-up, where the operator's initialiser switches the stamp on.
    console_set_stamp(0);
    tell("ERROR", text.c_str());
    run();
    ASSERT_EQ(console_lines.size(), 1u);
    EXPECT_EQ(console_lines[0], std::string(255, 'x'));
}

TEST_F(Operator, ShutdownShowsItsReasonAndTheOperatorKeepsRunning)
{
    struct Case { uint16_t reason; const char* line; };
    // A null line means nothing may be shown. 9 stands for the values without a case of their own.
    constexpr Case cases[] = {
        {1, "-- interrupted"}, {2, "-- terminated"}, {3, "-- segment violation"},
        {5, nullptr},          {9, "-- unknown signal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The captured lines pile up over the whole test, so each case starts from an empty list.
        console_lines.clear();
        uint8_t body[2];
        ASSERT_EQ(message_put(body, "w", c.reason), 2);
        // Posted straight to the operator's queue, in the two-byte form the scheduler uses, so the
        // kernel itself is not put into shutdown between the cases.
        ASSERT_EQ(event_post(operator_queue, NULL_QUEUE_ID, "SHUTDOWN", body, 2, nullptr, nullptr, nullptr, 0), 0);
        run();
        if (c.line) {
            EXPECT_EQ(console_lines, std::vector<std::string>{std::string(STAMP) + c.line});
        } else {
            EXPECT_TRUE(console_lines.empty());
        }
    }
    // A thread that had ended on SHUTDOWN could not show this text.
    tell("INFO", "still here");
    run();
    EXPECT_EQ(console_lines.back(), std::string(STAMP) + "still here");
}

TEST_F(Operator, DeclaredOnceWithOneThread)
{
    // Already declared by now, so the call only reports success; the thread count below shows that
    // no second thread was made.
    EXPECT_EQ(operator_init(), 0);
    Agent* agent = agent_find("arkoper");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->thread_count, 1);
    EXPECT_EQ(agent->priority, 200);

    // A fresh kernel is needed: with the agent still declared, operator_init would return at once
    // and allocate nothing.
    kernel_term();
    ASSERT_EQ(kernel_init(), 0);
    // Each round lets one more allocation succeed before the failure, so every allocation of the
    // declaration gets its turn to fail until a round completes. The bound of 1000 stops the loop
    // if success never comes.
    for (uint32_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        heap_fail_after(n);
        int result = operator_init();
        heap_fail_clear();
        if (result == 0) break;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(agent_find("arkoper"), nullptr) << "a half-declared agent would be taken as declared";
        ASSERT_LT(n, 1000u);
    }
    EXPECT_FALSE(queue_id_null(operator_queue));
}

}  // namespace

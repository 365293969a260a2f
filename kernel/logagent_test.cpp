/*
 * Drives the log agent through a running kernel and checks what it leaves behind. Each test sends
 * text events to a named log thread with the fixture's helper, lets the kernel run until it is
 * idle, then compares files, captured console lines, thread state or open descriptors. File names
 * are relative, so they land in the fixture's temporary directory, and the fixed clock makes the
 * stamps predictable. The kernel is started afresh for each test, but the agent's count of lost
 * lines belongs to the process and carries over.
 */
#include "kernel/logagent.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/console.h"
#include "kernel/kernel.h"
#include "tests/kernel_support.h"
#include "util/dates.h"
#include "util/memory.h"

namespace {

constexpr std::time_t FIXED_NOW = 894290829;  // 1998-05-04 14:07:09 UTC

// A kernel with the log agent, run in a directory of its own that is the current one.
class LogAgent : public ::testing::Test {
protected:
    // The heap is marked before the kernel starts, so that what kernel_init and log_init allocate
    // is part of the comparison in TearDown. A failed ASSERT here makes the test body be skipped,
    // but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(directory.ok());
        fake_clock_at(FIXED_NOW);
        heap_.mark();
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(log_init(), 0);
    }
    // The kernel must end before the heap is compared: its end closes the log files still open and
    // frees their buffers of held lines.
    void TearDown() override
    {
        kernel_term();
        date_clock_set(nullptr);
        heap_.expect_back();
    }
    // Sends the events, in order, to a log thread of that name (made when missing), then
    // runs the kernel until no thread is ready.
    Thread* log(const char* thread_name, std::initializer_list<std::pair<const char*, std::string>> events)
    {
        // A second call with the same name goes on with the same thread, so its open file and its
        // PLAIN or STAMP setting carry over.
        Thread* thread = thread_find("arklog", thread_name);
        if (!thread) thread = thread_new("arklog", thread_name);
        if (!thread) return nullptr;
        // The text goes through "%s", so a percent sign in it is not read as a format.
        for (const auto& [event, text] : events)
            EXPECT_EQ(send_text_event(thread->queue->id, event, "%s", text.c_str()), 0);
        run_until_idle(10000);
        // Looked up again because a failed open ends the thread, and the earlier pointer must not
        // be used then.
        return thread_find("arklog", thread_name);
    }
    TimeZone zone_{"UTC"};
    ConsoleCapture capture_;
    std::vector<std::string>& console_lines = ConsoleCapture::lines();
    TempWorkDir directory{"logagent"};
    HeapMark heap_;
};

TEST_F(LogAgent, WritesLinesWithAndWithoutTheStamp)
{
    // The first PUT meets the closed state, where it is ignored. No STAMP is needed before the
    // first written line, since a new thread starts with the stamp on.
    Thread* thread = log("server.log", {{"PUT", "before any open"},
                                        {"OPEN", ""},  // the thread's own name
                                        {"PUT", "arksock: READ"},
                                        {"PLAIN", ""},
                                        {"PUT", "plain 100% %s"},
                                        {"STAMP", ""},
                                        {"PUT", "again"}});
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(read_file("server.log"), "98/05/04 14:07:09: arksock: READ\n"
                                       "plain 100% %s\n"
                                       "98/05/04 14:07:09: again\n");
    EXPECT_TRUE(console_lines.empty());
}

TEST_F(LogAgent, AppendKeepsAndOpenEmptiesTheFile)
{
    write_file("access.log", "old line\n");
    log("access", {{"APPEND", "access.log"}, {"PLAIN", ""}, {"PUT", "appended"}});
    EXPECT_EQ(read_file("access.log"), "old line\nappended\n");
    // The re-open closes the file and truncates it, but PLAIN from the call before still holds, so
    // "fresh" has no stamp.
    log("access", {{"OPEN", "access.log"}, {"PUT", "fresh"}});
    EXPECT_EQ(read_file("access.log"), "fresh\n");
}

TEST_F(LogAgent, LongTextsAreCutTo255Characters)
{
    // The stamp takes 19 of the 255 characters and leaves 236 for the text; the line feed comes on
    // top, so both lines are 256 bytes in the file.
    std::string text(300, 'a');
    log("cut.log", {{"OPEN", ""}, {"PUT", text}, {"PLAIN", ""}, {"PUT", text}});
    EXPECT_EQ(read_file("cut.log"),
              "98/05/04 14:07:09: " + std::string(255 - 19, 'a') + "\n" + std::string(255, 'a') + "\n");
}

TEST_F(LogAgent, OpenOfNullKeepsTheThreadOpenedWithoutAFile)
{
    Thread* thread = log("nothing.log", {{"OPEN", "NULL"}, {"PUT", "dropped"}});
    ASSERT_NE(thread, nullptr);
    // The agent's state enum is private to its source: starting is 0, closed 1, opened 2.
    EXPECT_EQ(thread->state, 2) << "opened";
    EXPECT_FALSE(std::filesystem::exists("NULL"));
    EXPECT_FALSE(std::filesystem::exists("nothing.log"));
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

TEST_F(LogAgent, CycleWhileOpenRenamesAndStartsAnEmptyFile)
{
    log("server.log", {{"OPEN", ""}, {"PLAIN", ""}, {"PUT", "first"}, {"CYCLE", ""}, {"PUT", "second"}});
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
        names.push_back(entry.path().filename().string());
    // Sorting puts the renamed file first, since the digit after "se" comes before the "r" of
    // "server.log".
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "server.log");
    EXPECT_EQ(read_file("server.log"), "second\n");
    // "se" + YYMMDD of the day the file was last written + ".log"
    ASSERT_EQ(names[0].size(), 12u);
    EXPECT_EQ(names[0].substr(0, 2), "se");
    EXPECT_EQ(names[0].substr(8), ".log");
    EXPECT_EQ(read_file(names[0]), "first\n");
}

// A full disk (here: the file size limit) takes whole lines or none: the file never ends
// in half a line, the first failure is reported once, the lost lines are counted, and
// writing goes on once there is room again.
TEST_F(LogAgent, LinesAreWrittenWholeOrNotAtAll)
{
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignored, because the signal's default action would end the process instead of letting the
    // write fail.
    auto saved_signal = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Each line is 31 bytes. The first fits; of the second only 19 bytes do, so the file is cut
    // back to 31, and the third goes the same way.
    small.rlim_cur = 50;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The count is never reset, so only the difference is compared.
    uint32_t lost_before = log_lines_lost();
    log("full.log", {{"OPEN", ""}, {"PLAIN", ""}, {"PUT", std::string(30, 'a')}, {"PUT", std::string(30, 'b')},
                     {"PUT", std::string(30, 'c')}});
    EXPECT_EQ(read_file("full.log"), std::string(30, 'a') + "\n");
    EXPECT_EQ(log_lines_lost() - lost_before, 2u);
    std::size_t reports = 0;
    for (const std::string& line : console_lines)
        if (line.find("could not write to full.log") != std::string::npos) ++reports;
    EXPECT_EQ(reports, 1u);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, saved_signal);
    log("full.log", {{"PUT", "room again"}});
    EXPECT_EQ(read_file("full.log"), std::string(30, 'a') + "\nroom again\n");
}

TEST_F(LogAgent, FailedOpenIsReportedAndEndsTheThread)
{
    // Opening creates a missing file but not its directories. The failure ends the thread, so the
    // PUT behind it writes nothing.
    Thread* thread = log("missing/dir/x.log", {{"APPEND", ""}, {"PUT", "lost"}});
    EXPECT_EQ(thread, nullptr);
    ASSERT_EQ(console_lines.size(), 2u);
    EXPECT_EQ(console_lines[0], "1998/05/04 14:07:09: Could not open missing/dir/x.log");
    EXPECT_EQ(console_lines[1], "1998/05/04 14:07:09: No such file or directory");
}

TEST_F(LogAgent, CloseAndKernelEndReleaseTheFile)
{
    int before = open_descriptors();
    log("a.log", {{"OPEN", ""}});
    EXPECT_EQ(open_descriptors(), before + 1);
    log("a.log", {{"CLOSE", ""}, {"PUT", "after close"}});
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file("a.log"), "");
    log("a.log", {{"APPEND", ""}, {"PUT", "open at the end"}});
    EXPECT_EQ(open_descriptors(), before + 1);
    // Ends the kernel with the file open, to show that its end closes it. TearDown then calls
    // kernel_term a second time.
    kernel_term();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file("a.log"), "98/05/04 14:07:09: open at the end\n");
}

TEST_F(LogAgent, DeclarationFailsWholeWhenMemoryIsShort)
{
    // SetUp has already declared the agent, and log_init would return 0 at once, so a new kernel
    // is needed.
    kernel_term();
    ASSERT_EQ(kernel_init(), 0);
    // Moves the failing allocation one further each round, on the same kernel, until log_init
    // succeeds; the bound of 1000 stops a loop that never would.
    for (uint32_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        heap_fail_after(n);
        int result = log_init();
        heap_fail_clear();
        if (result == 0) break;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(agent_find("arklog"), nullptr) << "a half-declared agent would be taken as declared";
        ASSERT_LT(n, 1000u);
    }
    EXPECT_EQ(log_init(), 0) << "declared once";
    EXPECT_NE(thread_find("arkoper", ""), nullptr);
}

}  // namespace

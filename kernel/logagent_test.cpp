#include "kernel/logagent.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/console.h"
#include "kernel/kernel.h"
#include "util/dates.h"
#include "util/memory.h"

namespace {

std::time_t fixed_clock() { return 894290829; }  // 1998-05-04 14:07:09 UTC

std::vector<std::string> console_lines;
void hook(const char* line) { console_lines.emplace_back(line); }

std::string file_text(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class LogAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        date_clock_set(fixed_clock);
        console_lines.clear();
        console_hook = hook;
        console_echo = 0;
        char pattern[] = "/tmp/logagent_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        saved_directory = std::filesystem::current_path();
        std::filesystem::current_path(directory);
        start_bytes = heap_bytes_in_use();
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(log_init(), 0);
    }
    void TearDown() override
    {
        kernel_term();
        EXPECT_EQ(heap_bytes_in_use(), start_bytes);
        console_hook = nullptr;
        console_echo = 1;
        console_set_stamp(0);
        date_clock_set(nullptr);
        std::filesystem::current_path(saved_directory);
        std::filesystem::remove_all(directory);
    }
    // Sends the events, in order, to a log thread of that name (made when missing), then
    // runs the kernel until no thread is ready.
    Thread* log(const char* thread_name, std::initializer_list<std::pair<const char*, std::string>> events)
    {
        Thread* thread = thread_find("arklog", thread_name);
        if (!thread) thread = thread_new("arklog", thread_name);
        if (!thread) return nullptr;
        for (const auto& [event, text] : events)
            EXPECT_EQ(send_text_event(thread->queue->id, event, "%s", text.c_str()), 0);
        run();
        return thread_find("arklog", thread_name);
    }
    void run()
    {
        int steps = 0;
        while (kernel_step() && ++steps < 10000) {}
        EXPECT_LT(steps, 10000) << "the kernel never went idle";
    }
    std::string directory;
    std::filesystem::path saved_directory;
    uint32_t start_bytes = 0;
};

TEST_F(LogAgent, WritesLinesWithAndWithoutTheStamp)
{
    Thread* thread = log("server.log", {{"PUT", "before any open"},
                                        {"OPEN", ""},  // the thread's own name
                                        {"PUT", "arksock: READ"},
                                        {"PLAIN", ""},
                                        {"PUT", "plain 100% %s"},
                                        {"STAMP", ""},
                                        {"PUT", "again"}});
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(file_text("server.log"), "98/05/04 14:07:09: arksock: READ\n"
                                       "plain 100% %s\n"
                                       "98/05/04 14:07:09: again\n");
    EXPECT_TRUE(console_lines.empty());
}

TEST_F(LogAgent, AppendKeepsAndOpenEmptiesTheFile)
{
    std::ofstream("access.log", std::ios::binary) << "old line\n";
    log("access", {{"APPEND", "access.log"}, {"PLAIN", ""}, {"PUT", "appended"}});
    EXPECT_EQ(file_text("access.log"), "old line\nappended\n");
    log("access", {{"OPEN", "access.log"}, {"PUT", "fresh"}});
    EXPECT_EQ(file_text("access.log"), "fresh\n");
}

TEST_F(LogAgent, LongTextsAreCutTo255Characters)
{
    std::string text(300, 'a');
    log("cut.log", {{"OPEN", ""}, {"PUT", text}, {"PLAIN", ""}, {"PUT", text}});
    EXPECT_EQ(file_text("cut.log"),
              "98/05/04 14:07:09: " + std::string(255 - 19, 'a') + "\n" + std::string(255, 'a') + "\n");
}

TEST_F(LogAgent, OpenOfNullKeepsTheThreadOpenedWithoutAFile)
{
    Thread* thread = log("nothing.log", {{"OPEN", "NULL"}, {"PUT", "dropped"}});
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->state, 2) << "opened";
    EXPECT_FALSE(std::filesystem::exists("NULL"));
    EXPECT_FALSE(std::filesystem::exists("nothing.log"));
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

TEST_F(LogAgent, CycleWhileOpenRenamesAndStartsAnEmptyFile)
{
    log("server.log", {{"OPEN", ""}, {"PLAIN", ""}, {"PUT", "first"}, {"CYCLE", ""}, {"PUT", "second"}});
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "server.log");
    EXPECT_EQ(file_text("server.log"), "second\n");
    // "se" + YYMMDD of the day the file was last written + ".log"
    ASSERT_EQ(names[0].size(), 12u);
    EXPECT_EQ(names[0].substr(0, 2), "se");
    EXPECT_EQ(names[0].substr(8), ".log");
    EXPECT_EQ(file_text(names[0]), "first\n");
}

TEST_F(LogAgent, FailedOpenIsReportedAndEndsTheThread)
{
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
    EXPECT_EQ(file_text("a.log"), "");
    log("a.log", {{"APPEND", ""}, {"PUT", "open at the end"}});
    EXPECT_EQ(open_descriptors(), before + 1);
    kernel_term();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(file_text("a.log"), "98/05/04 14:07:09: open at the end\n");
}

TEST_F(LogAgent, DeclarationFailsWholeWhenMemoryIsShort)
{
    kernel_term();
    ASSERT_EQ(kernel_init(), 0);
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

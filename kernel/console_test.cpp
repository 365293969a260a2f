/*
 * Drives the console with the clock fixed and the time zone set to UTC, so that stamped lines can
 * be compared as exact text. Lines are observed through the hook's list, the capture file read
 * back from a temporary directory, or standard output redirected to a file. The console's settings
 * are globals shared by the tests, so the fixture resets them before each one and closes the
 * capture file afterwards.
 */
#include "kernel/console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/kernel_support.h"
#include "util/dates.h"
#include "util/memory.h"

namespace {

constexpr std::time_t FIXED_NOW = 894290829;  // 1998-05-04 14:07:09 UTC

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(directory.ok());
        fake_clock_at(FIXED_NOW);
        // Needed because the text-cutting test leaves the console disabled.
        console_enabled = 1;
        console_set_stamp(0);
        heap_.mark();
    }
    void TearDown() override
    {
        // Closing the capture file comes before the heap comparison, so that nothing it held is
        // counted as left over.
        EXPECT_EQ(console_set_capture(nullptr, 'a'), 0);
        date_clock_set(nullptr);
        heap_.expect_back();
    }
    TimeZone zone_{"UTC"};
    ConsoleCapture capture_;
    std::vector<std::string>& hooked = ConsoleCapture::lines();
    TempDir directory{"console"};
    HeapMark heap_;
};

TEST_F(Console, StampsAndLengths)
{
    struct Case { int stamp; const char* line; };
    constexpr Case cases[] = {
        {0, "arksock: could not initialise socket interface"},
        {1, "1998/05/04 14:07:09: arksock: could not initialise socket interface"},
        {2, "14:07:09: arksock: could not initialise socket interface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        hooked.clear();
        EXPECT_EQ(console_set_stamp(c.stamp), c.stamp);
        // The returned length includes the stamp: 21 characters more for stamp 1, 10 more for
        // stamp 2.
        EXPECT_EQ(console_print("arksock: could not initialise %s interface", "socket"),
                  static_cast<int>(std::strlen(c.line)));
        ASSERT_EQ(hooked.size(), 1u);
        EXPECT_EQ(hooked[0], c.line);
    }
}

TEST_F(Console, TextsAreCutAndNotFormattedTwice)
{
    console_set_stamp(1);
    std::string long_text(300, 'x');
    EXPECT_EQ(console_print_text(long_text.c_str()), 1);
    console_set_stamp(0);
    EXPECT_EQ(console_print_text("100% done %s %d"), 1);
    ASSERT_EQ(hooked.size(), 2u);
    // The 255 limit applies to the text alone; with its stamp this line has 276 characters.
    EXPECT_EQ(hooked[0], "1998/05/04 14:07:09: " + std::string(255, 'x'));
    EXPECT_EQ(hooked[1], "100% done %s %d");

    console_enabled = 0;
    EXPECT_EQ(console_print("dropped"), 0);
    EXPECT_EQ(hooked.size(), 2u);
}

TEST_F(Console, CaptureFileAppendsOrRewritesWithCrLf)
{
    std::string name = directory / "console.txt";
    ASSERT_EQ(console_set_capture(name.c_str(), 'w'), 0);
    console_print("first %d", 1);
    ASSERT_EQ(console_set_capture(name.c_str(), 'a'), 0);  // closes, then appends
    console_print("second");
    EXPECT_EQ(read_file(name), "first 1\r\nsecond\r\n");

    // The third line therefore must not reach the file, whose content stays as it was.
    ASSERT_EQ(console_set_capture("", 'a'), 0);  // an empty name only closes
    console_print("third");
    EXPECT_EQ(read_file(name), "first 1\r\nsecond\r\n");

    ASSERT_EQ(console_set_capture(name.c_str(), 'w'), 0);
    console_print("fresh");
    EXPECT_EQ(read_file(name), "fresh\r\n");

    // The directory in this path does not exist, so the open fails and no capture file is left
    // set.
    EXPECT_EQ(console_set_capture((directory / "missing/dir.txt").c_str(), 'a'), -1);
    EXPECT_EQ(console_capture, nullptr);
    EXPECT_EQ(console_print("still"), 5) << "lines still go out without a capture file";
}

TEST_F(Console, EchoWritesTheLineToStandardOutput)
{
    std::string name = directory / "stdout.txt";
    // Empties the buffer first, so earlier output does not end up in the file. The duplicate
    // descriptor keeps the real standard output reachable while stdout is redirected.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_NE(std::freopen(name.c_str(), "w", stdout), nullptr);
    console_echo = 1;
    console_print("echoed %s", "line");
    console_echo = 0;
    console_print("quiet");
    // Must come before dup2: text still buffered would otherwise go to the restored output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Standard output gets a bare newline, unlike the CR LF of the capture file, and the line
    // printed with echo off is absent.
    EXPECT_EQ(read_file(name), "echoed line\n");
}

}  // namespace

// Trace output (switch, file, standard output, time stamp) and identity switching.
#include "util/trace.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "tests/util_support.h"
#include "util/dates.h"
#include "util/memory.h"

namespace {

// Gives each test its own directory and log path, and checks that the heap returns to its marked
// level.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        heap_.mark();
    }
    // The switch, the trace file and the clock are process-wide and would leak into the next test,
    // so they are reset here. The heap is compared last, once the file is closed.
    void TearDown() override {
        trace_off();
        trace_set_file(nullptr, 'a');
        date_clock_set(nullptr);
        heap_.expect_back();
    }
    TempDir dir_{"trace"};
    // Built from dir_, so it must stay declared after it: members are initialised in order of
    // declaration.
    const std::string log_ = dir_ / "debug.log";
    HeapMark heap_;
};

// The log is read back while the stream is still open, which works because trace() flushes after
// each line.
TEST_F(TraceTest, SwitchAndFile) {
    fake_clock_at(local_time(1997, 3, 9, 8, 5, 12));
    ASSERT_NE(trace_set_file(log_.c_str(), 'w'), nullptr);
    EXPECT_NE(trace_file(), nullptr);

    trace("off %d", 1);  // the switch is off at start
    EXPECT_FALSE(trace_enabled());
    EXPECT_EQ(read_file(log_), "");

    trace_on();
    EXPECT_TRUE(trace_enabled());
    trace("hello %d", 42);
    // Passed as an argument, the percent signs come out unchanged; used as the format, "%s" and
    // "%n" would fetch arguments that were never given.
    trace("%s", "100% from outside %s %n");
    const std::string first = "1997/03/09  8:05:12: hello 42\n1997/03/09  8:05:12: 100% from outside %s %n\n";
    EXPECT_EQ(read_file(log_), first);

    trace_off();
    trace("hidden");
    // The clock moves on while the switch is off. The later stamp also has a two-digit hour, where
    // the first one was padded with a blank.
    fake_clock_now = local_time(2003, 11, 23, 17, 30, 59);
    trace_on();
    trace("late");
    const std::string late = "2003/11/23 17:30:59: late\n";
    EXPECT_EQ(read_file(log_), first + late);

    // Reopening for appending keeps what is there.
    ASSERT_NE(trace_set_file(log_.c_str(), 'a'), nullptr);
    trace("again");
    EXPECT_EQ(read_file(log_), first + late + "2003/11/23 17:30:59: again\n");
}

TEST_F(TraceTest, StandardOutputAndFailures) {
    fake_clock_at(local_time(2001, 1, 2, 3, 4, 5));
    ASSERT_NE(trace_set_file(log_.c_str(), 'w'), nullptr);
    trace_on();
    // Null is the normal answer to a null name, since no file is open afterwards.
    EXPECT_EQ(trace_set_file(nullptr, 'a'), nullptr);
    EXPECT_EQ(trace_file(), nullptr);
    testing::internal::CaptureStdout();
    trace("to standard output");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "2001/01/02  3:04:05: to standard output\n");
    // Mode 'w' had emptied the log, so a line sent there by mistake would show.
    EXPECT_EQ(read_file(log_), "");

    // A device name cannot be the trace file, and the file open before is closed.
    ASSERT_NE(trace_set_file(log_.c_str(), 'a'), nullptr);
    EXPECT_EQ(trace_set_file((dir_ / "con.txt").c_str(), 'a'), nullptr);
    EXPECT_EQ(trace_file(), nullptr);
    EXPECT_EQ(trace_set_file((dir_ / "missing/x.log").c_str(), 'a'), nullptr);
    EXPECT_EQ(trace_set_file(log_.c_str(), 'q'), nullptr);

    // The real clock gives the same shape.
    date_clock_set(nullptr);
    testing::internal::CaptureStdout();
    trace_time_stamp(stdout);
    std::string stamp = testing::internal::GetCapturedStdout();
    // The hour may begin with a blank, while month, day, minute and second have a leading zero.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}/\d\d/\d\d [ \d]\d:\d\d:\d\d)"))) << stamp;
}

TEST(Identity, Names) {
    struct Case {
        uint32_t id;
        const char* user;
        const char* group;
    };
    const Case cases[] = {{0, "user", "group"}, {1, "<none>", "<none>"}, {65534, "<none>", "<none>"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(user_name_of(c.id), c.user);
        EXPECT_STREQ(group_name_of(c.id), c.group);
    }
}

TEST(Identity, UnknownNames) {
    uid_t uid = getuid();
    struct Case {
        const char* user;
        const char* group;
    };
    // Each pair spoils just one name and keeps the other as "root", so both lookups are tested for
    // unknown, null and empty names.
    const Case cases[] = {{"no-such-user-orvane", "root"}, {"root", "no-such-group-orvane"},
                          {nullptr, "root"},               {"root", nullptr},
                          {"", "root"},                     {"root", ""}};
    // Can run in the test process even as root, because the names are looked up before any id is
    // changed.
    for (const Case& c : cases) EXPECT_EQ(identity_set(c.user, c.group), IDENTITY_UNKNOWN);
    EXPECT_EQ(getuid(), uid);
}

// Runs `body` in a child process and returns its exit code (or 100 + signal).
template <typename Body>
int in_child(Body body) {
    // Output still buffered would be copied into the child by fork and could then be written
    // twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    // An identity given up for good cannot be restored, so the body runs in the child only. _exit
    // leaves without running the exit handlers and static destructors inherited from the test
    // program.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 109, clear of the small step numbers that the bodies
    // return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Identity, SwitchesForGood) {
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (!nobody || !nogroup) GTEST_SKIP() << "no nobody/nogroup here";
    // The ids are copied at once because identity_set calls getpwnam and getgrnam again, which may
    // overwrite the records behind these pointers.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nogroup->gr_gid;

    // Without root only the refusal can be checked, and that the two effective-user calls answer 0
    // with nothing to do.
    if (geteuid() != 0) {
        EXPECT_EQ(identity_set("nobody", "nogroup"), IDENTITY_REFUSED);
        EXPECT_EQ(identity_to_root(), 0);
        EXPECT_EQ(identity_to_user(), 0);
        GTEST_SKIP() << "switching needs root";
    }
    // With root as the real user too, identity_to_user has nothing to set aside, and the effective
    // user stays 0.
    EXPECT_EQ(identity_to_root(), 0);
    EXPECT_EQ(identity_to_user(), 0);
    EXPECT_EQ(geteuid(), 0u);

    // Plain root: the switch changes every id and the groups, and root cannot come back.
    EXPECT_EQ(in_child([&] {
                  // Each check returns its own number, so a failed comparison names the step.
                  if (identity_set("nobody", "nogroup") != IDENTITY_OK) return 1;
                  if (getuid() != uid || geteuid() != uid) return 2;
                  if (getgid() != gid || getegid() != gid) return 3;
                  gid_t groups[8];
                  int n = getgroups(8, groups);
                  // Root's supplementary groups must be gone, leaving the new group alone. More
                  // than eight groups would make getgroups return -1, which fails here as well.
                  if (n != 1 || groups[0] != gid) return 4;
                  if (setuid(0) == 0 || seteuid(0) == 0) return 5;
                  // The result is 0 because there is no root left to regain, so the effective user
                  // has to be looked at too.
                  if (identity_to_root() != 0 || geteuid() != uid) return 6;
                  if (identity_set("nobody", "nogroup") != IDENTITY_OK) return 7;  // already so
                  if (identity_set("root", "root") != IDENTITY_REFUSED) return 8;
                  return 0;
              }),
              0);

    // Files made as root are handed to the user before the switch, by name or by stream.
    EXPECT_EQ(in_child([&] {
                  // mkstemp writes the chosen name over the X's, so this has to be a writable
                  // array, and it later serves stat and unlink.
                  char name[] = "/tmp/orvane-hand-over-XXXXXX";
                  int fd = mkstemp(name);
                  std::FILE* stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
                  char other[] = "/tmp/orvane-hand-over-XXXXXX";
                  int other_fd = mkstemp(other);
                  if (!stream || other_fd < 0) return 20;
                  close(other_fd);
                  // Covers the stream alone, the path alone, and an unknown user, which must give
                  // -1.
                  int result = identity_hand_over(nullptr, stream, "nobody", "nogroup") == 0 &&
                                       identity_hand_over(other, nullptr, "nobody", "nogroup") == 0 &&
                                       identity_hand_over(other, nullptr, "no-such-user-orvane", "nogroup") == -1
                                   ? 0
                                   : 21;
                  struct stat a {}, b {};
                  // From here failures are kept in result instead of returning, so that both files
                  // are still removed below.
                  if (result == 0 && (stat(name, &a) != 0 || stat(other, &b) != 0)) result = 22;
                  if (result == 0 && (a.st_uid != uid || a.st_gid != gid || b.st_uid != uid || b.st_gid != gid))
                      result = 23;
                  std::fclose(stream);
                  unlink(name);
                  unlink(other);
                  return result;
              }),
              0);

    // Root set aside (as after a set-user-ID start): to_user and to_root move the effective
    // user, and the final switch still drops root for good.
    EXPECT_EQ(in_child([&] {
                  // Real user nobody with effective and saved root is the state a root-owned
                  // set-user-ID program starts in.
                  if (setresuid(uid, 0, 0) != 0) return 10;
                  if (identity_to_user() != 0 || geteuid() != uid) return 11;
                  if (identity_to_root() != 0 || geteuid() != 0) return 12;
                  if (identity_set("nobody", "nogroup") != IDENTITY_OK) return 13;
                  uid_t r, e, s;
                  // The saved user is read as well: a 0 left there would let the process become
                  // root again, and geteuid would not show it.
                  getresuid(&r, &e, &s);
                  if (r != uid || e != uid || s != uid) return 14;
                  return 0;
              }),
              0);
}

}  // namespace

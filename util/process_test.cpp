#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/util_support.h"
#include "tests/waiting.h"

namespace {

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    void TearDown() override {
        process_end_all();
        EXPECT_EQ(process_count(), 0u);
    }
    // A script of the test's own, with or without an execute bit.
    std::string script(const std::string& name, const std::string& body, bool executable = true) {
        std::string path = dir / name;
        write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), executable ? 0700 : 0600);
        return path;
    }
    // Polls until the program has ended (at most WAIT_SECONDS).
    static int wait_end(uint32_t process) {
        int status = PROCESS_RUNNING;
        wait_until([&] { return (status = process_status(process)) != PROCESS_RUNNING; });
        return status;
    }
    // Whether the process has ended (it may be left to init to reap, as any orphan).
    static bool gone(pid_t pid) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t paren = stat.rfind(')');
        return stat == "<missing>" || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
    }
    uint32_t start(const std::string& command, const char* directory = nullptr, char* const* environment = nullptr,
                   const char* input = nullptr) {
        output = dir / "out.txt";
        return process_create(command.c_str(), nullptr, directory, input, output.c_str(), nullptr, environment, 0);
    }

    TempDir dir{"process"};
    std::string output;
};

TEST_F(ProcessTest, ArgumentsEnvironmentInputAndDirectory) {
    // ESC stands for a blank inside the program's path; blanks separate the arguments.
    std::string spaced = dir / "with blank";
    ASSERT_EQ(mkdir(spaced.c_str(), 0700), 0);
    std::string program = spaced + "/args.sh";
    write_file(program, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\npwd\ncat\n");
    chmod(program.c_str(), 0700);
    std::string line = program;
    for (char& ch : line)
        if (ch == ' ') ch = 27;
    write_file(dir / "in.txt", "from stdin\n");
    std::string input = dir / "in.txt";
    uint32_t p = start(line + " one  two", dir.path().c_str(), nullptr, input.c_str());
    ASSERT_NE(p, 0u) << process_error;
    EXPECT_EQ(wait_end(p), PROCESS_ENDED);
    EXPECT_EQ(process_exit_code(p), 0);
    process_close(p);
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(read_file(output), "[one]\n[two]\n" + std::string(real) + "\nfrom stdin\n");

    // The environment is exactly the strings given.
    char a[] = "ONE=1";
    char b[] = "TWO=two words";
    char* environment[] = {a, b, nullptr};
    p = start("/usr/bin/env", nullptr, environment);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(wait_end(p), PROCESS_ENDED);
    process_close(p);
    EXPECT_EQ(read_file(output), "ONE=1\nTWO=two words\n");
}

TEST_F(ProcessTest, EndingsAndFailedStarts) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        int code;
    };
    const Case cases[] = {
        {"exit 0", "exit 0\n", PROCESS_ENDED, 0},
        {"exit 3", "exit 3\n", PROCESS_ENDED, 3},
        {"killed by a signal", "kill -KILL $$\n", PROCESS_INTERRUPTED, SIGKILL},
        // The server ignores SIGPIPE; the program gets the default handling back.
        {"default SIGPIPE", "kill -PIPE $$\nexit 0\n", PROCESS_INTERRUPTED, SIGPIPE},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t p = start(script("s.sh", c.body));
        ASSERT_NE(p, 0u);
        EXPECT_EQ(wait_end(p), c.status);
        EXPECT_EQ(process_exit_code(p), c.code);
        process_close(p);
        EXPECT_EQ(process_status(p), PROCESS_UNKNOWN);
    }
    // A script without an execute bit runs through the interpreter its first line names.
    uint32_t p = start(script("plain.sh", "echo through sh\n", false) + " x");
    ASSERT_NE(p, 0u);
    EXPECT_EQ(wait_end(p), PROCESS_ENDED);
    process_close(p);
    EXPECT_EQ(read_file(output), "through sh\n");

    // Starts that fail are reported at once, with the system's reason.
    write_file(dir / "text.txt", "no interpreter line\n");
    chmod((dir / "text.txt").c_str(), 0700);
    EXPECT_EQ(start(dir / "missing"), 0u);
    EXPECT_EQ(process_error, ENOENT);
    EXPECT_EQ(start(dir / "text.txt"), 0u);
    EXPECT_NE(process_error, 0);
    EXPECT_EQ(start(script("s.sh", "exit 0\n"), (dir / "nodir").c_str()), 0u);
    EXPECT_EQ(process_error, ENOENT);
    EXPECT_EQ(process_count(), 0u);
}

std::vector<int> closed_wait_handles;

TEST_F(ProcessTest, WaitHandleIsReadableAtTheEndAndClosedWithTheHandle) {
    process_set_wait_handle_watcher([](int handle) {
        // The watcher hears of the handle while it is still open.
        EXPECT_EQ(fcntl(handle, F_GETFD), FD_CLOEXEC);
        closed_wait_handles.push_back(handle);
    });
    closed_wait_handles.clear();
    auto readable = [](int handle, int milliseconds) {
        pollfd entry{handle, POLLIN, 0};
        return poll(&entry, 1, milliseconds) == 1 && (entry.revents & POLLIN) != 0;
    };
    std::string gate = dir / "gate";
    uint32_t p = start(script("gated.sh", "while [ ! -e " + gate + " ]; do sleep 0.01; done\nexit 4\n"));
    ASSERT_NE(p, 0u);
    int handle = process_wait_handle(p);
    if (handle < 0) {
        process_close(p);
        write_file(gate, "");
        process_set_wait_handle_watcher(nullptr);
        GTEST_SKIP() << "the system gives no pidfd";
    }
    EXPECT_FALSE(readable(handle, 0)) << "readable while the program runs";
    write_file(gate, "");
    EXPECT_TRUE(readable(handle, WAIT_SECONDS * 1000)) << "not readable after the end";
    EXPECT_EQ(process_status(p), PROCESS_ENDED);  // the end it reported, before any wait here
    EXPECT_EQ(process_exit_code(p), 4);
    EXPECT_TRUE(readable(handle, 0)) << "the reaped program's handle stays readable";
    EXPECT_TRUE(closed_wait_handles.empty());
    process_close(p);
    EXPECT_EQ(closed_wait_handles, std::vector<int>{handle});
    EXPECT_EQ(process_wait_handle(p), -1);

    // A killed program's handle goes with the kill; so do those left at the end.
    p = start(script("sleeper.sh", "sleep 30\n"));
    uint32_t left = start(script("other.sh", "sleep 30\n"));
    ASSERT_NE(p, 0u);
    ASSERT_NE(left, 0u);
    closed_wait_handles.clear();
    EXPECT_EQ(process_kill(p), 0);
    EXPECT_EQ(closed_wait_handles.size(), 1u);
    process_end_all();
    EXPECT_EQ(closed_wait_handles.size(), 2u);
    process_set_wait_handle_watcher(nullptr);
}

TEST_F(ProcessTest, NoServerDescriptorReachesTheProgram) {
    int inherited = open("/dev/null", O_RDONLY);  // without close-on-exec, on purpose
    ASSERT_GE(inherited, 3);
    uint32_t p = start(script("fds.sh", "for f in 0 1 2 " + std::to_string(inherited) +
                                            "; do [ -e /proc/$$/fd/$f ] && echo $f; done\n"));
    close(inherited);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(wait_end(p), PROCESS_ENDED);
    process_close(p);
    EXPECT_EQ(read_file(output), "0\n1\n2\n");
}

TEST_F(ProcessTest, KilledGroupsAndClosedProgramsAreReaped) {
    // The script and its child sleep; killing takes the whole group, and the sweep reaps it.
    std::string pid_file = dir / "child.pid";
    uint32_t p = start(script("sleeper.sh", "sleep 30 &\necho $! > " + pid_file + "\nwait\n"));
    ASSERT_NE(p, 0u);
    ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }));
    pid_t child = std::stoi(read_file(pid_file));
    EXPECT_EQ(process_kill(p), 0);
    EXPECT_EQ(process_status(p), PROCESS_UNKNOWN);
    wait_until([] {
        process_sweep();
        return process_count() == 0;
    });
    EXPECT_EQ(process_count(), 0u);
    EXPECT_TRUE(wait_until([&] { return gone(child); })) << "the program's child outlived its group";

    // One that ignores SIGTERM gets SIGKILL after the grace.
    p = start(script("stubborn.sh", "trap '' TERM\nwhile :; do sleep 1; done\n"));
    ASSERT_NE(p, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(process_kill(p), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(PROCESS_KILL_GRACE_SECONDS + 3);
    while (process_count() > 0 && std::chrono::steady_clock::now() < until) {
        process_sweep();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(process_count(), 0u);

    // A program given back while it runs is reaped once it ends.
    p = start(script("short.sh", "sleep 0.1\n"));
    ASSERT_NE(p, 0u);
    process_close(p);
    EXPECT_EQ(process_count(), 1u);
    wait_until([] {
        process_sweep();
        return process_count() == 0;
    });
    EXPECT_EQ(process_count(), 0u);
}

}  // namespace

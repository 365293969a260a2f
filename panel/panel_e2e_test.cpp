// End-to-end: the real orvane binary with its terminal panel, run inside a private tmux
// server (keys sent with send-keys, the screen read with capture-pane), serving a small
// home on a free loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "tests/ports.h"
#include "tests/process.h"
#include "tests/tools.h"
#include "tests/util_support.h"
#include "tests/waiting.h"

namespace {

// A socket listening on the loopback port (the "port in use" case); -1 on failure.
int occupy(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the tmux server
    int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening, and not just binding, keeps the port taken until the caller closes the returned
    // descriptor.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The status line of GET / on the port, or "" when nothing answers.
std::string get_status(uint16_t port) {
    std::string reply = http_get(port, "/");
    // Without a line end find gives npos and substr keeps the whole reply, so an empty reply stays
    // empty.
    return reply.substr(0, reply.find("\r\n"));
}

// Wraps text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'. The result can itself be quoted again, which
// start_panel relies on.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string local_host_name() {
    char name[256] = {};
    // The zeroed buffer and the size less one keep the name terminated even if it is cut short.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    return name;
}

// The server's home: configuration, the panel's settings and one page.
struct Home {
    std::string dir;
    uint16_t port = 0;

    void create() {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a literal.
        char pattern[] = "/tmp/orvane-panel-e2e-XXXXXX";
        dir = mkdtemp(pattern);
        port = free_port();
        for (const char* sub : {"/webpages", "/cgi-bin", "/logs", "/temp"}) mkdir((dir + sub).c_str(), 0755);
        write_settings(port);
        write_file(dir + "/orvane.cfg", "[server]\nipaddress = 127.0.0.1\nrefresh = 0\n[security]\nfilename = \"\"\n");
        write_file(dir + "/webpages/index.htm", "<HTML><BODY>Home</BODY></HTML>\n");
    }
    void write_settings(uint16_t p) const {
        write_file(dir + "/ovwin.ini",
                   "[PORT]\nVALUE=" + std::to_string(p) + "\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n");
    }
    void remove() const {
        // The directory is still empty when SetUp skipped before create, because TearDown runs
        // after a skip too.
        if (!dir.empty()) (void)std::system(("rm -rf " + shell_quote(dir)).c_str());
    }
};

// True once the binary serves a page headless (the whole server is there).
bool server_serves() {
    Home home;
    home.create();
    bool serves = false;
    {
        // The inner scope ends the server before its home is deleted below.
        ServerProcess server;
        server.launch_headless(home.dir);
        serves = wait_until([&] { return get_status(home.port).find(" 200 ") != std::string::npos; });
    }  // killed here
    home.remove();
    return serves;
}

class PanelE2E : public ::testing::Test {
protected:
    // Runs once for the suite and leaves the reason in a static member that each SetUp reads. The
    // tmux check comes first, so no server is launched when the tests could not run anyway.
    static void SetUpTestSuite() {
        if (!tool_present("tmux"))
            skip_reason_ = "tmux is not installed";
        else if (!server_serves())
            skip_reason_ = "the orvane binary does not serve yet";
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        home_.create();
        // The process id separates parallel test programs and the counter separates tests within
        // one, for example orvane-panel-4321-2, so each test talks to its own tmux server.
        socket_name_ = "orvane-panel-" + std::to_string(getpid()) + "-" + std::to_string(++runs_);
    }
    void TearDown() override {
        // Killing the tmux server also ends the trailing sleep of start_panel, and it happens
        // before the home that the session works in is removed.
        if (started_) (void)std::system((tmux() + " kill-server >/dev/null 2>&1").c_str());
        home_.remove();
    }

    // Reading /dev/null as the configuration keeps the user's own tmux settings out of the tests.
    std::string tmux() const { return "tmux -L " + socket_name_ + " -f /dev/null"; }

    // Starts orvane in a detached 80 x 24 tmux session; its process id lands in pid, its
    // exit code in exit-code.
    void start_panel() {
        // The shell writes its own process id and then exec puts orvane in its place under the
        // same id, so the pid file names the server itself.
        std::string inner = "echo $$ > pid; exec " + shell_quote(ORVANE_BINARY) + " 2>stderr.txt";
        // The inner sh is a child of the session's shell, which therefore survives orvane and can
        // record its exit code. The sleep keeps the pane alive for a while, so the last screen can
        // still be captured after the program has ended.
        std::string command = "cd " + shell_quote(home_.dir) + " && sh -c " + shell_quote(inner) +
                              "; echo $? > exit-code; sleep 30";
        // By now the inner script has been quoted twice: once for sh -c and once for the shell
        // tmux starts.
        std::string line = tmux() + " new-session -d -s panel -x 80 -y 24 " + shell_quote(command);
        ASSERT_EQ(std::system(line.c_str()), 0);
        started_ = true;
    }
    // The text goes to the shell unquoted, so "Tab Tab" arrives as two separate keys.
    void keys(const std::string& what) const {
        ASSERT_EQ(std::system((tmux() + " send-keys -t panel " + what).c_str()), 0);
    }
    std::string screen() const {
        std::string file = home_.dir + "/screen.txt";
        (void)std::system((tmux() + " capture-pane -p -t panel > " + shell_quote(file)).c_str());
        return read_file(file);
    }
    bool shows(const std::string& text, int seconds = WAIT_SECONDS) const {
        return wait_until([&] { return screen().find(text) != std::string::npos; }, seconds);
    }
    std::string exit_code() const { return read_file(home_.dir + "/exit-code"); }
    // Text without a number gives 0. Callers must check for that before kill, since process id 0
    // would signal the test's own process group.
    pid_t server_pid() const { return static_cast<pid_t>(std::atoi(read_file(home_.dir + "/pid").c_str())); }
    std::string address(uint16_t port) const { return "http://" + local_host_name() + ":" + std::to_string(port) + "/"; }

    Home home_;
    std::string socket_name_;
    bool started_ = false;
    static inline std::string skip_reason_;
    // Static because a new fixture object is made for each test, which would reset an ordinary
    // member.
    static inline int runs_ = 0;
};

TEST_F(PanelE2E, ShowsRunningTheAddressAndServes) {
    start_panel();
    ASSERT_TRUE(shows("Web Server State")) << screen();
    // One snapshot serves the checks that follow, so they judge the same moment and a failure
    // prints the text that was tested.
    std::string s = screen();
    EXPECT_NE(s.find("Running"), std::string::npos) << s;
    EXPECT_NE(s.find("Local hostname: " + address(home_.port)), std::string::npos) << s;
    EXPECT_NE(s.find("Web Server Statistics"), std::string::npos) << s;
    EXPECT_TRUE(wait_until([&] { return get_status(home_.port).find(" 200 ") != std::string::npos; }));
    // The total follows the connections made.
    EXPECT_TRUE(wait_until([&] { return std::regex_search(screen(), std::regex("Total: +[1-9]")); })) << screen();

    // A terminal too small for the panel says so; a larger one shows it again.
    ASSERT_EQ(std::system((tmux() + " resize-window -t panel -x 60 -y 12").c_str()), 0);
    EXPECT_TRUE(shows("too small for the Orvane panel")) << screen();
    ASSERT_EQ(std::system((tmux() + " resize-window -t panel -x 80 -y 24").c_str()), 0);
    EXPECT_TRUE(shows("Web Server State")) << screen();
}

TEST_F(PanelE2E, SuspendThenStartServesOnTheNewPort) {
    start_panel();
    ASSERT_TRUE(shows("Running")) << screen();
    ASSERT_TRUE(wait_until([&] { return get_status(home_.port).find(" 200 ") != std::string::npos; }));

    keys("u");  // S&uspend; the focus starts on Ok, a button
    ASSERT_TRUE(shows("Suspended")) << screen();
    EXPECT_EQ(screen().find("Orvane Was Suspended"), std::string::npos);  // asked for: no box
    // An empty status means that nothing answers, so the old port has really been given up and not
    // just the state text changed.
    EXPECT_TRUE(wait_until([&] { return get_status(home_.port).empty(); }));

    // From Ok: Cancel, About, Reset, Start, Terminate (Suspend is disabled), the port field.
    keys("Tab Tab Tab Tab Tab Tab");
    // Five presses match PORT_FIELD_MAX, enough for the longest port the field takes, such as
    // 54321.
    keys("BSpace BSpace BSpace BSpace BSpace");
    uint16_t next = free_port();
    keys(std::to_string(next));
    keys("M-s");  // Alt+S is Start from inside a field
    ASSERT_TRUE(shows("Running")) << screen();
    EXPECT_TRUE(shows(address(next))) << screen();
    EXPECT_TRUE(wait_until([&] { return get_status(next).find(" 200 ") != std::string::npos; })) << screen();
    // Start saves the settings before it starts the server, so the new port must be in the file by
    // now.
    EXPECT_NE(read_file(home_.dir + "/ovwin.ini").find("VALUE=" + std::to_string(next)), std::string::npos);

    keys("t");
    // The line end comes from the echo in start_panel, so the comparison also waits until the code
    // has been written completely.
    EXPECT_TRUE(wait_until([&] { return exit_code() == "0\n"; })) << exit_code();
}

TEST_F(PanelE2E, TerminateEndsTheProgram) {
    start_panel();
    ASSERT_TRUE(shows("Running")) << screen();
    keys("t");
    EXPECT_TRUE(wait_until([&] { return exit_code() == "0\n"; })) << exit_code() << screen();
    EXPECT_TRUE(wait_until([&] { return get_status(home_.port).empty(); }));
}

TEST_F(PanelE2E, ASignalWhileSuspendedEndsTheProgram) {
    start_panel();
    ASSERT_TRUE(shows("Running")) << screen();
    keys("u");
    ASSERT_TRUE(shows("Suspended")) << screen();
    pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    // No kernel is being stepped at this point, so this shows that the main loop still notices a
    // signal while suspended and ends with code 0.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return exit_code() == "0\n"; })) << exit_code() << screen();
}

TEST_F(PanelE2E, APortInUseShowsTheSuspendedBoxOnce) {
    // The port must be taken before the panel starts, so that the very first start fails.
    int blocker = occupy(home_.port);
    ASSERT_GE(blocker, 0);
    start_panel();
    ASSERT_TRUE(shows("Orvane Was Suspended")) << screen();
    std::string s = screen();
    EXPECT_NE(s.find("Could not open HTTP port " + std::to_string(home_.port)), std::string::npos) << s;
    EXPECT_NE(s.find("Suspended"), std::string::npos) << s;
    keys("Enter");
    ASSERT_TRUE(wait_until([&] { return screen().find("Orvane Was Suspended") == std::string::npos; })) << screen();
    // Released only after the box has been dismissed, so the failure stays in place until the
    // retry below.
    close(blocker);

    // Start again on the same port, now free.
    keys("s");
    ASSERT_TRUE(shows("Running")) << screen();
    EXPECT_TRUE(wait_until([&] { return get_status(home_.port).find(" 200 ") != std::string::npos; })) << screen();
    keys("t");
    EXPECT_TRUE(wait_until([&] { return exit_code() == "0\n"; })) << exit_code();
}

TEST_F(PanelE2E, EscapeHidesThePanelAndEnterBringsItBack) {
    start_panel();
    ASSERT_TRUE(shows("Web Server State")) << screen();
    keys("Escape");
    ASSERT_TRUE(shows("Enter shows the panel")) << screen();
    EXPECT_EQ(screen().find("Web Server State"), std::string::npos);
    // Escape hides the panel without suspending, so pages must still be served.
    EXPECT_TRUE(wait_until([&] { return get_status(home_.port).find(" 200 ") != std::string::npos; }));
    keys("Enter");
    ASSERT_TRUE(shows("Web Server State")) << screen();
    keys("a");
    EXPECT_TRUE(shows("Orvane web server v2.4b2")) << screen();
    keys("Enter");
    // The version text appears in the About box, so its disappearance shows that Enter closed the
    // box.
    EXPECT_TRUE(wait_until([&] { return screen().find("v2.4b2") == std::string::npos; })) << screen();
    // Ctrl+C has to end the program with code 0, just as Terminate does.
    keys("C-c");
    EXPECT_TRUE(wait_until([&] { return exit_code() == "0\n"; })) << exit_code();
}

}  // namespace

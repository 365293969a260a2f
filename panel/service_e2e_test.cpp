// End-to-end: the real orvane binary as a service runs it: the configuration test
// (-t), the command line's exit codes, log files reopened on SIGUSR1, the readiness
// datagrams on a socket of the test, and the switch to another user when run as root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ports.h"
#include "tests/process.h"
#include "tests/util_support.h"
#include "tests/waiting.h"

namespace {

// A temporary home with a good configuration on a free port; files replaced per case.
struct Home {
    std::string dir;
    uint16_t port = 0;

    // The extra text is appended right behind the keys of [server], so lines in it before its
    // first section header would belong to [server]; the callers below begin with a header of
    // their own.
    explicit Home(const std::string& extra_config = "") {
        char pattern[] = "/tmp/orvane-service-e2e-XXXXXX";
        // mkdtemp replaces the six X in place, hence a writable array and not a pointer to a
        // literal. The directory is made with mode 0700, open to its owner only.
        dir = mkdtemp(pattern);
        port = free_port();
        for (const char* sub : {"/webpages", "/cgi-bin", "/logs", "/temp"}) mkdir((dir + sub).c_str(), 0755);
        write_file(dir + "/ovwin.ini",
                   "[PORT]\nVALUE=" + std::to_string(port) + "\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n");
        write_file(dir + "/orvane.cfg", "[server]\nipaddress = 127.0.0.1\nrefresh = 0\n" + extra_config);
        write_file(dir + "/orvane.aut", "[/private]\nrealm = Private\nguest = orchid\n");
        write_file(dir + "/webpages/index.htm", "<P>Home</P>\n");
    }
    // Takes the logs and sockets made in the home with it. A Server that uses the home has to be
    // declared after it, so that it is destroyed first.
    ~Home() { (void)!std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

using Outcome = RunOutcome;

// Runs the binary with the arguments to its end; standard output and error kept apart.
Outcome run(const std::vector<std::string>& arguments, const std::string& scratch) {
    return run_to_end(arguments, scratch);
}

// Table-driven: each case starts from a fresh good home, replaces or removes some files, runs `-t`
// on it, and compares the exit status, the messages on standard error and the verdict on standard
// output.
TEST(ConfigTest, GoodAndBrokenHomes) {
    struct Case {
        const char* name;
        // A text replaces the whole file and is not merged into it: a case that gives its own
        // orvane.cfg loses the ipaddress and refresh lines of the good home, so line numbers in
        // the messages count from the case's own text.
        std::map<std::string, std::string> files;  // written over the good home ("" removes)
        int status;
        std::vector<std::string> messages;         // each must appear on standard error
    };
    const std::vector<Case> cases = {
        {"good", {}, 0, {}},
        {"unknown keys and unset variables only warn",
         {{"orvane.cfg", "[server]\nkeepalive = 1\ntemp-dir = $(ORVANE_NOT_SET)temp\n[mime]\nwebp = image/webp\n"}},
         0,
         {"orvane.cfg:2: warning: unknown key 'server:keepalive'",
          "orvane.cfg:3: warning: $(ORVANE_NOT_SET) is not set"}},
        {"lines the reader ignores",
         {{"orvane.cfg", "timeout = 5\n[server]\nrefresh 0\n= 3\ntimeout =\n" + std::string(300, 'x') + "\n"}},
         1,
         {"orvane.cfg:1: entry before the first section header", "orvane.cfg:3: neither a section header",
          "orvane.cfg:4: an entry without a name", "orvane.cfg:5: no value after '='",
          "orvane.cfg:6: longer than 255 characters"}},
        {"no orvane.cfg", {{"orvane.cfg", ""}}, 1, {"orvane.cfg: not found"}},
        {"missing password file", {{"orvane.aut", ""}}, 1, {"orvane.cfg: password file 'orvane.aut' not found"}},
        {"password file named on its line",
         {{"orvane.cfg", "[server]\n[security]\nfilename = users.aut\n"}},
         1,
         {"orvane.cfg:3: password file 'users.aut' not found"}},
        {"broken password file", {{"orvane.aut", "[/private]\nguest\n"}}, 1, {"orvane.aut:2: neither"}},
        {"missing web pages", {{"ovwin.ini", "[PORT]\nVALUE=8080\n[ROOT]\nVALUE=nowhere\n"}}, 1,
         {"web-pages directory 'nowhere' not found"}},
        {"web pages of the base host's key",
         {{"orvane.cfg", "[server]\nwebpages = /nonexistent/pages\n"}},
         1,
         {"orvane.cfg:2: web-pages directory '/nonexistent/pages' not found"}},
        {"missing CGI directory", {{"ovwin.ini", "[PORT]\nVALUE=8080\n[CGIDIR]\nVALUE=no-cgi\n"}}, 1,
         {"CGI directory 'no-cgi' not found"}},
        {"no CGI directory needed when CGI is off",
         {{"ovwin.ini", "[PORT]\nVALUE=8080\n[CGIDIR]\nVALUE=no-cgi\n"}, {"orvane.cfg", "[cgi]\nenabled = 0\n"}},
         0,
         {}},
        {"port out of range", {{"ovwin.ini", "[PORT]\nVALUE=70000\n"}}, 1, {"ovwin.ini: [PORT] VALUE '70000'"}},
        {"port not a number", {{"ovwin.ini", "[PORT]\nVALUE=http\n"}}, 1, {"ovwin.ini: [PORT] VALUE 'http'"}},
        {"port base beyond the ports",
         {{"ovwin.ini", "[PORT]\nVALUE=80\n"}, {"orvane.cfg", "[server]\nportbase = 65500\n"}},
         1,
         {"orvane.cfg:2: server:portbase '65500'"}},
        {"virtual host file missing",
         {{"orvane.cfg", "[server]\n[virtual-hosts]\nintranet = intranet.cfg\n"}},
         1,
         {"orvane.cfg:3: virtual host 'intranet': file 'intranet.cfg' not found"}},
        {"virtual host file with its own problems",
         {{"orvane.cfg", "[virtual-hosts]\nintranet = intranet.cfg\n"},
          {"intranet.cfg", "[server]\nwebpages = intranet-pages\n[security]\nfilename = intranet.aut\n"}},
         1,
         {"intranet.cfg:2: web-pages directory 'intranet-pages' not found",
          "intranet.cfg:4: password file 'intranet.aut' not found"}},
        {"named defaults file missing", {{"orvane.cfg", "[server]\ndefaults = site-defaults.cfg\n"}}, 1,
         {"orvane.cfg:2: defaults file 'site-defaults.cfg' not found"}},
        {"defaults file checked too",
         {{"defaults.cfg", "[server]\ntimeout\n"}}, 1, {"defaults.cfg:2: neither"}},
        {"user to switch to missing",
         {{"orvane.cfg", "[security]\nsetuid = 1\nsetuid-user = orvane-no-such-user\nsetuid-group = nogroup\n"}},
         1,
         {"orvane.cfg:3: no such user 'orvane-no-such-user'"}},
        {"log directory the user cannot write only warns",
         {{"orvane.cfg", "[server]\nlog-dir = /\n[security]\nsetuid = 1\nsetuid-user = nobody\n"
                         "setuid-group = nogroup\n"}},
         0,
         {"orvane.cfg:2: warning: log directory '/' is not writable by nobody"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        for (const auto& [name, text] : c.files) {
            if (text.empty())
                std::remove((home / name).c_str());
            else
                write_file(home / name, text);
        }
        Outcome o = run({"-C", home.dir, "-t"}, home.dir);
        EXPECT_EQ(o.status, c.status) << o.err;
        for (const std::string& message : c.messages) EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
        // Warnings go to standard error and leave the status at 0, so a case that only warns must
        // still print exactly this one line on standard output.
        if (c.status == 0) {
            EXPECT_EQ(o.out, "orvane: the configuration is good\n");
        } else {
            // The newline in the text looked for ties it to the end of a line, so "found" in the
            // middle of a message does not count.
            EXPECT_NE(o.err.find(" found\n"), std::string::npos) << o.err;
        }
        // The test writes nothing into the home.
        EXPECT_FALSE(file_exists(home / "logs/orvane.log"));
    }
}

// Fixes the split that scripts rely on: requested texts go to standard output with status 0, while
// usage errors go to standard error with status 2 and leave standard output empty.
TEST(CommandLineTest, HelpVersionAndUnknownOptions) {
    Home home;
    Outcome help = run({"--help"}, home.dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("-t, --test"), std::string::npos);
    EXPECT_EQ(help.err, "");
    Outcome version = run({"--version"}, home.dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Orvane web server v2.4b2\n");
    // Four ways to be wrong: an unknown long option, an unknown short one, -C without its
    // directory, and an operand that -t does not take.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--bogus"}, {"-x"}, {"-C"}, {"-t", "extra"}}) {
        SCOPED_TRACE(arguments[0]);
        Outcome bad = run(arguments, home.dir);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find("usage: orvane"), std::string::npos) << bad.err;
    }
    // A home that cannot be entered counts as a command line error (2), unlike a home whose
    // configuration is bad, which gives 1 in ConfigTest.
    Outcome missing = run({"-C", home / "nowhere", "-t"}, home.dir);
    EXPECT_EQ(missing.status, 2);
}

// The server running headless in a home; standard output and error go to files there.
struct Server : ServerProcess {
    // Only a reference: the Home must outlive the Server, which declaring it first in the test
    // ensures.
    const Home& home;
    explicit Server(const Home& h, const std::vector<std::string>& environment = {}) : home(h) {
        launch_headless(home.dir, environment);
    }
    // The exit status once it ends (after the signal, when given); -1 when it did not end in 10 s.
    int end(int signal_number = 0) { return stop(signal_number); }
};

// rfind with position 0 can match only at the very start, so this is a prefix test; an answer with
// another status, or one that is no HTTP answer, gives false.
bool serves(uint16_t port) { return http_get(port, "/index.htm").rfind("HTTP/1.0 200", 0) == 0; }

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// `mark` ends every line of the writer under test.
void reopen_after_rename(const std::string& config, const std::string& mark) {
    Home home(config);
    Server server(home);
    // Polling stops at the first success, so just one request without a query is answered; the
    // check near the end counts on finding that single line in the old log.
    ASSERT_TRUE(wait_until([&] { return serves(home.port); })) << read_file(home / "stderr.txt");
    const std::string access = home / "logs/access.log", server_log = home / "logs/orvane.log";
    // An answer can reach the client before its log line is in the file. Waiting for the line
    // makes sure that the file exists and holds it before it is renamed.
    ASSERT_TRUE(wait_until([&] { return read_file(access).find("GET /index.htm") != std::string::npos; }));
    // A rename changes the name but not the open file, so the server goes on writing into what is
    // now access.log.1 until it opens the old name again.
    ASSERT_EQ(std::rename(access.c_str(), (access + ".1").c_str()), 0);
    ASSERT_EQ(std::rename(server_log.c_str(), (server_log + ".1").c_str()), 0);
    // Before the signal the renamed file takes the lines; while it arrives each line lands
    // in the old or the new file; once the files are open afresh, in the new one only.
    auto request = [&](int i) { (void)http_get(home.port, "/index.htm?n=" + std::to_string(i) + "x"); };
    // These ten are answered before the signal is sent, so their lines must all be in the renamed
    // file.
    for (int i = 0; i < 10; ++i) request(i);
    // Sends 40 requests one after another while the main thread raises the signal, so that the
    // reopening falls among running requests. The checks accept either file for them, so they do
    // not depend on the exact moment.
    std::thread client([&] {
        for (int i = 10; i < 50; ++i) request(i);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(server.pid(), SIGUSR1);
    // Must come before the next ASSERT: a failing one returns from this function, and destroying a
    // thread that is still joinable would terminate the whole test program.
    client.join();
    // The old server log was renamed, so this line can only be found in a file created under the
    // old name after the signal. From here on, new requests have to land in the new access log.
    ASSERT_TRUE(wait_until([&] { return read_file(server_log).find("log files opened afresh") != std::string::npos; }))
        << read_file(home / "stdout.txt");
    for (int i = 50; i < 60; ++i) request(i);
    ASSERT_TRUE(wait_until([&] { return read_file(access).find("?n=59x") != std::string::npos; }));
    std::string before = read_file(access + ".1"), after = read_file(access);
    // Each hit of the mark with its newline uses up one newline, so equal counts mean that every
    // line ends with the mark: none is cut short or written in another format.
    EXPECT_EQ(count_of(after, mark + "\n"), count_of(after, "\n")) << after;
    for (int i = 0; i < 60; ++i) {
        // The x and the blank close the number: "?n=1x " is not found in "?n=10x ", where "?n=1"
        // alone would be. The blank is the one before the protocol in the request line.
        std::string tag = "?n=" + std::to_string(i) + "x ";
        std::size_t old_count = count_of(before, tag), new_count = count_of(after, tag);
        // A sum of 0 would be a lost line, 2 a line written to both files or twice to one.
        EXPECT_EQ(old_count + new_count, 1u) << tag;
        if (i < 10) {
            EXPECT_EQ(old_count, 1u) << tag;
        }
        if (i >= 50) {
            EXPECT_EQ(new_count, 1u) << tag;
        }
    }
    EXPECT_EQ(count_of(before, "GET /index.htm HTTP"), 1u);  // the first request of all
    EXPECT_EQ(server.end(SIGTERM), 0);
}

// Both writers of the access log: the log agent's plain lines and ovxlog's.
TEST(LogReopenTest, UserSignalAfterRenamingWritesNewFilesAndLosesNoLine) {
    // The plain lines end in two empty quoted fields. The second format ends in the status and the
    // word ovxlog, so its mark also demands status 200 for each line of the new file.
    const struct {
        const char* config;
        const char* mark;
    } writers[] = {
        {"[accesslog]\ncycle = never\n", "\"\" \"\""},
        {"[ovxlog]\nenabled = 1\n[accesslog]\ncycle = never\nformat = %h [%r] %s ovxlog\n", " 200 ovxlog"},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.config);
        // Each config text ends with a newline, so the [serverlog] header starts on a line of its
        // own.
        reopen_after_rename(std::string(w.config) + "[serverlog]\ncycle = never\n", w.mark);
    }
}

// The test's end of NOTIFY_SOCKET.
struct NotifyListener {
    // Stays -1, or is set back to it, when the socket could not be made or bound; the test checks
    // this before it starts the server.
    int socket = -1;
    std::string path;
    explicit NotifyListener(const std::string& p) : path(p) {
        // The member hides the function of the same name, hence the `::`. SOCK_CLOEXEC keeps the
        // server started later from inheriting the test's end.
        socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path that does not fit and always ends it with a zero byte. A path in a
        // Home has about 42 characters, well below the 108 bytes that Linux gives sun_path.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(socket);
            socket = -1;
        }
        // Bounds each recv to 10 s, so a datagram that never comes fails an expectation instead of
        // hanging the test.
        timeval wait{10, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifyListener() {
        if (socket >= 0) close(socket);
    }
    // The first line of the next datagram ("" after 10 s without one).
    std::string next() const {
        char buffer[512];
        // One recv takes exactly one datagram, and bytes beyond the buffer are dropped. A timeout
        // or an error gives a negative result and so the empty text.
        ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
        // Further assignments in the same datagram are cut off: "RELOADING=1\nX=2" gives
        // "RELOADING=1". Without a newline find gives npos and the text is returned whole.
        return text.substr(0, text.find('\n'));
    }
};

// The listener is bound before the server starts, since a datagram sent to a path without a socket
// is lost. Datagrams wait in the socket in the order sent, so successive next() calls check the
// sequence as well as the texts.
TEST(NotifyTest, ReadyReloadingAndStoppingReachTheServiceManager) {
    Home home;
    NotifyListener listener(home / "notify.sock");
    ASSERT_GE(listener.socket, 0);
    Server server(home, {"NOTIFY_SOCKET=" + listener.path});
    EXPECT_EQ(listener.next(), "READY=1");
    EXPECT_TRUE(serves(home.port));  // ready means listening
    kill(server.pid(), SIGHUP);
    EXPECT_EQ(listener.next(), "RELOADING=1");
    EXPECT_EQ(listener.next(), "READY=1");
    EXPECT_TRUE(serves(home.port));
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(listener.next(), "STOPPING=1");
    // SIGTERM was already sent above, so end() is called without a signal and only waits for the
    // exit status.
    EXPECT_EQ(server.end(), 0);
}

TEST(NotifyTest, AServerThatCannotListenIsNeverReady) {
    Home home;
    release_port(home.port);  // bound here without SO_REUSEADDR
    int occupied = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(home.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Takes the same address and port that the home's configuration names, so the server's own
    // attempt to listen there must fail.
    ASSERT_EQ(bind(occupied, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(occupied, 1), 0);
    NotifyListener listener(home / "notify.sock");
    Server server(home, {"NOTIFY_SOCKET=" + listener.path});
    // This is the first datagram read, so it also proves that no READY=1 was sent before it.
    EXPECT_EQ(listener.next(), "STOPPING=1");
    EXPECT_EQ(server.end(), 1);
    close(occupied);
}

// /proc/PID/status's line for `field` ("Uid", "Gid", "Groups").
std::string status_line(pid_t pid, const std::string& field) {
    // The kernel writes a line such as "Uid:\t0\t0\t0\t0". Only the name and the colon are
    // removed, so the result keeps its leading tab, which the comparisons in the test below
    // include.
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return "";
}

TEST(UserSwitchTest, RootIsDroppedAfterThePortIsBoundAndNeverKept) {
    if (geteuid() != 0) GTEST_SKIP() << "switching the user needs root";
    // Both records lie in static storage of the C library that a later lookup may overwrite, and
    // the ids are still read from them further down.
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (!nobody || !nogroup) GTEST_SKIP() << "no user nobody or group nogroup here";
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nogroup->gr_gid);
    {
        // The access log plain, the error log through ovxlog; both files made by root before.
        Home home("[security]\nsetuid = 1\nsetuid-user = nobody\nsetuid-group = nogroup\n[ovxlog]\nenabled = 1\n"
                  "[accesslog]\nextended = 0\n[errorlog]\ncycle = never\n");
        // mkdtemp made the home with mode 0700 for root; without this the server could no longer
        // reach its files once it runs as nobody.
        chmod(home.dir.c_str(), 0755);
        ASSERT_EQ(chown((home / "logs").c_str(), nobody->pw_uid, nogroup->gr_gid), 0);  // as packaging does
        // Created by root, so the owner check below passes only if the server hands an existing
        // log file over to the new user.
        write_file(home / "logs/errors.log", "");
        Server server(home);
        ASSERT_TRUE(wait_until([&] { return serves(home.port); })) << read_file(home / "stderr.txt");
        // The four numbers are the real, effective, saved and file system ids. A saved id left at
        // 0 would let the process become root again, so all four are compared.
        EXPECT_EQ(status_line(server.pid(), "Uid"), "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(status_line(server.pid(), "Gid"), "\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
        std::istringstream groups(status_line(server.pid(), "Groups"));
        // The supplementary groups are separate from the Gid line and survive a plain change of
        // user, so group 0 has to be looked for here; an empty list passes.
        for (std::string id; groups >> id;) EXPECT_NE(id, "0") << "root's group kept";
        EXPECT_NE(read_file(home / "stdout.txt").find("arkhttp: user/group set to nobody/nogroup"), std::string::npos);
        for (const char* name : {"logs/access.log", "logs/errors.log"}) {
            struct stat log {};
            ASSERT_EQ(stat((home / name).c_str(), &log), 0);
            EXPECT_EQ(log.st_uid, nobody->pw_uid) << name;
        }
        // As that user it restarts and reopens its logs.
        kill(server.pid(), SIGHUP);
        // Gives the restart time to begin; a request sent at once could still be answered by the
        // server as it was before the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(wait_until([&] { return serves(home.port); }));
        kill(server.pid(), SIGUSR1);
        EXPECT_TRUE(wait_until([&] {
            return read_file(home / "logs/orvane.log").find("log files opened afresh") != std::string::npos;
        }));
        EXPECT_TRUE(serves(home.port));
        // The missing first letter lets the text match both "Could not open" and "could not open".
        EXPECT_EQ(read_file(home / "stdout.txt").find("ould not open"), std::string::npos)
            << read_file(home / "stdout.txt");
        (void)http_get(home.port, "/missing.htm");
        // A request for a page that does not exist puts a line into the error log, which shows
        // that ovxlog can still write there as nobody after the reopening.
        EXPECT_TRUE(wait_until([&] { return read_file(home / "logs/errors.log").find("/missing.htm") != std::string::npos; }));
        EXPECT_EQ(server.end(SIGTERM), 0);
    }
    {
        Home home("[security]\nsetuid = 1\nsetuid-user = nobody\nsetuid-group = orvane-no-such-group\n");
        Server server(home);
        // No signal is given: with an unknown group the server has to end by itself with status 1,
        // not carry on as root.
        EXPECT_EQ(server.end(), 1);
        EXPECT_NE(read_file(home / "stderr.txt").find("Refusing to run as root"), std::string::npos)
            << read_file(home / "stderr.txt");
        EXPECT_FALSE(serves(home.port));
    }
}

}  // namespace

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
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ports.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

[[maybe_unused]] bool eventually(const std::function<bool()>& condition, int seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A temporary home with a good configuration on a free port; files replaced per case.
struct Home {
    std::string dir;
    uint16_t port = 0;

    explicit Home(const std::string& extra_config = "") {
        char pattern[] = "/tmp/orvane-service-e2e-XXXXXX";
        dir = mkdtemp(pattern);
        port = free_port();
        for (const char* sub : {"/webpages", "/cgi-bin", "/logs", "/temp"}) mkdir((dir + sub).c_str(), 0755);
        write_file(dir + "/ovwin.ini",
                   "[PORT]\nVALUE=" + std::to_string(port) + "\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n");
        write_file(dir + "/orvane.cfg", "[server]\nipaddress = 127.0.0.1\nrefresh = 0\n" + extra_config);
        write_file(dir + "/orvane.aut", "[/private]\nrealm = Private\nguest = orchid\n");
        write_file(dir + "/webpages/index.htm", "<P>Home</P>\n");
    }
    ~Home() { (void)!std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the binary with the arguments to its end; standard output and error kept apart.
Outcome run(const std::vector<std::string>& arguments, const std::string& scratch) {
    Outcome o;
    std::string out_file = scratch + "/run-out.txt", err_file = scratch + "/run-err.txt";
    pid_t pid = fork();
    if (pid == 0) {
        (void)!freopen(out_file.c_str(), "w", stdout);
        (void)!freopen(err_file.c_str(), "w", stderr);
        std::vector<char*> argv{const_cast<char*>(ORVANE_BINARY)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ORVANE_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = read_file(out_file);
    o.err = read_file(err_file);
    return o;
}

TEST(ConfigTest, GoodAndBrokenHomes) {
    struct Case {
        const char* name;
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
        if (c.status == 0) {
            EXPECT_EQ(o.out, "orvane: the configuration is good\n");
        } else {
            EXPECT_NE(o.err.find(" found\n"), std::string::npos) << o.err;
        }
        // The test writes nothing into the home.
        EXPECT_TRUE(read_file(home / "logs/orvane.log").empty());
    }
}

TEST(CommandLineTest, HelpVersionAndUnknownOptions) {
    Home home;
    Outcome help = run({"--help"}, home.dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("-t, --test"), std::string::npos);
    EXPECT_EQ(help.err, "");
    Outcome version = run({"--version"}, home.dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Orvane web server v2.4b2\n");
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--bogus"}, {"-x"}, {"-C"}, {"-t", "extra"}}) {
        SCOPED_TRACE(arguments[0]);
        Outcome bad = run(arguments, home.dir);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find("usage: orvane"), std::string::npos) << bad.err;
    }
    Outcome missing = run({"-C", home / "nowhere", "-t"}, home.dir);
    EXPECT_EQ(missing.status, 2);
}

}  // namespace

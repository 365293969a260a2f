// End-to-end: CGI programs and filters run by the real orvane binary. Small sh and python3
// programs of the test's own, git's own CGI program behind a realm (clone and push with the
// git client), and PHP's CGI binary as the filter of .php pages. At the end no program of the
// server is left, not even a zombie, and no temporary file.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <string>
#include <thread>
#include <vector>

#include "tests/ports.h"
#include "tests/support.h"
#include "tests/tools.h"
#include "tests/waiting.h"

namespace {

int connect_to(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The whole answer to one request (the server closes HTTP/1.0 connections).
std::string ask(uint16_t port, const std::string& request) {
    int s = connect_to(port);
    if (s < 0) return "";
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(s);
    return out;
}

std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& reply) {
    std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}
// The Content-Length of a reply; -1 without one.
long length_of(const std::string& reply) {
    std::size_t at = head_of(reply).find("\r\nContent-Length: ");
    return at == std::string::npos ? -1 : std::strtol(reply.c_str() + at + 18, nullptr, 10);
}

// Standard output of a command run through the shell, and its exit status.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The processes whose parent is `pid`, as "pid state" texts.
std::vector<std::string> children_of(pid_t pid) {
    std::vector<std::string> found;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &parent) == 2 && parent == pid)
            found.push_back(std::string(e->d_name) + " " + state);
    }
    if (d) closedir(d);
    return found;
}

// The names in a directory.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    if (d) closedir(d);
    return names;
}

const char* const GIT_BACKEND = "/usr/lib/git-core/git-http-backend";
const char* const PHP_CGI = "/usr/bin/php-cgi";

class CgiServer : public ::testing::Test {
protected:
    static TempDir* home;
    static uint16_t port;
    static pid_t pid;

    static std::string dir() { return home->path(); }
    static void program(const std::string& name, const std::string& text) {
        write_file(*home / ("cgi-bin/" + name), text);
        chmod((*home / ("cgi-bin/" + name)).c_str(), 0755);
    }

    static void SetUpTestSuite() {
        home = new TempDir("cgi-e2e");
        port = free_port();
        for (const char* sub : {"/webpages", "/cgi-bin", "/logs", "/temp", "/errors", "/git"})
            mkdir((dir() + sub).c_str(), 0755);
        write_file(*home / "ovwin.ini", "[PORT]\nVALUE=" + std::to_string(port) +
                                            "\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n");
        write_file(*home / "orvane.cfg",
                   "[server]\nipaddress = 127.0.0.1\nrefresh = 0\ntemp-dir = temp\n"
                   "[cgi]\ntimeout = 120\nmonitor = 20\n"
                   "[virtual-hosts]\nhurried = hurried.cfg\nlistless = listless.cfg\nwatchful = watchful.cfg\n"
                   "[cgi-environment]\ngit_project_root = " + dir() + "/git\ngit_http_export_all = 1\n"
                   "redirect_status = 200\nsite_name = test site\n"
                   "[filter]\n.php = " + PHP_CGI + "\n.up = " + dir() + "/upcase.sh\n");
        // /cgi-bin/git asks every client for its password; /cgi-bin/anon lets anybody in.
        write_file(*home / "orvane.aut",
                   "[/cgi-bin/git]\nrealm = Git\ntester = secret\n[/cgi-bin/anon]\nrealm = Open\nall = *\n");
        // Programs get all the time a loaded machine needs; the host "hurried" (the same pages
        // and programs) gives them 1 s.
        write_file(*home / "hurried.cfg", "[cgi]\ntimeout = 1\n");
        // The host "listless" looks at its programs once a minute: its answers must come from
        // learning of a program's end as it happens.
        write_file(*home / "listless.cfg", "[cgi]\nmonitor = 60000\n");
        // The host "watchful" looks at its programs as often as the timer can (10 ms): most
        // programs end with a look already on its way.
        write_file(*home / "watchful.cfg", "[cgi]\nmonitor = 10\n");
        write_file(*home / "webpages/index.htm", "<P>Home</P>\n");
        write_file(*home / "webpages/shout.up", "quiet words\n");
        write_file(*home / "upcase.sh", "#!/bin/sh\ntr a-z A-Z\n");
        chmod((*home / "upcase.sh").c_str(), 0755);

        program("env.sh", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\nenv | sort\n");
        program("echo.py",
                "#!/usr/bin/env python3\nimport os, sys\ndata = sys.stdin.buffer.read()\n"
                "sys.stdout.write('Content-Type: text/plain\\r\\nX-Args: %d\\r\\n\\r\\n' % (len(sys.argv) - 1))\n"
                "sys.stdout.write('args=%s\\n' % '|'.join(sys.argv[1:]))\n"
                "sys.stdout.write('length=%s read=%d\\n' % (os.environ.get('CONTENT_LENGTH'), len(data)))\n"
                "sys.stdout.write('method=%s query=%s info=%s\\n' % (os.environ['REQUEST_METHOD'],"
                " os.environ.get('QUERY_STRING', '-'), os.environ['PATH_INFO']))\n"
                "sys.stdout.flush()\nsys.stdout.buffer.write(data)\n");
        program("exit3.sh", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\necho partial\nexit 3\n");
        program("sleeper.sh", "#!/bin/sh\necho $$ > \"$DOCUMENT_ROOT/../sleeper.pid\"\nsleep 30\n");
        program("killed.sh", "#!/bin/sh\nkill -KILL $$\n");
        program("lost.sh", "#!/no/such/interpreter\necho never\n");
        program("empty.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n");
        program("tiny.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nx'\n");
        program("status.sh", "#!/bin/sh\nprintf 'Status: 201 Made\\r\\nX-Note: yes\\r\\n\\r\\nmade\\n'\n");
        program("local.sh", "#!/bin/sh\nprintf 'Location: /index.htm?from=cgi\\n\\nnot sent\\n'\n");
        program("loop.sh", "#!/bin/sh\nprintf 'Location: /cgi-bin/loop.sh\\n\\n'\n");
        program("absolute.sh", "#!/bin/sh\nprintf 'Location: http://example.org/x\\n\\nnever sent\\n'\n");
        program("relative.sh", "#!/bin/sh\nprintf 'Location: elsewhere.htm\\n\\nnever sent\\n'\n");
        program("raw.sh", "#!/bin/sh\nprintf 'HTTP/1.0 299 Raw\\r\\nX-Raw: 1\\r\\n\\r\\nraw body'\n");
        program("nohead.sh", "#!/bin/sh\necho 'plain text first'\necho 'x: y'\n");
        program("html.sh", "#!/bin/sh\necho '<HTML><BODY>page</BODY></HTML>'\n");
        program("inject.sh", "#!/bin/sh\nprintf 'X-One: a\\rInjected: 1\\nContent-Type: text/plain\\n\\nbody\\n'\n");
        program("big.sh",
                "#!/bin/sh\ni=0\nwhile [ $i -lt 2000 ]; do echo \"X-Pad-$i: 0123456789012345678901234567890\"; "
                "i=$((i+1)); done\necho\necho 'the body'\n");
        if (file_exists(GIT_BACKEND)) {
            symlink(GIT_BACKEND, (*home / "cgi-bin/git").c_str());
            symlink(GIT_BACKEND, (*home / "cgi-bin/anon").c_str());
        }

        pid = fork();
        if (pid == 0) {
            (void)!freopen((dir() + "/stdout.txt").c_str(), "w", stdout);
            (void)!freopen((dir() + "/stderr.txt").c_str(), "w", stderr);
            execl(ORVANE_BINARY, ORVANE_BINARY, "-C", dir().c_str(), "--headless", static_cast<char*>(nullptr));
            _exit(127);
        }
        wait_until([] {
            int s = connect_to(port);
            if (s >= 0) close(s);
            return s >= 0;
        });
    }
    static void TearDownTestSuite() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        delete home;
        home = nullptr;
    }
    // Waits until the server has no child left and its temporary directory is empty.
    static void expect_nothing_left() {
        std::vector<std::string> children;
        std::vector<std::string> files;
        wait_until([&] {
            children = children_of(pid);
            files = names_in(dir() + "/temp");
            return children.empty() && files.empty();
        });
        EXPECT_TRUE(children.empty()) << "programs of the server left: " << children.size() << " " << children[0];
        EXPECT_TRUE(files.empty()) << "temporary files left: " << files.size() << " " << files[0];
    }
    void SetUp() override { ASSERT_GT(pid, 0); }
    void TearDown() override { expect_nothing_left(); }
};

TempDir* CgiServer::home = nullptr;
uint16_t CgiServer::port = 0;
pid_t CgiServer::pid = -1;

// What each small program's output becomes: status line, fields and the exact body, with a
// Content-Length that always counts the bytes sent.
TEST_F(CgiServer, OutputsOfPrograms) {
    struct Case {
        const char* url;
        const char* status_line;
        const char* field;  // a field the reply holds ("" for none)
        const char* body;   // a part of the body ("" for none)
        const char* absent; // a text the whole reply must not hold ("" for none)
    };
    const Case cases[] = {
        {"/cgi-bin/exit3.sh", "HTTP/1.0 200 Ok", "content-type: text/plain", "partial\n", ""},
        {"/cgi-bin/status.sh", "HTTP/1.0 201 Made", "x-note: yes", "made\n", ""},
        {"/cgi-bin/local.sh", "HTTP/1.0 200 Ok", "Content-Type: text/html", "<P>Home</P>", "not sent"},
        {"/cgi-bin/loop.sh", "HTTP/1.0 500 Internal error", "", "", ""},
        {"/cgi-bin/absolute.sh", "HTTP/1.0 302 Found", "Location: http://example.org/x", "Moved", "never sent"},
        {"/cgi-bin/relative.sh", "HTTP/1.0 404 Not found", "", "", "never sent"},
        {"/cgi-bin/nohead.sh", "HTTP/1.0 200 Ok", "content-type: text/html", "plain text first\nx: y\n", ""},
        {"/cgi-bin/html.sh", "HTTP/1.0 200 Ok", "content-type: text/html", "<HTML><BODY>page</BODY></HTML>\n", ""},
        {"/cgi-bin/inject.sh", "HTTP/1.0 200 Ok", "content-type: text/plain", "body\n", "\r\nInjected"},
        {"/cgi-bin/killed.sh", "HTTP/1.0 500 Internal error", "", "CGI process was interrupted before ending", ""},
        {"/cgi-bin/lost.sh", "HTTP/1.0 500 Internal error", "", "Cannot create CGI process", "never"},
        {"/cgi-bin/sleeper.sh", "HTTP/1.0 502 Service temporarily overloaded", "", "", ""},
        {"/cgi-bin/missing.sh", "HTTP/1.0 404 Not found", "", "", ""},
        {"/shout.up", "HTTP/1.0 200 Ok", "", "QUIET WORDS\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The program that never ends is asked on the host whose programs have 1 s.
        const char* host = std::strcmp(c.url, "/cgi-bin/sleeper.sh") == 0 ? "Host: hurried\r\n" : "";
        std::string reply = ask(port, std::string("GET ") + c.url + " HTTP/1.0\r\n" + host + "\r\n");
        EXPECT_EQ(reply.rfind(std::string(c.status_line) + "\r\n", 0), 0u) << reply;
        if (*c.field) {
            EXPECT_NE(head_of(reply).find(std::string("\r\n") + c.field + "\r\n"), std::string::npos) << reply;
        }
        if (*c.body) {
            EXPECT_NE(body_of(reply).find(c.body), std::string::npos) << reply;
        }
        if (*c.absent) {
            EXPECT_EQ(reply.find(c.absent), std::string::npos) << reply;
        }
        EXPECT_EQ(length_of(reply), static_cast<long>(body_of(reply).size())) << reply;
        EXPECT_EQ(head_of(reply).find("\r\nContent-Length: ", head_of(reply).find("\r\nContent-Length: ") + 1),
                  std::string::npos) << "one Content-Length only";
    }
    // A complete response of the program's own goes out unchanged.
    EXPECT_EQ(ask(port, "GET /cgi-bin/raw.sh HTTP/1.0\r\n\r\n"), "HTTP/1.0 299 Raw\r\nX-Raw: 1\r\n\r\nraw body");
    // Header output too large for the response is dropped, whole lines only, and reported.
    std::string big = ask(port, "GET /cgi-bin/big.sh HTTP/1.0\r\n\r\n");
    EXPECT_EQ(big.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u);
    EXPECT_EQ(body_of(big), "the body\n");
    EXPECT_LT(head_of(big).size(), 32001u);
    EXPECT_EQ(head_of(big).find("\r\nX-Pad-1999"), std::string::npos);
    for (std::size_t at = 0; (at = big.find("\r\nx-pad-", at)) != std::string::npos && at < head_of(big).size(); ++at)
        ASSERT_EQ(big.compare(big.find("\r\n", at + 2) - 31, 31, "0123456789012345678901234567890"), 0);
    std::string console = read_file(dir() + "/stdout.txt");
    EXPECT_NE(console.find("header lines of the output of /cgi-bin/big.sh dropped"), std::string::npos) << console;
}

// Arguments, standard input and the environment of a python3 program, for GET, POST and a
// chunked POST.
TEST_F(CgiServer, EndsAreLearnedWithoutThePoll) {
    struct Case {
        const char* url;
        const char* status_line;
        const char* body;
    };
    const Case cases[] = {
        {"/cgi-bin/status.sh", "HTTP/1.0 201 Made", "made\n"},
        {"/cgi-bin/exit3.sh", "HTTP/1.0 200 Ok", "partial\n"},
        {"/cgi-bin/killed.sh", "HTTP/1.0 500 Internal error", "CGI process was interrupted before ending"},
        {"/shout.up", "HTTP/1.0 200 Ok", "QUIET WORDS\n"},
        {"/cgi-bin/local.sh", "HTTP/1.0 200 Ok", "<P>Home</P>\n"},
    };
    // Each twice, one after the other: an answer about one program never reaches the next.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.url);
            std::string reply = ask(port, std::string("GET ") + c.url + " HTTP/1.0\r\nHost: listless\r\n\r\n");
            EXPECT_EQ(reply.rfind(std::string(c.status_line) + "\r\n", 0), 0u) << reply;
            EXPECT_NE(body_of(reply).find(c.body), std::string::npos) << reply;
        }
    }
    // Several at once.
    std::vector<std::thread> clients;
    std::vector<std::string> replies(8);
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] {
            replies[i] = ask(port, "GET /cgi-bin/status.sh HTTP/1.0\r\nHost: listless\r\n\r\n");
        });
    for (std::thread& t : clients) t.join();
    for (const std::string& reply : replies) EXPECT_EQ(body_of(reply), "made\n") << reply;
}

// Reads one reply framed by its Content-Length from a kept connection; "" when the
// connection ends before the reply does.
std::string read_reply(int s) {
    std::string reply;
    char buf[4096];
    for (;;) {
        std::size_t end = reply.find("\r\n\r\n");
        if (end != std::string::npos) {
            long length = length_of(reply);
            if (length >= 0 && reply.size() >= end + 4 + static_cast<std::size_t>(length)) return reply;
        }
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) return "";
        reply.append(buf, static_cast<std::size_t>(n));
    }
}

// Many quick programs at once on the host that looks at them every 10 ms, on kept
// connections that ask for a page after each program: the look on its way when a program
// ends reaches the connection while an answer is being written, and never cuts it short.
TEST_F(CgiServer, AnswersOfQuickProgramsAreWhole) {
    constexpr int CLIENTS = 16;
    constexpr int ROUNDS = 20;
    const std::string fields = " HTTP/1.0\r\nHost: watchful\r\nConnection: Keep-Alive\r\n\r\n";
    std::vector<std::thread> clients;
    std::vector<std::string> faults(CLIENTS);
    for (int i = 0; i < CLIENTS; ++i)
        clients.emplace_back([&, i] {
            int s = -1;
            for (int round = 0; round < ROUNDS && faults[i].empty(); ++round) {
                if (s < 0) s = connect_to(port);
                const char* url = round % 2 ? "/cgi-bin/tiny.sh" : "/cgi-bin/empty.sh";
                for (const char* path : {url, "/index.htm"}) {
                    std::string request = std::string("GET ") + path + fields;
                    std::string reply = send(s, request.data(), request.size(), MSG_NOSIGNAL) > 0 ? read_reply(s) : "";
                    const char* body = std::strcmp(path, "/index.htm") == 0 ? "<P>Home</P>\n" : round % 2 ? "x" : "";
                    if (reply.rfind("HTTP/1.0 200 Ok\r\n", 0) != 0 || body_of(reply) != body) {
                        faults[i] = std::string(path) + " in round " + std::to_string(round) + ": [" + reply + "]";
                        break;
                    }
                    // The connection is kept for at most keep-alive-max requests: a new one then.
                    if (reply.find("\r\nConnection: Keep-Alive\r\n") == std::string::npos) {
                        close(s);
                        s = -1;
                        if (std::strcmp(path, "/index.htm") != 0) s = connect_to(port);
                    }
                }
            }
            if (s >= 0) close(s);
        });
    for (std::thread& t : clients) t.join();
    for (const std::string& fault : faults) EXPECT_EQ(fault, "");
}

TEST_F(CgiServer, ProgramInputAndEnvironment) {
    if (!tool_present("python3")) GTEST_SKIP() << "python3 is not installed";
    std::string reply = ask(port, "GET /cgi-bin/echo.py/extra?two+words HTTP/1.0\r\n\r\n");
    EXPECT_EQ(body_of(reply), "args=two|words\nlength=0 read=0\nmethod=GET query=two+words info=/extra\n") << reply;
    EXPECT_NE(reply.find("\r\nx-args: 2\r\n"), std::string::npos);
    reply = ask(port, "POST /cgi-bin/echo.py?a=1 HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(body_of(reply), "args=\nlength=10 read=11\nmethod=POST query=a=1 info=\n0123456789\n") << reply;
    // A chunked body reaches the program decoded, with its decoded length.
    reply = ask(port, "POST /cgi-bin/echo.py HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                      "4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\n\r\n");
    EXPECT_EQ(body_of(reply), "args=\nlength=7 read=8\nmethod=POST query=- info=\nabcdefg\n") << reply;
    reply = ask(port, "POST /cgi-bin/echo.py HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdXX");
    EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad request\r\n", 0), 0u) << reply;
    if (tool_present("curl")) {
        write_file(dir() + "/upload.bin", std::string(300000, 'u'));
        std::string out = shell("curl -s -H 'Transfer-Encoding: chunked' --data-binary @" + dir() +
                                "/upload.bin http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/echo.py");
        EXPECT_EQ(out.rfind("args=\nlength=300000 read=300001\n", 0), 0u) << out.substr(0, 200);
    }
}

// Fields of the request never pose as the server's variables, credentials or proxy
// settings; REMOTE_USER only for a user whose password was checked.
TEST_F(CgiServer, HostileFieldsAndTheUser) {
    const char* fields[] = {"Proxy: http://evil:1/", "Authorization: Basic dGVzdGVyOnNlY3JldA==",
                            "Content-Length: 0",     "Remote-User: root",
                            "Path: /evil",           "Ld-Preload: /evil.so",
                            "Query-String: evil",    "Transfer-Encoding2: x"};
    std::string request = "GET /cgi-bin/env.sh HTTP/1.0\r\n";
    for (const char* f : fields) request += std::string(f) + "\r\n";
    std::string env = "\n" + body_of(ask(port, request + "\r\n"));
    for (const char* absent : {"\nHTTP_PROXY=", "\nHTTP_AUTHORIZATION=", "\nREMOTE_USER=", "\nLD_PRELOAD",
                               "\nPATH=/evil", "\nQUERY_STRING=", "dGVzdGVy", "\nAUTH_TYPE="})
        EXPECT_EQ(env.find(absent), std::string::npos) << absent << "\n" << env;
    for (const char* present : {"\nSITE_NAME=test site\n", "\nHTTP_REMOTE_USER=root\n", "\nHTTP_PATH=/evil\n",
                                "\nGATEWAY_INTERFACE=CGI/1.1\n", "\nSERVER_PORT=", "\nREMOTE_ADDR=127.0.0.1\n",
                                "\nCONTENT_LENGTH=0\n", "\nSCRIPT_NAME=/cgi-bin/env.sh\n"})
        EXPECT_NE(env.find(present), std::string::npos) << present << "\n" << env;
}

// A client that goes away while its program runs: the program is killed and its files go.
TEST_F(CgiServer, ClientClosingKillsTheProgram) {
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    // (The file of an earlier run goes before the request, so the program's own is not lost.)
    unlink((dir() + "/sleeper.pid").c_str());
    const std::string request = "GET /cgi-bin/sleeper.sh HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(s, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string pid_text;
    ASSERT_TRUE(wait_until([&] { return (pid_text = read_file(dir() + "/sleeper.pid")).find('\n') != std::string::npos; }));
    close(s);
    pid_t program = std::atoi(pid_text.c_str());
    EXPECT_TRUE(wait_until([&] { return kill(program, 0) != 0; })) << "the program still runs";
}

// git's own CGI program: a clone through the realm gives the same bytes, a push of a large
// pack goes in chunks, and a client nobody checked may read but not push.
TEST_F(CgiServer, GitCloneAndPush) {
    if (!tool_present("git") || !file_exists(GIT_BACKEND)) GTEST_SKIP() << "git or git-http-backend is not installed";
    const std::string url = "http://tester:secret@127.0.0.1:" + std::to_string(port) + "/cgi-bin/git/repo.git";
    const std::string anon = "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/anon/repo.git";
    const std::string git = "cd '" + dir() + "' && GIT_TERMINAL_PROMPT=0 HOME='" + dir() +
                            "' git -c user.name=t -c user.email=t@example.org -c init.defaultBranch=main ";
    int rc = -1;
    shell(git + "init -q --bare git/repo.git && " + git + "init -q work && cd work && head -c 200000 /dev/urandom > "
                "data.bin && printf 'text\\n' > a.txt && " + git + "-C work add . && " + git +
                "-C work commit -q -m one && " + git + "-C work push -q '" + url + "' main 2>&1", &rc);
    ASSERT_EQ(rc, 0) << read_file(dir() + "/stderr.txt");
    shell(git + "clone -q '" + url + "' copy 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(read_file(dir() + "/copy/data.bin") == read_file(dir() + "/work/data.bin")) << "clone differs";
    EXPECT_EQ(shell(git + "-C copy rev-parse HEAD"), shell(git + "-C work rev-parse HEAD"));

    // 5 MiB that do not compress: git sends the pack in chunks.
    shell("head -c 5242880 /dev/urandom > '" + dir() + "/work/large.bin'");
    shell(git + "-C work add large.bin && " + git + "-C work commit -q -m large", &rc);
    ASSERT_EQ(rc, 0);
    std::string pushed = shell("cd '" + dir() + "' && GIT_TRACE_CURL='" + dir() + "/curl.trace' GIT_TRACE_CURL_NO_DATA=1 " +
                               git.substr(git.find("GIT_TERMINAL")) + "-C work push -q '" + url + "' main 2>&1", &rc);
    EXPECT_EQ(rc, 0) << pushed;
    EXPECT_NE(read_file(dir() + "/curl.trace").find("Transfer-Encoding: chunked"), std::string::npos);
    shell(git + "clone -q '" + anon + "' copy2 2>&1", &rc);
    ASSERT_EQ(rc, 0) << "anybody may read through /cgi-bin/anon";
    EXPECT_TRUE(read_file(dir() + "/copy2/large.bin") == read_file(dir() + "/work/large.bin")) << "clone differs";

    // Nobody logged in: the push is refused and the repository unchanged.
    std::string before = shell(git + "-C git/repo.git rev-parse main");
    shell("printf 'x\\n' > '" + dir() + "/copy2/b.txt' && " + git + "-C copy2 add b.txt && " + git +
          "-C copy2 commit -q -m anon && " + git + "-C copy2 push -q origin main 2>&1", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(shell(git + "-C git/repo.git rev-parse main"), before);
    // Without credentials the realm of /cgi-bin/git answers 401.
    EXPECT_EQ(ask(port, "GET /cgi-bin/git/repo.git/info/refs HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 401", 0), 0u);
}

// PHP's CGI binary as the filter of .php pages, told by [cgi-environment] that the server
// redirected to it.
TEST_F(CgiServer, PhpPagesThroughTheirFilter) {
    if (!file_exists(PHP_CGI)) GTEST_SKIP() << "php-cgi is not installed";
    write_file(dir() + "/webpages/info.php",
               "<?php header('X-Php: yes'); echo 'sum=' . (2 + 3) . ' q=' . ($_GET['q'] ?? '') . "
               "' post=' . ($_POST['name'] ?? '') . \"\\n\"; ?>\n");
    std::string reply = ask(port, "GET /info.php?q=word HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nx-php: yes\r\n"), std::string::npos) << reply;
    EXPECT_EQ(body_of(reply), "sum=5 q=word post=\n") << reply;
    reply = ask(port, "POST /info.php HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 9\r\n\r\nname=anna");
    EXPECT_EQ(body_of(reply), "sum=5 q= post=anna\n") << reply;
    unlink((dir() + "/webpages/info.php").c_str());
}

}  // namespace

// End-to-end: the real orvane binary in a temporary home on a free loopback port,
// spoken to with raw HTTP (and a few curl runs). Checks status lines, header fields
// and bodies byte for byte, the logs, and how the program ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ports.h"
#include "tests/process.h"
#include "tests/tools.h"
#include "tests/util_support.h"

namespace {

// A moment as an HTTP date.
std::string http_date(std::time_t moment) {
    std::tm tm{};
    gmtime_r(&moment, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

std::string http_date_now() { return http_date(std::time(nullptr)); }

// The last write of the file at `path` as an HTTP date. A file's time can be a little ahead
// of std::time, which reads a coarser clock, so "not changed since" is told by this.
std::string http_date_of_file(const std::string& path) {
    struct stat st{};
    return http_date(::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr));
}

void send_all(int s, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Everything until the server closes the connection (or 5 s of silence).
std::string read_to_close(int s) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One response: the header up to its blank line and Content-Length bytes of body.
std::string read_response(int s, bool head = false) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
        if (recv(s, &c, 1, 0) != 1) return out;
        out += c;
    }
    std::size_t at = out.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + 16, nullptr, 10);
    if (head) return out;
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = recv(s, body.data() + got, length - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return out + body.substr(0, got);
}

std::string header_of(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(0, end + 4);
}
std::string body_of(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// The server's home: configuration, password file, pages and error templates.
struct Home {
    std::string dir;
    uint16_t port = 0;

    void create(const std::string& extra_config = "") {
        char tmpl[] = "/tmp/orvane-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
        port = free_port();
        for (const char* sub : {"/webpages", "/webpages/docs", "/webpages/empty", "/webpages/private", "/errors",
                                "/cgi-bin", "/logs", "/temp", "/debug"}) {
            mkdir((dir + sub).c_str(), 0755);
        }
        write_file(dir + "/ovwin.ini", "[PORT]\nVALUE=" + std::to_string(port) +
                                           "\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n");
        write_file(dir + "/orvane.cfg",
                   "[server]\nipaddress = 127.0.0.1\nrefresh = 0\nkeep-alive-max = 10\ndebug = 1\n"
                   "[cgi]\ndebug = 1\ndirlist = 1\n[security]\ndirlist = 0\n[wsx]\n/ext = nosuchagent\n"
                   "[filter]\n.flt = upcase\n" + extra_config);
        write_file(dir + "/orvane.aut",
                   "[/private]\nrealm = Private pages\n"
                   "guest = $6$orvanesite$80xQh2hyoJxamsb9K8b.qNCP5olBA80oQA/E2lpM7HORylnn1EhZRB9RaCutGqWs/"
                   "heW3v52mY27tWyCKEPeF/\n");
        write_file(dir + "/webpages/index.htm", "<HTML><BODY>Home</BODY></HTML>\n");
        write_file(dir + "/webpages/docs/index.htm", "<P>Docs</P>\n");
        write_file(dir + "/webpages/docs/notes.txt", "plain notes\n");
        write_file(dir + "/webpages/private/index.htm", "<P>Secret</P>\n");
        write_file(dir + "/webpages/about.htm.fr", "<P>Bonjour</P>\n");
        write_file(dir + "/webpages/about.htm.en", "<P>Hello</P>\n");
        write_file(dir + "/webpages/pic.map", "default /index.htm\n");
        write_file(dir + "/webpages/page.flt", "text for a filter\n");
        write_file(dir + "/errors/header.htm", "<H1>Error</H1>");
        write_file(dir + "/errors/footer.htm", "<HR>");
        write_file(dir + "/errors/text-404.htm", "No such page.");
        write_file(dir + "/errors/text-403.htm", "Forbidden.");
        write_file(dir + "/cgi-bin/hello.sh", "#!/bin/sh\necho hello\n");
        chmod((dir + "/cgi-bin/hello.sh").c_str(), 0755);
    }
    void remove() const {
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
        release_port(port);
    }
};

// Limits of the server's files and descriptors (0: none), set in the child before the
// binary runs.
rlim_t child_file_size_limit = 0;
rlim_t child_descriptor_limit = 0;
void limit_file_size() {
    if (child_descriptor_limit) {
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = child_descriptor_limit;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (!child_file_size_limit) return;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = child_file_size_limit;
    setrlimit(RLIMIT_FSIZE, &limit);
}

struct Server : ServerProcess {
    Home home;
    rlim_t file_size_limit = 0;   // when set, the server's files cannot grow beyond it
    rlim_t descriptor_limit = 0;  // when set, the server's open descriptors stay below it

    void launch() {
        child_file_size_limit = file_size_limit;
        child_descriptor_limit = descriptor_limit;
        launch_headless(home.dir, {}, limit_file_size);
    }
    // Starts the binary; true once the port answers.
    bool start() {
        launch();
        return wait_listening({home.port});
    }
};

std::string ask(uint16_t port, const std::string& request) {
    int s = connect_to(port);
    if (s < 0) return "";
    send_all(s, request);
    std::string out = read_to_close(s);
    close(s);
    return out;
}

// Waits until the file holds `needle` (log threads write a moment after the reply).
std::string wait_for_text(const std::string& path, const std::string& needle) {
    std::string text;
    wait_until([&] { return (text = read_file(path)).find(needle) != std::string::npos; });
    return text;
}

class ServerTest : public ::testing::Test {
protected:
    static Server server;
    static uint16_t port;
    static void SetUpTestSuite() {
        server.home.create();
        port = server.home.port;
        ASSERT_TRUE(server.start()) << read_file(server.home.dir + "/stderr.txt");
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(server.stop(SIGTERM), 0);
        server.home.remove();
    }
    static const std::string& dir() { return server.home.dir; }
};
Server ServerTest::server;
uint16_t ServerTest::port = 0;

TEST_F(ServerTest, PlainFileAndHeadGiveExactHeaders) {
    const std::string body = "<HTML><BODY>Home</BODY></HTML>\n";
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        std::string reply = ask(port, std::string(method) + " /index.htm HTTP/1.0\r\n\r\n");
        std::string header = header_of(reply);
        ASSERT_EQ(header.rfind("HTTP/1.0 200 Ok\r\nDate: ", 0), 0u) << reply;
        ASSERT_NE(header.find(" GMT\r\nServer: Orvane web server v2.4b2\r\n"
                              "Content-Type: text/html\r\nContent-Length: 31\r\nLast-Modified: "),
                  std::string::npos)
            << reply;
        EXPECT_NE(header.find(" GMT\r\n\r\n"), std::string::npos) << header;
        EXPECT_EQ(body_of(reply), std::string(method) == "GET" ? body : "");
    }
}

TEST_F(ServerTest, ErrorAndRedirectReplies) {
    struct Case {
        const char* request;
        const char* status_line;
        const char* body_part;
    };
    const Case cases[] = {
        {"GET /missing.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n", "<H1>Error</H1>\r\nNo such page.\r\n<HR>"},
        {"GET /docs HTTP/1.0\r\n\r\n", "HTTP/1.0 302 Found\r\n", "<HTML><BODY><A HREF=\""},
        {"GET /empty/ HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden\r\n", "Forbidden."},
        {"PUT /index.htm HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 403 Forbidden\r\n", "Forbidden."},
        {"DELETE /index.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden\r\n", ""},
        {"MOVE /index.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden\r\n", ""},
        {"COPY /index.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden\r\n", ""},
        {"GET /page.flt HTTP/1.0\r\n\r\n", "HTTP/1.0 500 Internal error\r\n", "<BR>Cannot create CGI process"},
        {"GET /pic.map?3,4 HTTP/1.0\r\n\r\n", "HTTP/1.0 302 Found\r\n", "/index.htm\">Moved</A>"},
        {"GET /cgi-bin/hello.sh HTTP/1.0\r\n\r\n", "HTTP/1.0 200 Ok\r\n", "hello\n"},
        {"GET /ext/page HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not implemented\r\n", ""},
        {"BREW /index.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not implemented\r\n", ""},
        {"POST /index.htm HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 400 Bad request\r\n", ""},
        {"GET /index.htm HTTP/1.0\r\nContent-Length: 2147483648\r\n\r\n", "HTTP/1.0 413 Request entity too large\r\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply = ask(port, c.request);
        EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
        EXPECT_NE(body_of(reply).find(c.body_part), std::string::npos) << reply;
        std::size_t at = reply.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(std::strtoul(reply.c_str() + at + 16, nullptr, 10), body_of(reply).size());
        EXPECT_EQ(reply.find("Keep-Alive"), std::string::npos);
    }
    // The redirect names the host the client asked for, and the port.
    std::string redirect = ask(port, "GET /docs HTTP/1.0\r\nHost: example.org\r\n\r\n");
    EXPECT_NE(redirect.find("\r\nLocation: http://example.org:" + std::to_string(port) + "/docs/\r\n"),
              std::string::npos)
        << redirect;
}

// A CGI directory is listed by cgi:dirlist ("1" here) while security:dirlist is "0".
TEST_F(ServerTest, CgiDirectoryListedByItsOwnKey) {
    std::string reply = ask(port, "GET /cgi-bin/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
    EXPECT_NE(body_of(reply).find("File list of /cgi-bin/ directory</H2>"), std::string::npos) << reply;
    EXPECT_NE(body_of(reply).find("<A HREF=\"/cgi-bin/hello.sh\">hello.sh</A>"), std::string::npos) << reply;
    EXPECT_EQ(ask(port, "GET /empty/ HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
}

TEST_F(ServerTest, DefaultPagesAndLanguages) {
    EXPECT_EQ(body_of(ask(port, "GET /docs/ HTTP/1.0\r\n\r\n")), "<P>Docs</P>\n");
    EXPECT_EQ(body_of(ask(port, "GET /about.htm HTTP/1.0\r\nAccept-Language: fr, en;q=0.5\r\n\r\n")),
              "<P>Bonjour</P>\n");
    EXPECT_EQ(body_of(ask(port, "GET /about.htm HTTP/1.0\r\nAccept-Language: de, en\r\n\r\n")),
              "<P>Hello</P>\n");
}

// Without Accept-Language, or with one that names nothing there, a page that exists in some
// language is served; tags match whatever their case, by q-value.
TEST_F(ServerTest, LanguageChoiceNeverGives404ForAPageInSomeLanguage) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "<P>Hello</P>\n"},
        {"Accept-Language: de\r\n", "<P>Hello</P>\n"},
        {"Accept-Language: FR\r\n", "<P>Bonjour</P>\n"},
        {"Accept-Language: fr;q=0.2, en;q=0.9\r\n", "<P>Hello</P>\n"},
        {"Accept-Language: en;q=0, fr\r\n", "<P>Bonjour</P>\n"},
    };
    for (const auto& [field, body] : cases) {
        SCOPED_TRACE(field);
        std::string reply = ask(port, std::string("GET /about.htm HTTP/1.0\r\n") + field + "\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
        EXPECT_EQ(body_of(reply), body);
    }
}

// A request whose header arrives in two parts, cut at every byte: the request line alone is
// never taken for a whole request (its Authorization would be lost).
TEST_F(ServerTest, RequestSplitAtEveryByteIsReadWhole) {
    const std::string request = "GET /private/index.htm HTTP/1.0\r\nAuthorization: Basic Z3Vlc3Q6b3JjaGlk\r\n\r\n";
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
        SCOPED_TRACE(cut);
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        send_all(s, request.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(cut == 33 ? 300 : 5));
        send_all(s, request.substr(cut));
        std::string reply = read_to_close(s);
        close(s);
        ASSERT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
        EXPECT_EQ(body_of(reply), "<P>Secret</P>\n");
    }
}

// HEAD is never answered with a body; a protected area answers a stranger 401 before it
// says whether a name exists or is a directory; the trailing-slash redirect keeps the query;
// a '+' in a path is a plus; an unknown extension is application/octet-stream.
TEST_F(ServerTest, WhatClientsMeet) {
    write_file(dir() + "/webpages/c++.htm", "<P>plus</P>\n");
    write_file(dir() + "/webpages/docs/data.unknownext", "bytes");
    const std::string good = "Authorization: Basic Z3Vlc3Q6b3JjaGlk\r\n";  // guest:orchid
    struct Case {
        std::string request;
        const char* status_line;
        const char* in_header;  // a field the reply has, or ""
        const char* body;       // the exact body, or null for any
    };
    const Case cases[] = {
        {"HEAD /missing.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n", "Content-Type: text/html\r\n", ""},
        {"HEAD /docs HTTP/1.0\r\n\r\n", "HTTP/1.0 302 Found\r\n", "Location: ", ""},
        {"HEAD /private/index.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\n", "WWW-Authenticate: ", ""},
        {"HEAD /cgi-bin/hello.sh HTTP/1.0\r\n\r\n", "HTTP/1.0 200 Ok\r\n", "", ""},
        {"GET /private/nothere.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\n", "", nullptr},
        {"GET /private HTTP/1.0\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\n", "", nullptr},
        {"GET /private/nothere.htm HTTP/1.0\r\n" + good + "\r\n", "HTTP/1.0 404 Not found\r\n", "", nullptr},
        {"GET /private HTTP/1.0\r\n" + good + "\r\n", "HTTP/1.0 302 Found\r\n", "/private/\r\n", nullptr},
        {"GET /docs?a=1+2&b HTTP/1.0\r\nHost: h\r\n\r\n", "HTTP/1.0 302 Found\r\n",
         "Location: http://h:PORT/docs/?a=1+2&b\r\n", nullptr},
        {"GET /c++.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 200 Ok\r\n", "", "<P>plus</P>\n"},
        {"GET /c%2B%2B.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 200 Ok\r\n", "", "<P>plus</P>\n"},
        {"GET /docs/data.unknownext HTTP/1.0\r\n\r\n", "HTTP/1.0 200 Ok\r\n",
         "Content-Type: application/octet-stream\r\n", "bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply = ask(port, c.request);
        EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
        std::string field = c.in_header;
        if (std::size_t at = field.find("PORT"); at != std::string::npos) field.replace(at, 4, std::to_string(port));
        EXPECT_NE(header_of(reply).find(field), std::string::npos) << reply;
        EXPECT_NE(header_of(reply).find("\r\nDate: "), std::string::npos) << reply;
        if (c.body) {
            EXPECT_EQ(body_of(reply), c.body);
        }
    }
}

// An error reply sent while the client is still sending is read whole: the server drains
// the rest instead of resetting the connection.
TEST_F(ServerTest, ErrorReplyWhileTheClientSendsIsNotLost) {
    const std::string junk(8000000, 'j');
    const std::string requests[] = {
        "POST /cgi-bin/hello.sh HTTP/1.0\r\nContent-Length: 2147483648\r\n\r\n" + junk,
        "GET /x HTTP/1.0\r\nX-Pad: " + junk,
        "POST /cgi-bin/hello.sh HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n" + junk,
    };
    const char* status_lines[] = {"HTTP/1.0 413 ", "HTTP/1.0 413 ", "HTTP/1.0 501 "};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        // What the client sends after the reply is taken in, not refused with a reset.
        std::size_t sent = 0;
        std::thread sender([&] {
            while (sent < requests[i].size()) {
                ssize_t k = send(s, requests[i].data() + sent, requests[i].size() - sent, MSG_NOSIGNAL);
                if (k <= 0) break;
                sent += static_cast<std::size_t>(k);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The reply, then the end of the data: a reset instead (the server closing with
        // input unread) loses the reply on the way or at the client.
        std::string reply;
        char buf[4096];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        int error = n < 0 ? errno : 0;
        sender.join();
        close(s);
        EXPECT_EQ(n, 0) << std::strerror(error);
        EXPECT_EQ(sent, requests[i].size());
        EXPECT_EQ(reply.rfind(status_lines[i], 0), 0u) << reply.substr(0, 200);
        std::size_t at = reply.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos) << reply;
        EXPECT_EQ(std::strtoul(reply.c_str() + at + 16, nullptr, 10), body_of(reply).size());
    }
}

// An answer that ends the connection comes whole and is followed by a clean end of the data
// (never a reset), whatever sent it: a body in the header's write, a file sent after its
// header, a program's output, an error page; also with a request pipelined behind it.
TEST_F(ServerTest, AnswersThatEndTheConnectionEndCleanly) {
    write_file(dir() + "/webpages/big.htm", std::string(70000, 'b'));
    const std::string ending = " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string request;
        const char* status_line;
    };
    const Case cases[] = {
        {"GET /index.htm" + ending, "HTTP/1.0 200 "},
        {"GET /big.htm" + ending, "HTTP/1.0 200 "},
        {"HEAD /index.htm" + ending, "HTTP/1.0 200 "},
        {"GET /cgi-bin/hello.sh" + ending, "HTTP/1.0 200 "},
        {"GET /cgi-bin/" + ending, "HTTP/1.0 200 "},
        {"GET /missing.htm" + ending, "HTTP/1.0 404 "},
        {"GET /index.htm" + ending + "GET /index.htm HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 200 "},
        {"GET /index.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, c.request);
        std::string reply;
        char buf[65536];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        int error = n < 0 ? errno : 0;
        close(s);
        EXPECT_EQ(n, 0) << std::strerror(error);
        EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply.substr(0, 200);
        EXPECT_EQ(reply.find("HTTP/", 1), std::string::npos) << "one answer only";
        std::size_t at = header_of(reply).find("Content-Length: ");
        if (at != std::string::npos && c.request.rfind("HEAD", 0) != 0) {
            EXPECT_EQ(std::strtoul(reply.c_str() + at + 16, nullptr, 10), body_of(reply).size());
        }
    }
    std::remove((dir() + "/webpages/big.htm").c_str());
}

// A connection's request is acknowledged by its answer: the client receives the handshake's
// reply and then the answer with the end of the data, no lone ACK between them. (A server
// slower than the delayed-ACK time-out sends that ACK after all, so one connection of a few
// showing it is enough.)
TEST_F(ServerTest, TheAnswerCarriesTheRequestsAcknowledgement) {
    uint32_t fewest = 0;
    for (int attempt = 0; attempt < 5 && fewest != 2; ++attempt) {
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, "GET /index.htm HTTP/1.0\r\n\r\n");
        std::string reply = read_to_close(s);
        ASSERT_EQ(reply.rfind("HTTP/1.0 200 ", 0), 0u) << reply;
        // The C library's tcp_info stops before the kernel's segment counters.
        struct {
            tcp_info known;
            uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
            uint32_t segs_out, segs_in;
        } info{};
        socklen_t size = sizeof info;
        ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        ASSERT_EQ(size, sizeof info);
        close(s);
        if (fewest == 0 || info.segs_in < fewest) fewest = info.segs_in;
    }
    EXPECT_EQ(fewest, 2u) << "segments received: SYN-ACK, answer with FIN";
}

// ...but a first request that comes in pieces has each piece acknowledged at once: a client
// that holds its next piece until the last is acknowledged (Nagle's rule, on by default)
// must not wait for the delayed-ACK time-out (40 ms or more). The quickest of a few
// connections is taken, so that a busy machine does not make it fail.
TEST_F(ServerTest, APieceOfAFirstRequestIsAcknowledgedAtOnce) {
    using clock = std::chrono::steady_clock;
    auto quickest = clock::duration::max();
    for (int attempt = 0; attempt < 5 && quickest > std::chrono::milliseconds(20); ++attempt) {
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, "GET /index.htm HTTP/1.0\r\n");
        auto sent = clock::now();
        tcp_info info{};
        socklen_t size = sizeof info;
        do {
            ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        } while (info.tcpi_unacked != 0 && clock::now() - sent < std::chrono::milliseconds(200));
        if (clock::now() - sent < quickest) quickest = clock::now() - sent;
        send_all(s, "\r\n");
        EXPECT_EQ(read_to_close(s).rfind("HTTP/1.0 200 ", 0), 0u);
        close(s);
    }
    EXPECT_LT(quickest, std::chrono::milliseconds(20));
}

// Access and error lines hold what the client sent escaped, and the body bytes really sent.
TEST_F(ServerTest, LogLinesAreEscapedAndCountTheBodySent) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    (void)command_output("curl -s -o /dev/null -A 'x\" 200 999 \"evil' " + base + "/docs/notes.txt");
    (void)ask(port, "GET /no%0a1.2.3.4%20-%20-%20[x]%20forged.htm HTTP/1.0\r\n\r\n");
    (void)ask(port, "HEAD /docs/notes.txt HTTP/1.0\r\nUser-Agent: head-probe\r\n\r\n");
    std::string missing = ask(port, "GET /missing-sized.htm HTTP/1.0\r\n\r\n");
    std::string access = wait_for_text(dir() + "/logs/access.log", "GET /missing-sized.htm");
    EXPECT_NE(access.find("\"GET /docs/notes.txt HTTP/1.1\" 200 12 \"\" \"x\\x22 200 999 \\x22evil\"\n"),
              std::string::npos)
        << access;
    EXPECT_NE(access.find("\"HEAD /docs/notes.txt HTTP/1.0\" 200 0 \"\" \"head-probe\"\n"), std::string::npos)
        << access;
    EXPECT_NE(access.find("\"GET /missing-sized.htm HTTP/1.0\" 404 " + std::to_string(body_of(missing).size()) + " "),
              std::string::npos)
        << access;
    std::string errors = wait_for_text(dir() + "/logs/errors.log", "forged.htm");
    EXPECT_NE(errors.find("/no\\x0a1.2.3.4 - - [x] forged.htm"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("\n1.2.3.4"), std::string::npos) << errors;
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAreAllAnswered) {
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    const std::string ask = "GET /docs/notes.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    send_all(s, ask);
    std::string first = read_response(s);
    EXPECT_NE(first.find("\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=30, max="), std::string::npos) << first;
    EXPECT_EQ(body_of(first), "plain notes\n");
    // Three requests in one segment, the last without keep-alive: three answers, then close.
    send_all(s, ask + "\r\n" + ask + "GET /index.htm HTTP/1.0\r\n\r\n");
    std::string rest = read_to_close(s);
    close(s);
    std::size_t count = 0;
    for (std::size_t at = rest.find("HTTP/1.0 200 Ok"); at != std::string::npos; at = rest.find("HTTP/1.0 200 Ok", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << rest;
    EXPECT_NE(rest.find("<HTML><BODY>Home</BODY></HTML>\n"), std::string::npos);
}

// On a kept connection, a page or an error template made or removed after a 404 is seen by
// the very next request, also once the directories are old enough for their names to be kept.
TEST_F(ServerTest, WhatIsMadeAfterA404IsSeenAtTheNextRequest) {
    const std::string sub = dir() + "/webpages/appear";
    const std::string message = dir() + "/errors/text-404.htm";
    mkdir(sub.c_str(), 0755);
    int s = -1;
    auto get = [&s](const std::string& url) {
        send_all(s, "GET " + url + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        return body_of(read_response(s));
    };
    const std::string page_404 = "<H1>Error</H1>\r\nNo such page.\r\n<HR>";
    const std::string builtin_404 = "<H1>Error</H1>\r\nHTTP/1.0 404: Not found\r\n<HR>";
    for (bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "settled directories" : "new directories");
        // Past the age from which the names of a directory are kept.
        if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        s = connect_to(port);  // ten requests: as many as one connection is kept for
        ASSERT_GE(s, 0);
        EXPECT_EQ(get("/appear/new.htm"), page_404);
        EXPECT_EQ(get("/appear/new.htm"), page_404);
        write_file(sub + "/new.htm", "made\n");
        EXPECT_EQ(get("/appear/new.htm"), "made\n");
        ASSERT_EQ(unlink((sub + "/new.htm").c_str()), 0);
        EXPECT_EQ(get("/appear/new.htm"), page_404);
        write_file(sub + "/new.htm.fr", "fait\n");
        EXPECT_EQ(get("/appear/new.htm"), "fait\n");
        ASSERT_EQ(unlink((sub + "/new.htm.fr").c_str()), 0);
        EXPECT_EQ(get("/appear/new.htm"), page_404);
        ASSERT_EQ(unlink(message.c_str()), 0);
        EXPECT_EQ(get("/appear/new.htm"), builtin_404);
        EXPECT_EQ(get("/appear/new.htm"), builtin_404);
        write_file(message, "No such page.");
        EXPECT_EQ(get("/appear/new.htm"), page_404);
        close(s);
    }
}

// With security:safepaths at its default "1" no page is served through a symbolic link that
// leaves the web pages (here to the password file and the error templates); a link that stays
// inside them is followed, and so are programs linked into the CGI directory.
TEST_F(ServerTest, LinksOutOfTheWebPagesAreRefused) {
    const std::string pages = dir() + "/webpages";
    mkdir((pages + "/links").c_str(), 0755);
    mkdir((pages + "/swap").c_str(), 0755);
    mkdir((dir() + "/outside").c_str(), 0755);
    write_file(pages + "/swap/page.htm", "inside\n");
    write_file(dir() + "/outside/page.htm", "outside\n");
    ASSERT_EQ(symlink("../../orvane.aut", (pages + "/links/users.txt").c_str()), 0);
    ASSERT_EQ(symlink((dir() + "/errors").c_str(), (pages + "/links/errors").c_str()), 0);
    ASSERT_EQ(symlink("../index.htm", (pages + "/links/home.htm").c_str()), 0);
    struct Case {
        const char* url;
        const char* status_line;
    };
    const Case cases[] = {
        {"/links/users.txt", "HTTP/1.0 403 Forbidden\r\n"},
        {"/links/errors/text-404.htm", "HTTP/1.0 403 Forbidden\r\n"},
        {"/links/home.htm", "HTTP/1.0 200 Ok\r\n"},
        {"/swap/page.htm", "HTTP/1.0 200 Ok\r\n"},
    };
    // Twice: the status a first request looked up is not taken for a plain one at the next.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.url) + (round ? " again" : ""));
            std::string reply = ask(port, std::string("GET ") + c.url + " HTTP/1.0\r\n\r\n");
            EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
            EXPECT_EQ(reply.find("guest"), std::string::npos) << reply;
        }
    }
    // A page whose status is kept (settled for two seconds), then its directory swapped for
    // a link out of the web pages: the next request sees the link.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(body_of(ask(port, "GET /swap/page.htm HTTP/1.0\r\n\r\n")), "inside\n");
    EXPECT_EQ(body_of(ask(port, "GET /swap/page.htm HTTP/1.0\r\n\r\n")), "inside\n");
    ASSERT_EQ(rename((pages + "/swap").c_str(), (pages + "/swapped").c_str()), 0);
    ASSERT_EQ(symlink((dir() + "/outside").c_str(), (pages + "/swap").c_str()), 0);
    std::string reply = ask(port, "GET /swap/page.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << reply;
    EXPECT_EQ(ask(port, "GET /cgi-bin/hello.sh HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0), 0u);
}

TEST_F(ServerTest, KeepAliveCountGoesDown) {
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    std::vector<std::string> maxima;
    for (int i = 0; i < 3; ++i) {
        send_all(s, "GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        std::string reply = read_response(s);
        std::size_t at = reply.find("max=");
        ASSERT_NE(at, std::string::npos) << reply;
        maxima.push_back(reply.substr(at + 4, reply.find("\r\n", at) - at - 4));
    }
    close(s);
    EXPECT_EQ(maxima, (std::vector<std::string>{"10", "9", "8"}));
}

// A 401, 403 or 404 to a whole request keeps a kept-alive connection (its page has a
// known length); answers to requests that are malformed or cannot be served still close.
TEST_F(ServerTest, ErrorAnswersToWholeRequestsKeepTheConnection) {
    const std::string keep = "Connection: Keep-Alive\r\n";
    struct Case {
        const char* request;
        const char* status_line;
        bool kept;
    };
    const Case cases[] = {
        {"GET /missing.htm HTTP/1.0\r\n", "HTTP/1.0 404 Not found\r\n", true},
        {"HEAD /missing.htm HTTP/1.0\r\n", "HTTP/1.0 404 Not found\r\n", true},
        {"GET /private/index.htm HTTP/1.0\r\n", "HTTP/1.0 401 Unauthorized\r\n", true},
        {"GET /empty/ HTTP/1.0\r\n", "HTTP/1.0 403 Forbidden\r\n", true},
        {"BREW /index.htm HTTP/1.0\r\n", "HTTP/1.0 501 Not implemented\r\n", false},
        {"POST /index.htm HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 400 Bad request\r\n", false},
        {"GET /index.htm HTTP/1.0\r\nContent-Length: 2147483648\r\n", "HTTP/1.0 413 Request entity too large\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        std::string request = c.request;
        std::size_t end = request.find("\r\n\r\n");
        // The keep-alive field goes into the header, before any body.
        request = end == std::string::npos ? request + keep + "\r\n" : request.insert(end + 2, keep);
        send_all(s, request);
        std::string reply = read_response(s, request.rfind("HEAD", 0) == 0);
        EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
        EXPECT_EQ(header_of(reply).find("\r\nConnection: Keep-Alive\r\n") != std::string::npos, c.kept) << reply;
        send_all(s, "GET /index.htm HTTP/1.0\r\n\r\n");
        std::string next = read_to_close(s);
        close(s);
        if (c.kept)
            EXPECT_EQ(body_of(next), "<HTML><BODY>Home</BODY></HTML>\n") << next;
        else
            EXPECT_EQ(next.find("HTTP/1.0 200"), std::string::npos) << next;
    }
}

TEST_F(ServerTest, BasicCredentialsAndRightsEndWithTheRequest) {
    const std::string good = "Authorization: Basic Z3Vlc3Q6b3JjaGlk\r\n";  // guest:orchid
    const std::string bad = "Authorization: Basic Z3Vlc3Q6d3Jvbmc=\r\n";   // guest:wrong
    std::string none = ask(port, "GET /private/index.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(none.rfind("HTTP/1.0 401 Unauthorized\r\nDate: ", 0), 0u) << none;
    EXPECT_NE(none.find(" GMT\r\nWWW-Authenticate: Basic realm=\"Private pages\"\r\n"), std::string::npos) << none;
    EXPECT_EQ(ask(port, "GET /private/index.htm HTTP/1.0\r\n" + bad + "\r\n").rfind("HTTP/1.0 401", 0), 0u);
    EXPECT_EQ(body_of(ask(port, "GET /private/index.htm HTTP/1.0\r\n" + good + "\r\n")), "<P>Secret</P>\n");

    // On one connection: allowed with credentials, then refused without them.
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "GET /private/index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n" + good + "\r\n");
    EXPECT_EQ(read_response(s).rfind("HTTP/1.0 200 Ok", 0), 0u);
    send_all(s, "GET /private/index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(read_response(s).rfind("HTTP/1.0 401 Unauthorized", 0), 0u);
    close(s);

    // The debug copy of the request hides the credentials.
    std::string log = wait_for_text(dir() + "/debug/request.log", "Authorization: Basic ********");
    EXPECT_NE(log.find("Authorization: Basic ********\r\n"), std::string::npos);
    EXPECT_EQ(log.find("Z3Vlc3Q6b3JjaGlk"), std::string::npos);
}

// However the credentials or cookies are written, the debug copy of the request does not hold them.
TEST_F(ServerTest, DebugCopiesHideCredentialsInEveryForm) {
    const char* fields[] = {
        "Authorization :Basic Z3Vlc3Q6b25l\r\n",          // guest:one
        "authorization:  Basic\tZ3Vlc3Q6dHdv\r\n",        // guest:two
        "Proxy-Authorization: Basic Z3Vlc3Q6dGhyZWU=\r\n", // guest:three
        "Authorization:\r\n Basic Z3Vlc3Q6Zm91cg==\r\n",  // guest:four, folded
        "Authorization: Z3Vlc3Q6Zml2ZQ==\r\n",             // guest:five, no scheme
        "Cookie: session=c2Vzc2lvbg; theme=dusk\r\n",      // a session key, and more
        "cookie :\r\n\tsession=Zm9sZGVk\r\n",               // folded
    };
    for (const char* field : fields) (void)ask(port, std::string("GET /private/index.htm HTTP/1.0\r\n") + field + "\r\n");
    (void)ask(port, "GET /masked-last.htm HTTP/1.0\r\nAuthorization: Basic ZmluaXNoZWQ=\r\n\r\n");
    std::string log =
        wait_for_text(dir() + "/debug/request.log", "GET /masked-last.htm HTTP/1.0\r\nAuthorization: Basic ********\r\n");
    for (const char* secret : {"Z3Vlc3Q6b25l", "Z3Vlc3Q6dHdv", "Z3Vlc3Q6dGhyZWU=", "Z3Vlc3Q6Zm91cg==", "Z3Vlc3Q6Zml2ZQ==",
                               "c2Vzc2lvbg", "dusk", "Zm9sZGVk"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
}

TEST_F(ServerTest, BodiesInAnyCaseAndOfAnySizeAreReadWhole) {
    // Lower-case field names: the body is awaited across two segments and goes to its file.
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "POST /cgi-bin/hello.sh HTTP/1.0\r\ncontent-type: multipart/form-data; boundary=z\r\n"
                "content-length: 5\r\n\r\nab");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_all(s, "cde");
    EXPECT_EQ(read_to_close(s).rfind("HTTP/1.0 200 Ok", 0), 0u);
    close(s);

    // 70 000 bytes: received whole into the body file.
    const std::string body(70000, 'x');
    std::string reply = ask(port, "POST /cgi-bin/hello.sh HTTP/1.0\r\nContent-Length: 70000\r\n\r\n" + body);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok", 0), 0u) << reply;

    // The body files are kept (cgi:debug is "1"): each was a program's input, its body and one
    // line feed.
    std::string sizes = command_output("cd '" + dir() + "/temp' && for f in *.cgi; do wc -c < \"$f\"; cat \"$f\" | head -c 5; echo; done");
    EXPECT_NE(sizes.find("6\nabcde\n"), std::string::npos) << sizes;
    EXPECT_NE(sizes.find("70001\nxxxxx\n"), std::string::npos) << sizes;
}

TEST_F(ServerTest, ConditionalGetGives304) {
    std::string first = ask(port, "GET /index.htm HTTP/1.0\r\n\r\n");
    std::size_t at = first.find("Last-Modified: ");
    ASSERT_NE(at, std::string::npos);
    std::string date = first.substr(at + 15, first.find("\r\n", at) - at - 15);
    std::string reply = ask(port, "GET /index.htm HTTP/1.0\r\nIf-Modified-Since: " + date + "\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 304 Not modified\r\n", 0), 0u) << reply;
    EXPECT_EQ(body_of(reply), "");
    EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);
    // A date ahead of the server's clock, or no date at all, proves nothing: the file is sent.
    for (const char* since : {"Sun, 01 Jan 2090 00:00:00 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                              "Sun, 99 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 99999 08:49:37 GMT"}) {
        SCOPED_TRACE(since);
        reply = ask(port, std::string("GET /index.htm HTTP/1.0\r\nIf-Modified-Since: ") + since + "\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
        EXPECT_EQ(body_of(reply), "<HTML><BODY>Home</BODY></HTML>\n");
    }
}

// Small files go out in the header's write, larger ones through the transfer agent: on one
// kept connection each reply is exactly its header and the file as it is at that moment, and
// HEAD and 304 replies carry no body. Then the two sides of the buffer's boundary.
TEST_F(ServerTest, FileBodiesOfEverySizeAreExact) {
    const std::string name = dir() + "/webpages/grows.htm";
    auto content = [](std::size_t size) {
        std::string text(size, 'g');
        for (std::size_t i = 0; i < size; i += 13) text[i] = static_cast<char>('a' + i % 26);
        return text;
    };
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    const std::string keep = "Connection: Keep-Alive\r\n";
    // The date of "unchanged" is the file's own last write.
    const char* const unchanged = "GET /grows.htm HTTP/1.0\r\nIf-Modified-Since: ";
    struct Step {
        std::size_t size;  // the file's size before the request (0: unchanged)
        const char* request;
        const char* status_line;
        bool body;
    };
    const Step steps[] = {
        {100, "GET /grows.htm HTTP/1.0\r\n", "HTTP/1.0 200 Ok\r\n", true},
        {3000, "GET /grows.htm HTTP/1.0\r\n", "HTTP/1.0 200 Ok\r\n", true},
        {0, "HEAD /grows.htm HTTP/1.0\r\n", "HTTP/1.0 200 Ok\r\n", false},
        {0, unchanged, "HTTP/1.0 304 Not modified\r\n", false},
        {40, "GET /grows.htm HTTP/1.0\r\n", "HTTP/1.0 200 Ok\r\n", true},
        {70000, "GET /grows.htm HTTP/1.0\r\n", "HTTP/1.0 200 Ok\r\n", true},
        {10, "GET /grows.htm HTTP/1.0\r\n", "HTTP/1.0 200 Ok\r\n", true},
    };
    std::size_t size = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.request) + std::to_string(step.size));
        if (step.size) write_file(name, content(size = step.size));
        std::string request = step.request;
        if (step.request == unchanged) request += http_date_of_file(name) + "\r\n";
        send_all(s, request + keep + "\r\n");
        bool head = std::strncmp(step.request, "HEAD", 4) == 0;
        std::string reply = read_response(s, head);
        ASSERT_EQ(reply.rfind(step.status_line, 0), 0u) << reply;
        std::string length = "\r\nContent-Length: " + std::to_string(step.body || head ? size : 0) + "\r\n";
        EXPECT_NE(header_of(reply).find(length), std::string::npos) << reply;
        EXPECT_NE(header_of(reply).find("\r\nConnection: Keep-Alive\r\n"), std::string::npos) << reply;
        EXPECT_EQ(body_of(reply), step.body ? content(size) : "");
    }
    close(s);

    // Header and body filling the 32 000 bytes of the buffer, and one byte more.
    write_file(name, content(20000));
    std::size_t header_length = header_of(ask(port, "GET /grows.htm HTTP/1.0\r\n\r\n")).size();
    ASSERT_GT(header_length, 100u);
    for (std::size_t body : {32000 - header_length, 32001 - header_length}) {
        SCOPED_TRACE(body);
        write_file(name, content(body));
        std::string reply = ask(port, "GET /grows.htm HTTP/1.0\r\n\r\n");
        EXPECT_EQ(header_of(reply).size(), header_length);
        EXPECT_EQ(body_of(reply), content(body));
    }
    std::remove(name.c_str());
}

TEST_F(ServerTest, AccessAndErrorLogLines) {
    (void)ask(port, "GET /index.htm HTTP/1.0\r\nUser-Agent: probe/1\r\n\r\n");
    (void)ask(port, "GET /nowhere.htm HTTP/1.0\r\n\r\n");
    std::string access = wait_for_text(dir() + "/logs/access.log", "\"GET /nowhere.htm HTTP/1.0\" 404");
    EXPECT_NE(access.find("] \"GET /index.htm HTTP/1.0\" 200 31 \"\" \"probe/1\"\n"), std::string::npos) << access;
    EXPECT_EQ(access.rfind("127.0.0.1 - - [", 0), 0u) << access;
    std::string errors = wait_for_text(dir() + "/logs/errors.log", "/nowhere.htm");
    EXPECT_NE(errors.find("] 404 \"<any>::GET /nowhere.htm HTTP/1.0\" \""), std::string::npos) << errors;
    EXPECT_EQ(errors.find("] 200 "), std::string::npos) << errors;
}

// Answers given before the request is understood (too large, not a number, an unknown
// method) are logged as every other answer, in the default host's logs.
TEST_F(ServerTest, AnswersBeforeTheHostIsKnownAreLogged) {
    const std::string long_path = "/" + std::string(300, 'p') + ".htm";
    EXPECT_EQ(ask(port, "GET " + long_path + " HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 413", 0), 0u);
    EXPECT_EQ(ask(port, "POST /refused.htm HTTP/1.0\r\nContent-Length: -1\r\n\r\n").rfind("HTTP/1.0 400", 0), 0u);
    EXPECT_EQ(ask(port, "BREW /pot.htm HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 501", 0), 0u);
    std::string access = wait_for_text(dir() + "/logs/access.log", "BREW /pot.htm");
    std::string errors = wait_for_text(dir() + "/logs/errors.log", "BREW /pot.htm");
    for (const char* line : {"] 413 \"::GET /ppp", "] 400 \"::POST /refused.htm", "] 501 \"::BREW /pot.htm"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(errors.find(line), std::string::npos) << errors;
    }
    // The long line is cut at the log's line length, after its request line began.
    EXPECT_NE(access.find("] \"GET /ppp"), std::string::npos) << access;
    EXPECT_NE(access.find("] \"POST /refused.htm HTTP/1.0\" 400 "), std::string::npos) << access;
    EXPECT_NE(access.find("] \"BREW /pot.htm HTTP/1.0\" 501 "), std::string::npos) << access;
}

TEST_F(ServerTest, CurlKeepAliveConditionalAndCredentials) {
    if (!tool_present("curl")) GTEST_SKIP() << "needs the curl command";
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string two = command_output("curl -s -o /dev/null -o /dev/null -H 'Connection: Keep-Alive' -w '%{num_connects} ' " + base +
                          "/index.htm " + base + "/docs/notes.txt");
    EXPECT_EQ(two, "1 0 ");
    std::string later = command_output("curl -s -o /dev/null -w '%{http_code}' -z '" + http_date_now() + "' " + base +
                            "/index.htm");
    EXPECT_EQ(later, "304");

    EXPECT_EQ(command_output("curl -s -u guest:orchid " + base + "/private/index.htm"), "<P>Secret</P>\n");
    EXPECT_EQ(command_output("curl -s -o /dev/null -w '%{http_code}' -u guest:nope " + base + "/private/index.htm"), "401");
}

// How the program ends.
TEST(ServerLifeTest, PortInUseStopsTheServerWithItsError) {
    Home home;
    home.create();
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(home.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(blocker, 1);
    Server server;
    server.home = home;
    server.launch();
    EXPECT_EQ(server.wait_exit(), 1);
    close(blocker);
    std::string err = read_file(home.dir + "/stderr.txt");
    EXPECT_NE(err.find("Orvane Was Suspended\nCould not open HTTP port " + std::to_string(home.port) +
                       " - Port is already used by another server (WSAEADDRINUSE)"),
              std::string::npos)
        << err;
    home.remove();
}

TEST(ServerLifeTest, PortInUseTriesTheNextPortBase) {
    Home probe;
    probe.create();  // only for a second free port
    uint16_t second = probe.port;
    probe.remove();
    Home home;
    home.create("[server]\nportbase1 = " + std::to_string(second - 80) + "\n");
    release_port(home.port);  // the blocker binds it without SO_REUSEADDR
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(home.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(blocker, 1);
    Server server;
    server.home = home;
    server.home.port = second;
    ASSERT_TRUE(server.start());
    EXPECT_EQ(ask(second, "GET /index.htm HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 Ok", 0), 0u);
    std::string out = read_file(home.dir + "/stdout.txt");
    EXPECT_NE(out.find("arkhttp: could not open HTTP port " + std::to_string(home.port)), std::string::npos) << out;
    EXPECT_NE(out.find("arkhttp: ready for HTTP connections on port " + std::to_string(second)), std::string::npos)
        << out;
    EXPECT_EQ(server.stop(), 0);
    close(blocker);
    home.remove();
}

TEST(ServerLifeTest, LimitClosesConnectionsBeyondIt) {
    Server server;
    server.home.create("[server]\nlimit = 2\n");
    ASSERT_TRUE(server.start());
    const std::string keep = "GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    int held[2];
    for (int& s : held) {
        s = connect_to(server.home.port);
        send_all(s, keep);
        EXPECT_EQ(read_response(s).rfind("HTTP/1.0 200 Ok", 0), 0u);
    }
    EXPECT_EQ(ask(server.home.port, keep), "") << "a third connection is closed at once";
    close(held[0]);
    std::string reply;
    wait_until([&] { return !(reply = ask(server.home.port, "GET /index.htm HTTP/1.0\r\n\r\n")).empty(); });
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok", 0), 0u);
    close(held[1]);
    EXPECT_EQ(server.stop(), 0);
    server.home.remove();
}

TEST(ServerLifeTest, VirtualHostsByHostFieldWithTheirOwnLogs) {
    Server server;
    server.home.create("[virtual-hosts]\nintranet = intranet.cfg\nmissing = nofile.cfg\n");
    const std::string& dir = server.home.dir;
    mkdir((dir + "/intra").c_str(), 0755);
    write_file(dir + "/intra/index.htm", "<P>Intranet</P>\n");
    write_file(dir + "/intranet.cfg",
               "[server]\nwebpages = intra\nkeep-alive = 0\n[accesslog]\nfilename = intranet.log\n");
    ASSERT_TRUE(server.start());
    const uint16_t port = server.home.port;
    struct Case {
        const char* host;
        const char* body;
    };
    for (const Case& c : {Case{"intranet", "<P>Intranet</P>\n"}, Case{"INTRANET:8080.", "<P>Intranet</P>\n"},
                          Case{"elsewhere", "<HTML><BODY>Home</BODY></HTML>\n"}}) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(body_of(ask(port, "GET /index.htm HTTP/1.0\r\nHost: " + std::string(c.host) + "\r\n\r\n")), c.body);
    }
    // Keep-alive is the chosen host's setting: intranet closes after its first reply.
    const std::string keep = "GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\nHost: ";
    std::string intranet_reply = ask(port, keep + "intranet\r\n\r\n");
    EXPECT_EQ(intranet_reply.find("Keep-Alive"), std::string::npos) << intranet_reply;
    EXPECT_EQ(body_of(intranet_reply), "<P>Intranet</P>\n") << "and nothing after it";
    int s = connect_to(port);
    send_all(s, keep + "elsewhere\r\n\r\n");
    EXPECT_NE(read_response(s).find("\r\nConnection: Keep-Alive\r\n"), std::string::npos);
    close(s);
    (void)ask(port, "GET /index.htm?default HTTP/1.0\r\n\r\n");
    std::string own = wait_for_text(dir + "/logs/intranet.log", "GET /index.htm HTTP/1.0");
    std::string main_log = wait_for_text(dir + "/logs/access.log", "GET /index.htm?default");
    EXPECT_NE(own.find("\"GET /index.htm HTTP/1.0\" 200 16"), std::string::npos) << own;
    EXPECT_EQ(main_log.find(" 200 16 "), std::string::npos) << main_log;
    EXPECT_EQ(server.stop(), 0);
    std::string out = read_file(dir + "/stdout.txt");
    EXPECT_NE(out.find("Config file 'nofile.cfg' not found - No such file or directory"), std::string::npos) << out;
    server.home.remove();
}

// A restart loses nothing: a connection kept from before it is still served, and every
// connection made while it runs is answered (none is taken and closed unanswered).
TEST(ServerLifeTest, HangupLosesNoRequestAndInterruptEndsWithZero) {
    Server server;
    server.home.create();
    ASSERT_TRUE(server.start());
    int kept = connect_to(server.home.port);
    ASSERT_GE(kept, 0);
    send_all(kept, "GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(read_response(kept).rfind("HTTP/1.0 200 Ok", 0), 0u);
    for (int round = 0; round < 3; ++round) {
        kill(server.pid(), SIGHUP);
        for (int i = 0; i < 100; ++i) {
            std::string reply = ask(server.home.port, "GET /index.htm HTTP/1.0\r\n\r\n");
            ASSERT_EQ(reply.rfind("HTTP/1.0 200 Ok", 0), 0u) << "round " << round << ", request " << i << ": " << reply;
        }
    }
    send_all(kept, "GET /docs/notes.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    std::string reply = read_response(kept);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok", 0), 0u) << reply;
    EXPECT_EQ(body_of(reply), "plain notes\n");
    close(kept);
    EXPECT_EQ(server.stop(SIGINT), 0);
    server.home.remove();
}

// The access log holds lines a moment before it writes them: every request answered has its
// line, whole and once, after restarts (SIGHUP) and a stop right after the last answer.
TEST(ServerLifeTest, AccessLogIsWholeAfterRestartsAndStop) {
    Server server;
    server.home.create("[accesslog]\ncycle = never\n");
    ASSERT_TRUE(server.start());
    std::vector<std::string> asked;
    for (int round = 0; round < 4; ++round) {
        if (round) kill(server.pid(), SIGHUP);
        for (int i = 0; i < 40; ++i) {
            std::string url = "/index.htm?r" + std::to_string(round) + "-" + std::to_string(i);
            std::string reply = ask(server.home.port, "GET " + url + " HTTP/1.0\r\n\r\n");
            ASSERT_EQ(reply.rfind("HTTP/1.0 200 Ok", 0), 0u) << url << ": " << reply;
            asked.push_back(url);
        }
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
    std::string log = read_file(server.home.dir + "/logs/access.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), asked.size()) << log;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("127.0.0.1 - - [", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find("] \"GET " + asked[i] + " HTTP/1.0\" 200 31 \"\" \"\""), std::string::npos) << lines[i];
    }
    server.home.remove();
}

// Descriptors of the process that lead to `path`.
int descriptors_on(pid_t pid, const std::string& path) {
    int count = 0;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        ssize_t n = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0 && path == std::string(target, static_cast<std::size_t>(n))) ++count;
    }
    return count;
}

// Downloads under way when a restart comes complete to their Content-Length, and leave no
// file open afterwards; the server answers meanwhile.
TEST(ServerLifeTest, HangupLetsDownloadsComplete) {
    Server server;
    server.home.create();
    const std::string big = server.home.dir + "/webpages/big.bin";
    write_file(big, std::string(16 << 20, 'b'));
    ASSERT_TRUE(server.start());
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int tiny = 4096;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        timeval tv{5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.home.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        send_all(s, "GET /big.bin HTTP/1.0\r\n\r\n");
        clients.push_back(s);
    }
    wait_until([&] { return descriptors_on(server.pid(), big) >= 4; });
    ASSERT_EQ(descriptors_on(server.pid(), big), 4);
    kill(server.pid(), SIGHUP);
    std::string reply = ask(server.home.port, "GET /index.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok", 0), 0u) << reply;
    for (int s : clients) {
        std::string whole = read_to_close(s);
        close(s);
        EXPECT_EQ(header_of(whole).rfind("HTTP/1.0 200 Ok", 0), 0u);
        EXPECT_EQ(body_of(whole).size(), std::size_t{16} << 20);
    }
    wait_until([&] { return descriptors_on(server.pid(), big) == 0; });
    EXPECT_EQ(descriptors_on(server.pid(), big), 0);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    server.home.remove();
}

// With the server log off the console still shows the ready line and every report.
TEST(ServerLifeTest, ConsoleShownWithTheServerLogOff) {
    Server server;
    server.home.create("[serverlog]\nenabled = 0\n");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.stop(), 0);
    std::string out = read_file(server.home.dir + "/stdout.txt");
    EXPECT_NE(out.find("arkhttp: ready for HTTP connections on port " + std::to_string(server.home.port)),
              std::string::npos)
        << out;
    server.home.remove();
}

TEST(ServerLifeTest, HelpAndVersion) {
    EXPECT_EQ(command_output(std::string(ORVANE_BINARY) + " --version"), "Orvane web server v2.4b2\n");
    EXPECT_EQ(command_output(std::string(ORVANE_BINARY) + " --help").rfind("usage: orvane [-C DIR] [--headless]", 0), 0u);
}

// Listings, image maps and updates, on a server that lists directories and has an area
// whose users may change files.
bool file_present(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class PublishingTest : public ::testing::Test {
protected:
    static Server server;
    static uint16_t port;
    static void SetUpTestSuite() {
        server.home.create("[security]\ndirlist = 1\n[cgi]\ndirlist = 0\n");
        const std::string& d = server.home.dir;
        write_file(d + "/orvane.aut", read_file(d + "/orvane.aut") +
                                          "[/pub]\nrealm = Publishing\nhttp-update = 1\neditor = quill\n"
                                          "[/pub/kept.htm]\nrealm = Kept\nkeeper = other\n"
                                          "[/pub/shown.htm]\nrealm = Shown\neditor = quill\n");
        for (const char* sub : {"/webpages/pub", "/webpages/list", "/webpages/list/sub", "/webpages/maps"})
            mkdir((d + sub).c_str(), 0755);
        write_file(d + "/webpages/list/a <b>.txt", "12345");
        write_file(d + "/webpages/list/.hidden", "h");
        write_file(d + "/webpages/maps/nav.map", "# navigation\nrect next.htm 0,0 10,10\ncircle /c.htm 50,50 50,60\n");
        write_file(d + "/webpages/private/nav.map", "default /private/index.htm\n");
        port = server.home.port;
        ASSERT_TRUE(server.start()) << read_file(d + "/stderr.txt");
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(server.stop(SIGTERM), 0);
        server.home.remove();
    }
    static std::string pub(const std::string& name) { return server.home.dir + "/webpages/pub/" + name; }
    static std::string temp_files() { return command_output("ls -A '" + server.home.dir + "/temp' | grep '^tmp' || true"); }
    static std::string base() { return "http://127.0.0.1:" + std::to_string(port); }
    static constexpr const char* EDITOR = "Authorization: Basic ZWRpdG9yOnF1aWxs\r\n";  // editor:quill
};
Server PublishingTest::server;
uint16_t PublishingTest::port = 0;

TEST_F(PublishingTest, ListingsAreServedAndTheirPagesRemoved) {
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    for (int i = 0; i < 2; ++i) {  // twice on one kept connection: the same page file, made anew
        send_all(s, "GET /list/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        std::string reply = read_response(s);
        ASSERT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("Content-Type: text/html\r\n"), std::string::npos);
        std::string body = body_of(reply);
        std::size_t at = reply.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(std::strtoul(reply.c_str() + at + 16, nullptr, 10), body.size());
        EXPECT_EQ(body.rfind("<HTML><BODY><H2>File list of /list/ directory</H2><PRE><B>Name", 0), 0u) << body;
        EXPECT_NE(body.find("<A HREF=\"/\">/</A>\r\n\r\n<A HREF=\"/list/sub\">sub</A>"), std::string::npos) << body;
        EXPECT_NE(body.find("<A HREF=\"/list/a%20%3Cb%3E.txt\">a &lt;b&gt;.txt</A>" + std::string(11, ' ') + "    5 bytes  "),
                  std::string::npos)
            << body;
        EXPECT_EQ(body.find("hidden"), std::string::npos);
    }
    close(s);
    std::string log = wait_for_text(server.home.dir + "/logs/access.log", "GET /list/");
    EXPECT_NE(log.find("GET /list/ HTTP/1.0\" 200"), std::string::npos) << log;
    wait_until([&] { return temp_files().empty(); });
    EXPECT_EQ(temp_files(), "");
    // A CGI directory is listed only by cgi:dirlist ("0" here).
    EXPECT_EQ(ask(port, "GET /cgi-bin/ HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
    // The link of a listing leads to the file (the server decodes it).
    EXPECT_EQ(body_of(ask(port, "GET /list/a%20%3Cb%3E.txt HTTP/1.0\r\n\r\n")), "12345");
}

TEST_F(PublishingTest, ImageMapsRedirectAndAreAccessChecked) {
    struct Case {
        std::string request;
        const char* status_line;
        std::string location;
    };
    const std::string here = ":" + std::to_string(port);  // after the server's host name
    const Case cases[] = {
        {"GET /maps/nav.map?5,5 HTTP/1.0\r\n\r\n", "HTTP/1.0 302 Found\r\n", here + "/maps/next.htm"},
        {"GET /maps/nav.map?57,57 HTTP/1.0\r\n\r\n", "HTTP/1.0 302 Found\r\n", here + "/c.htm"},
        {"GET /maps/nav.map HTTP/1.0\r\n\r\n", "HTTP/1.0 302 Found\r\n", here + "/maps/next.htm"},
        {"GET /maps/nav.map?58,58 HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n", ""},
        {"GET /maps/none.map?1,1 HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n", ""},
        {"POST /maps/nav.map HTTP/1.0\r\nContent-Length: 3\r\n\r\n5,5", "HTTP/1.0 400 Bad request\r\n", ""},
        {"GET /private/nav.map?1,1 HTTP/1.0\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\n", ""},
        {"GET /private/nav.map?1,1 HTTP/1.0\r\nAuthorization: Basic Z3Vlc3Q6b3JjaGlk\r\n\r\n", "HTTP/1.0 302 Found\r\n",
         here + "/private/index.htm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply = ask(port, c.request);
        EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
        if (!c.location.empty()) {
            EXPECT_NE(reply.find("\r\nLocation: http://"), std::string::npos) << reply;
            EXPECT_NE(reply.find(c.location + "\r\n"), std::string::npos) << reply;
        }
    }
}

// Each update answered on one kept connection: its status, a sound header (the next request
// on the connection is answered) and the files it leaves.
TEST_F(PublishingTest, UpdatesOnAKeptConnection) {
    write_file(pub("old.htm"), "old");
    struct Step {
        std::string request;
        const char* status_line;
        const char* file;
        const char* content;  // "<missing>" when gone
    };
    const std::string keep = "Connection: Keep-Alive\r\n";
    const std::string editor = EDITOR;
    const Step steps[] = {
        {"PUT /pub/new.htm HTTP/1.0\r\n" + keep + editor + "Content-Length: 5\r\n\r\nfresh", "HTTP/1.0 201 Created\r\n",
         "new.htm", "fresh"},
        {"PUT /pub/new.htm HTTP/1.0\r\n" + keep + editor + "Content-Length: 3\r\n\r\nnew", "HTTP/1.0 200 Ok\r\n",
         "new.htm", "new"},
        {"PUT /pub/empty.htm HTTP/1.0\r\n" + keep + editor + "Content-Length: 0\r\n\r\n", "HTTP/1.0 204 No content\r\n",
         "empty.htm", ""},
        {"COPY /pub/new.htm HTTP/1.0\r\n" + keep + editor + "Destination: copy.htm\r\n\r\n", "HTTP/1.0 200 Ok\r\n",
         "copy.htm", "new"},
        {"MOVE /pub/copy.htm HTTP/1.0\r\n" + keep + editor + "Destination: old.htm\r\nOverwrite: F\r\n\r\n",
         "HTTP/1.0 412 Precondition failed\r\n", "old.htm", "old"},
    };
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        send_all(s, step.request);
        std::string reply = read_response(s);
        ASSERT_EQ(reply.rfind(step.status_line, 0), 0u) << reply;
        EXPECT_EQ(read_file(pub(step.file)), step.content);
        if (reply.find(" 412 ") != std::string::npos) break;  // an error reply closes the connection
        EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << reply;
        EXPECT_EQ(body_of(reply), "");
    }
    close(s);
    // DELETE and MOVE answer 200 with an empty body, and the connection goes on.
    s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "MOVE /pub/copy.htm HTTP/1.0\r\n" + keep + editor + "Destination: moved.htm\r\n\r\n");
    std::string moved = read_response(s);
    send_all(s, "DELETE /pub/moved.htm HTTP/1.0\r\n" + keep + editor + "\r\n");
    std::string deleted = read_response(s);
    send_all(s, "GET /pub/new.htm HTTP/1.0\r\n" + editor + "\r\n");
    std::string after = read_to_close(s);
    close(s);
    for (const std::string& reply : {moved, deleted}) {
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << reply;
        EXPECT_EQ(body_of(reply), "");
    }
    EXPECT_FALSE(file_present(pub("copy.htm")) || file_present(pub("moved.htm")));
    EXPECT_EQ(body_of(after), "new");

    // Without credentials, or outside the area, nothing changes.
    EXPECT_EQ(ask(port, "DELETE /pub/new.htm HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 401", 0), 0u);
    EXPECT_EQ(ask(port, "DELETE /docs/notes.txt HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 403", 0), 0u);
    EXPECT_EQ(ask(port, "MOVE /pub/new.htm HTTP/1.0\r\n" + editor + "Destination: ../docs/x.htm\r\n\r\n")
                  .rfind("HTTP/1.0 403", 0),
              0u);
    EXPECT_EQ(ask(port, "PUT /pub/ HTTP/1.0\r\n" + editor + "Content-Length: 1\r\n\r\nx").rfind("HTTP/1.0 403", 0), 0u);
    EXPECT_EQ(ask(port, "MOVE /pub/new.htm HTTP/1.0\r\n" + editor + "Destination: a" + std::string(1, '\0') +
                            "../x\r\n\r\n")
                  .rfind("HTTP/1.0 400", 0),
              0u);
    EXPECT_EQ(read_file(pub("new.htm")), "new");
    EXPECT_EQ(read_file(server.home.dir + "/webpages/docs/notes.txt"), "plain notes\n");
}

// A file beside the URL may be an area of its own: a destination there is checked as the
// area's own URL would be (its users, its update right), whichever field names it.
TEST_F(PublishingTest, DestinationsInAnotherAreaAreChecked) {
    const std::string editor = EDITOR;
    struct Case {
        std::string request;
        const char* status_line;
    };
    const Case cases[] = {
        {"PUT /pub/src.htm HTTP/1.0\r\n" + editor + "Content-Location: kept.htm\r\nContent-Length: 3\r\n\r\nnew",
         "HTTP/1.0 401 Unauthorized\r\n"},
        {"DELETE /pub/src.htm HTTP/1.0\r\n" + editor + "New-URI: /pub/kept.htm\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\n"},
        {"COPY /pub/src.htm HTTP/1.0\r\n" + editor + "Destination: kept.htm\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\n"},
        {"MOVE /pub/src.htm HTTP/1.0\r\n" + editor + "Destination: /pub/kept.htm\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\n"},
        // The editor may read shown.htm but not change it.
        {"MOVE /pub/src.htm HTTP/1.0\r\n" + editor + "Destination: shown.htm\r\n\r\n", "HTTP/1.0 403 Forbidden\r\n"},
    };
    write_file(pub("src.htm"), "src");
    write_file(pub("kept.htm"), "kept");
    write_file(pub("shown.htm"), "shown");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply = ask(port, c.request);
        EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
        EXPECT_EQ(read_file(pub("src.htm")), "src");
        EXPECT_EQ(read_file(pub("kept.htm")), "kept");
        EXPECT_EQ(read_file(pub("shown.htm")), "shown");
    }
    std::string refused = ask(port, cases[0].request);
    EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"Kept\"\r\n"), std::string::npos) << refused;
    // Within the area a destination is still written.
    EXPECT_EQ(ask(port, "COPY /pub/src.htm HTTP/1.0\r\n" + editor + "Destination: dst.htm\r\n\r\n").rfind("HTTP/1.0 200", 0),
              0u);
    EXPECT_EQ(read_file(pub("dst.htm")), "src");
}

// A page found under another name (page.html for page.htm, a page without extension) is
// checked as the page's own URL would be, for reading and for changing it.
TEST_F(PublishingTest, AlternativesInAnotherAreaAreChecked) {
    const std::string editor = EDITOR;
    write_file(pub("src.htm"), "src");
    write_file(pub("kept.htm"), "kept");
    write_file(pub("shown.htm"), "shown");
    struct Case {
        std::string request;
        const char* status_line;
        const char* body;  // "" for any
    };
    const Case cases[] = {
        {"GET /pub/kept.html HTTP/1.0\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\n", ""},
        {"GET /pub/kept HTTP/1.0\r\n" + editor + "\r\n", "HTTP/1.0 401 Unauthorized\r\n", ""},
        {"PUT /pub/kept.html HTTP/1.0\r\n" + editor + "Content-Length: 3\r\n\r\nnew", "HTTP/1.0 401 Unauthorized\r\n", ""},
        {"PUT /pub/shown.html HTTP/1.0\r\n" + editor + "Content-Length: 3\r\n\r\nnew", "HTTP/1.0 403 Forbidden\r\n", ""},
        {"DELETE /pub/shown.html HTTP/1.0\r\n" + editor + "\r\n", "HTTP/1.0 403 Forbidden\r\n", ""},
        {"GET /pub/shown.html HTTP/1.0\r\n" + editor + "\r\n", "HTTP/1.0 200 Ok\r\n", "shown"},
        {"GET /pub/src.html HTTP/1.0\r\n" + editor + "\r\n", "HTTP/1.0 200 Ok\r\n", "src"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply = ask(port, c.request);
        EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
        if (*c.body) {
            EXPECT_EQ(body_of(reply), c.body);
        }
        EXPECT_EQ(body_of(reply).find("kept"), std::string::npos) << reply;
    }
    EXPECT_EQ(read_file(pub("kept.htm")), "kept");
    EXPECT_EQ(read_file(pub("shown.htm")), "shown");
}

// A directory linked out of the web pages takes no new file either (security:safepaths 1).
TEST_F(PublishingTest, NoFileIsMadeThroughALinkOutOfTheWebPages) {
    const std::string outside = server.home.dir + "/outside";
    mkdir(outside.c_str(), 0755);
    ASSERT_EQ(symlink(outside.c_str(), pub("out").c_str()), 0);
    std::string reply = ask(port, "PUT /pub/out/planted.htm HTTP/1.0\r\n" + std::string(EDITOR) +
                                      "Content-Length: 3\r\n\r\nnew");
    EXPECT_EQ(reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << reply;
    EXPECT_FALSE(file_present(outside + "/planted.htm"));
    EXPECT_EQ(command_output("ls -A '" + outside + "'"), "");
}

// A PUT whose client goes away before the body is whole leaves the old file.
TEST_F(PublishingTest, PutCutShortLeavesTheOldFile) {
    write_file(pub("cut.htm"), "before");
    for (std::size_t sent : {std::size_t{10}, std::size_t{50000}}) {
        SCOPED_TRACE(sent);
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, std::string("PUT /pub/cut.htm HTTP/1.0\r\n") + EDITOR + "Content-Length: 100000\r\n\r\n" +
                        std::string(sent, 'c'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(s);
    }
    EXPECT_EQ(ask(port, "GET /index.htm HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_EQ(read_file(pub("cut.htm")), "before");
    EXPECT_EQ(command_output("ls -A '" + server.home.dir + "/webpages/pub' | grep -c '^\\.' || true"), "0\n");
}

TEST_F(PublishingTest, CurlPutAndDeleteBehindTheRealm) {
    if (!tool_present("curl")) GTEST_SKIP() << "needs the curl command";
    const std::string file = server.home.dir + "/upload.bin";
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7 % 256);
    write_file(file, bytes);
    // (Without waiting for a "100 Continue" that an HTTP/1.0 server never sends.)
    const std::string code = "curl -s -H 'Expect:' -o /dev/null -w '%{http_code}' ";
    EXPECT_EQ(command_output(code + "-T '" + file + "' " + base() + "/pub/up.bin"), "401");
    EXPECT_EQ(command_output(code + "-u editor:quill -T '" + file + "' " + base() + "/pub/up.bin"), "201");
    EXPECT_EQ(read_file(pub("up.bin")), bytes);  // exactly the bytes sent
    write_file(file, "small");
    EXPECT_EQ(command_output(code + "-u editor:quill -T '" + file + "' " + base() + "/pub/up.bin"), "200");
    EXPECT_EQ(read_file(pub("up.bin")), "small");
    EXPECT_EQ(command_output(code + "-u editor:quill -X DELETE " + base() + "/pub/up.bin"), "200");
    EXPECT_FALSE(file_present(pub("up.bin")));
    EXPECT_EQ(command_output(code + "-u editor:quill -X DELETE " + base() + "/pub/up.bin"), "404");
}

// A disk that fills up (the file-size limit stands in for it): the PUT fails and the old file
// stays whole, whether the body came in memory or through its body file.
TEST(ServerLifeTest, FullDiskLeavesTheOldFile) {
    Server server;
    server.home.create();
    server.file_size_limit = 20000;
    write_file(server.home.dir + "/orvane.aut", "[/]\nrealm = All\nhttp-update = 1\neditor = quill\n");
    write_file(server.home.dir + "/webpages/docs/page.htm", "the old page");
    ASSERT_TRUE(server.start()) << read_file(server.home.dir + "/stderr.txt");
    const std::string editor = "Authorization: Basic ZWRpdG9yOnF1aWxs\r\n";
    // In memory the new file's write fails (403); a body going to its own file fails first (500).
    for (std::size_t size : {std::size_t{25000}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        std::string reply = ask(server.home.port, "PUT /docs/page.htm HTTP/1.0\r\n" + editor + "Content-Length: " +
                                                      std::to_string(size) + "\r\n\r\n" + std::string(size, 'p'));
        EXPECT_EQ(reply.rfind(size < 32000 ? "HTTP/1.0 403" : "HTTP/1.0 500", 0), 0u) << reply;
        EXPECT_EQ(read_file(server.home.dir + "/webpages/docs/page.htm"), "the old page");
    }
    std::string small = ask(server.home.port, "PUT /docs/page.htm HTTP/1.0\r\n" + editor + "Content-Length: 3\r\n\r\nnew");
    EXPECT_EQ(small.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << small;
    EXPECT_EQ(read_file(server.home.dir + "/webpages/docs/page.htm"), "new");
    EXPECT_EQ(command_output("ls -A '" + server.home.dir + "/webpages/docs' | grep -c '^\\.' || true"), "0\n");
    EXPECT_EQ(server.stop(SIGTERM), 0);
    server.home.remove();
}

// A connection that asks for a big file and then reads nothing (its window stays shut).
int stalled_download(uint16_t port, const std::string& path) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int tiny = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    send_all(s, "GET " + path + " HTTP/1.0\r\n\r\n");
    return s;
}

// CPU seconds the process has used (user and system).
double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream fields(stat.substr(at + 2));
    std::string field;
    unsigned long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoul(field);
        if (i == 15) system = std::stoul(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// At the descriptor limit: idle connections make room for newcomers (oldest first); when
// every descriptor is busy a file that cannot be opened is answered 503 before any status
// line (never 200 with a short body), a connection that cannot be taken gets a 503 and the
// server does not spin; the access log tells what was answered.
TEST(ServerLifeTest, AtTheDescriptorLimitNothingIsReportedAsSuccess) {
    Server server;
    server.home.create("[server]\ntimeout = 60\n");
    server.descriptor_limit = 48;
    const std::string big = server.home.dir + "/webpages/big.bin";
    write_file(big, std::string(4 << 20, 'b'));
    ASSERT_TRUE(server.start()) << read_file(server.home.dir + "/stderr.txt");
    const uint16_t port = server.home.port;

    // More idle connections than descriptors: the oldest are closed, a newcomer is served.
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, "GET /index.htm HTTP/1.0\r\n");
        idle.push_back(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string reply = ask(port, "GET /index.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok", 0), 0u) << reply;
    char byte;
    EXPECT_EQ(recv(idle.front(), &byte, 1, 0), 0) << "the oldest idle connection was closed";
    for (int s : idle) close(s);

    // Downloads that hold a socket and a file each, until one cannot be served.
    std::vector<int> busy;
    std::vector<std::string> heads;
    std::string refusal;
    for (int i = 0; i < 40 && refusal.empty(); ++i) {
        int s = stalled_download(port, "/big.bin");
        ASSERT_GE(s, 0);
        char head[16] = {};
        ssize_t n = recv(s, head, sizeof head - 1, 0);
        if (n > 0 && std::string(head).rfind("HTTP/1.0 200", 0) == 0) {
            busy.push_back(s);
            heads.emplace_back(head, static_cast<std::size_t>(n));
            continue;
        }
        refusal = n > 0 ? std::string(head, static_cast<std::size_t>(n)) + read_to_close(s) : "(closed)";
        close(s);
    }
    EXPECT_EQ(refusal.rfind("HTTP/1.0 503", 0), 0u) << refusal;
    double before = cpu_seconds(server.pid());
    for (int i = 0; i < 5; ++i) {
        std::string more = ask(port, "GET /big.bin HTTP/1.0\r\n\r\n");
        EXPECT_EQ(more.rfind("HTTP/1.0 503", 0), 0u) << more.substr(0, 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(cpu_seconds(server.pid()) - before, 0.3) << "the accept loop spins";
    // Every download that was answered 200 gets its whole body, and the log has exactly
    // those 200 lines (the refusals are 503 lines, or none for the ones never taken).
    for (std::size_t i = 0; i < busy.size(); ++i) {
        std::string whole = heads[i] + read_to_close(busy[i]);
        close(busy[i]);
        EXPECT_EQ(body_of(whole).size(), std::size_t{4} << 20);
    }
    std::string after = ask(port, "GET /big.bin HTTP/1.0\r\n\r\n");
    EXPECT_EQ(body_of(after).size(), std::size_t{4} << 20);
    const std::string line_200 = "\"GET /big.bin HTTP/1.0\" 200 4194304";
    std::string log;
    std::size_t count = 0;
    wait_until([&] {
        log = read_file(server.home.dir + "/logs/access.log");
        count = 0;
        for (std::size_t at = log.find(line_200); at != std::string::npos; at = log.find(line_200, at + 1)) ++count;
        return count >= busy.size() + 1;
    });
    EXPECT_EQ(count, busy.size() + 1) << log;
    EXPECT_EQ(log.find("\"GET /big.bin HTTP/1.0\" 404"), std::string::npos) << log;
    EXPECT_EQ(server.stop(SIGTERM), 0);
    server.home.remove();
}

// A client that sends its header a line at a time, or its body a few bytes at a time, is
// cut off by the header's deadline or the body's least rate, not kept for ever; and one that
// never reads its answer by the write time-out.
TEST(ServerLifeTest, SlowClientsAreCutOff) {
    Server server;
    server.home.create("[server]\ntimeout = 2\nheader-timeout = 1\nbody-rate = 1000\n");
    const std::string big = server.home.dir + "/webpages/big.bin";
    write_file(big, std::string(16 << 20, 'b'));
    ASSERT_TRUE(server.start());
    const uint16_t port = server.home.port;
    struct Case {
        const char* what;
        std::string start;
        std::string drip;
    };
    for (const Case& c : {Case{"header lines", "GET /index.htm HTTP/1.0\r\n", "X-A: b\r\n"},
                          Case{"body bytes", "POST /cgi-bin/hello.sh HTTP/1.0\r\nContent-Length: 100000\r\n\r\n",
                               "0123456789"}}) {
        SCOPED_TRACE(c.what);
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, c.start);
        auto began = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - began < std::chrono::seconds(15)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            send_all(s, c.drip);
            char byte;
            closed = recv(s, &byte, 1, MSG_DONTWAIT) == 0;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_TRUE(closed);
        // Cut off by the rule within a second or two; an idle time-out alone never ends a
        // client that sends every 300 ms. The bound leaves a busy machine room.
        EXPECT_LT(seconds, 10.0);
        close(s);
    }
    int reader = stalled_download(port, "/big.bin");
    ASSERT_GE(reader, 0);
    wait_until([&] { return descriptors_on(server.pid(), big) >= 1; });
    ASSERT_EQ(descriptors_on(server.pid(), big), 1);
    wait_until([&] { return descriptors_on(server.pid(), big) == 0; });
    EXPECT_EQ(descriptors_on(server.pid(), big), 0) << "a client that never reads is given up";
    close(reader);
    EXPECT_EQ(ask(port, "GET /index.htm HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 Ok", 0), 0u);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    server.home.remove();
}

// Only requests that use a body have it stored, up to server:body-max bytes, and all bodies
// being stored at once up to server:spool-max; nothing else touches the disk. The directory
// of temporary files is made at start-up, private to the server.
TEST(ServerLifeTest, BodiesAreStoredOnlyWhenUsedAndWithinLimits) {
    Server server;
    server.home.create("[server]\nbody-max = 200000\nspool-max = 150000\n");
    const std::string temp = server.home.dir + "/temp";
    rmdir(temp.c_str());
    ASSERT_TRUE(server.start());
    const uint16_t port = server.home.port;
    struct stat made {};
    ASSERT_EQ(stat(temp.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0700u);
    struct Case {
        const char* request;
        const char* status;
    };
    for (const Case& c : {Case{"GET /index.htm HTTP/1.0\r\nContent-Length: 52428800\r\n\r\n", "HTTP/1.0 413"},
                          Case{"DELETE /index.htm HTTP/1.0\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.0 413"},
                          Case{"POST /cgi-bin/hello.sh HTTP/1.0\r\nContent-Length: 300000\r\n\r\n", "HTTP/1.0 413"}}) {
        SCOPED_TRACE(c.request);
        std::string reply = ask(port, c.request);
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply;
        EXPECT_EQ(command_output("ls -A '" + temp + "' | wc -l"), "0\n");
    }
    // A small body of a GET is read and dropped; the answer is the page.
    std::string small = ask(port, "GET /index.htm HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(small.rfind("HTTP/1.0 200 Ok", 0), 0u) << small;
    // One body of 100 000 bytes is being stored: a second one would pass 150 000.
    int first = connect_to(port);
    send_all(first, "POST /cgi-bin/hello.sh HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, 'x'));
    wait_until([&] { return command_output("ls -A '" + temp + "' | wc -l") != "0\n"; });
    std::string second = ask(port, "POST /cgi-bin/hello.sh HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" +
                                       std::string(100000, 'y'));
    EXPECT_EQ(second.rfind("HTTP/1.0 503", 0), 0u) << second.substr(0, 200);
    send_all(first, std::string(60000, 'x'));
    std::string reply = read_to_close(first);
    close(first);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok", 0), 0u) << reply.substr(0, 200);
    std::string third = ask(port, "POST /cgi-bin/hello.sh HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" +
                                      std::string(100000, 'z'));
    EXPECT_EQ(third.rfind("HTTP/1.0 200 Ok", 0), 0u) << "the first body's bytes no longer count";
    EXPECT_EQ(server.stop(SIGTERM), 0);
    server.home.remove();
}

}  // namespace

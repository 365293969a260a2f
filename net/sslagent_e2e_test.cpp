// End-to-end: the real orvane binary with the SSL agent, on free loopback ports. A test
// certificate authority and the server's certificates are made at test time with the
// openssl command; curl and openssl s_client speak to the HTTPS port as users would, and a
// small OpenSSL client of our own does what they cannot (stall, send garbage, cut records).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/ports.h"
#include "tests/process.h"
#include "tests/tools.h"
#include "tests/util_support.h"
#include "tests/waiting.h"

namespace {

// What the server sends until it ends the connection, or until `seconds` pass without a
// byte; `ended` (when given) says whether the server ended it (a close or a reset).
std::string read_to_close(int s, bool* ended = nullptr, int seconds = 5) {
    timeval tv{seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (ended) *ended = n == 0 || errno == ECONNRESET;
        return out;
    }
}

// The port of one end of a connected socket: its own (`peer` false) or the other's.
uint16_t port_of(int s, bool peer) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    int got = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&a), &size)
                   : getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    return got == 0 ? ntohs(a.sin_port) : 0;
}

// What each open descriptor of the process `pid` refers to (a file's name, "socket:[N]").
std::vector<std::string> descriptor_targets(pid_t pid) {
    std::vector<std::string> targets;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fds.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[512];
            ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
            if (n > 0) targets.emplace_back(target, static_cast<std::size_t>(n));
        }
        closedir(dir);
    }
    return targets;
}

// Whether the server process has accepted the client's connection `s` and holds it open.
// The system's table of TCP sockets gives the inode of the server's end, which is 0 while
// the connection waits in the listening queue and again once the server has closed it;
// the server holds it when one of its descriptors is that socket.
bool held_by_server(pid_t pid, int s) {
    const unsigned server_port = port_of(s, true), client_port = port_of(s, false);
    if (server_port == 0 || client_port == 0) return false;
    unsigned long inode = 0;
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    while (inode == 0 && std::getline(table, line)) {
        unsigned local = 0, remote = 0;
        unsigned long node = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local, &remote,
                        &node) == 3 &&
            local == server_port && remote == client_port)
            inode = node;
    }
    if (inode == 0) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    for (const std::string& target : descriptor_targets(pid))
        if (target == wanted) return true;
    return false;
}

// A certificate for `name` signed by the test CA in `dir` (key readable by its owner only).
std::string make_certificate(const std::string& dir, const std::string& name, const std::string& subject,
                             const std::string& extensions) {
    return "cd '" + dir + "' && (umask 077; openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '" +
           subject + "' -keyout " + name + ".key -out " + name + ".csr) 2>/dev/null && printf '" + extensions +
           "' > " + name + ".ext && openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial" +
           " -days 2 -extfile " + name + ".ext -out " + name + ".crt 2>/dev/null; ";
}

// The server's home with its HTTPS service: certificates for localhost (the default),
// alpha.test and beta.test (by SNI), a client certificate for alice.
struct Home {
    std::string dir;
    uint16_t port = 0;   // HTTP
    uint16_t https = 0;  // HTTPS

    bool create(const std::string& ssl_extra = "") {
        char tmpl[] = "/tmp/orvane-ssl-XXXXXX";
        dir = mkdtemp(tmpl);
        port = free_port();
        do https = free_port(); while (https == port);
        for (const char* sub : {"/webpages", "/webpages/docs", "/webpages/private", "/webpages/certs",
                                "/webpages/pub", "/logs", "/ssl", "/cgi-bin", "/temp"})
            mkdir((dir + sub).c_str(), 0755);
        write_file(dir + "/ovwin.ini", "[PORT]\nVALUE=" + std::to_string(port) +
                                           "\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n");
        write_file(dir + "/orvane.cfg",
                   "[server]\nipaddress = 127.0.0.1\nrefresh = 0\nkeep-alive = 1\nkeep-alive-max = 10\n"
                   "[ssl-http]\nenabled = 1\nconfig-file = sslhttp.cfs\n");
        write_file(dir + "/orvane.aut",
                   "[/private]\nrealm = Private pages\nguest = orchid\n"
                   "[/certs]\nrealm = Certificates\nalice = *SSL\n"
                   "[/pub]\nrealm = Publishing\nhttp-update = 1\neditor = quill\n");
        write_file(dir + "/webpages/index.htm", "<P>Home</P>\n");
        write_file(dir + "/webpages/docs/index.htm", "<P>Docs</P>\n");
        write_file(dir + "/webpages/private/index.htm", "<P>Secret</P>\n");
        write_file(dir + "/webpages/certs/index.htm", "<P>Alice</P>\n");
        write_file(dir + "/cgi-bin/env.sh",
                   "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s %s\\n' \"$HTTPS\" \"$SERVER_PORT\"\n");
        chmod((dir + "/cgi-bin/env.sh").c_str(), 0755);
        std::string big(300000, 'x');
        for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
        write_file(dir + "/webpages/big.txt", big);
        // The HTTPS port is `port` of the file plus the port base (the HTTP port minus 80).
        // A stalled handshake is ended after 8 s: long enough for a loaded machine to serve
        // other clients (and finish the handshakes it holds) well before, which the tests of
        // stalled and reloaded connections count on.
        int relative = static_cast<int>(https) - (static_cast<int>(port) - 80);
        write_file(dir + "/sslhttp.cfs",
                   "[server]\nport = " + std::to_string(relative) +
                       "\ncertificate = ssl/localhost.crt\nkey = ssl/localhost.key\n"
                       "handshake-timeout = 8\nhandshake-limit = 3\n"
                       "client-certificates = optional\nclient-ca = ssl/ca.crt\n" + ssl_extra +
                       "[host:alpha.test]\ncertificate = ssl/alpha.test.crt\nkey = ssl/alpha.test.key\n"
                       "[host:beta.test]\ncertificate = ssl/beta.test.crt\nkey = ssl/beta.test.key\n");
        std::string ssl = dir + "/ssl";
        std::string script =
            "cd '" + ssl + "' && (umask 077; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes" +
            " -days 2 -subj '/CN=Orvane Test CA' -keyout ca.key -out ca.crt) 2>/dev/null; " +
            make_certificate(ssl, "localhost", "/CN=localhost/O=first", "subjectAltName=DNS:localhost,IP:127.0.0.1") +
            make_certificate(ssl, "alpha.test", "/CN=alpha.test", "subjectAltName=DNS:alpha.test") +
            make_certificate(ssl, "beta.test", "/CN=beta.test", "subjectAltName=DNS:beta.test") +
            make_certificate(ssl, "alice", "/CN=alice", "extendedKeyUsage=clientAuth");
        return std::system(script.c_str()) == 0 && access((ssl + "/alice.crt").c_str(), R_OK) == 0;
    }
    void remove() const {
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// The most descriptors the server may open (0: as inherited), set in the child before the
// binary runs.
rlim_t child_descriptor_limit = 0;
void limit_descriptors() {
    if (!child_descriptor_limit) return;
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = child_descriptor_limit;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The server's open descriptors, and how many of them are open on a name ending in `file`.
std::size_t open_descriptors(pid_t pid, const std::string& file = "") {
    std::size_t count = 0;
    for (const std::string& target : descriptor_targets(pid))
        if (file.empty() || target.ends_with(file)) ++count;
    return count;
}

struct Server : ServerProcess {
    Home home;
    rlim_t descriptor_limit = 0;  // when set, the server's open descriptors stay below it

    // Starts the binary; true once the HTTP port answers (and the HTTPS port, when `https`).
    bool start(bool https = true) {
        child_descriptor_limit = descriptor_limit;
        launch_headless(home.dir, {}, limit_descriptors);
        return https ? wait_listening({home.port, home.https}) : wait_listening({home.port});
    }
    std::string console() const { return read_file(home.dir + "/stdout.txt"); }
};

// Waits until the server's console holds `needle`.
bool wait_console(const Server& server, const std::string& needle) {
    return wait_until([&] { return server.console().find(needle) != std::string::npos; });
}

// A TLS client on a socket of its own, trusting the test CA.
struct Client {
    SSL_CTX* ctx = nullptr;
    SSL* tls = nullptr;
    int socket = -1;

    explicit Client(const std::string& ca) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    ~Client() {
        if (tls) SSL_free(tls);
        if (socket >= 0) close(socket);
        SSL_CTX_free(ctx);
    }
    bool connect_tcp(uint16_t port) {
        socket = connect_to(port);
        return socket >= 0;
    }
    // The handshake on the connected socket; true when it completed and verified.
    bool handshake(const char* server_name = "localhost", bool verify = true) {
        tls = SSL_new(ctx);
        SSL_set_fd(tls, socket);
        SSL_set_tlsext_host_name(tls, server_name);
        if (verify) SSL_set1_host(tls, server_name);
        else SSL_set_verify(tls, SSL_VERIFY_NONE, nullptr);
        bool ok = SSL_connect(tls) == 1;
        ERR_clear_error();
        return ok;
    }
    // The subject of the server's certificate in one line.
    std::string peer_subject() const {
        X509* peer = SSL_get0_peer_certificate(tls);
        if (!peer) return "";
        char* line = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0);
        std::string out = line ? line : "";
        OPENSSL_free(line);
        return out;
    }
    // Sends the request and reads what the first record brings (the status line at least).
    std::string ask_head(const std::string& request) {
        if (SSL_write(tls, request.data(), static_cast<int>(request.size())) <= 0) return "";
        char buf[512];
        int n = SSL_read(tls, buf, sizeof buf);
        ERR_clear_error();
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
    // Everything the server sends until it ends the connection.
    std::string rest() {
        std::string out;
        char buf[16384];
        for (int n; (n = SSL_read(tls, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ERR_clear_error();
        return out;
    }
    // Sends the request and reads one reply of Content-Length bytes (or to the close).
    std::string ask(const std::string& request) {
        if (SSL_write(tls, request.data(), static_cast<int>(request.size())) <= 0) return "";
        std::string out;
        char buf[16384];
        for (;;) {
            std::size_t end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t at = out.find("Content-Length: ");
                if (at != std::string::npos && at < end &&
                    out.size() >= end + 4 + std::strtoul(out.c_str() + at + 16, nullptr, 10))
                    return out;
            }
            int n = SSL_read(tls, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ERR_clear_error();
        return out;
    }
};

class SslTest : public ::testing::Test {
protected:
    static Server server;
    static bool ready;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // the client writes to connections the server has closed
        if (!tool_present("openssl") || !tool_present("curl")) return;
        ASSERT_TRUE(server.home.create()) << "the test certificates could not be made";
        ASSERT_TRUE(server.start()) << read_file(server.home.dir + "/stdout.txt");
        ready = true;
    }
    static void TearDownTestSuite() {
        if (ready) {
            EXPECT_EQ(server.stop(), 0);
            // Nothing of a private key reaches the console or a log.
            std::string logs = command_output("cat '" + server.home.dir + "'/stdout.txt '" + server.home.dir + "'/logs/* 2>/dev/null");
            EXPECT_EQ(logs.find("PRIVATE KEY"), std::string::npos);
            std::string key = read_file(server.home.dir + "/ssl/localhost.key");
            std::size_t line = key.find('\n');
            if (line != std::string::npos) {
                EXPECT_EQ(logs.find(key.substr(line + 1, 40)), std::string::npos);
            }
        }
        server.home.remove();
    }
    void SetUp() override {
        if (!ready) GTEST_SKIP() << "needs the openssl and curl commands";
    }
    static std::string base() { return "https://localhost:" + std::to_string(server.home.https); }
    static std::string curl(const std::string& options) {
        return command_output("curl -s --cacert '" + server.home.dir + "/ssl/ca.crt' " + options);
    }
    static std::string ca() { return server.home.dir + "/ssl/ca.crt"; }
    // True when a fresh client can still fetch the home page over HTTPS.
    static bool serves() { return curl(base() + "/index.htm") == "<P>Home</P>\n"; }
};
Server SslTest::server;
bool SslTest::ready = false;

TEST_F(SslTest, CurlGetHeadKeepAliveRealmsAndRedirects) {
    EXPECT_EQ(curl(base() + "/index.htm"), "<P>Home</P>\n");
    std::string head = curl("-I " + base() + "/index.htm");
    EXPECT_EQ(head.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
    // A file larger than one turn of the agent arrives whole.
    EXPECT_EQ(curl(base() + "/big.txt"), read_file(server.home.dir + "/webpages/big.txt"));
    EXPECT_EQ(curl("-o /dev/null -o /dev/null -o /dev/null -H 'Connection: Keep-Alive' -w '%{num_connects} ' " +
                   base() + "/index.htm " + base() + "/big.txt " + base() + "/docs/"),
              "1 0 0 ");
    EXPECT_EQ(curl("-u guest:orchid " + base() + "/private/index.htm"), "<P>Secret</P>\n");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -u guest:nope " + base() + "/private/index.htm"), "401");
    // Redirects the server builds send the client back to the HTTPS port.
    std::string moved = curl("-i " + base() + "/docs");
    EXPECT_NE(moved.find("Location: " + base() + "/docs/\r\n"), std::string::npos) << moved;
    // Plain HTTP goes on beside it, with its own scheme.
    std::string plain = command_output("curl -s -i http://localhost:" + std::to_string(server.home.port) + "/docs");
    EXPECT_NE(plain.find("Location: http://localhost:" + std::to_string(server.home.port) + "/docs/\r\n"),
              std::string::npos)
        << plain;
}

TEST_F(SslTest, CgiAndPutOverHttps) {
    // The program learns that the request came over HTTPS, and on which port.
    EXPECT_EQ(curl(base() + "/cgi-bin/env.sh"), "on " + std::to_string(server.home.https) + "\n");
    EXPECT_EQ(command_output("curl -s http://127.0.0.1:" + std::to_string(server.home.port) + "/cgi-bin/env.sh"),
              " " + std::to_string(server.home.port) + "\n");
    // A body sent over TLS is stored whole.
    std::string body(40000, 'p');
    write_file(server.home.dir + "/put.txt", body);
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -u editor:quill -T '" + server.home.dir + "/put.txt' " + base() +
                   "/pub/new.txt"),
              "201");
    EXPECT_EQ(read_file(server.home.dir + "/webpages/pub/new.txt"), body);
}

TEST_F(SslTest, ClientCertificateSubjectIsTheUser) {
    const std::string ssl = server.home.dir + "/ssl/";
    EXPECT_EQ(curl("--cert " + ssl + "alice.crt --key " + ssl + "alice.key " + base() + "/certs/"), "<P>Alice</P>\n");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base() + "/certs/"), "401");
}

TEST_F(SslTest, ServerNameChoosesTheCertificate) {
    const std::string https = std::to_string(server.home.https);
    for (const char* name : {"alpha.test", "beta.test"}) {
        SCOPED_TRACE(name);
        // curl checks that the certificate is the host's own.
        EXPECT_EQ(curl("--resolve " + std::string(name) + ":" + https + ":127.0.0.1 https://" + name + ":" + https +
                       "/index.htm"),
                  "<P>Home</P>\n");
    }
    Client other(ca());
    ASSERT_TRUE(other.connect_tcp(server.home.https));
    ASSERT_TRUE(other.handshake("gamma.test", false));  // an unknown name gets the default certificate
    EXPECT_NE(other.peer_subject().find("CN=localhost"), std::string::npos) << other.peer_subject();
}

TEST_F(SslTest, OnlyTls12AndTls13AreOffered) {
    const std::string connect = " -connect 127.0.0.1:" + std::to_string(server.home.https) + " </dev/null 2>&1";
    struct Case {
        const char* options;
        bool accepted;
    } cases[] = {
        {"-tls1_3", true},
        {"-tls1_2", true},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string out = command_output(std::string("openssl s_client ") + c.options + connect);
        EXPECT_EQ(out.find("Cipher is (NONE)") == std::string::npos && out.find("Verification") != std::string::npos,
                  c.accepted)
            << out;
    }
    // SSL 3.0 (which the client refuses to speak): a hand-made ClientHello gets an alert or
    // a close, never a ServerHello.
    const unsigned char hello[] = {0x16, 0x03, 0x00, 0x00, 0x2f, 0x01, 0x00, 0x00, 0x2b, 0x03, 0x00,
                                   1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,
                                   12,   13,   14,   15,   16,   17,   18,   19,   20,   21,   22,
                                   23,   24,   25,   26,   27,   28,   29,   30,   31,   32,   0x00,
                                   0x00, 0x04, 0x00, 0x2f, 0x00, 0x35, 0x01, 0x00};
    int s = connect_to(server.home.https);
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, hello, sizeof hello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello));
    std::string answer = read_to_close(s);
    close(s);
    EXPECT_TRUE(answer.empty() || answer[0] == 0x15) << "first byte " << static_cast<int>(answer[0]);
    EXPECT_TRUE(serves());
}

TEST_F(SslTest, GarbageAndTruncatedRecordsEndOnlyTheirConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"plain HTTP on the HTTPS port", "GET / HTTP/1.0\r\n\r\n"},
        {"a record longer than allowed", std::string("\x16\x03\x01\xff\xff", 5) + std::string(64, 'A')},
        {"random bytes", std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, '\x5a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int s = connect_to(server.home.https);
        ASSERT_GE(s, 0);
        (void)send(s, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        std::string answer = read_to_close(s);  // the server ends the connection
        close(s);
        EXPECT_TRUE(answer.empty() || answer[0] == 0x15);
    }
    // A record cut short after the handshake, then the client's end.
    {
        Client cut(ca());
        ASSERT_TRUE(cut.connect_tcp(server.home.https));
        ASSERT_TRUE(cut.handshake());
        const char partial[] = "\x17\x03\x03\x01\x00partial";
        (void)send(cut.socket, partial, sizeof partial - 1, MSG_NOSIGNAL);
        shutdown(cut.socket, SHUT_WR);
        // The server ends the connection at the client's end, well before the 30 s an idle
        // connection is given (which would end it too).
        bool ended = false;
        (void)read_to_close(cut.socket, &ended, 10);
        EXPECT_TRUE(ended);
    }
    // A record whose data is no request gets an error reply over TLS.
    {
        Client junk(ca());
        ASSERT_TRUE(junk.connect_tcp(server.home.https));
        ASSERT_TRUE(junk.handshake());
        std::string reply = junk.ask("\x01\x02 \x03\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.0 501 Not implemented\r\n", 0), 0u) << reply;
    }
    EXPECT_TRUE(serves());
}

TEST_F(SslTest, StalledHandshakesHoldNobodyAndAreLimited) {
    const pid_t pid = server.pid();
    auto held = [&](int s) { return held_by_server(pid, s); };
    // Two clients that connect and never speak do not keep others waiting: a fresh client is
    // served while the server still holds both in their handshakes (had it waited for them,
    // their time-out would have closed them first).
    std::vector<int> silent;
    for (int i = 0; i < 2; ++i) {
        silent.push_back(connect_to(server.home.https));
        ASSERT_GE(silent.back(), 0);
        ASSERT_TRUE(wait_until([&] { return held(silent.back()); }));
    }
    EXPECT_TRUE(serves());
    for (int s : silent) EXPECT_TRUE(held(s));
    // With the limit of 3 reached, a further client waits in the listening queue until the
    // time-out has ended one of them, and only then is it accepted; its handshake and request
    // go through, and HTTP goes on meanwhile.
    silent.push_back(connect_to(server.home.https));
    ASSERT_GE(silent.back(), 0);
    ASSERT_TRUE(wait_until([&] { return held(silent.back()); }));
    Client later(ca());
    ASSERT_TRUE(later.connect_tcp(server.home.https));
    EXPECT_NE(command_output("curl -s http://127.0.0.1:" + std::to_string(server.home.port) + "/index.htm"), "");
    ASSERT_TRUE(wait_until([&] { return held(later.socket); }));
    bool one_ended = false;
    for (int s : silent) one_ended = one_ended || !held(s);
    EXPECT_TRUE(one_ended) << "a fourth connection was accepted while three were in handshake";
    ASSERT_TRUE(later.handshake());
    EXPECT_NE(later.ask("GET /index.htm HTTP/1.0\r\n\r\n").find("<P>Home</P>"), std::string::npos);
    for (int s : silent) {
        bool ended = false;
        EXPECT_EQ(read_to_close(s, &ended, WAIT_SECONDS), "");
        EXPECT_TRUE(ended);  // by the server's time-out
        close(s);
    }
    EXPECT_TRUE(serves());
    EXPECT_NE(server.console().find("handshakes in progress"), std::string::npos);
}

TEST_F(SslTest, HangupReloadsCertificatesWithoutDroppingConnections) {
    // The new certificate is in the files before anything connects: the server reads them
    // only when told to.
    const std::string ssl = server.home.dir + "/ssl";
    ASSERT_EQ(std::system(make_certificate(ssl, "localhost", "/CN=localhost/O=second",
                                           "subjectAltName=DNS:localhost,IP:127.0.0.1")
                              .c_str()),
              0);
    // A connection the server has accepted before the reload, still to do its handshake.
    Client early(ca());
    ASSERT_TRUE(early.connect_tcp(server.home.https));
    ASSERT_TRUE(wait_until([&] { return held_by_server(server.pid(), early.socket); }));
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(wait_console(server, "certificates reloaded from sslhttp.cfs")) << server.console();
    // The early connection is still there and is served, with the certificate it began with.
    ASSERT_TRUE(early.handshake());
    EXPECT_NE(early.peer_subject().find("O=first"), std::string::npos) << early.peer_subject();
    std::string reply = early.ask("GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
    // A connection after it gets the new one.
    Client late(ca());
    ASSERT_TRUE(late.connect_tcp(server.home.https));
    ASSERT_TRUE(late.handshake());
    EXPECT_NE(late.peer_subject().find("O=second"), std::string::npos) << late.peer_subject();
}

// Downloads cut off every way a client can cut them (a reset, a close while the answer is
// still being written, a close after a second request), some across a restart, leave no
// descriptor of the file open in the server.
TEST_F(SslTest, InterruptedDownloadsLeaveNoFileOpen) {
    write_file(server.home.dir + "/webpages/cut.bin", std::string(4 << 20, 'c'));
    const pid_t pid = server.pid();
    for (int i = 0; i < 24; ++i) {
        if (i == 12) kill(pid, SIGHUP);
        Client client(ca());
        ASSERT_TRUE(client.connect_tcp(server.home.https));
        ASSERT_TRUE(client.handshake());
        std::string head = client.ask_head("GET /cut.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << head;
        switch (i % 3) {
        case 0: {  // a reset
            linger abort{1, 0};
            setsockopt(client.socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            break;
        }
        case 1: break;  // a plain close
        case 2: {  // a second request behind the first
            static constexpr std::string_view second = "GET /cut.bin HTTP/1.0\r\n\r\n";
            (void)SSL_write(client.tls, second.data(), static_cast<int>(second.size()));
            break;
        }
        }
    }
    EXPECT_TRUE(wait_until([&] { return open_descriptors(pid, "/cut.bin") == 0; }))
        << open_descriptors(pid, "/cut.bin") << " descriptors of the file are still open";
    EXPECT_TRUE(serves());
}

// At the descriptor limit a file that cannot be opened is answered 503 before its status
// line goes, never "200 Ok" with a body cut off; every 200 brings its whole body.
TEST(SslStartTest, AFileThatCannotBeOpenedIsNotAnsweredOk) {
    if (!tool_present("openssl")) GTEST_SKIP() << "needs the openssl command";
    signal(SIGPIPE, SIG_IGN);
    Server server;
    ASSERT_TRUE(server.home.create());
    const std::size_t big = std::size_t{4} << 20;
    write_file(server.home.dir + "/webpages/big.bin", std::string(big, 'b'));
    const rlim_t limit = 64;
    server.descriptor_limit = limit;
    ASSERT_TRUE(server.start()) << server.console();
    const std::string ca = server.home.dir + "/ssl/ca.crt";
    // Connections that each hold a socket of the server, leaving a few descriptors for files.
    const std::size_t in_use = open_descriptors(server.pid());
    ASSERT_LT(in_use + 16, limit);
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i + in_use + 8 < limit; ++i) {
        clients.push_back(std::make_unique<Client>(ca));
        ASSERT_TRUE(clients.back()->connect_tcp(server.home.https));
        ASSERT_TRUE(clients.back()->handshake()) << i;
    }
    // Each one starts a download and stops reading it, holding a file, until one is refused.
    std::vector<std::pair<Client*, std::string>> downloads;
    std::string refusal;
    for (auto& client : clients) {
        std::string head = client->ask_head("GET /big.bin HTTP/1.0\r\n\r\n");
        if (head.rfind("HTTP/1.0 200 Ok\r\n", 0) == 0) {
            downloads.emplace_back(client.get(), head);
            continue;
        }
        refusal = head + client->rest();
        break;
    }
    EXPECT_EQ(refusal.rfind("HTTP/1.0 503", 0), 0u) << refusal;
    EXPECT_FALSE(downloads.empty());
    for (auto& [client, head] : downloads) {
        std::string whole = head + client->rest();
        std::size_t end = whole.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(whole.size() - end - 4, big);
    }
    clients.clear();
    EXPECT_TRUE(wait_until([&] { return open_descriptors(server.pid(), "/big.bin") == 0; }));
    EXPECT_EQ(server.stop(), 0);
    server.home.remove();
}

// A certificate or key that cannot be used keeps the HTTPS port closed; HTTP goes on, and
// the port opens once the files are mended and the server is told (SIGHUP).
TEST(SslStartTest, UnusableKeysKeepTheHttpsPortClosed) {
    if (!tool_present("openssl")) GTEST_SKIP() << "needs the openssl command";
    struct Case {
        const char* what;
        const char* spoil;  // run in the home's ssl directory
        const char* mend;
        const char* message;
    } cases[] = {
        {"key readable by others", "chmod 644 localhost.key", "chmod 600 localhost.key",
         "ARKSSL: key file ssl/localhost.key is readable by others than its owner"},
        {"certificate missing", "mv localhost.crt away.crt", "mv away.crt localhost.crt",
         "ARKSSL: cannot read certificate file ssl/localhost.crt"},
        {"key of another certificate", "cp localhost.key good.key && cp alpha.test.key localhost.key",
         "cp good.key localhost.key",
         "ARKSSL: key file ssl/localhost.key does not match certificate file ssl/localhost.crt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        ASSERT_TRUE(server.home.create());
        const std::string in_ssl = "cd '" + server.home.dir + "/ssl' && ";
        ASSERT_EQ(std::system((in_ssl + c.spoil).c_str()), 0);
        ASSERT_TRUE(server.start(false)) << server.console();
        EXPECT_TRUE(wait_console(server, "ARKSSL: HTTPS port stays closed")) << server.console();
        EXPECT_NE(server.console().find(c.message), std::string::npos) << server.console();
        EXPECT_EQ(connect_to(server.home.https), -1);
        EXPECT_NE(command_output("curl -s http://127.0.0.1:" + std::to_string(server.home.port) + "/index.htm"), "");
        ASSERT_EQ(std::system((in_ssl + c.mend).c_str()), 0);
        kill(server.pid(), SIGHUP);
        EXPECT_TRUE(wait_console(server, "ARKSSL: ready for HTTPS connections")) << server.console();
        EXPECT_EQ(command_output("curl -s --cacert '" + server.home.dir + "/ssl/ca.crt' https://localhost:" +
                      std::to_string(server.home.https) + "/index.htm"),
                  "<P>Home</P>\n");
        EXPECT_EQ(server.stop(), 0);
        server.home.remove();
    }
}

// A taken HTTPS port is retried with the next port base, as the HTTP port is.
TEST(SslStartTest, TakenPortTriesTheNextPortBase) {
    if (!tool_present("openssl") || !tool_present("curl")) GTEST_SKIP() << "needs the openssl and curl commands";
    Server server;
    ASSERT_TRUE(server.home.create());
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.home.https);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(blocker, 1);
    const uint16_t taken = server.home.https;
    uint16_t next = free_port();
    // The file's port plus portbase1 is `next`.
    int file_port = static_cast<int>(taken) - (static_cast<int>(server.home.port) - 80);
    write_file(server.home.dir + "/orvane.cfg", read_file(server.home.dir + "/orvane.cfg") +
                                                    "[server]\nportbase1 = " + std::to_string(next - file_port) + "\n");
    server.home.https = next;
    ASSERT_TRUE(server.start()) << server.console();
    // The port may answer before the console has the lines that tell of it.
    EXPECT_TRUE(wait_console(server, "ARKSSL: ready for HTTPS connections on port " + std::to_string(next)))
        << server.console();
    EXPECT_NE(server.console().find("ARKSSL: could not open HTTPS port " + std::to_string(taken)), std::string::npos)
        << server.console();
    EXPECT_EQ(command_output("curl -s --cacert '" + server.home.dir + "/ssl/ca.crt' https://localhost:" + std::to_string(next) +
                  "/index.htm"),
              "<P>Home</P>\n");
    EXPECT_EQ(server.stop(), 0);
    close(blocker);
    server.home.remove();
}


// A reload that changes the file's port moves HTTPS to it: the new port answers, the old
// one is closed, and a connection accepted before goes on. A new port that cannot be
// opened is reported and the one in use stays, with the server still up.
TEST(SslStartTest, ReloadMovesTheHttpsPortToItsNewNumber) {
    if (!tool_present("openssl") || !tool_present("curl")) GTEST_SKIP() << "needs the openssl and curl commands";
    signal(SIGPIPE, SIG_IGN);
    Server server;
    ASSERT_TRUE(server.home.create());
    write_file(server.home.dir + "/orvane.cfg",
               read_file(server.home.dir + "/orvane.cfg") + "[serverlog]\nenabled = 1\nfilename = server.log\n");
    ASSERT_TRUE(server.start()) << server.console();
    const std::string ca = server.home.dir + "/ssl/ca.crt";
    const int port_base = static_cast<int>(server.home.port) - 80;
    const std::string file = server.home.dir + "/sslhttp.cfs";
    // Rewrites the file's port so that it opens on `port`.
    auto set_port = [&](uint16_t from, uint16_t to) {
        std::string text = read_file(file);
        const std::string old_line = "port = " + std::to_string(static_cast<int>(from) - port_base) + "\n";
        std::size_t at = text.find(old_line);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, old_line.size(), "port = " + std::to_string(static_cast<int>(to) - port_base) + "\n");
        write_file(file, text);
    };
    auto fetch = [&](uint16_t port) {
        return command_output("curl -s --cacert '" + ca + "' https://localhost:" + std::to_string(port) + "/index.htm");
    };
    const uint16_t first = server.home.https;
    Client early(ca);
    ASSERT_TRUE(early.connect_tcp(first));
    ASSERT_TRUE(early.handshake());
    std::string reply = early.ask("GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    ASSERT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;

    uint16_t second = free_port();
    release_port(second);
    ASSERT_NO_FATAL_FAILURE(set_port(first, second));
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(wait_console(server, "ARKSSL: ready for HTTPS connections on port " + std::to_string(second)))
        << server.console();
    EXPECT_EQ(fetch(second), "<P>Home</P>\n");
    EXPECT_TRUE(wait_until([&] { return connect_to(first) < 0; })) << "the old HTTPS port still answers";
    reply = early.ask("GET /docs/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_NE(reply.find("<P>Docs</P>"), std::string::npos) << reply;

    // A port someone else holds: reported, and HTTPS stays where it is.
    uint16_t third = free_port();
    release_port(third);
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(third);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    ASSERT_NO_FATAL_FAILURE(set_port(second, third));
    kill(server.pid(), SIGHUP);
    EXPECT_TRUE(wait_console(server, "ARKSSL: the HTTPS port stays " + std::to_string(second))) << server.console();
    EXPECT_TRUE(wait_until([&] {
        return command_output("cat '" + server.home.dir + "'/logs/server.log 2>/dev/null")
                   .find("ARKSSL: could not open HTTPS port " + std::to_string(third)) != std::string::npos;
    })) << command_output("ls -R '" + server.home.dir + "'");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(fetch(second), "<P>Home</P>\n");
    EXPECT_NE(command_output("curl -s http://127.0.0.1:" + std::to_string(server.home.port) + "/index.htm"), "");
    // Once the port is free the next reload takes it.
    close(blocker);
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(wait_console(server, "ARKSSL: ready for HTTPS connections on port " + std::to_string(third)))
        << server.console();
    EXPECT_EQ(fetch(third), "<P>Home</P>\n");
    EXPECT_EQ(server.stop(), 0);
    server.home.remove();
}


// With ssl-http:hsts-max-age set, every kind of answer over HTTPS carries the
// Strict-Transport-Security field once, and no answer over plain HTTP does; without it
// (the shared server of SslTest) none does.
TEST(SslStartTest, StrictTransportSecurityGoesOverHttpsOnly) {
    if (!tool_present("openssl") || !tool_present("curl")) GTEST_SKIP() << "needs the openssl and curl commands";
    Server server;
    ASSERT_TRUE(server.home.create());
    write_file(server.home.dir + "/orvane.cfg",
               read_file(server.home.dir + "/orvane.cfg") + "hsts-max-age = 86400\n");  // in [ssl-http]
    ASSERT_TRUE(server.start()) << server.console();
    const std::string field = "Strict-Transport-Security: max-age=86400\r\n";
    const std::string https = "curl -s -D - -o /dev/null --cacert '" + server.home.dir + "/ssl/ca.crt' https://localhost:" +
                              std::to_string(server.home.https);
    const std::string http = "curl -s -D - -o /dev/null http://127.0.0.1:" + std::to_string(server.home.port);
    struct Case {
        const char* path;
        const char* status;
    } cases[] = {
        {"/index.htm", "200"}, {"/nothing.htm", "404"}, {"/private/", "401"}, {"/docs", "302"},
        {"/cgi-bin/env.sh", "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string secure = command_output(https + c.path);
        EXPECT_EQ(secure.find(std::string(" ") + c.status + " "), 8u) << secure;
        std::size_t at = secure.find(field);
        EXPECT_NE(at, std::string::npos) << secure;
        EXPECT_EQ(secure.find("Strict-Transport-Security", at + 1), std::string::npos) << secure;
        std::string plain = command_output(http + c.path);
        EXPECT_EQ(plain.find(std::string(" ") + c.status + " "), 8u) << plain;
        EXPECT_EQ(plain.find("Strict-Transport-Security"), std::string::npos) << plain;
    }
    EXPECT_EQ(server.stop(), 0);
    server.home.remove();
}

TEST_F(SslTest, NoStrictTransportSecurityUnlessAskedFor) {
    std::string head = curl("-D - -o /dev/null " + base() + "/index.htm");
    EXPECT_EQ(head.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Strict-Transport-Security"), std::string::npos) << head;
}

}  // namespace

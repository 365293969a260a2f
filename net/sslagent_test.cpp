// The SSL agent in this process, with the socket agent under it and the test in the place
// of the HTTP agent: a client thread of its own speaks TLS to the HTTPS port, and the test
// answers SSL_ACCEPT with a read, a write and a slice of a file as a connection thread
// does. With every allocation of the tracked heap failing in turn, each connection must
// end cleanly (an answer whole or cut off, or the connection closed), leave no block and
// no descriptor behind, and the port must go on serving the next client.
#include "net/sslagent.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "kernel/agent.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "net/sockagent.h"
#include "net/socklayer.h"
#include "tests/kernel_support.h"
#include "tests/ports.h"
#include "tests/tools.h"
#include "util/memory.h"

namespace {

// OpenSSL's allocations in this program go through these, so that one of those made on
// the server's thread (the test's own, where the kernel runs) can fail on demand; the
// client threads' never fail. Installed before OpenSSL allocates anything.
namespace openssl_memory {
std::thread::id server_thread;
long countdown = -1;  // server allocations before the one that fails; -1: none fails
long made = 0;        // allocations made on the server's thread
bool fails() {
    if (std::this_thread::get_id() != server_thread) return false;
    ++made;
    return countdown >= 0 && countdown-- == 0;
}
void* allocate(std::size_t n, const char*, int) { return fails() ? nullptr : std::malloc(n); }
void* reallocate(void* p, std::size_t n, const char*, int) { return fails() ? nullptr : std::realloc(p, n); }
void release(void* p, const char*, int) { std::free(p); }
const bool installed = CRYPTO_set_mem_functions(allocate, reallocate, release) == 1;
}  // namespace openssl_memory

constexpr std::size_t FILE_SIZE = 100000;
constexpr char HEADER[] = "HTTP/1.0 200 Ok\r\nContent-Length: 100000\r\n\r\n";

const char* lookup(const char* key) {
    if (std::strcmp(key, "server:ipaddress") == 0) return "127.0.0.1";
    if (std::strcmp(key, "server:timeout") == 0) return "3";
    return nullptr;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// What the client saw: the bytes until the server ended the connection.
struct ClientRun {
    bool connected = false;
    bool handshake = false;
    std::string received;
};

void run_client(uint16_t port, ClientRun* out) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{4, 0};
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // the request does not wait for an ACK
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return;
    }
    out->connected = true;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* tls = SSL_new(ctx);
    SSL_set_fd(tls, s);
    SSL_set_verify(tls, SSL_VERIFY_NONE, nullptr);
    if (SSL_connect(tls) == 1) {
        out->handshake = true;
        static constexpr char request[] = "GET / HTTP/1.0\r\n\r\n";
        if (SSL_write(tls, request, sizeof request - 1) > 0) {
            char buf[16384];
            for (int n; (n = SSL_read(tls, buf, sizeof buf)) > 0;) out->received.append(buf, static_cast<std::size_t>(n));
        }
    }
    ERR_clear_error();
    SSL_free(tls);
    SSL_CTX_free(ctx);
    ::close(s);
}

class SslAgent : public ::testing::Test {
protected:
    static std::string dir;
    static bool ready;
    static void SetUpTestSuite() {
        if (!tool_present("openssl")) return;
        char tmpl[] = "/tmp/orvane-sslagent-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string script = "cd '" + dir + "' && (umask 077; openssl req -x509 -newkey ec -pkeyopt " +
                             "ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost -keyout server.key " +
                             "-out server.crt) 2>/dev/null";
        ready = std::system(script.c_str()) == 0;
        std::ofstream(dir + "/page.bin", std::ios::binary) << std::string(FILE_SIZE, 'p');
    }
    static void TearDownTestSuite() {
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }

    void SetUp() override {
        if (!ready) GTEST_SKIP() << "needs the openssl command";
        openssl_memory::server_thread = std::this_thread::get_id();
        port = free_port();
        std::ofstream(dir + "/sslhttp.cfs")
            << "[server]\nport = " << port << "\ncertificate = " << dir << "/server.crt\nkey = " << dir
            << "/server.key\nhandshake-timeout = 3\nsession-tickets = 0\n" << extra_settings();
        before = heap_bytes_in_use();
        descriptors = open_descriptors();
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(sock_init(), 0);
        ASSERT_EQ(ssl_init(lookup), 0);
        probe = reply_queue("httpprobe");
        ASSERT_NE(probe, nullptr);
        std::string file = dir + "/sslhttp.cfs";
        uint8_t body[300];
        uint16_t length = message_put(body, "s", file.c_str());
        ASSERT_EQ(event_post(queue_of("ARKSSL", "main"), probe->id, "SSL_OPEN", body, length, nullptr, nullptr,
                             nullptr, 0),
                  0);
        for (int i = 0; i < 200 && ssl_port() == 0; ++i) kernel_step();
        ASSERT_EQ(ssl_port(), port);
        release_port(port);
    }
    virtual std::string extra_settings() const { return ""; }

    void TearDown() override {
        heap_fail_clear();
        kernel_term();
        EXPECT_EQ(heap_bytes_in_use(), before);
        EXPECT_EQ(open_descriptors(), descriptors);
    }

    // Posts as the HTTP connection thread does; the test's own allocations never fail.
    void post(QueueId to, const char* name, const void* body, uint16_t length) {
        pause_failure();
        int posted = event_post(to, probe->id, name, body, length, nullptr, nullptr, nullptr, 0);
        resume_failure();
        ASSERT_EQ(posted, 0) << name;
    }
    void pause_failure() {
        if (failing < 0) return;
        uint32_t used = heap_alloc_count() - failure_base;
        heap_fail_clear();
        if (used <= static_cast<uint32_t>(failing)) remaining = static_cast<uint32_t>(failing) - used;
        else remaining = -1;  // it has failed
        paused_at = heap_alloc_count();
    }
    void resume_failure() {
        if (failing < 0) return;
        failure_base += heap_alloc_count() - paused_at;  // the test's own do not count
        if (remaining >= 0) heap_fail_once(static_cast<uint32_t>(remaining));
    }

    // One client and its connection, with allocation `fail` of the tracked heap (or with
    // `openssl`, of OpenSSL) failing (-1: none); what the client saw. A test failure when it
    // has not ended within 10 seconds.
    // With `release`, that socket is closed once the client has started.
    ClientRun serve_one(int fail, bool openssl = false, int release = -1) {
        ClientRun seen;
        if (openssl) {
            openssl_memory::countdown = fail;
            fail = -1;
        }
        failing = fail;
        failure_base = heap_alloc_count();
        if (fail >= 0) heap_fail_once(static_cast<uint32_t>(fail));
        std::atomic<bool> client_done{false};
        std::thread client([&] {
            run_client(port, &seen);
            client_done = true;
        });
        if (release >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its connection is queued
            ::close(release);
        }
        QueueId connection = NULL_QUEUE_ID;
        uint32_t socket = 0;
        bool closed = false;
        Agent* agent = agent_find("ARKSSL");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (kernel_step() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (Event* e = event_take(probe, nullptr)) {
                std::string name = e->name;
                QueueId from = e->reply_to;
                if (name == "SSL_ACCEPT") {
                    connection = from;
                    EXPECT_EQ(message_get_sized(e->body, e->body_size, "q", &socket), 0);
                    uint8_t body[4];
                    post(from, "SSL_READ_REQUEST", body, message_put(body, "q", 4000u));
                } else if (name == "SSL_READ_OK") {
                    uint8_t body[sizeof HEADER + 16];
                    post(from, "SSL_WRITE_REQUEST", body,
                         message_put(body, "dqmMq", 3, socket, static_cast<int>(sizeof HEADER - 1), HEADER, 0u));
                } else if (name == "SSL_WRITE_OK") {
                    std::string file = dir + "/page.bin";
                    int handle = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                    uint8_t body[300];
                    post(from, "SSL_PUT_SLICE", body,
                         message_put(body, "qsqqq", socket, file.c_str(), 0u, 0u, static_cast<uint32_t>(handle)));
                } else if (name == "SSL_PUTF_OK" || name == "SSL_ERROR") {
                    post(from, "SSL_CLOSE", "", 1);
                    closed = true;
                }
                pause_failure();
                event_free(e);
                resume_failure();
            }
            if (client_done && (queue_id_null(connection) || closed) && agent->thread_count == 1) break;
        }
        client.join();
        heap_fail_clear();
        failing = -1;
        openssl_memory::countdown = -1;
        EXPECT_TRUE(client_done && (queue_id_null(connection) || closed) && agent->thread_count == 1)
            << "allocation " << fail << ": the connection has not ended (" << agent->thread_count << " threads)";
        return seen;
    }

    uint16_t port = 0;
    uint32_t before = 0;
    std::size_t descriptors = 0;
    EventQueue* probe = nullptr;
    int failing = -1;           // the allocation made to fail in this run; -1 for none
    uint32_t failure_base = 0;  // heap_alloc_count() where the run's count starts
    int64_t remaining = -1;
    uint32_t paused_at = 0;
    ConsoleCapture console;
};
std::string SslAgent::dir;
bool SslAgent::ready = false;

std::string console_text() {
    std::string text;
    for (const std::string& line : ConsoleCapture::lines()) text += line + "\n";
    return text;
}

bool whole(const ClientRun& run) {
    return run.received == std::string(HEADER) + std::string(FILE_SIZE, 'p');
}

// Blocks left behind with nothing pointing at them stay in use after kernel_term (the
// fixture's TearDown compares); blocks piling up in what lives on show here as growth
// over the runs, beyond the few request records the socket agent keeps for reuse.
TEST_F(SslAgent, EveryAllocationFailingEndsTheConnectionCleanly) {
    // The first connection leaves records the socket agent keeps for later ones.
    ASSERT_TRUE(whole(serve_one(-1)));
    const uint32_t steady = heap_bytes_in_use();
    const std::size_t listening = open_descriptors();
    // A run with nothing failing gives the answer whole, and the count of allocations to try.
    uint32_t first = heap_alloc_count();
    ClientRun clean = serve_one(-1);
    uint32_t allocations = heap_alloc_count() - first;
    ASSERT_TRUE(whole(clean)) << clean.received.size() << " bytes";
    ASSERT_GT(allocations, 0u);
    const std::string expected = std::string(HEADER) + std::string(FILE_SIZE, 'p');
    for (uint32_t n = 0; n < allocations + 4; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
        ClientRun run = serve_one(static_cast<int>(n));
        // Cut off is clean; a different answer is not.
        EXPECT_EQ(run.received, expected.substr(0, run.received.size()));
        // The port still serves.
        ClientRun next = serve_one(-1);
        ASSERT_TRUE(whole(next)) << "the HTTPS port no longer serves: " << next.received.size() << " bytes\n"
                                 << console_text();
        EXPECT_EQ(open_descriptors(), listening) << "a descriptor is left open";
    }
    EXPECT_LE(heap_bytes_in_use(), steady + 1024) << "blocks pile up: " << steady << " bytes before the runs";
}

TEST_F(SslAgent, EveryOpensslAllocationFailingEndsTheConnectionCleanly) {
    if (!openssl_memory::installed) GTEST_SKIP() << "OpenSSL allocated before its allocator could be set";
    ASSERT_TRUE(whole(serve_one(-1)));
    const long first = openssl_memory::made;
    ASSERT_TRUE(whole(serve_one(-1)));
    const long allocations = openssl_memory::made - first;
    ASSERT_GT(allocations, 0);
    // A connection makes over a thousand: the first ones (the connection's TLS state) each,
    // then a stride that lands in every phase of the handshake and the transfer.
    const long stride = allocations / 100 + 1;
    for (long n = 0; n < allocations + 4; n += n < 24 ? 1 : stride) {
        SCOPED_TRACE("OpenSSL allocation " + std::to_string(n) + " of " + std::to_string(allocations));
        ClientRun run = serve_one(static_cast<int>(n), true);
        const std::string expected = std::string(HEADER) + std::string(FILE_SIZE, 'p');
        EXPECT_EQ(run.received, expected.substr(0, run.received.size()));
        // Failures of OpenSSL touch only their own connection; the port is checked now and then.
        if (n % 8 == 0) {
            ClientRun next = serve_one(-1);
            ASSERT_TRUE(whole(next)) << "the HTTPS port no longer serves: " << next.received.size() << " bytes\n"
                                     << console_text();
        }
    }
    ClientRun last = serve_one(-1);
    EXPECT_TRUE(whole(last)) << last.received.size() << " bytes";
}

// One handshake at a time: main stops accepting while one is in progress, and its end
// brings main back. Every allocation from that end on failing in turn still leaves the
// port serving.
class SslAgentPaused : public SslAgent {
protected:
    std::string extra_settings() const override { return "handshake-limit = 1\n"; }
};

TEST_F(SslAgentPaused, EveryAllocationFailingAsAPauseEndsLeavesThePortServing) {
    for (int n = -1; n < 16; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // A client that connects and says nothing holds the one handshake allowed.
        int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        for (int i = 0; i < 200 && ssl_pending_handshakes() == 0; ++i) kernel_step();
        ASSERT_EQ(ssl_pending_handshakes(), 1u);
        // The next one waits in the listening queue until the quiet one goes.
        ClientRun run = serve_one(n, false, quiet);
        const std::string expected = std::string(HEADER) + std::string(FILE_SIZE, 'p');
        EXPECT_EQ(run.received, expected.substr(0, run.received.size()));
        if (n < 0) {
            EXPECT_TRUE(whole(run)) << run.received.size() << " bytes";
        }
        ClientRun next = serve_one(-1);
        ASSERT_TRUE(whole(next)) << "the HTTPS port no longer serves: " << next.received.size() << " bytes\n"
                                 << console_text();
    }
}

}  // namespace

// Socket layer: opens, loopback pairs, error codes and names, the readiness set, the timer.
#include "net/socklayer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/memory.h"
#include "tests/ports.h"
#include "tests/sockets.h"
#include "tests/waiting.h"

namespace {

// The zeroed address makes a failed getsockname come out as port 0, which matches no real port.
// The result is in host order.
int bound_port(sock_t s) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// F_GETFD only reads the descriptor's flags, so the check has no side effect. It fails when the
// number is not open.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The layer keeps its switches in globals, so the fixture gives them known values before each
// test. Tests run non-blocking unless they change the switch themselves.
class SockLayer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sock_startup(), 0);
        port_base = 0;
        listen_address = 0;
        nonblocking = 1;
        // Taken last, so whatever sock_startup may allocate belongs to the baseline and not to the
        // test.
        bytes_before = heap_bytes_in_use();
    }
    void TearDown() override {
        port_base = 0;
        nonblocking = 0;
        sock_cleanup();
        // Compared after sock_cleanup: a tracked block that a test forgets, such as a list from
        // host_addresses, fails the test here.
        EXPECT_EQ(heap_bytes_in_use(), bytes_before);
    }
    // A connected loopback pair: client made by connect_socket, server by accept_socket.
    void make_pair(sock_t* client, sock_t* server) { make_loopback_pair(client, server); }
    uint32_t bytes_before = 0;
};

// The tests' free ports stay reserved until released: no plain bind gets one meanwhile,
// while a server socket (SO_REUSEADDR, as passive_tcp binds) listens on it.
TEST_F(SockLayer, AFreePortStaysReservedYetAServerCanListenOnIt) {
    uint16_t port = free_port();
    // Probes the port with a socket that has no SO_REUSEADDR and closes it again before returning,
    // so a successful probe does not keep the port.
    auto plain_bind = [&] {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int result = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(s);
        return result;
    };
    EXPECT_NE(plain_bind(), 0);
    sock_t listener = passive_tcp(std::to_string(port).c_str(), 5);
    ASSERT_NE(listener, INVALID_SOCKET);
    close_socket(listener);
    // Closing the listener does not end the reservation; only release_port below does.
    EXPECT_NE(plain_bind(), 0);
    release_port(port);
    EXPECT_EQ(plain_bind(), 0);
}

TEST_F(SockLayer, PassiveOpenAddsPortBaseAndResetsListenAddress) {
    int port = free_port();
    // The cast may wrap, and the sum still comes out right in 16 bits: for port 40000, 39920
    // becomes -25616, and adding 80 gives -25536, the same bits as 40000.
    port_base = static_cast<int16_t>(port - 80);
    listen_address = htonl(INADDR_LOOPBACK);
    sock_t s = passive_tcp("80", 5);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(sock_error_code(), SOCK_NO_ERROR);
    EXPECT_EQ(bound_port(s), port);
    EXPECT_EQ(listen_address, 0u);
    // The loopback address shows that the bind used listen_address before clearing it.
    EXPECT_STREQ(local_address(s), "127.0.0.1");
    int listening = 0;
    socklen_t size = sizeof listening;
    getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    EXPECT_EQ(listening, 1);
    int reuse = 0;
    size = sizeof reuse;
    getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &size);
    EXPECT_NE(reuse, 0);
    // The same port again is taken.
    port_base = static_cast<int16_t>(port - 80);
    // listen_address was used up by the first open, so this bind asks for every interface. It
    // still collides with the loopback listener, because SO_REUSEADDR does not let two sockets
    // listen on one port.
    EXPECT_EQ(passive_tcp("80", 5), INVALID_SOCKET);
    EXPECT_EQ(sock_error_code(), SOCK_PORT_IN_USE);
    EXPECT_STREQ(sock_error_name(), "WSAEADDRINUSE");
    EXPECT_EQ(close_socket(s), 0);
}

TEST_F(SockLayer, PassiveOpenFailures) {
    // With port_base 0 the service comes to port 0, which is refused as unknown instead of letting
    // the system pick a port.
    EXPECT_EQ(passive_tcp("0", 5), INVALID_SOCKET);
    EXPECT_EQ(sock_error_code(), SOCK_SERVICE_UNKNOWN);
    EXPECT_STREQ(sock_error_text(sock_error_code()), "Service or port not known");
    // The service is a usable number here, so only the protocol name can fail.
    EXPECT_EQ(passive_socket("1234", "no-such-protocol", 5), INVALID_SOCKET);
    EXPECT_EQ(sock_error_code(), SOCK_PROTOCOL_UNKNOWN);
}

TEST_F(SockLayer, UdpBindsWithoutListening) {
    int port = free_port();
    sock_t s = passive_socket(std::to_string(port).c_str(), "udp", 5);
    ASSERT_NE(s, INVALID_SOCKET);
    // The start values are the opposite of what is expected, so a getsockopt that fails cannot
    // pass for the right answer.
    int type = 0, listening = 1;
    socklen_t size = sizeof type;
    getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &size);
    size = sizeof listening;
    getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(listening, 0);
    EXPECT_EQ(bound_port(s), port);
    close_socket(s);
}

TEST_F(SockLayer, ErrorTextsAreIndexedByCode) {
    const char* texts[] = {"No errors",
                           "System does not support sockets",
                           "Host is not known",
                           "Service or port not known",
                           "Protocol not known",
                           "Connection failed on socket()",
                           "Connection failed on connect()",
                           "Port is already used by another server",
                           "Connection failed on listen()"};
    // The table has nine entries, codes 0 to 8. The two checks after the loop take the first code
    // past each end, which must give an empty text and not read outside the table.
    for (int code = 0; code <= 8; ++code) EXPECT_STREQ(sock_error_text(code), texts[code]);
    EXPECT_STREQ(sock_error_text(9), "");
    EXPECT_STREQ(sock_error_text(-1), "");
}

// Each errno value is recorded with sock_note_errno, then read back as a name and as a system
// number. The two mappings differ in detail: EPIPE shares both results with ECONNABORTED, while
// EACCES has a name but no number of its own.
TEST_F(SockLayer, ErrnoMapsToWsaNamesAndSystemNumbers) {
    struct Case {
        int errno_value;
        const char* name;
        int system_number;  // sock_errno; -1: the current errno
    };
    const Case cases[] = {
        {EINTR, "WSAEINTR", 4},
        {EBADF, "WSAEBADF", 9},
        {EACCES, "WSAEACCES", -1},
        {EINVAL, "WSAEINVAL", 32},
        {EMFILE, "WSAEMFILE", -1},
        {EAGAIN, "WSAEWOULDBLOCK", 11},
        {EINPROGRESS, "WSAEINPROGRESS", 11},
        {ENOTSOCK, "WSAENOTSOCK", -1},
        {EADDRINUSE, "WSAEADDRINUSE", -1},
        {ENETDOWN, "WSAENETDOWN", 11},
        {ECONNABORTED, "WSAECONNABORTED", 32},
        {EPIPE, "WSAECONNABORTED", 32},
        {ECONNRESET, "WSAECONNRESET", 10054},
        {ETIMEDOUT, "WSAETIMEDOUT", -1},
        {ECONNREFUSED, "WSAECONNREFUSED", -1},
        {EHOSTUNREACH, "WSAEHOSTUNREACH", -1},
        {ESTALE, "WSAESTALE", -1},
        {ENOENT, "No error", -1},  // outside the vocabulary
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = c.errno_value;
        sock_note_errno();
        EXPECT_STREQ(sock_error_name(), c.name);
        // Overwriting errno after the note tells the two sources apart: EBADF still answers 9 from
        // the recorded error, while EACCES has no fixed number and answers the current errno, 77.
        errno = 77;
        EXPECT_EQ(sock_errno(), c.system_number < 0 ? 77 : c.system_number);
    }
}

TEST_F(SockLayer, UnknownHostIsCodeTwoAndNamedNoError) {
    sockaddr_in a{};
    // The top-level name "invalid" is reserved and never resolves, so the lookup fails on every
    // network.
    EXPECT_EQ(build_address("no-such-host.invalid", "80", "tcp", &a), -1);
    EXPECT_EQ(sock_error_code(), SOCK_HOST_UNKNOWN);
    // The name does not reveal a failed lookup; callers have to look at the layer code to
    // recognise it.
    EXPECT_STREQ(sock_error_name(), "No error");
    EXPECT_EQ(connect_socket("no-such-host.invalid", "80", "tcp", &a, 3), INVALID_SOCKET);
    EXPECT_EQ(sock_error_code(), SOCK_HOST_UNKNOWN);
}

TEST_F(SockLayer, AddressesAndTexts) {
    uint8_t bytes[4] = {192, 168, 0, 1};
    uint32_t address;
    // address_text expects the bytes in network order, so they are copied in memory order. This
    // gives the same text on little-endian and big-endian machines.
    std::memcpy(&address, bytes, 4);
    EXPECT_STREQ(address_text(address), "192.168.0.1");
    EXPECT_STREQ(address_text(0xFFFFFFFFu), "255.255.255.255");

    sockaddr_in a{};
    port_base = 1000;
    // A null host gives the loopback address, and the port is 80 + 1000 = 1080.
    ASSERT_EQ(build_address(nullptr, "80", "tcp", &a), 0);
    EXPECT_EQ(ntohs(a.sin_port), 1080);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(build_address("10.1.2.3", "http", "tcp", &a), 0);  // from the services database
    EXPECT_EQ(ntohs(a.sin_port), 1080);
    EXPECT_STREQ(address_text(a.sin_addr.s_addr), "10.1.2.3");
    // make_address takes the port as given: port_base is still 1000 here, yet 8080 stays 8080.
    make_address(&a, 0x7F000001, 8080);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(0x7F000001));
    EXPECT_EQ(ntohs(a.sin_port), 8080);

    EXPECT_NE(host_name()[0], 0);
    uint32_t* list = host_addresses();
    // Null is a legitimate answer, since the machine's own name may have no IPv4 address.
    if (list) {
        int count = 0;
        while (list[count]) ++count;
        EXPECT_GT(count, 0);
        heap_free(list);
    }
    // A failed allocation gives null too, so a caller cannot tell it from a name without
    // addresses. The injected failure is cleared afterwards so that it cannot reach a later
    // allocation.
    heap_fail_once(0);
    EXPECT_EQ(host_addresses(), nullptr);
    heap_fail_clear();

    // Addresses of a socket that has none fall back to the loopback text.
    EXPECT_STREQ(peer_address(12345), "127.0.0.1");
}

TEST_F(SockLayer, LoopbackPairReadsWritesAndEnds) {
    sock_t client = INVALID_SOCKET, server = INVALID_SOCKET;
    make_pair(&client, &server);
    EXPECT_STREQ(peer_address(server), "127.0.0.1");
    EXPECT_TRUE(socket_valid(server));
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size);
    EXPECT_NE(nodelay, 0);  // inherited from the listening socket
    EXPECT_EQ(set_keepalive(server), 0);

    char buffer[16];
    // Cleared first, so that the EAGAIN checked below must come from this read.
    errno = 0;
    EXPECT_EQ(sock_read(server, buffer, sizeof buffer), -1);  // nothing yet, non-blocking
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_STREQ(sock_error_name(), "WSAEWOULDBLOCK");

    ASSERT_EQ(sock_write(client, "hello", 5), 5);
    // The sockets do not block, so the test waits for the data to arrive before it reads; reading
    // at once could still give EAGAIN.
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(sock_read(server, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // The client goes away with a reset: the server's reads and writes see a broken connection.
    linger hard{1, 0};
    // Lingering with a zero time-out makes close send a reset. The plain close matters as well:
    // close_socket shuts the connection down first, which would start an orderly end.
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    // Only POLLIN was asked for, but poll reports errors and hang-ups regardless, so the reset
    // ends this wait.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    errno = 0;
    int32_t n = sock_read(server, buffer, sizeof buffer);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, SOCK_ERRNO_RESET);
    EXPECT_EQ(sock_errno(), 10054);
    // Writing to a gone peer fails without SIGPIPE ending the test.
    int failures = 0;
    // The read above took the pending reset error, so these writes meet a closed connection
    // (EPIPE) instead. Both show up as SOCK_ERRNO_RESET.
    for (int i = 0; i < 4; ++i)
        if (sock_write(server, "x", 1) < 0) {
            ++failures;
            EXPECT_EQ(errno, SOCK_ERRNO_RESET);
        }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(close_socket(server), 0);
    // close_socket also returns 0 when it closes nothing, so the descriptor itself has to be
    // checked.
    EXPECT_FALSE(fd_open(server));
}

// A file of `size` bytes of a repeating pattern; the open handle (read-only).
int pattern_file(std::string* content, size_t size) {
    char name[] = "/tmp/orvane-sendfile-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return -1;
    // Without a name the file lives only as long as its descriptor, so nothing is left on disk
    // even when a test stops early.
    unlink(name);
    content->resize(size);
    // The i / 251 term shifts the pattern so that it does not simply repeat every 26 bytes, and a
    // slice from a wrong offset shows. Byte 251 is (1757 + 1) % 26 = 16, a 'q'; without the shift
    // it would be a 'p'.
    for (size_t i = 0; i < size; ++i) (*content)[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    if (write(fd, content->data(), size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return -1;
    }
    // The write left the position at the end; it goes back to 0 so that a later check can see
    // whether sending moved it.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

TEST_F(SockLayer, SendfileSendsASliceAndLeavesTheFilePosition) {
    sock_t client = INVALID_SOCKET, server = INVALID_SOCKET;
    make_pair(&client, &server);
    std::string content;
    int fd = pattern_file(&content, 300000);
    ASSERT_GE(fd, 0);
    const int64_t offset = 1001;
    const int32_t count = 200000;
    std::string got;
    int32_t sent = 0;
    char buffer[65536];
    // One thread plays both ends, so sending and receiving take turns; sending everything first
    // could fill the buffers with nobody to empty them. The limit on rounds keeps a stalled
    // transfer from looping forever.
    for (int rounds = 0; rounds < 10000 && got.size() < static_cast<size_t>(count); ++rounds) {
        if (sent < count) {
            // Continues after a partial send: if the first call took 150000 bytes, the next asks
            // for 50000 from offset 151001.
            int32_t n = sock_sendfile(server, fd, offset + sent, count - sent);
            ASSERT_GE(n, 0) << sock_error_name();
            if (n == 0) {
                EXPECT_EQ(sock_last_error(), WSA_EWOULDBLOCK);
            }
            sent += n;
        }
        pollfd p{client, POLLIN, 0};
        // A second without data ends the loop, and the length and content checks below then report
        // the failure.
        if (poll(&p, 1, 1000) != 1) break;
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(sent, count);
    // Compared as a plain truth value, so a mismatch does not print two strings of 200000 bytes.
    EXPECT_TRUE(got == content.substr(static_cast<size_t>(offset), static_cast<size_t>(count)))
        << "received " << got.size() << " bytes";
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    // The last bytes of the file: a count beyond its end sends what there is.
    EXPECT_EQ(sock_sendfile(server, fd, 299990, 100), 10);
    ::close(fd);
    close_socket(client);
    close_socket(server);
}

TEST_F(SockLayer, SendfileRefusesWhatCannotBeSent) {
    sock_t client = INVALID_SOCKET, server = INVALID_SOCKET;
    make_pair(&client, &server);
    std::string content;
    int fd = pattern_file(&content, 1000);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* what;
        sock_t socket;
        int file;
        int64_t offset;
        int32_t count;
        const char* name;
    };
    // Each case spoils one argument of a call that would otherwise work. For this file of 1000
    // bytes the last offset accepted is 999. Refusing the end with -1 keeps the result 0 free for
    // one meaning: the socket cannot take a byte now.
    const Case cases[] = {
        {"count 0", server, fd, 0, 0, "WSAEINVAL"},
        {"negative count", server, fd, 0, -5, "WSAEINVAL"},
        {"negative offset", server, fd, -1, 10, "WSAEINVAL"},
        {"offset at the end", server, fd, 1000, 10, "WSAEINVAL"},
        {"offset past the end", server, fd, 5000, 10, "WSAEINVAL"},
        {"file not open", server, 3999, 0, 10, "WSAEBADF"},
        {"socket not open", 3998, fd, 0, 10, "WSAEBADF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sock_sendfile(c.socket, c.file, c.offset, c.count), -1);
        EXPECT_STREQ(sock_error_name(), c.name);
    }
    ::close(fd);
    close_socket(client);
    close_socket(server);
}

TEST_F(SockLayer, SendfileWouldBlockAnswersZero) {
    sock_t client = INVALID_SOCKET, server = INVALID_SOCKET;
    make_pair(&client, &server);
    int tiny = 4096;
    // Small buffers on both sides make the connection fill up long before the file of 1048576
    // bytes is used up.
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    std::string content;
    int fd = pattern_file(&content, 1 << 20);
    ASSERT_GE(fd, 0);
    int64_t sent = 0;
    int32_t n = 1;
    for (int i = 0; i < 1000 && n > 0; ++i) {  // nobody reads: the buffers fill up
        n = sock_sendfile(server, fd, sent, 65536);
        if (n > 0) sent += n;
    }
    ASSERT_EQ(n, 0);
    EXPECT_GT(sent, 0);
    // Stopping short of the file's size shows that the 0 came from full buffers.
    EXPECT_LT(sent, 1 << 20);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sock_last_error(), WSA_EWOULDBLOCK);
    ::close(fd);
    close_socket(client);
    close_socket(server);
}

TEST_F(SockLayer, SendfileToAGonePeerFailsWithoutSigpipe) {
    sock_t client = INVALID_SOCKET, server = INVALID_SOCKET;
    make_pair(&client, &server);
    std::string content;
    int fd = pattern_file(&content, 4096);
    ASSERT_GE(fd, 0);
    linger hard{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);  // a reset
    // Waits until the reset has reached the server's socket, without taking the pending error from
    // it.
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // A child that starts with the signal's default action: the layer must ignore it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child inherits the ignored signal from SetUp, so the default has to be restored
        // before sock_startup can show that it ignores SIGPIPE itself.
        signal(SIGPIPE, SIG_DFL);
        sock_startup();
        int broken = 0;
        for (int i = 0; i < 4; ++i)
            if (sock_sendfile(server, fd, 0, 4096) == -1 && errno == SOCK_ERRNO_RESET) ++broken;
        // _exit leaves without running the parent's exit handlers or flushing its copied output
        // buffers; the exit status carries the verdict.
        _exit(broken > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Had SIGPIPE killed the child, it would not count as exited, and the message would name the
    // signal.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    errno = 0;
    // Parent and child share one socket, and the child's calls already took the pending reset
    // error. This call therefore meets EPIPE, which is why the name below is WSAECONNABORTED and
    // not WSAECONNRESET.
    EXPECT_EQ(sock_sendfile(server, fd, 0, 4096), -1);
    EXPECT_EQ(errno, SOCK_ERRNO_RESET);
    EXPECT_STREQ(sock_error_name(), "WSAECONNABORTED");  // written after the peer went away
    ::close(fd);
    close_socket(server);
}

TEST_F(SockLayer, OrderlyCloseReadsAsEndOfStream) {
    sock_t client = INVALID_SOCKET, server = INVALID_SOCKET;
    make_pair(&client, &server);
    close_socket(client);
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buffer[4];
    // Nothing was left unread on the client, so its close ends the stream in order and the read
    // gives 0 instead of an error.
    EXPECT_EQ(sock_read(server, buffer, sizeof buffer), 0);
    close_socket(server);
}

TEST_F(SockLayer, AcceptWithNothingWaitingSetsEagain) {
    sock_t listener = passive_tcp(std::to_string(free_port()).c_str(), 5);
    ASSERT_NE(listener, INVALID_SOCKET);
    errno = 0;
    // This relies on the listener having been created while nonblocking was 1; a blocking one
    // would wait here for a connection.
    EXPECT_EQ(accept_socket(listener), INVALID_SOCKET);
    EXPECT_EQ(errno, EAGAIN);
    close_socket(listener);
}

TEST_F(SockLayer, ConnectToClosedPortFails) {
    // The port is reserved but nobody listens on it, so the connection is refused.
    std::string port = std::to_string(free_port());
    // Non-blocking: the failure shows once the socket becomes writable, or at once.
    sock_t s = connect_socket("127.0.0.1", port.c_str(), "tcp", nullptr, 3);
    if (s != INVALID_SOCKET) {
        pollfd p{s, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        // The wait for POLLOUT has to come first, because sock_connect_result also answers 0 while
        // the connect is still under way.
        EXPECT_EQ(sock_connect_result(s), -1);
        close_socket(s);
    } else {
        EXPECT_EQ(sock_error_code(), SOCK_CONNECT_FAILED);
    }
    // Holds for both branches, so close_socket must leave the recorded error of the failed connect
    // in place.
    EXPECT_STREQ(sock_error_name(), "WSAECONNREFUSED");
    // Blocking: every attempt fails at once.
    nonblocking = 0;
    EXPECT_EQ(connect_socket("127.0.0.1", port.c_str(), "tcp", nullptr, 3), INVALID_SOCKET);
    EXPECT_EQ(sock_error_code(), SOCK_CONNECT_FAILED);
    EXPECT_STREQ(sock_error_name(), "WSAECONNREFUSED");
}

TEST_F(SockLayer, ModeFollowsTheSwitch) {
    for (uint16_t mode : {0, 1}) {
        nonblocking = mode;
        sock_t s = create_socket("tcp");
        ASSERT_NE(s, INVALID_SOCKET);
        EXPECT_EQ((fcntl(s, F_GETFL) & O_NONBLOCK) != 0, mode == 1);
        // Flips the switch and applies it to the existing socket. set_nonblocking works both ways:
        // with mode 1 the socket starts non-blocking and this call makes it blocking.
        nonblocking = static_cast<uint16_t>(!mode);
        set_nonblocking(s);
        EXPECT_EQ((fcntl(s, F_GETFL) & O_NONBLOCK) != 0, mode == 0);
        // Sockets are created close-on-exec, so a program started with exec does not inherit them.
        EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
        close_socket(s);
    }
}

// The watcher is a plain function pointer without a context argument, so what it hears is kept in
// globals.
sock_t watched = INVALID_SOCKET;
bool watched_closing = false;
void note_close(sock_t s, bool closing) {
    watched = s;
    watched_closing = closing;
}

TEST_F(SockLayer, CloseLeavesOtherHandlesAloneAndTellsTheWatcher) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(close_socket(pipe_ends[0]), 0);
    EXPECT_TRUE(fd_open(pipe_ends[0]));  // not a socket: not closed
    EXPECT_FALSE(socket_valid(pipe_ends[0]));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // The number is closed by now, and that also counts as nothing to do, not as a failure.
    EXPECT_EQ(close_socket(pipe_ends[0]), 0);  // no longer open at all

    // The watcher hears whether the handle goes with the call.
    set_close_watcher(note_close);
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(close_socket(pipe_ends[0]), 0);
    EXPECT_EQ(watched, pipe_ends[0]);
    EXPECT_FALSE(watched_closing);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    for (auto close_call : {close_socket, close_shut_socket}) {
        sock_t s = create_socket("tcp");
        // Descriptor numbers are reused, so earlier closes may have raised this count already;
        // only the step of one is checked.
        uint32_t generation = sock_generation(s);
        EXPECT_EQ(close_call(s), 0);
        EXPECT_EQ(watched, s);
        EXPECT_TRUE(watched_closing);
        EXPECT_FALSE(fd_open(s));
        EXPECT_EQ(sock_generation(s), generation + 1);
    }
    // The fixture does not reset the watcher, so it must be removed here or later tests would go
    // on calling it.
    set_close_watcher(nullptr);
}

TEST_F(SockLayer, ReadinessSetReportsReadableWritableAndBroken) {
    sock_t client = INVALID_SOCKET, server = INVALID_SOCKET;
    make_pair(&client, &server);
    sock_waitset set;
    ASSERT_EQ(sock_waitset_open(&set), 0);
    int marker = 0;
    sock_ready ready[4];
    ASSERT_EQ(sock_waitset_add(&set, server, SOCK_READABLE, &marker), 0);
    // Adding a socket twice is refused and does not replace the entry; sock_waitset_change is the
    // way to alter it.
    EXPECT_EQ(sock_waitset_add(&set, server, SOCK_READABLE, &marker), -1);  // already there
    EXPECT_EQ(sock_waitset_wait(&set, ready, 4, 0), 0);
    ASSERT_EQ(sock_write(client, "ab", 2), 2);
    ASSERT_EQ(sock_waitset_wait(&set, ready, 4, 5000), 1);
    EXPECT_EQ(ready[0].data, &marker);
    EXPECT_EQ(ready[0].events, SOCK_READABLE);
    // The new flags replace the old ones: "ab" is still unread, yet the next wait reports only
    // SOCK_WRITABLE.
    ASSERT_EQ(sock_waitset_change(&set, server, SOCK_WRITABLE, &marker), 0);
    ASSERT_EQ(sock_waitset_wait(&set, ready, 4, 0), 1);
    EXPECT_EQ(ready[0].events, SOCK_WRITABLE);
    ASSERT_EQ(sock_waitset_remove(&set, server), 0);
    EXPECT_EQ(sock_waitset_wait(&set, ready, 4, 0), 0);
    EXPECT_EQ(sock_waitset_remove(&set, server), -1);

    ASSERT_EQ(sock_waitset_add(&set, server, SOCK_READABLE, &marker), 0);
    linger hard{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    ASSERT_EQ(sock_waitset_wait(&set, ready, 4, 5000), 1);
    EXPECT_NE(ready[0].events & SOCK_READABLE, 0u);
    // SOCK_BROKEN arrives although only SOCK_READABLE was asked for.
    EXPECT_NE(ready[0].events & SOCK_BROKEN, 0u);
    EXPECT_EQ(sock_waitset_add(&set, 987, SOCK_READABLE, &marker), -1);  // not open
    close_socket(server);
    sock_waitset_close(&set);
    // Closing puts the handle back to its initial value; the destructor still runs on the set at
    // the end of the test.
    EXPECT_EQ(set.handle, -1);
}

// volatile sig_atomic_t is the type a signal handler may write while the interrupted code reads
// it.
volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

TEST_F(SockLayer, WakeTimerInterruptsTheWait) {
    struct sigaction action{}, previous{};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    // The handler must be in place before any timer is armed, since the default action of SIGALRM
    // ends the process.
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    sock_waitset set;
    ASSERT_EQ(sock_waitset_open(&set), 0);
    alarms = 0;
    ASSERT_EQ(set_wake_timer(50), 1);
    EXPECT_TRUE(wake_timer_armed());
    sock_ready ready[1];
    errno = 0;
    auto began = std::chrono::steady_clock::now();
    int result = sock_waitset_wait(&set, ready, 1, 20000);
    // Saved at once, because the checks that follow may change errno.
    int error = errno;
    // The signal ends the wait, or the wait ends by itself when the timer is due and the
    // signal (delivered a little late on a busy machine) follows: never the whole time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    if (result == -1) {
        EXPECT_EQ(error, EINTR);
    } else {
        EXPECT_EQ(result, 0);
    }
    // The wait may have ended just before the signal arrived, so the count is polled and not read
    // once.
    EXPECT_TRUE(wait_until([] { return alarms == 1; }));
    EXPECT_FALSE(wake_timer_armed());
    // Re-arming replaces the pending timer; a zero delay still fires; cleanup disarms.
    ASSERT_EQ(set_wake_timer(60000), 1);
    // The alarm count reaches 2 at once instead of after a minute, which shows that the second
    // call took the place of the first.
    ASSERT_EQ(set_wake_timer(0), 1);
    EXPECT_TRUE(wait_until([] { return alarms == 2; }));
    // A timer that fired before the wait began (so its signal ended no wait) bounds the
    // wait all the same: the waiter learns of it at once, not at the end of its time-out.
    ASSERT_EQ(set_wake_timer(10), 1);
    ASSERT_TRUE(wait_until([] { return alarms == 3; }));
    auto before = std::chrono::steady_clock::now();
    // The result 0 therefore does not prove that the whole time-out has passed; the wait also
    // returns 0 early when the timer fired before it began.
    EXPECT_EQ(sock_waitset_wait(&set, ready, 1, 20000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    ASSERT_EQ(set_wake_timer(60000), 1);
    sock_cleanup();
    EXPECT_FALSE(wake_timer_armed());
    // Restored only after sock_cleanup has disarmed the timer; an alarm arriving later could
    // otherwise meet the default action and end the test program.
    sigaction(SIGALRM, &previous, nullptr);
}

}  // namespace

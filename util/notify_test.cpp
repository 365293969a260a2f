// Readiness datagrams: received on a socket of the test, under a path and an abstract name.
#include "util/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/util_support.h"

namespace {

// A datagram socket bound to `name` ("@x" abstract); the test's end of NOTIFY_SOCKET.
struct Listener {
    // Stays or becomes -1 when there is no bound socket, which the test asserts on before it sends
    // anything.
    int socket = -1;
    explicit Listener(const std::string& name) {
        socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = 0;
        // The closing zero is not counted. For an abstract name this must equal the size the
        // sender computes, since a differing length is a different address.
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (::bind(socket, reinterpret_cast<sockaddr*>(&address), size) != 0) {
            ::close(socket);
            socket = -1;
        }
        // A datagram that never comes ends recv after two seconds, so the test fails instead of
        // hanging.
        timeval wait{2, 0};
        (void)setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Listener() {
        if (socket >= 0) ::close(socket);
    }
    // One call takes one datagram, so two states sent together would not be merged; a timeout or
    // an error gives an empty string.
    std::string receive() const {
        char buffer[512];
        ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

// Names the socket for one scope. The destructor removes the variable and does not restore an
// earlier value.
struct NotifySocket {
    explicit NotifySocket(const std::string& name) { ::setenv("NOTIFY_SOCKET", name.c_str(), 1); }
    ~NotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(Notify, EachStateIsOneDatagramOnAPathOrAnAbstractName) {
    TempDir dir("notify");
    ASSERT_TRUE(dir.ok());
    // Abstract names have no directory to keep them apart, so the process id separates test runs
    // going on at once.
    std::string abstract = "@orvane-notify-test-" + std::to_string(::getpid());
    for (const std::string& name : {dir / "notify.sock", abstract}) {
        SCOPED_TRACE(name);
        // Bound before the first send: the datagram then waits in its queue, and one thread can
        // send and afterwards receive.
        Listener listener(name);
        ASSERT_GE(listener.socket, 0);
        NotifySocket variable(name);
        EXPECT_EQ(service_notify("WATCHDOG=1"), 1);
        EXPECT_EQ(listener.receive(), "WATCHDOG=1");
        service_ready();
        EXPECT_EQ(listener.receive().rfind("READY=1\n", 0), 0u);
        service_reloading();
        std::string reloading = listener.receive();
        EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
        // The search starts at index 12, past the "=" of "RELOADING=1" at index 9, and finds the
        // one at 26; the digits begin at 27.
        EXPECT_GT(std::atoll(reloading.c_str() + reloading.find('=', 12) + 1), 0);
        service_stopping();
        EXPECT_EQ(listener.receive(), "STOPPING=1");
    }
}

TEST(Notify, NothingIsSentWithoutAUsableSocketName) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(service_notify("READY=1"), 0);
    TempDir dir("notify");
    // Three ways to fail: a name with neither "/" nor "@" in front, a path where no socket exists,
    // and 201 characters, too long for sun_path.
    for (const std::string& name : {std::string("relative.sock"), dir / "nobody-listens.sock",
                                    "/" + std::string(200, 'x')}) {
        SCOPED_TRACE(name);
        NotifySocket variable(name);
        EXPECT_EQ(service_notify("READY=1"), -1);
    }
}

}  // namespace

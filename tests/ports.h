/* tests/ports.h - loopback TCP ports for tests that start servers or connect to nothing.
 * free_port hands out a port the system picked and keeps it reserved: a socket stays
 * bound to it (SO_REUSEADDR, close-on-exec, never listening), so that no other test, in
 * this program or in one running beside it, is given the same port before the server is
 * up, while the server, which binds with SO_REUSEADDR too, can still bind and listen on
 * it. release_port drops a reservation (for a test that then binds the port itself
 * without SO_REUSEADDR, or once its server listens); the rest go when the program ends. */
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>

namespace test_ports {
// The reserving socket of each port handed out and not released yet.
struct Reservations {
    std::map<uint16_t, int> sockets;
    ~Reservations() {
        for (auto& [port, s] : sockets) ::close(s);
    }
};
inline Reservations reservations;
}  // namespace test_ports

inline uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    (void)::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    uint16_t port = ntohs(a.sin_port);
    auto& held = test_ports::reservations.sockets;
    if (auto known = held.find(port); known != held.end()) ::close(known->second);
    held[port] = s;
    return port;
}

// Drops the reservation of a port free_port handed out (nothing for any other port).
inline void release_port(uint16_t port) {
    auto& held = test_ports::reservations.sockets;
    if (auto known = held.find(port); known != held.end()) {
        ::close(known->second);
        held.erase(known);
    }
}

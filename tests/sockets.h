/* tests/sockets.h - a connected loopback pair through the socket layer, for the tests of
 * the socket layer and of the agents above it (whose answers those tests read from a
 * reply_queue, tests/kernel_support.h). The pair's sockets belong to the caller
 * (close_socket). */
#pragma once
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "kernel/kernel.h"
#include "tests/kernel_support.h"
#include "net/socklayer.h"
#include "tests/ports.h"

// *client from connect_socket, *server from accept_socket, on a port of free_port
// (released once the pair stands). With `buffer` > 0 the server's send buffer and the
// client's receive buffer are that small from the start (set before the connection is
// made, so that the window is small too): a big write from the server blocks part-way.
// Use with ASSERT_NO_FATAL_FAILURE.
inline void make_loopback_pair(sock_t* client, sock_t* server, int buffer = 0) {
    *client = *server = INVALID_SOCKET;
    uint16_t number = free_port();
    std::string port = std::to_string(number);
    sock_t listener = passive_tcp(port.c_str(), 5);
    ASSERT_NE(listener, INVALID_SOCKET);
    if (buffer > 0) {
        ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
        *client = create_socket("tcp");
        ASSERT_NE(*client, INVALID_SOCKET);
        ASSERT_EQ(setsockopt(*client, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
        sockaddr_in a{};
        make_address(&a, 0x7F000001, number);
        (void)::connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        *client = connect_socket("127.0.0.1", port.c_str(), "tcp", nullptr, 1);
        ASSERT_NE(*client, INVALID_SOCKET);
    }
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    *server = accept_socket(listener);
    ASSERT_NE(*server, INVALID_SOCKET);
    close_socket(listener);
    release_port(number);
    pollfd w{*client, POLLOUT, 0};
    ASSERT_EQ(poll(&w, 1, 5000), 1);
}

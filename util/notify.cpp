// Readiness messages to the service manager over its datagram socket.
#include "util/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int service_notify(const char* state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    // An unset and an empty variable count alike as no manager; this check comes first, so even a
    // null state gives 0 then.
    if (!name || !*name) return 0;
    if (!state) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(name);
    if (name[0] != '/' && name[0] != '@') return -1;
    // The name must be shorter than sun_path, so a path keeps a closing zero from the cleared
    // address.
    if (length >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = 0;  // abstract namespace
    // A path counts its closing zero, but in an abstract name each counted byte is part of the
    // name: "/ab" adds 4 to the offset, "@ab" only 3.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    ssize_t sent = ::sendto(s, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                            size);
    ::close(s);
    return sent >= 0 ? 1 : -1;
}

void service_ready() { (void)service_notify("READY=1\nSTATUS=Accepting HTTP connections"); }

void service_reloading() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    char text[96];
    // Whole microseconds: 5 s and 2500000 ns give 5002500. The 27 fixed characters and at most 20
    // digits fit in text.
    std::snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%llu",
                  static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                      static_cast<unsigned long long>(now.tv_nsec / 1000));
    (void)service_notify(text);
}

void service_stopping() { (void)service_notify("STOPPING=1"); }

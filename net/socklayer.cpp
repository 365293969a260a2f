// The socket layer over POSIX sockets, epoll and the real-time interval timer.
#include "net/socklayer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <poll.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/memory.h"

// Status of the latest socket setup call, as an index into error_texts. create_socket,
// passive_socket, connect_socket, build_address and accept_socket reset it on entry, so read it
// before the next of them runs. The platform's finer reason is kept apart in last_error.
int16_t sock_error = 0;
// In network byte order, as it goes straight into s_addr; 0 binds to all interfaces.
// passive_socket uses it once and clears it.
uint32_t listen_address = 0;
// Added to every port that passive_socket and build_address resolve: with a base of 8000, service
// "80" becomes port 8080. The sum is cut to 16 bits.
int16_t port_base = 0;
// Read whenever a socket is created or accepted and by set_nonblocking; changing it leaves
// existing sockets as they are.
uint16_t nonblocking = 0;

namespace {

// Filled on the first host_name call; an empty first byte means not asked yet.
char host_name_buffer[256];
char local_text[16];
char peer_text[16];
char address_text_buffer[16];
int last_error = 0;  // the platform's last socket error, as a WSA code
sock_close_watcher close_watcher = nullptr;
// close_socket's count per handle number; numbers past the table are not counted.
constexpr int GENERATION_HANDLES = 65536;
// Lets a holder of a handle number notice that the number was closed and perhaps handed out again:
// it compares a remembered count with sock_generation.
uint32_t generations[GENERATION_HANDLES];

// One list makes the errno mapping and the names, so that they cannot drift apart.
// Entries with errno 0 are names of codes that no errno maps to.
struct wsa_error {
    int errno_value;
    int code;
    const char* name;
};
constexpr wsa_error wsa_errors[] = {
    {EINTR, 10004, "WSAEINTR"},
    {EBADF, 10009, "WSAEBADF"},
    {EACCES, 10013, "WSAEACCES"},
    {EFAULT, 10014, "WSAEFAULT"},
    {EINVAL, 10022, "WSAEINVAL"},
    {EMFILE, 10024, "WSAEMFILE"},
    {ENFILE, 10024, "WSAEMFILE"},
    {EAGAIN, 10035, "WSAEWOULDBLOCK"},
    {EINPROGRESS, 10036, "WSAEINPROGRESS"},
    {EALREADY, 10037, "WSAEALREADY"},
    {ENOTSOCK, 10038, "WSAENOTSOCK"},
    {EDESTADDRREQ, 10039, "WSAEDESTADDRREQ"},
    {EMSGSIZE, 10040, "WSAEMSGSIZE"},
    {EPROTOTYPE, 10041, "WSAEPROTOTYPE"},
    {ENOPROTOOPT, 10042, "WSAENOPROTOOPT"},
    {EPROTONOSUPPORT, 10043, "WSAEPROTONOSUPPORT"},
    {ESOCKTNOSUPPORT, 10044, "WSAESOCKTNOSUPPORT"},
    {EOPNOTSUPP, 10045, "WSAEOPNOTSUPP"},
    {EPFNOSUPPORT, 10046, "WSAEPFNOSUPPORT"},
    {EAFNOSUPPORT, 10047, "WSAEAFNOSUPPORT"},
    {EADDRINUSE, 10048, "WSAEADDRINUSE"},
    {EADDRNOTAVAIL, 10049, "WSAEADDRNOTAVAIL"},
    {ENETDOWN, 10050, "WSAENETDOWN"},
    {ENETUNREACH, 10051, "WSAENETUNREACH"},
    {ENETRESET, 10052, "WSAENETRESET"},
    {ECONNABORTED, 10053, "WSAECONNABORTED"},
    {EPIPE, 10053, "WSAECONNABORTED"},  // written after the peer went away
    {ECONNRESET, 10054, "WSAECONNRESET"},
    {ENOBUFS, 10055, "WSAENOBUFS"},
    {ENOMEM, 10055, "WSAENOBUFS"},
    {EISCONN, 10056, "WSAEISCONN"},
    {ENOTCONN, 10057, "WSAENOTCONN"},
    {ESHUTDOWN, 10058, "WSAESHUTDOWN"},
    {ETOOMANYREFS, 10059, "WSAETOOMANYREFS"},
    {ETIMEDOUT, 10060, "WSAETIMEDOUT"},
    {ECONNREFUSED, 10061, "WSAECONNREFUSED"},
    {ELOOP, 10062, "WSAELOOP"},
    {ENAMETOOLONG, 10063, "WSAENAMETOOLONG"},
    {EHOSTDOWN, 10064, "WSAEHOSTDOWN"},
    {EHOSTUNREACH, 10065, "WSAEHOSTUNREACH"},
    {ENOTEMPTY, 10066, "WSAENOTEMPTY"},
    {0, 10067, "WSAEPROCLIM"},
    {EUSERS, 10068, "WSAEUSERS"},
    {EDQUOT, 10069, "WSAEDQUOT"},
    {ESTALE, 10070, "WSAESTALE"},
    {EREMOTE, 10071, "WSAEREMOTE"},
    {0, 10091, "WSASYSNOTREADY"},
    {0, 10092, "WSAVERNOTSUPPORTED"},
    {0, 10093, "WSANOTINITIALISED"},
    {0, 10101, "WSAEDISCON"},
};
static_assert(EAGAIN == EWOULDBLOCK, "one entry serves both would-block numbers");

constexpr const char* error_texts[] = {
    "No errors",
    "System does not support sockets",
    "Host is not known",
    "Service or port not known",
    "Protocol not known",
    "Connection failed on socket()",
    "Connection failed on connect()",
    "Port is already used by another server",
    "Connection failed on listen()",
};
static_assert(sizeof(error_texts) / sizeof(error_texts[0]) == SOCK_LISTEN_FAILED + 1);

// The first match wins, and several errno values may share a code: EMFILE and ENFILE both give
// 10024, EPIPE and ECONNABORTED both give 10053. The test for 0 keeps the name-only entries from
// matching an errno of 0.
int wsa_code_of(int errno_value) {
    for (const wsa_error& e : wsa_errors)
        if (e.errno_value == errno_value && e.errno_value != 0) return e.code;
    return errno_value;  // outside the vocabulary: kept as it is, named "No error"
}

// Records errno as the last platform error and returns the WSA code.
int note_errno() {
    // errno itself stays untouched here, so callers can still test it afterwards.
    last_error = wsa_code_of(errno);
    return last_error;
}

// The error number left for the callers of sock_read, sock_write and accept_socket.
void map_transfer_errno() {
    // Decides by last_error, so note_errno must have run first. A write that fails with EPIPE is
    // recorded as WSA_ECONNABORTED and leaves SOCK_ERRNO_RESET in errno; codes not listed keep the
    // errno they came with.
    switch (last_error) {
        case WSA_EWOULDBLOCK:
        case WSA_EINPROGRESS:
            errno = EAGAIN;
            break;
        case WSA_ECONNABORTED:
        case WSA_ECONNRESET:
            errno = SOCK_ERRNO_RESET;
            break;
        default:
            break;
    }
}

// Folds only ASCII letters, so the result does not depend on the locale. Neither pointer may be
// null.
bool text_equal_nocase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        // Comparing before testing for the end also settles different lengths: "tcp" against
        // "tcpx" stops at the terminator against 'x'.
        if (x != y) return false;
        if (!x) return true;
    }
}

// The protocol number and socket type for a protocol name; false when it is unknown.
// "tcp" and "udp" need no protocol database.
bool protocol_lookup(const char* protocol, int* number, int* type) {
    // A null or empty name means tcp, the same default that service_port uses.
    const char* name = protocol && *protocol ? protocol : "tcp";
    bool udp = text_equal_nocase(name, "udp");
    *type = udp ? SOCK_DGRAM : SOCK_STREAM;
    if (udp) {
        *number = IPPROTO_UDP;
        return true;
    }
    if (text_equal_nocase(name, "tcp")) {
        *number = IPPROTO_TCP;
        return true;
    }
    // Only other names reach the database. They get the stream type set above, and on failure the
    // number is left unset.
    const protoent* entry = getprotobyname(name);
    if (!entry) return false;
    *number = entry->p_proto;
    return true;
}

// The port of a service in the services database (host order), or -1 when it has none.
int service_port(const char* service, const char* protocol) {
    if (!service || !*service) return -1;
    const servent* entry = getservbyname(service, protocol && *protocol ? protocol : "tcp");
    if (!entry) return -1;
    // The database gives the port in network order; callers add port_base to it, which needs host
    // order.
    return ntohs(static_cast<uint16_t>(entry->s_port));
}

// Fallback for services given as digits: "8080" is not found by name and gives 8080 here. Text
// without leading digits gives 0.
int service_number(const char* service) { return service ? std::atoi(service) : 0; }

void close_quietly(sock_t socket) {
    // close may overwrite errno, and callers may still want the reason for the failure that led
    // here.
    int saved = errno;
    ::close(socket);
    errno = saved;
}

void copy_dotted(char* target, const sockaddr_in& address) {
    // address_text returns a shared buffer that its next call overwrites, hence the copy. The
    // target must hold 16 bytes.
    const char* text = address_text(address.sin_addr.s_addr);
    std::memcpy(target, text, std::strlen(text) + 1);
}

// Without EPOLLET the registration is level-triggered: a socket that is not fully read or written
// is reported again by the next wait. The peer's half-close is tied to read interest, so dropping
// SOCK_READABLE also silences EPOLLRDHUP.
uint32_t epoll_flags(uint32_t events) {
    uint32_t flags = 0;
    if (events & SOCK_READABLE) flags |= EPOLLIN | EPOLLRDHUP;
    if (events & SOCK_WRITABLE) flags |= EPOLLOUT;
    return flags;
}

}  // namespace

int sock_startup() {
    // Applies to the whole process. send can suppress the signal per call with MSG_NOSIGNAL, but
    // sendfile has no such flag, so without this a vanished peer could end the process there.
    signal(SIGPIPE, SIG_IGN);
    // A closed standard descriptor would make the next socket 0, which the agents treat as
    // "no socket": hold the three low numbers open.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int held = open("/dev/null", O_RDWR | O_CLOEXEC);
            // open returns the lowest free number, so with descriptor 0 closed it yields 0, which
            // stays open on purpose. Only a number above 2 is given back.
            if (held >= 0 && held > 2) ::close(held);
        }
    }
    return 0;
}

void sock_cleanup() {
    kill_wake_timer();
    // Makes the next host_name call ask the system again.
    host_name_buffer[0] = 0;
}

sock_t passive_tcp(const char* service, int16_t queue_length) {
    return passive_socket(service, "tcp", queue_length);
}

// Resolves the port, creates the socket, binds it and, for stream types, listens. On failure it
// returns INVALID_SOCKET with the stage in sock_error and any platform reason in last_error; a
// socket already made is closed first.
sock_t passive_socket(const char* service, const char* protocol, int16_t queue_length) {
    sock_error = SOCK_NO_ERROR;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = listen_address;
    // Cleared before anything can fail, so a failed call uses the address up too and the next
    // listener binds to all interfaces unless it is set again.
    listen_address = 0;

    int port = service_port(service, protocol);
    if (port < 0) {
        port = service_number(service);
        // Tests the port after the base is added: service "0" with a base of 8000 gives 8000 and
        // passes, while "abc" with a base of 0 gives 0 and is refused. Binding to 0 would make the
        // kernel pick a port.
        if (static_cast<uint16_t>(port + port_base) == 0) {
            sock_error = SOCK_SERVICE_UNKNOWN;
            return INVALID_SOCKET;
        }
    }
    address.sin_port = htons(static_cast<uint16_t>(port + port_base));

    sock_t socket = create_socket(protocol);
    if (socket == INVALID_SOCKET) return INVALID_SOCKET;
    int number = 0, type = 0;
    // The result needs no check: create_socket has just accepted the same name. Only the type is
    // wanted here.
    protocol_lookup(protocol, &number, &type);
    if (type == SOCK_STREAM) {
        // Accepted connections inherit TCP_NODELAY: a response written in two pieces must
        // not wait for the peer's delayed acknowledgement of the first.
        int one = 1;
        // Lets a restarted server bind while connections of the previous run linger in TIME_WAIT.
        // It must be set before bind.
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        note_errno();
        close_quietly(socket);
        // Used for every bind failure, a refused privileged port included; last_error tells the
        // causes apart.
        sock_error = SOCK_PORT_IN_USE;
        return INVALID_SOCKET;
    }
    // Callers ask for 5 meaning "as long as there may be": that is SOMAXCONN.
    int backlog = queue_length >= 5 ? SOMAXCONN : queue_length;
    // Datagram sockets have no listen step and are ready once bound.
    if (type == SOCK_STREAM && listen(socket, backlog) != 0) {
        note_errno();
        close_quietly(socket);
        sock_error = SOCK_LISTEN_FAILED;
        return INVALID_SOCKET;
    }
    return socket;
}

sock_t create_socket(const char* protocol) {
    sock_error = SOCK_NO_ERROR;
    int number = 0, type = 0;
    if (!protocol_lookup(protocol, &number, &type)) {
        sock_error = SOCK_PROTOCOL_UNKNOWN;
        return INVALID_SOCKET;
    }
    // Passing both flags to socket() leaves no moment in which a concurrently started child
    // process could inherit the descriptor, and saves the fcntl calls.
    int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    sock_t socket = ::socket(AF_INET, type | flags, number);
    if (socket < 0) {
        note_errno();
        sock_error = SOCK_SOCKET_FAILED;
        return INVALID_SOCKET;
    }
    return socket;
}

// Works in both directions: it applies the current value of `nonblocking`, so with 0 it puts the
// socket back into blocking mode.
void set_nonblocking(sock_t socket) {
    if (socket < 0) return;
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return;
    int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The other status flags are carried over, and the second system call is skipped when the mode
    // already fits.
    if (wanted != flags) fcntl(socket, F_SETFL, wanted);
}

// With a service, the target is resolved into *address, overwriting what was there; with a null or
// empty one, *address must already be filled in, for example by make_address. With attempts of 0
// or less nothing is tried and the result is SOCK_CONNECT_FAILED.
sock_t connect_socket(const char* host, const char* service, const char* protocol,
                      sockaddr_in* address, int16_t attempts) {
    sock_error = SOCK_NO_ERROR;
    sockaddr_in own{};
    if (!address) address = &own;
    if (service && *service && build_address(host, service, protocol, address) != 0)
        return INVALID_SOCKET;

    sock_t socket = INVALID_SOCKET;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Each attempt takes a fresh socket, because the state of a socket after a failed connect
        // is not specified portably.
        socket = create_socket(protocol);
        if (socket == INVALID_SOCKET) return INVALID_SOCKET;
        if (connect(socket, reinterpret_cast<sockaddr*>(address), sizeof *address) == 0) break;
        // A non-blocking connect that has merely started counts as success here: the socket is
        // returned with the pending code in last_error. Once it turns writable,
        // sock_connect_result tells how it ended.
        if (errno == EINPROGRESS || errno == EAGAIN) {
            note_errno();
            break;
        }
        note_errno();
        close_quietly(socket);
        socket = INVALID_SOCKET;
    }
    if (socket == INVALID_SOCKET) {
        sock_error = SOCK_CONNECT_FAILED;
        return INVALID_SOCKET;
    }
    return socket;  // created in the mode of `nonblocking` already
}

int build_address(const char* host, const char* service, const char* protocol, sockaddr_in* address) {
    sock_error = SOCK_NO_ERROR;
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    int port = service_port(service, protocol);
    if (port < 0) port = service_number(service);
    // Unlike passive_socket, no check for port 0 is made: an unknown service name simply gives
    // port_base.
    address->sin_port = htons(static_cast<uint16_t>(port + port_base));

    const char* name = host && *host ? host : "127.0.0.1";
    in_addr dotted{};
    // Numeric addresses are settled here without asking the resolver, which could block.
    if (inet_aton(name, &dotted)) {
        address->sin_addr = dotted;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) {
        last_error = WSA_HOST_NOT_FOUND;
        sock_error = SOCK_HOST_UNKNOWN;
        return -1;
    }
    // Only the first address found is used; the hints restrict the list to IPv4, which makes the
    // cast valid.
    address->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

// Host and port are both in host order here, unlike address_text, which takes network order:
// 0x7F000001 gives 127.0.0.1. port_base is not added.
void make_address(sockaddr_in* address, uint32_t host, uint16_t port) {
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(host);
    address->sin_port = htons(port);
}

sock_t accept_socket(sock_t listening) {
    sock_error = SOCK_NO_ERROR;
    int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so the mode is
    // requested explicitly.
    sock_t socket = accept4(listening, nullptr, nullptr, flags);
    if (socket < 0) {
        note_errno();
        // Only the "nothing to accept yet" cases are unified to EAGAIN. Other failures, such as a
        // connection aborted while queued, keep their own errno, unlike in sock_read and
        // sock_write.
        if (last_error == WSA_EWOULDBLOCK || last_error == WSA_EINPROGRESS) errno = EAGAIN;
        return INVALID_SOCKET;
    }
    return socket;
}

// 0 means the peer has finished sending (or length was 0); -1 means failure, with EAGAIN in errno
// when there is just nothing to read yet.
int32_t sock_read(sock_t socket, void* buffer, int32_t length) {
    ssize_t n = recv(socket, buffer, static_cast<size_t>(length), 0);
    if (n < 0) {
        note_errno();
        map_transfer_errno();
        return -1;
    }
    return static_cast<int32_t>(n);
}

// May accept fewer bytes than asked, so the caller must continue from the returned count. With
// `more` the kernel may hold back a partial segment to join it with the next write; the last piece
// should be sent without it.
int32_t sock_write(sock_t socket, const void* buffer, int32_t length, bool more) {
    ssize_t n = send(socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
        note_errno();
        map_transfer_errno();
        return -1;
    }
    return static_cast<int32_t>(n);
}

// Returns the bytes sent, 0 when the socket can take none right now, and -1 on failure. This
// differs from sock_write, which reports a full socket as -1 with EAGAIN.
int32_t sock_sendfile(sock_t socket, int file, int64_t offset, int32_t count) {
    if (count <= 0 || offset < 0) {
        errno = EINVAL;
        note_errno();
        return -1;
    }
    // sendfile advances this local copy and leaves the file's own position alone, so several
    // transfers can share one descriptor. The caller advances its offset by the result.
    off_t at = static_cast<off_t>(offset);
    ssize_t n = sendfile(socket, file, &at, static_cast<size_t>(count));
    if (n > 0) return static_cast<int32_t>(n);
    // Without this, reaching the end of the file would look like the 0 for a full socket, and a
    // caller waiting for writability would retry for ever.
    if (n == 0) errno = EINVAL;  // no byte of the file at offset: it is shorter than that
    note_errno();
    map_transfer_errno();
    // Relies on map_transfer_errno having turned the would-block codes into EAGAIN.
    return errno == EAGAIN ? 0 : -1;
}

namespace {

// Tells the watcher, moves the handle's generation on and closes it when it is a socket.
int release_socket(sock_t socket, bool is_socket) {
    // The watcher runs while the number still belongs to this handle. After close the kernel may
    // give the same number to a new socket at once, so notice and count must both come first.
    if (close_watcher) close_watcher(socket, is_socket);
    if (socket < GENERATION_HANDLES) generations[socket]++;
    // A handle that is not a socket is still reported and counted, but its descriptor is not
    // closed.
    if (!is_socket) return 0;
    int result = ::close(socket);
    if (result != 0) {
        note_errno();
        map_transfer_errno();
    }
    return result;
}

}  // namespace

// Negative handles are ignored, so closing INVALID_SOCKET does nothing. A failed shutdown other
// than EBADF or ENOTSOCK, such as ENOTCONN on an unconnected socket, still proves that it is a
// socket, and it is closed.
int close_socket(sock_t socket) {
    if (socket < 0) return 0;
    // The shutdown doubles as the validity check: a handle that is not a socket is left alone.
    return release_socket(socket, shutdown(socket, SHUT_RDWR) == 0 || (errno != EBADF && errno != ENOTSOCK));
}

// Skips the shutdown and with it the validity check: the caller must know that the number is an
// open socket, since any descriptor passed here is closed.
int close_shut_socket(sock_t socket) {
    if (socket < 0) return 0;
    return release_socket(socket, true);
}

int sock_shutdown_send(sock_t socket) {
    // Ends only the sending direction; the peer sees the end of the data while its remaining bytes
    // can still be read.
    if (shutdown(socket, SHUT_WR) == 0) return 0;
    note_errno();
    return -1;
}

bool socket_valid(sock_t socket) {
    if (socket < 0) return false;
    int type = 0;
    socklen_t size = sizeof type;
    // Asking for the type fails on closed numbers and on plain files alike, and changes nothing
    // about the socket.
    return getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
}

// A timeout of 0 makes this a snapshot that never waits. POLLRDHUP also reports a peer that has
// only ended its sending side, even while unread data is queued, and a failing poll counts as not
// closed.
bool sock_peer_closed(sock_t socket) {
    if (socket < 0) return true;
    pollfd entry{socket, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// 0 stands for unknown, so a caller must not divide by the result unchecked.
int32_t sock_segment_size(sock_t socket) {
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &value, &size) != 0 || value < 0) return 0;
    return value;
}

int32_t sock_unsent_bytes(sock_t socket) {
    int value = 0;
    // SIOCOUTQNSD counts only bytes not yet sent; data in flight awaiting acknowledgement is left
    // out. Failure gives 0 as well.
    if (ioctl(socket, SIOCOUTQNSD, &value) != 0 || value < 0) return 0;
    return value;
}

int set_keepalive(sock_t socket) {
    int one = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        note_errno();
        return -1;
    }
    return 0;
}

// 0 means no failure so far, which includes a connect still in progress, so it should be asked
// after the socket became writable.
int sock_connect_result(sock_t socket) {
    int failure = 0;
    socklen_t size = sizeof failure;
    // Reading SO_ERROR also clears it: the first call reports a failure, a repeated one may return
    // 0.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
        note_errno();
        return -1;
    }
    if (failure == 0 || failure == EINPROGRESS || failure == EALREADY) return 0;
    // The failure arrives as a value, not through errno; it is put there so that note_errno can
    // translate it.
    errno = failure;
    note_errno();
    return -1;
}

// The returned text stays valid until the next call of this function; peer_address uses a buffer
// of its own. On failure the loopback address is returned, never null.
const char* local_address(sock_t socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET) {
        note_errno();
        return "127.0.0.1";
    }
    copy_dotted(local_text, address);
    return local_text;
}

const char* peer_address(sock_t socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET) {
        note_errno();
        return "127.0.0.1";
    }
    copy_dotted(peer_text, address);
    return peer_text;
}

const char* address_text(uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, 4);
    std::snprintf(address_text_buffer, sizeof address_text_buffer, "%d.%d.%d.%d", bytes[0], bytes[1],
                  bytes[2], bytes[3]);
    return address_text_buffer;
}

const char* host_name() {
    if (!host_name_buffer[0]) {
        // A name that is too long may be cut without a terminator, so the last byte is kept out of
        // the call and zeroed below.
        if (gethostname(host_name_buffer, sizeof host_name_buffer - 1) != 0 || !host_name_buffer[0])
            std::strcpy(host_name_buffer, "localhost");
        host_name_buffer[sizeof host_name_buffer - 1] = 0;
    }
    return host_name_buffer;
}

// Returns this host's IPv4 addresses in network order, ended by a 0 entry. The list passes to the
// caller; null means that the lookup or the allocation failed.
uint32_t* host_addresses() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host_name(), nullptr, &hints, &found) != 0 || !found) {
        last_error = WSA_HOST_NOT_FOUND;
        return nullptr;
    }
    uint32_t count = 0;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) ++count;
    if (count > 1000) count = 1000;
    // One extra slot holds the closing 0: two addresses take 3 * 4 = 12 bytes.
    auto* list = static_cast<uint32_t*>(heap_alloc(nullptr, (count + 1) * 4));
    if (list) {
        uint32_t i = 0;
        for (addrinfo* entry = found; entry && i < count; entry = entry->ai_next)
            list[i++] = reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        list[i] = 0;
    }
    freeaddrinfo(found);
    return list;
}

int16_t sock_error_code() { return sock_error; }

// Indexes by sock_error values, not by WSA codes; anything out of range gives an empty text.
const char* sock_error_text(int code) {
    if (code < 0 || code > SOCK_LISTEN_FAILED) return "";
    return error_texts[code];
}

// Codes that occur twice in the table carry the same name, so the first match is enough. A
// last_error of 0 matches no entry.
const char* sock_error_name() {
    for (const wsa_error& e : wsa_errors)
        if (e.code == last_error) return e.name;
    return "No error";
}

int sock_last_error() { return last_error; }

int sock_errno() {
    switch (last_error) {
        case WSA_EINTR:
            return 4;
        case WSA_EBADF:
            return 9;
        case WSA_EINVAL:
        case WSA_ECONNABORTED:
            return 32;
        case WSA_EWOULDBLOCK:
        case WSA_EINPROGRESS:
        case WSA_ENETDOWN:
            return 11;
        case WSA_ECONNRESET:
            return 10054;
        default:
            // Codes without a case return the live errno, so ask before another library call can
            // change it.
            return errno;
    }
}

int sock_note_errno() { return note_errno(); }

namespace {

// When the armed wake timer is due (monotonic milliseconds; 0 = none): a wait never
// sleeps past it, so that a SIGALRM that came just before the wait began (and so did not
// interrupt it) is not left lying for the whole wait.
int64_t wake_due = 0;
// Added to the time left so that the signal normally comes first and ends the wait with EINTR,
// rather than the wait running out with a count of 0.
constexpr int64_t WAKE_SLACK_MS = 5;

int64_t monotonic_ms() {
    timespec ts{};
    // The monotonic clock does not jump when the system time is set, so wake_due stays comparable.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int set_wake_timer(uint16_t milliseconds) {
    unsigned delay = milliseconds ? milliseconds : 1;  // 0 would disarm the timer instead
    itimerval value{};
    // 1500 ms becomes 1 s and 500000 us; tv_usec must stay below a million. The interval part
    // stays zero, so the timer fires once.
    value.it_value.tv_sec = delay / 1000;
    value.it_value.tv_usec = static_cast<suseconds_t>((delay % 1000) * 1000);
    if (setitimer(ITIMER_REAL, &value, nullptr) != 0) return 0;
    // Set only after the timer was really armed; sock_waitset_wait shortens its sleep by this
    // value.
    wake_due = monotonic_ms() + delay;
    return 1;
}

void kill_wake_timer() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    wake_due = 0;
}

// Asks the kernel rather than wake_due, which stays set after the timer fired until a wait notices
// that it is past.
bool wake_timer_armed() {
    itimerval value{};
    if (getitimer(ITIMER_REAL, &value) != 0) return false;
    return value.it_value.tv_sec != 0 || value.it_value.tv_usec != 0;
}

// Holds a single watcher: a new one replaces the old, and null turns the notices off.
void set_close_watcher(sock_close_watcher watcher) { close_watcher = watcher; }

// A count of 0 means either never closed here or a number outside the table, so handles from 65536
// up cannot be told apart this way.
uint32_t sock_generation(sock_t socket) {
    return socket >= 0 && socket < GENERATION_HANDLES ? generations[socket] : 0;
}

sock_waitset::~sock_waitset() { sock_waitset_close(this); }

int sock_waitset_open(sock_waitset* set) {
    // A handle of 0 or more counts as open, so repeated calls neither fail nor leak a second epoll
    // descriptor.
    if (set->handle >= 0) return 0;
    set->handle = epoll_create1(EPOLL_CLOEXEC);
    if (set->handle < 0) {
        note_errno();
        return -1;
    }
    return 0;
}

void sock_waitset_close(sock_waitset* set) {
    if (set->handle >= 0) ::close(set->handle);
    // Marks the set as closed, so the destructor does nothing after an explicit close and the set
    // can be opened again.
    set->handle = -1;
}

// The data pointer is stored in the kernel and comes back in sock_ready, so what it points to must
// outlive the registration. Adding a socket twice fails with -1; use sock_waitset_change then.
int sock_waitset_add(sock_waitset* set, sock_t socket, uint32_t events, void* data) {
    epoll_event event{};
    event.events = epoll_flags(events);
    event.data.ptr = data;
    if (epoll_ctl(set->handle, EPOLL_CTL_ADD, socket, &event) != 0) {
        note_errno();
        return -1;
    }
    return 0;
}

// Replaces both the events and the data pointer, so pass the pointer again even when only the
// events change.
int sock_waitset_change(sock_waitset* set, sock_t socket, uint32_t events, void* data) {
    epoll_event event{};
    event.events = epoll_flags(events);
    event.data.ptr = data;
    if (epoll_ctl(set->handle, EPOLL_CTL_MOD, socket, &event) != 0) {
        note_errno();
        return -1;
    }
    return 0;
}

int sock_waitset_remove(sock_waitset* set, sock_t socket) {
    // The event is not used for a removal, but kernels before 2.6.9 required a non-null pointer.
    epoll_event event{};
    if (epoll_ctl(set->handle, EPOLL_CTL_DEL, socket, &event) != 0) {
        note_errno();
        return -1;
    }
    return 0;
}

// Returns the number of entries filled in `ready`, 0 on timeout, or -1 with errno intact, so that
// the caller can recognise EINTR from the wake timer.
int sock_waitset_wait(sock_waitset* set, sock_ready* ready, int max, int timeout_ms) {
    constexpr int batch = 256;
    epoll_event events[batch];
    // Sockets beyond the limit are not lost: being level-triggered, they are reported by a later
    // wait.
    if (max > batch) max = batch;
    // A timeout of 0 does not sleep, so it needs no limit.
    if (wake_due && timeout_ms != 0) {
        int64_t left = wake_due - monotonic_ms();
        if (left <= 0) {
            wake_due = 0;  // its signal has come, or comes during the wait and ends it
            timeout_ms = 0;
        } else if (timeout_ms < 0 || left + WAKE_SLACK_MS < timeout_ms) {
            // With the timer due in 40 ms, a timeout of 1000 or -1 becomes 45, while one of 30
            // stays as it is.
            timeout_ms = static_cast<int>(left + WAKE_SLACK_MS);  // its signal normally ends it first
        }
    }
    int count = epoll_wait(set->handle, events, max, timeout_ms);
    if (count < 0) {
        int saved = errno;
        note_errno();
        errno = saved;
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        uint32_t flags = events[i].events;
        uint32_t result = 0;
        // A half-closed peer counts as readable, so the reader finds the end of the stream by a
        // read returning 0.
        if (flags & (EPOLLIN | EPOLLRDHUP)) result |= SOCK_READABLE;
        if (flags & EPOLLOUT) result |= SOCK_WRITABLE;
        // epoll reports these two even when they were not asked for, so SOCK_BROKEN can arrive for
        // a socket registered with no events.
        if (flags & (EPOLLERR | EPOLLHUP)) result |= SOCK_BROKEN;
        ready[i].data = events[i].data.ptr;
        ready[i].events = result;
    }
    return count;
}

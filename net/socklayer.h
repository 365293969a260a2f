/* net/socklayer.h - the socket layer: the one module that calls the POSIX socket API.
 * It opens passive and active IPv4 sockets by service name or number, accepts, reads,
 * writes, closes and waits on sockets (a readiness set for the socket agent), keeps the
 * system's socket error vocabulary (errno values mapped to its WSA codes and names) and arms
 * the interval timer that wakes the timer agent. Sockets it returns belong to the caller,
 * who closes them with close_socket; text results live in static buffers until the next
 * call of the same operation; host_addresses hands over a tracked block (heap_free). */
#pragma once
#include <netinet/in.h>

#include <cstdint>

// A socket handle; 0 is never used as a socket by the agents ("no socket").
using sock_t = int32_t;
constexpr sock_t INVALID_SOCKET = -1;

// The layer's error codes (sock_error) and their texts (sock_error_text).
constexpr int16_t SOCK_NO_ERROR = 0;
constexpr int16_t SOCK_NO_SUPPORT = 1;        // "System does not support sockets"
constexpr int16_t SOCK_HOST_UNKNOWN = 2;      // "Host is not known"
constexpr int16_t SOCK_SERVICE_UNKNOWN = 3;   // "Service or port not known"
constexpr int16_t SOCK_PROTOCOL_UNKNOWN = 4;  // "Protocol not known"
constexpr int16_t SOCK_SOCKET_FAILED = 5;     // "Connection failed on socket()"
constexpr int16_t SOCK_CONNECT_FAILED = 6;    // "Connection failed on connect()"
constexpr int16_t SOCK_PORT_IN_USE = 7;       // "Port is already used by another server"
constexpr int16_t SOCK_LISTEN_FAILED = 8;     // "Connection failed on listen()"

// WSA error codes that callers test for.
constexpr int WSA_EINTR = 10004;
constexpr int WSA_EBADF = 10009;
constexpr int WSA_EINVAL = 10022;
constexpr int WSA_EWOULDBLOCK = 10035;
constexpr int WSA_EINPROGRESS = 10036;
constexpr int WSA_ENOTSOCK = 10038;
constexpr int WSA_ENETDOWN = 10050;
constexpr int WSA_ECONNABORTED = 10053;
constexpr int WSA_ECONNRESET = 10054;
constexpr int WSA_ECONNREFUSED = 10061;
constexpr int WSA_HOST_NOT_FOUND = 11001;

// The error number sock_read and sock_write leave in errno for a broken connection
// (aborted, reset, or written after the peer went away); would-block leaves EAGAIN (11).
constexpr int SOCK_ERRNO_RESET = 10054;

// Layer state. Set by the HTTP agent and the socket agent; read by the operations below.
extern int16_t sock_error;        // last layer error code; 0 at the start of every open, connect, accept
extern uint32_t listen_address;   // network order; the next passive socket binds to it, then it is 0
extern int16_t port_base;         // added to every port computed from a service
extern uint16_t nonblocking;      // created and accepted sockets are non-blocking when set

// 0; ignores SIGPIPE and makes sure descriptors 0 to 2 are open (so no socket is ever 0).
int sock_startup();
// Disarms the wake timer and forgets the host name.
void sock_cleanup();

// passive_socket(service, "tcp", queue_length).
[[nodiscard]] sock_t passive_tcp(const char* service, int16_t queue_length);
// A socket bound to listen_address and the service's port plus port_base, listening for
// "tcp" (with SO_REUSEADDR, and TCP_NODELAY for the connections it accepts; a queue length
// of 5 or more asks for the longest queue the system allows);
// INVALID_SOCKET with sock_error 3, 4, 5, 7 or 8.
[[nodiscard]] sock_t passive_socket(const char* service, const char* protocol, int16_t queue_length);
// A new stream socket ("udp": datagram) in the mode of `nonblocking`; INVALID_SOCKET with
// sock_error 4 (unknown protocol) or 5.
[[nodiscard]] sock_t create_socket(const char* protocol);
// Puts a valid socket into the mode given by `nonblocking`.
void set_nonblocking(sock_t socket);
// A connected or connecting socket. With a null or empty service `address` is used as it
// stands; otherwise build_address fills it (it may be null then). Up to `attempts` sockets are
// tried. INVALID_SOCKET with sock_error 2, 4, 5 or 6 (the platform error tells why).
[[nodiscard]] sock_t connect_socket(const char* host, const char* service, const char* protocol,
                                    sockaddr_in* address, int16_t attempts);
// Fills an internet address from host (null or empty: "127.0.0.1"; dotted or a name) and the
// service (name or number, plus port_base). 0, or -1 with sock_error 2 when the host is unknown.
int build_address(const char* host, const char* service, const char* protocol, sockaddr_in* address);
// Fills an internet address; host and port in host order.
void make_address(sockaddr_in* address, uint32_t host, uint16_t port);
// The accepted socket (in the mode of `nonblocking`), or INVALID_SOCKET; errno is EAGAIN when
// no connection was waiting.
[[nodiscard]] sock_t accept_socket(sock_t listening);
// Bytes read, 0 at the end of the stream, or -1 with errno EAGAIN (would block),
// SOCK_ERRNO_RESET (broken connection) or the system's number.
[[nodiscard]] int32_t sock_read(sock_t socket, void* buffer, int32_t length);
// Bytes written, or -1 with errno as for sock_read. Never raises SIGPIPE. With `more` a
// last part shorter than a segment is held for what follows: bytes that sock_shutdown_send
// follows at once leave with the end of the data in one segment.
[[nodiscard]] int32_t sock_write(sock_t socket, const void* buffer, int32_t length, bool more = false);
// Sends up to `count` bytes of the open file `file`, starting at `offset`, on a
// non-blocking socket without copying them through the caller; the file's own position
// does not move. Bytes sent (fewer than count when the socket's buffer filled up); 0 when
// the socket cannot take a byte now (sock_last_error() is WSA_EWOULDBLOCK, errno EAGAIN);
// -1 on failure with the WSA code as the last error and errno as for sock_write
// (SOCK_ERRNO_RESET for a broken connection). A count below 1, a negative offset, or an
// offset at or past the end of the file fails with WSAEINVAL. Never raises SIGPIPE: the
// signal is ignored from sock_startup on.
[[nodiscard]] int32_t sock_sendfile(sock_t socket, int file, int64_t offset, int32_t count);
// 0 without any close when the handle is not a valid socket; otherwise shuts it down both
// ways and closes it, returning the close result (0 or -1). The close watcher, if any, is
// told first.
int close_socket(sock_t socket);
// close_socket for a socket whose sending side is shut already (sock_shutdown_send, or a
// WRITEF of the socket agent): the peer has its end of the data, so the handle is only
// closed. The caller must know the handle for its own socket.
int close_shut_socket(sock_t socket);
// Shuts the sending side down (the peer reads the end of the data) and leaves the
// receiving side open. 0, or -1 with the error.
int sock_shutdown_send(sock_t socket);
// True when the handle is a valid socket.
[[nodiscard]] bool socket_valid(sock_t socket);
// True when the peer has closed its side of the connection or the connection broke; asks
// without waiting and without reading (data not yet read does not hide the close).
[[nodiscard]] bool sock_peer_closed(sock_t socket);
// Turns on the socket's keep-alive option. 0, or -1.
int set_keepalive(sock_t socket);
// The most bytes one segment of the connection carries now (TCP_MAXSEG); 0 when unknown.
int32_t sock_segment_size(sock_t socket);
// Bytes written on the socket that have not left it yet (held for more to come); 0 when
// unknown.
int32_t sock_unsent_bytes(sock_t socket);
// For a socket whose connect was in progress: 0 when it is connected (or still connecting),
// -1 when the connect failed (the platform error then names the reason).
int sock_connect_result(sock_t socket);

// Dotted form of the socket's own / its peer's address, or "127.0.0.1" (static buffers).
const char* local_address(sock_t socket);
const char* peer_address(sock_t socket);
// "%d.%d.%d.%d" of the address bytes in network order (static buffer).
const char* address_text(uint32_t address);
// The machine's host name, or "localhost" (static buffer, filled on first use).
const char* host_name();
// A new zero-terminated list of the host name's IPv4 addresses (network order), or null.
[[nodiscard]] uint32_t* host_addresses();

// sock_error.
[[nodiscard]] int16_t sock_error_code();
// The text of a layer error code; "" for codes outside the table.
[[nodiscard]] const char* sock_error_text(int code);
// The WSA name of the platform's last socket error ("WSAECONNREFUSED"), or "No error".
[[nodiscard]] const char* sock_error_name();
// The platform's last socket error as a WSA code (0 when none yet).
[[nodiscard]] int sock_last_error();
// The platform's last socket error as a system error number: interrupted 4, bad handle 9,
// invalid argument and aborted 32, would block, in progress and network down 11, reset
// 10054; any other: the current errno.
[[nodiscard]] int sock_errno();
// Records errno as the platform's last socket error (for callers that failed a call on a
// socket themselves); returns the WSA code.
int sock_note_errno();

// Arms the one-shot wake timer: after `milliseconds` (0 counts as 1) SIGALRM interrupts the
// socket agent's wait and the kernel sends "TIMER" to the timer agent. 1, or 0 when refused.
int set_wake_timer(uint16_t milliseconds);
// Disarms the wake timer (nothing happens when it is not armed).
void kill_wake_timer();
// True between set_wake_timer and the timer's firing (or kill_wake_timer).
[[nodiscard]] bool wake_timer_armed();

// The close watcher is told of every close_socket before the handle goes away (the socket
// agent drops the socket's pending requests there), with `closing` when the handle is a
// socket that is closed right after (a handle that is no socket stays open). Null removes it.
using sock_close_watcher = void (*)(sock_t socket, bool closing);
void set_close_watcher(sock_close_watcher watcher);

// How many times close_socket has closed this handle number (0 for numbers past the table).
// Whoever keeps a number it does not own compares the generation it saw first with the one
// now: a different one means the socket was closed and the number may be another's.
[[nodiscard]] uint32_t sock_generation(sock_t socket);

// Readiness set (epoll): the socket agent's one wait. Flags for add/change and results.
constexpr uint32_t SOCK_READABLE = 1;  // data, end of stream or a waiting connection
constexpr uint32_t SOCK_WRITABLE = 2;
constexpr uint32_t SOCK_BROKEN = 4;    // error or hang-up (reported whether asked for or not)
struct sock_ready {
    void* data;       // as given to sock_waitset_add / sock_waitset_change
    uint32_t events;  // SOCK_READABLE | SOCK_WRITABLE | SOCK_BROKEN
};
// Owns the platform handle; closed by sock_waitset_close or the destructor.
struct sock_waitset {
    int handle = -1;
    sock_waitset() = default;
    sock_waitset(const sock_waitset&) = delete;
    sock_waitset& operator=(const sock_waitset&) = delete;
    ~sock_waitset();
};
// 0, or -1 (the platform error tells why).
int sock_waitset_open(sock_waitset* set);
void sock_waitset_close(sock_waitset* set);
// Watch a socket (level-triggered) for `events`; 0, or -1 (EBADF, EPERM, EEXIST, ENOENT...).
int sock_waitset_add(sock_waitset* set, sock_t socket, uint32_t events, void* data);
int sock_waitset_change(sock_waitset* set, sock_t socket, uint32_t events, void* data);
int sock_waitset_remove(sock_waitset* set, sock_t socket);
// Waits at most timeout_ms (0: just looks) and fills up to `max` results: their count, or -1
// with errno (EINTR when a signal such as the wake timer interrupted the wait).
int sock_waitset_wait(sock_waitset* set, sock_ready* ready, int max, int timeout_ms);

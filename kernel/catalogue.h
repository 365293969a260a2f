/* kernel/catalogue.h - the messages the agents exchange, one record per message
 * with its fields in wire order, and for each an encoder put_<message>, senders
 * send_<...> for the events listed below, and for the messages received as a
 * whole record a decoder get_<message> with its release free_<message>.
 * put_ hands the caller a new tracked block (heap_free it); records given to put_
 * and send_ are only read. A record from get_ owns its texts and blocks: free_ it. */
#pragma once
#include <cstdint>

#include "kernel/kernel.h"
#include "kernel/message.h"

// Fields: 16-bit for the letters d w B m, 32-bit for l q h, texts for s, blocks for M H.
// A `tag` is the requester's, copied into the reply unchanged; a `socket` is a handle
// of the socket layer; `size` (with `data`) describes a byte block.

struct sock_read_request {    // READ, READR                     "dqddq"
    uint16_t timeout; int32_t socket; uint16_t max_size; uint16_t min_size; uint32_t tag;
};
struct sock_readh_request {   // READH, READRH                   "dqqqq"
    uint16_t timeout; int32_t socket; uint32_t max_size; uint32_t min_size; uint32_t tag;
};
struct sock_write_request {   // WRITE, SSL_WRITE_REQUEST        "dqmMq"
    uint16_t timeout; int32_t socket; uint16_t size; const uint8_t* data; uint32_t tag;
};
struct sock_writeh_request {  // WRITEH                          "dqhHq"
    uint16_t timeout; int32_t socket; uint32_t size; const uint8_t* data; uint32_t tag;
};
struct sock_wait_request {    // INPUT, INPUTR, OUTPUT           "dqq"
    uint16_t timeout; int32_t socket; uint32_t tag;
};
struct sock_connect_request { // CONNECT                         "dsssdqq"
    uint16_t timeout; const char* type; const char* host; const char* service; uint16_t port;
    uint32_t address; uint32_t tag;
};
struct sock_flush_request {   // FLUSH (to the socket agent)     "q"
    int32_t socket;
};
struct sock_read_reply {      // SOCK_READ_OK, SOCK_TIMEOUT, SOCK_CLOSED (read or wait)  "dqmMq"
    uint16_t timeout; int32_t socket; uint16_t size; const uint8_t* data; uint32_t tag;
};
struct sock_readh_reply {     // SOCK_READH_OK                   "dqhHq"
    uint16_t timeout; int32_t socket; uint32_t size; const uint8_t* data; uint32_t tag;
};
struct sock_ok_reply {        // SOCK_WRITE_OK, SOCK_WRITEH_OK, SOCK_INPUT_OK, SOCK_OUTPUT_OK,
    int32_t socket; uint32_t tag;  // SOCK_CLOSED (write)     "qq"
};
struct sock_error_reply {     // SOCK_ERROR, TRAN_ERROR          "sqq"
    const char* message; int32_t socket; uint32_t tag;
};
struct timer_alarm_request {  // ALARM, WAKEUP                   "qqmM"
    int32_t days; int32_t hundredths; uint16_t size; const uint8_t* data;
};
struct timer_clock_request {  // CLOCK                           "qqwmM"
    int32_t days; int32_t hundredths; uint16_t count; uint16_t size; const uint8_t* data;
};
struct timer_alarm_reply {    // TIME_ALARM                      "mM"
    uint16_t size; const uint8_t* data;
};
struct tran_putb_request {    // PUT_BLOCK                       "qmM"
    int32_t socket; uint16_t size; const uint8_t* data;
};
struct tran_getb_request {    // GET_BLOCK                       "q"
    int32_t socket;
};
struct tran_puth_request {    // PUT_HUGE                        "qhH"
    int32_t socket; uint32_t size; const uint8_t* data;
};
struct tran_geth_request {    // GET_HUGE                        "q"
    int32_t socket;
};
struct tran_file_request {    // PUT_FILE, GET_FILE              "qs"
    int32_t socket; const char* file_name;
};
struct tran_append_request {  // GET_APPEND                      "qsd"
    int32_t socket; const char* file_name; uint16_t reserved;
};
struct tran_slice_request {   // PUT_SLICE, GET_SLICE, SSL_PUT_SLICE  "qsqq"
    int32_t socket; const char* file_name; int32_t start; int32_t limit;
};
struct tran_text_request {    // PUT_TEXT, GET_TEXT              "qsdqq"
    int32_t socket; const char* file_name; uint16_t reserved; int32_t start; int32_t limit;
};
struct tran_putb_reply {      // TRAN_PUTB_OK                    "d"
    uint16_t size;
};
struct tran_getb_reply {      // TRAN_GETB_OK                    "mM"
    uint16_t size; const uint8_t* data;
};
struct tran_puth_reply {      // TRAN_PUTH_OK                    "q"
    uint32_t size;
};
struct tran_geth_reply {      // TRAN_GETH_OK                    "hH"
    uint32_t size; const uint8_t* data;
};
struct tran_done_reply {      // TRAN_PUT_OK, TRAN_GET_OK        "d"
    uint16_t transferred;     // the low 16 bits of the byte count
};
struct wsx_install {          // WSX_INSTALL                     "sss"
    const char* host; const char* path; const char* agent;
};
struct wsx_cancel {           // WSX_CANCEL                      "ss"
    const char* host; const char* path;
};
struct wsx_request {          // WSX_REQUEST                     "sssssmMmM"
    const char* url; const char* query; const char* host; const char* file_name;
    const char* body_argument;
    uint16_t cgi_size; const uint8_t* cgi_data;        // the packed CGI variables
    uint16_t config_size; const uint8_t* config_data;  // the packed host configuration
};
struct wsx_binary_reply {     // WSX_BIN, WSX_MBIN               "hM"
    uint32_t size; const uint8_t* data;
};
struct wsx_error_reply {      // WSX_ERROR                       "d"
    uint16_t status;          // an index into the status table
};
struct wsx_text_reply {       // WSX_OK, WSX_MULTIPART, WSX_RESTART, WSX_KILL, WSX_REDIRECT  "s"
    const char* text;
};
struct ssl_open {             // SSL_OPEN                        "s"
    const char* config_file;
};
struct ssl_read_request {     // SSL_READ_REQUEST                "q"
    int32_t socket;
};
struct ssl_read_reply {       // SSL_READ_OK                     "mM"
    uint16_t size; const uint8_t* data;
};
struct ssl_accept {           // SSL_ACCEPT                      "qssd"
    int32_t socket; const char* user;
    const char* extra_text; uint16_t extra_value;  // not read by this system
};
struct xlog_open {            // OPEN (to the extended log agent)  "ssssssssssB"
    const char* log_dir; const char* filename; const char* format; const char* cycle;
    const char* cycle_how; const char* cycle_time; const char* cycle_date;
    const char* cycle_max_size; const char* cycle_max_lines; const char* cycle_argument;
    uint16_t translate;
};
struct xlog_record {          // LOG (to the extended log agent)   "sssssssqqqssss"
    const char* peer_address; const char* local_address; const char* user; const char* protocol;
    const char* request_line; const char* method; const char* status;
    uint32_t bytes_received; uint32_t file_size; uint32_t milliseconds;
    const char* referer; const char* user_agent; const char* file_name; const char* host_name;
};
struct shutdown_message {     // SHUTDOWN                        "w"
    uint16_t reason;  // 1 interrupt, 2 termination, 3 segment violation, 5 requested
};

// Every message: record, format.
#define ORVANE_MESSAGES(X)                              \
    X(sock_read_request, "dqddq")                       \
    X(sock_readh_request, "dqqqq")                      \
    X(sock_write_request, "dqmMq")                      \
    X(sock_writeh_request, "dqhHq")                     \
    X(sock_wait_request, "dqq")                         \
    X(sock_connect_request, "dsssdqq")                  \
    X(sock_flush_request, "q")                          \
    X(sock_read_reply, "dqmMq")                         \
    X(sock_readh_reply, "dqhHq")                        \
    X(sock_ok_reply, "qq")                              \
    X(sock_error_reply, "sqq")                          \
    X(timer_alarm_request, "qqmM")                      \
    X(timer_clock_request, "qqwmM")                     \
    X(timer_alarm_reply, "mM")                          \
    X(tran_putb_request, "qmM")                         \
    X(tran_getb_request, "q")                           \
    X(tran_puth_request, "qhH")                         \
    X(tran_geth_request, "q")                           \
    X(tran_file_request, "qs")                          \
    X(tran_append_request, "qsd")                       \
    X(tran_slice_request, "qsqq")                       \
    X(tran_text_request, "qsdqq")                       \
    X(tran_putb_reply, "d")                             \
    X(tran_getb_reply, "mM")                            \
    X(tran_puth_reply, "q")                             \
    X(tran_geth_reply, "hH")                            \
    X(tran_done_reply, "d")                             \
    X(wsx_install, "sss")                               \
    X(wsx_cancel, "ss")                                 \
    X(wsx_request, "sssssmMmM")                         \
    X(wsx_binary_reply, "hM")                           \
    X(wsx_error_reply, "d")                             \
    X(wsx_text_reply, "s")                              \
    X(ssl_open, "s")                                    \
    X(ssl_read_request, "q")                            \
    X(ssl_read_reply, "mM")                             \
    X(ssl_accept, "qssd")                               \
    X(xlog_open, "ssssssssssB")                         \
    X(xlog_record, "sssssssqqqssss")                    \
    X(shutdown_message, "w")

// The senders: function, message, event name.
#define ORVANE_SENDERS(X)                                         \
    X(send_sock_read_ok, sock_read_reply, "SOCK_READ_OK")         \
    X(send_sock_closed, sock_read_reply, "SOCK_CLOSED")           \
    X(send_sock_timeout, sock_read_reply, "SOCK_TIMEOUT")         \
    X(send_sock_readh_ok, sock_readh_reply, "SOCK_READH_OK")      \
    X(send_sock_write_ok, sock_ok_reply, "SOCK_WRITE_OK")         \
    X(send_sock_writeh_ok, sock_ok_reply, "SOCK_WRITEH_OK")       \
    X(send_sock_read_request, sock_read_request, "READ")          \
    X(send_sock_write_request, sock_write_request, "WRITE")       \
    X(send_sock_readh_request, sock_readh_request, "READH")       \
    X(send_sock_writeh_request, sock_writeh_request, "WRITEH")    \
    X(send_sock_flush_request, sock_flush_request, "FLUSH")       \
    X(send_timer_alarm_request, timer_alarm_request, "ALARM")     \
    X(send_timer_clock_request, timer_clock_request, "CLOCK")     \
    X(send_tran_putb_reply, tran_putb_reply, "TRAN_PUTB_OK")      \
    X(send_tran_getb_reply, tran_getb_reply, "TRAN_GETB_OK")      \
    X(send_tran_puth_reply, tran_puth_reply, "TRAN_PUTH_OK")      \
    X(send_tran_geth_reply, tran_geth_reply, "TRAN_GETH_OK")      \
    X(send_wsx_request, wsx_request, "WSX_REQUEST")               \
    X(send_ssl_open, ssl_open, "SSL_OPEN")                        \
    X(send_ssl_read_request, ssl_read_request, "SSL_READ_REQUEST") \
    X(send_xlog_open, xlog_open, "OPEN")                          \
    X(send_xlog_record, xlog_record, "LOG")

// The messages received as a whole record.
#define ORVANE_RECEIVED(X) \
    X(wsx_install)         \
    X(wsx_cancel)          \
    X(ssl_accept)          \
    X(ssl_read_reply)

// put_<message>(message, &block): encodes the record into a new block of exactly the
// message's length, stores it in *block and returns the length; 0 (and *block null) when
// the block cannot be allocated or the message would pass 65535 bytes.
#define ORVANE_DECLARE_PUT(name, format) \
    [[nodiscard]] uint16_t put_##name(const name& message, uint8_t** block);
ORVANE_MESSAGES(ORVANE_DECLARE_PUT)
#undef ORVANE_DECLARE_PUT

// send_<...>(to, reply_to, accept, reject, expire, timeout, message): puts the message,
// posts it under its event name with event_post, frees the block. The result of
// event_post, or -1 (nothing sent) when the put failed; a failure must be handled as
// event_post's is.
#define ORVANE_DECLARE_SEND(function, name, event)                                          \
    [[nodiscard]] int function(QueueId to, QueueId reply_to, const char* accept, const char* reject,     \
                 const char* expire, uint16_t timeout, const name& message);
ORVANE_SENDERS(ORVANE_DECLARE_SEND)
#undef ORVANE_DECLARE_SEND

// get_<message>(body, size): a new record decoded from the event body, its texts and
// blocks newly allocated (a block of size 0 stays null); null when memory is short or the
// body is shorter than the message. free_<message>: frees the record and all it owns;
// null is ignored.
#define ORVANE_DECLARE_GET(name)                                                   \
    [[nodiscard]] name* get_##name(const void* body, uint16_t size);               \
    void free_##name(name* message);
ORVANE_RECEIVED(ORVANE_DECLARE_GET)
#undef ORVANE_DECLARE_GET

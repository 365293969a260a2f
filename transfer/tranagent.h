/* transfer/tranagent.h - the transfer agent's parts, shared by its files (not for other
 * modules): the dialog's events and modules, the agent's one `transfer_state` (the block
 * list, the counters, the queues it talks to, the master's message buffer) and the replies
 * every part sends. transfer.cpp holds the dialog, the master's queue and start-up;
 * blocks.cpp the block requests; filethread.cpp the file threads. */
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/agent.h"
#include "kernel/kernel.h"
#include "transfer/transfer.h"
#include "util/lists.h"
#include "util/memory.h"

namespace tranagent {

// The dialog's events and the methods that lead to them (kernel/agent.h).
#define TRANSFER_EVENTS(EVENT, METHOD)                                                     \
    EVENT(master) METHOD("_MASTER", master, 100)                                           \
    EVENT(put_file) METHOD("PUT_FILE", put_file, 100)                                      \
    EVENT(get_file) METHOD("GET_FILE", get_file, 100)                                      \
    EVENT(put_slice) METHOD("PUT_SLICE", put_slice, 100)                                   \
    EVENT(get_slice) METHOD("GET_SLICE", get_slice, 100)                                   \
    EVENT(put_text) METHOD("PUT_TEXT", put_text, 100)                                      \
    EVENT(get_text) METHOD("GET_TEXT", get_text, 100)                                      \
    EVENT(get_append) METHOD("GET_APPEND", get_append, 100)                                \
    EVENT(put_block) METHOD("PUT_BLOCK", put_block, 1)                                     \
    EVENT(get_block) METHOD("GET_BLOCK", get_block, 1)                                     \
    EVENT(put_huge) METHOD("PUT_HUGE", put_huge, 1)                                        \
    EVENT(get_huge) METHOD("GET_HUGE", get_huge, 1)                                        \
    EVENT(alarm) METHOD("COMMIT", alarm, 1) METHOD("TIME_ALARM", alarm, 100)               \
    EVENT(timer_error) METHOD("TIME_ERROR", timer_error, 100)                              \
    EVENT(socket_ready) METHOD("SOCK_INPUT_OK", socket_ready, 100)                         \
        METHOD("SOCK_OUTPUT_OK", socket_ready, 100)                                        \
    EVENT(read_ok) METHOD("SOCK_READ_OK", read_ok, 100)                                    \
    EVENT(read_huge_ok) METHOD("SOCK_READH_OK", read_huge_ok, 100)                         \
    EVENT(write_ok) METHOD("SOCK_WRITE_OK", write_ok, 100)                                 \
    EVENT(write_huge_ok) METHOD("SOCK_WRITEH_OK", write_huge_ok, 100)                      \
    EVENT(closed) METHOD("SOCK_CLOSED", closed, 100)                                       \
    EVENT(socket_error) METHOD("SOCK_ERROR", socket_error, 100)                            \
        METHOD("SOCK_TIMEOUT", socket_error, 100)                                          \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 255)                                      \
    EVENT(queue_empty)                                                                     \
    EVENT(end_of_file)                                                                     \
    EVENT(error)                                                                           \
    EVENT(zero_copy)                                                                       \
    EVENT(output_asked)
enum class E : int16_t { TRANSFER_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };

#define TRANSFER_MODULES(X)                                                                   \
    X(take_next_queued_event) X(check_commit) X(reply_commit_error) X(issue_block_requests)   \
    X(queue_put_block) X(queue_get_block) X(queue_put_huge) X(queue_get_huge)                 \
    X(start_put_file_thread) X(start_get_file_thread) X(start_put_slice_thread)               \
    X(start_get_slice_thread) X(start_put_text_thread) X(start_get_text_thread)               \
    X(start_get_append_thread) X(block_read) X(huge_read) X(block_written) X(huge_written)    \
    X(block_socket_closed) X(block_socket_error) X(open_input_file) X(open_text_input_file)   \
    X(create_output_file) X(create_text_output_file) X(open_append_file) X(read_file_chunk)   \
    X(convert_chunk_to_text) X(send_chunk) X(choose_zero_copy) X(send_file_turn)             \
    X(request_socket_input) X(write_file_chunk) X(write_text_chunk) X(reply_put_ok)           \
    X(reply_get_ok) X(reply_closed) X(reply_socket_error) X(dispatch_own_event)               \
    X(free_block_requests) X(end_thread)

#define TRANSFER_MODULE_DECLARE(name) void name(Thread* thread);
TRANSFER_MODULES(TRANSFER_MODULE_DECLARE)
#undef TRANSFER_MODULE_DECLARE

inline void set_next(E event) { next_event = static_cast<int16_t>(event); }
inline void raise(E event) { raise_fault(static_cast<int16_t>(event)); }

// A WRITE request: the "dqm" head (time-out, socket, size), the data, the "q" tag.
constexpr uint16_t WRITE_HEAD = 8;
constexpr uint16_t WRITEH_HEAD = 10;  // "dqh"
constexpr uint16_t TAG_SIZE = 4;
// The largest piece of a block one socket write of the master carries.
constexpr uint16_t BLOCK_PIECE = 32768;
static_assert(WRITEH_HEAD + BLOCK_PIECE + TAG_SIZE <= TRANSFER_MESSAGE_SIZE);
// The largest 32-bit block an event can carry: the "h" field's low 16 bits size the block.
constexpr uint32_t HUGE_LIMIT = 0xFFFF;
// Longest error text put into a TRAN_ERROR reply.
constexpr std::size_t ERROR_TEXT_MAX = 400;

inline constexpr char EMPTY_TEXT[1] = {0};

struct transfer_state {
    list_node blocks;             // block_request, arrival order
    uint32_t tag_counter;         // the next block request's tag
    int16_t active_threads;       // file threads that have not replied yet
    QueueId commit_waiter;        // the agent waiting for COMMIT; null when none
    QueueId operator_queue;
    QueueId socket_queue;
    QueueId timer_queue;
    block_descriptor* message;    // owned: TRANSFER_MESSAGE_SIZE bytes for outgoing requests
    uint32_t thread_counter;      // names the file threads
    uint16_t write_timeout;       // seconds for a file thread's WRITE and OUTPUT; 0 = none
};
extern transfer_state tran;

inline constexpr auto context_of = thread_context<transfer_context>;

// event_post with no block or descriptor: 0, else -1 (kernel_error tells why); a failure
// is reported to the operator (report_lost_event).
int post(QueueId to, QueueId reply_to, const char* name, const void* body, uint16_t size);
// The last 32-bit field of a socket agent reply: every reply ends with the request's tag.
bool reply_tag(const Event* event, uint32_t* tag);
// "TRAN_ERROR" with a text, the socket and a tag ("sqq", as SOCK_ERROR is forwarded).
void reply_error_text(QueueId to, const char* text, int32_t socket, uint32_t tag);
// A TRAN_PUT_OK or TRAN_GET_OK with the low 16 bits of the bytes moved ("d").
void reply_transferred(QueueId to, const char* name, int64_t transferred);
// SOCK_ERROR is forwarded as it came ("sqq"); a time-out gets the system's text for it.
void forward_socket_error(QueueId to, const Event* event, int32_t socket, uint32_t tag);
// One file thread less.
void count_down();
// Closes a file thread's file and frees what its context owns.
void release_context(transfer_context* c);
// Frees every block request on the master's list, unanswered.
void drop_all_blocks();

}  // namespace tranagent

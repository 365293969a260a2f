/* transfer/transfer.h - the transfer agent arktran: moves whole files, slices of files
 * and text between files and sockets, and writes or reads length-prefixed blocks on
 * sockets, for other agents. One master thread takes every request: it keeps block
 * requests on its own list and starts one thread per file request. The agent owns the
 * block list with each request's data, its message buffer, and in every file thread the
 * file name, the buffers and the open file; each is freed when its request or thread
 * ends (and whatever is left when the kernel ends). Sockets stay the requesters'. */
#pragma once
#include <cstdint>

#include "kernel/kernel.h"

// The agent's name; other agents reach its master thread with thread_find(name, "").
constexpr const char* TRANSFER_AGENT = "arktran";
// File data read into buffers moves in chunks of at most this many bytes.
constexpr int32_t TRANSFER_CHUNK = 16384;
// A regular file longer than TRANSFER_CHUNK, sent whole or in a slice, goes from the file to
// the socket without a copy, this many bytes in one turn of its thread, cut to whole segments
// of the connection (the last turn also takes a rest of less than a segment); the socket
// agent and every other thread run between two turns. Each turn wakes the reader on the
// other end once, so few long turns cost less than many short ones; a turn that takes a
// whole large file makes every other connection wait for it. A 1 MiB file goes in two
// turns, the second one short.
constexpr int32_t TRANSFER_TURN = 896 * 1024;
// The master's buffer for the socket requests of block transfers.
constexpr uint16_t TRANSFER_MESSAGE_SIZE = 32896;

// The context block of every arktran thread (the master uses only kind_event).
struct transfer_context {
    int16_t kind_event;     // dialog event that started the thread: put-file, get-file,
                            // put-text, get-text, get-append, or master
    QueueId reply_to;       // the requester
    int32_t socket;
    char* file_name;        // owned; as decoded from the request
    int64_t transferred;    // bytes moved so far (after text conversion); 64 bits, so that
                            // files of 2 GiB or more are counted right
    int32_t handle;         // the open file; 0 when none
    int32_t chunk_read;     // bytes obtained by the last file read
    int32_t chunk_send;     // bytes to send in this step (after text conversion)
    int32_t chunk_max;      // size asked of the last file read
    uint8_t* buffer;        // owned: a WRITE request with room for one chunk, the file
                            // data read straight into its data field (sending only)
    uint8_t* text_buffer;   // owned: the converted text (a WRITE request when sending), or null
    int32_t start;          // file position where sending begins (0 = the beginning)
    int32_t limit;          // when positive, the number of bytes after which sending stops
    int16_t text_mode;      // 1 when text_buffer holds the data to send
    uint16_t buffer_room;   // bytes of file data the buffer holds
    int64_t send_end;       // sending a regular file: the bytes to send in all (its length at
                            // the open, after start, cut to limit); -1 when the file is read
                            // into the buffer to its end instead
    int32_t turn;           // bytes of one zero-copy turn: whole segments of the connection;
                            // 0 until the first turn
    int32_t segment;        // the connection's segment size at the first turn; 0 when unknown
    uint32_t generation;    // sock_generation of the socket when the request came: another
                            // one later means the socket was closed under the thread
};

// One pending PUT_BLOCK, GET_BLOCK, PUT_HUGE or GET_HUGE, on the master's list in
// arrival order.
struct block_request {
    block_request* next;
    block_request* prev;
    QueueId reply_to;       // the requester
    int16_t is_put;         // 1 for PUT_BLOCK and PUT_HUGE
    int32_t socket;
    uint32_t size;          // length of the block
    uint8_t* data;          // owned: the block to send; null for gets and empty blocks
    int16_t length_phase;   // 1 while the length prefix is still to be written or read
    int16_t issued;         // the socket requests of the current phase have been sent
    int16_t huge;           // 1 for the 32-bit length prefix
    uint32_t tag;           // unique among requests; the tag of every socket request
    uint16_t writes_left;   // puts: data writes not yet confirmed
};

// A PUT_SLICE may carry a fifth field ("qsqqq"): a handle of the file, opened by the
// requester and handed over with the request (the agent closes it); the file name then
// only names it in messages. A requester that opens the file itself knows before it
// answers that the file can be sent.

// Seconds the socket agent is given for each WRITE and OUTPUT of a sending file thread
// (0 = none): a client that stops reading ends its transfer as a time-out.
void transfer_set_write_timeout(uint16_t seconds);

// Declares arktran with its methods and dialog (once: when the agent exists it returns
// 0 at once), starts the operator, socket and timer agents and keeps their queues,
// creates the master thread "" and sends it "_MASTER", with an empty block list and the
// message buffer. 0; -1 when anything cannot be made (the agent is then not declared).
[[nodiscard]] int transfer_init();

// Figures for statistics and tests: file threads that have not replied yet, and block
// requests on the master's list.
[[nodiscard]] int16_t transfer_active_threads();
[[nodiscard]] uint32_t transfer_pending_blocks();

/* kernel/message.h - the event message codec: values laid out by a format string
 * of one letter per field, integers in network byte order, texts with their zero,
 * byte blocks whose length is the m or h field before them.
 * The encoder writes into the caller's buffer or descriptor and owns nothing.
 * The decoder copies texts and blocks into the caller's blocks, or into new
 * tracked blocks that then belong to the caller (heap_free each one). */
#pragma once
#include <cstdint>

#include "kernel/kernel.h"
#include "util/memory.h"

// Format letters.
//   b c      a character (passed as a 16-bit value)      1 byte
//   d w B    a 16-bit integer                            2 bytes
//   m        a 16-bit integer, also the pending block size
//   l q      a 32-bit integer                            4 bytes
//   h        a 32-bit integer, its low 16 bits the pending block size
//   M H      a byte block of the pending block size (a null pointer puts nothing)
//   s        a text and its zero (a null pointer puts one zero byte)
// Any other character takes no value when encoding and one (skipped) destination
// when decoding; it occupies no bytes.
//
// Encoder values, in format order: int for b c d w B m (the low 16 bits count),
// a 32-bit integer for l q h, a pointer for s M H.
// Decoder destinations: char* for b c, uint16_t* (or int16_t*) for d w B m,
// uint32_t* (or int32_t*) for l q h, and for s M H the address of a pointer
// variable: when the variable is null a tracked block of the needed size is
// allocated and stored in it (a block of size 0 is not allocated: the variable stays
// null); otherwise the bytes are copied into the block it points to, which must be
// large enough. A null destination skips the field (it is still stepped over).

// Longest message: lengths are 16-bit.
constexpr uint32_t MESSAGE_MAX = 0xFFFF;

// Encodes the values into buffer and returns the message length. With a null buffer
// nothing is written and only the length is computed. 0 when the message would be
// longer than MESSAGE_MAX bytes; then the buffer holds no more than MESSAGE_MAX
// bytes of it.
uint16_t message_put(void* buffer, const char* format, ...);

// The same into the descriptor's data, from its start. 0, with nothing past the
// descriptor's size written, when the message does not fit in descriptor->size bytes.
uint16_t message_put_descriptor(block_descriptor* descriptor, const char* format, ...);

// Encodes the values straight into the body of a new event `name` for `to` (event_new,
// then event_send), so that every text and block is copied once, into the event. 0, and
// nothing done for a null `to` (as event_post); -1 when the message would pass MESSAGE_MAX
// (code 11) or the event cannot be made, which is then handled by report_lost_event, as
// send_message does. A caller that waits for an answer must not wait when this fails.
int message_send(QueueId to, QueueId reply_to, const char* name, const char* format, ...);

// Decodes the message in buffer, one destination per format letter. 0; -1 when a
// block for a text or byte field cannot be allocated: then every block this call
// allocated is freed again and the pointer variables that held them are null,
// while the other destinations written before the failure keep their new values.
// (A format whose text and block fields need more than 64 new blocks also gives -1.)
// The buffer must hold the whole message: a shorter one is not detected.
[[nodiscard]] int message_get(const void* buffer, const char* format, ...);

// message_get for a body of known size (a body from an agent outside the system):
// 0; -1 when memory is short; -2 when the body ends before the format does or a text
// has no zero inside the body. On -1 and -2 nothing allocated survives, as above.
[[nodiscard]] int message_get_sized(const void* buffer, uint16_t size, const char* format, ...);

// The event message codec: one encoding loop shared by the sizing pass, the buffer
// and the descriptor, and one decoding loop that allocates inside a memory
// transaction opened at its first allocation.
#include "kernel/message.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>

namespace {

// Has the same value as TOO_LONG but never meets it: this one is a size passed to decode, the
// other a result of encode.
constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);
constexpr std::size_t TOO_LONG = static_cast<std::size_t>(-1);

// The high byte goes first whatever the host's byte order: 0x1234 becomes 0x12, 0x34. Writing byte
// by byte also lets a field start at an odd offset.
inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more shifted by
// 24 would run into the sign bit.
inline uint32_t get32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Encodes into out (null: sizing only) without passing `limit` bytes. The length,
// or TOO_LONG when the message is longer than limit. Numbers are written in place;
// only texts and blocks are copied.
std::size_t encode(uint8_t* out, std::size_t limit, const char* format, va_list args)
{
    // pos never passes limit, so limit - pos cannot wrap below zero. Example: "mMs" with 3, a
    // block and "ab" takes 2 + 3 + 3 = 8 bytes.
    std::size_t pos = 0;
    // Stays set until the next m or h, so several blocks may share one length; a block before any
    // length field has size 0.
    uint16_t pending = 0;
    for (const char* f = format; *f; ++f) {
        switch (*f) {
            case 'b':
            case 'c': {
                auto value = static_cast<uint8_t>(va_arg(args, int));
                // The room is tested even when out is null, so the sizing pass and the writing
                // pass stop at the same field. Fields already written stay in the buffer.
                if (limit - pos < 1) return TOO_LONG;
                if (out) out[pos] = value;
                pos += 1;
                break;
            }
            case 'd':
            case 'w':
            case 'B':
            case 'm': {
                auto value = static_cast<uint16_t>(va_arg(args, int));
                if (*f == 'm') pending = value;
                if (limit - pos < 2) return TOO_LONG;
                if (out) put16(out + pos, value);
                pos += 2;
                break;
            }
            case 'l':
            case 'q':
            case 'h': {
                auto value = static_cast<uint32_t>(va_arg(args, int32_t));
                // The field itself keeps all 32 bits while the block size keeps 16: 0x10005 is
                // written whole but announces a block of 5 bytes. decode cuts it the same way, so
                // both sides step alike.
                if (*f == 'h') pending = static_cast<uint16_t>(value);
                if (limit - pos < 4) return TOO_LONG;
                if (out) put32(out + pos, value);
                pos += 4;
                break;
            }
            case 'M':
            case 'H':
            case 's': {
                const uint8_t* bytes;
                std::size_t count;
                if (*f == 's') {
                    static const uint8_t empty[1] = {0};
                    const char* text = va_arg(args, const char*);
                    bytes = text ? reinterpret_cast<const uint8_t*>(text) : empty;
                    count = text ? std::strlen(text) + 1 : 1;
                } else {
                    bytes = static_cast<const uint8_t*>(va_arg(args, const void*));
                    count = bytes ? pending : 0;
                }
                // Compares with the room left instead of adding count to pos, a sum that could
                // wrap. With limit 10 and pos 8, "ab" needs 3 bytes and only 2 are left.
                if (count > limit - pos) return TOO_LONG;
                // A null block has count 0 and must not reach memcpy, which requires valid
                // pointers even for zero bytes.
                if (out && count) std::memcpy(out + pos, bytes, count);
                pos += count;
                break;
            }
            default:
                break;
        }
    }
    return pos;
}

// Stores a pointer into the caller's pointer variable of any pointer type.
inline void store_pointer(void* variable, void* value) { std::memcpy(variable, &value, sizeof value); }
// Copies the pointer's bytes, because the caller's variable may be a char* or a uint8_t* and
// reading it as a void* would break the aliasing rules.
inline void* load_pointer(const void* variable)
{
    void* value;
    std::memcpy(&value, variable, sizeof value);
    return value;
}

// The pointer variables a decode filled with new blocks, so that a failure can clear them.
constexpr int FILLED_MAX = 64;

// Decodes `size` bytes (UNBOUNDED: trust the format). 0, -1 memory short, -2 short body.
int decode(const uint8_t* in, std::size_t size, const char* format, va_list args)
{
    // Stays null until a field needs a new block, so a message of numbers alone opens no
    // transaction.
    memory_transaction* txn = nullptr;
    void* filled[FILLED_MAX];
    int filled_count = 0;
    std::size_t pos = 0;
    uint16_t pending = 0;
    int result = 0;

    for (const char* f = format; *f; ++f) {
        void* destination = va_arg(args, void*);
        // Cannot wrap, since each case checks left before it advances pos. For UNBOUNDED, left
        // stays at the maximum and the length tests never fail.
        std::size_t left = size == UNBOUNDED ? UNBOUNDED : size - pos;
        switch (*f) {
            case 'b':
            case 'c':
                if (left < 1) { result = -2; break; }
                if (destination) *static_cast<char*>(destination) = static_cast<char>(in[pos]);
                pos += 1;
                break;
            case 'd':
            case 'w':
            case 'B':
            case 'm': {
                if (left < 2) { result = -2; break; }
                uint16_t value = get16(in + pos);
                // Noted before the destination is looked at: a caller may skip the length field
                // with a null destination and still receive the block.
                if (*f == 'm') pending = value;
                if (destination) std::memcpy(destination, &value, sizeof value);
                pos += 2;
                break;
            }
            case 'l':
            case 'q':
            case 'h': {
                if (left < 4) { result = -2; break; }
                uint32_t value = get32(in + pos);
                if (*f == 'h') pending = static_cast<uint16_t>(value);
                if (destination) std::memcpy(destination, &value, sizeof value);
                pos += 4;
                break;
            }
            case 'M':
            case 'H':
            case 's': {
                std::size_t count;
                if (*f == 's') {
                    // A sized body is searched only within its remaining bytes, and with none left
                    // the text counts as missing. An unbounded one is searched until a zero turns
                    // up.
                    const void* zero = left == UNBOUNDED ? in + pos + std::strlen(
                                                               reinterpret_cast<const char*>(in + pos))
                                                         : left ? std::memchr(in + pos, 0, left) : nullptr;
                    if (!zero) { result = -2; break; }
                    count = static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - (in + pos)) + 1;
                } else {
                    count = pending;
                    if (count > left) { result = -2; break; }
                }
                if (destination && count) {
                    // The variable's old value decides between copying and allocating, so the
                    // caller must set it before the call.
                    void* block = load_pointer(destination);
                    if (!block) {
                        // Only a text from an unbounded body can exceed MESSAGE_MAX here. The
                        // table is checked before allocating, so no block is made that could not
                        // be recorded.
                        if (count > MESSAGE_MAX || filled_count == FILLED_MAX) { result = -1; break; }
                        if (!txn && !(txn = heap_txn_new(__FILE__, __LINE__))) { result = -1; break; }
                        block = heap_alloc(txn, count, __FILE__, __LINE__);
                        if (!block) { result = -1; break; }
                        store_pointer(destination, block);
                        // Only blocks made here are recorded; a block supplied by the caller keeps
                        // its pointer when the decode fails.
                        filled[filled_count++] = destination;
                    }
                    std::memcpy(block, in + pos, count);
                }
                pos += count;
                break;
            }
            default:
                break;
        }
        // The breaks above leave only the switch; this one ends the walk through the format.
        if (result != 0) break;
    }

    if (result != 0) {
        // The rollback frees these blocks, so the caller's variables must not go on pointing at
        // them.
        for (int i = 0; i < filled_count; ++i) store_pointer(filled[i], nullptr);
        heap_txn_rollback(txn);
        return result;
    }
    heap_txn_commit(txn);
    return 0;
}

}  // namespace

uint16_t message_put(void* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The limit holds for a null buffer too, so a computed length always fits the 16-bit result. 0
    // is also the length of a message that puts no bytes.
    std::size_t length = encode(static_cast<uint8_t*>(buffer), MESSAGE_MAX, format, args);
    va_end(args);
    return length == TOO_LONG ? 0 : static_cast<uint16_t>(length);
}

uint16_t message_put_descriptor(block_descriptor* descriptor, const char* format, ...)
{
    if (!descriptor) return 0;
    va_list args;
    va_start(args, format);
    std::size_t length = encode(descriptor->data, descriptor->size, format, args);
    va_end(args);
    return length == TOO_LONG ? 0 : static_cast<uint16_t>(length);
}

int message_send(QueueId to, QueueId reply_to, const char* name, const char* format, ...)
{
    if (queue_id_null(to)) return 0;
    va_list args;
    va_start(args, format);
    va_list again;
    // The sizing pass uses up args, so the writing pass needs its own copy, taken before the first
    // encode.
    va_copy(again, args);
    std::size_t length = encode(nullptr, MESSAGE_MAX, format, args);
    va_end(args);
    Event* event = nullptr;
    if (length == TOO_LONG)
        kernel_error = KERNEL_NO_MEMORY;
    else
        event = event_new(to, reply_to, name, static_cast<uint16_t>(length));
    // The limit is the length just computed, so this pass cannot write past the size the event was
    // made with.
    if (event) (void)encode(event->body, length, format, again);
    va_end(again);
    // Both failures, a message too long and an event not made, leave event null and meet here
    // after both argument lists are closed.
    if (!event) return report_lost_event(to, name);
    event_send(event);
    return 0;
}

int message_get(const void* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = decode(static_cast<const uint8_t*>(buffer), UNBOUNDED, format, args);
    va_end(args);
    return result;
}

int message_get_sized(const void* buffer, uint16_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A 16-bit size can never equal UNBOUNDED, so the bounds are always checked. Bytes beyond the
    // last field are ignored: a body of 5 bytes read with "d" gives 0.
    int result = decode(static_cast<const uint8_t*>(buffer), size, format, args);
    va_end(args);
    return result;
}

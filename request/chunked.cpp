// The decoder of chunked request bodies.
#include "request/chunked.h"

#include <cstring>

namespace {

enum : uint8_t {
    SIZE_FIRST,      // the first hex digit of a chunk size
    SIZE,            // more hex digits, or the end of them
    EXTENSION,       // ";name=value" after the size, up to the line end
    SIZE_LF,         // the LF after a CR of the size line
    DATA,            // `remaining` bytes of chunk data
    DATA_CR,         // the CR (or LF) after the data
    DATA_LF,         // the LF after that CR
    TRAILER_FIRST,   // the start of a trailer line (an empty one ends the body)
    TRAILER,         // the rest of a trailer line
    TRAILER_LF,      // the LF after a CR of a trailer line
    END_LF,          // the LF of the empty line that ends the body
    DONE,
    FAILED,
};

constexpr uint16_t LINE_MAX = 4096;  // longest size or trailer line

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void chunk_start(chunk_decoder* decoder) { *decoder = chunk_decoder{}; }

bool chunk_done(const chunk_decoder* decoder) { return decoder->state == DONE; }

int chunk_decode(chunk_decoder* d, const char* data, uint32_t size, char* out, uint32_t capacity, uint32_t* produced,
                 uint32_t* consumed) {
    uint32_t in = 0;
    uint32_t written = 0;
    auto fail = [&](int result) {
        d->state = FAILED;
        *produced = written;
        *consumed = in;
        return result;
    };
    while (in < size && d->state != DONE && d->state != FAILED) {
        if (d->state == DATA) {
            if (written == capacity) break;
            uint64_t n = d->remaining;
            if (n > size - in) n = size - in;
            if (n > capacity - written) n = capacity - written;
            std::memcpy(out + written, data + in, n);
            written += static_cast<uint32_t>(n);
            in += static_cast<uint32_t>(n);
            d->remaining -= n;
            if (d->remaining == 0) d->state = DATA_CR;
            continue;
        }
        char c = data[in++];
        if (d->state != DATA_CR && d->state != DATA_LF && d->state != SIZE_LF && d->state != TRAILER_LF &&
            d->state != END_LF && ++d->line_length > LINE_MAX)
            return fail(CHUNK_BAD);
        switch (d->state) {
        case SIZE_FIRST:
        case SIZE: {
            int v = hex_value(c);
            if (v >= 0) {
                d->remaining = d->remaining * 16 + static_cast<uint64_t>(v);
                if (d->total + d->remaining > CHUNKED_BODY_MAX) return fail(CHUNK_TOO_LARGE);
                d->state = SIZE;
            } else if (d->state == SIZE_FIRST) {
                return fail(CHUNK_BAD);
            } else if (c == ';' || c == ' ' || c == '\t') {
                d->state = EXTENSION;
            } else if (c == '\r') {
                d->state = SIZE_LF;
            } else if (c == '\n') {
                d->state = SIZE_LF;
                --in;  // handled as the line end below
            } else {
                return fail(CHUNK_BAD);
            }
            break;
        }
        case EXTENSION:
            if (c == '\r') d->state = SIZE_LF;
            if (c == '\n') {
                d->state = SIZE_LF;
                --in;
            }
            break;
        case SIZE_LF:
            if (c != '\n') return fail(CHUNK_BAD);
            d->line_length = 0;
            d->total += d->remaining;
            d->state = d->remaining ? DATA : TRAILER_FIRST;
            break;
        case DATA_CR:
            if (c == '\n') {
                d->state = SIZE_FIRST;
            } else if (c == '\r') {
                d->state = DATA_LF;
            } else {
                return fail(CHUNK_BAD);
            }
            break;
        case DATA_LF:
            if (c != '\n') return fail(CHUNK_BAD);
            d->state = SIZE_FIRST;
            break;
        case TRAILER_FIRST:
            if (c == '\r') {
                d->state = END_LF;
            } else if (c == '\n') {
                d->state = DONE;
            } else {
                d->state = TRAILER;
            }
            break;
        case TRAILER:
            if (c == '\r') d->state = TRAILER_LF;
            if (c == '\n') {
                d->line_length = 0;
                d->state = TRAILER_FIRST;
            }
            break;
        case TRAILER_LF:
            if (c != '\n') return fail(CHUNK_BAD);
            d->line_length = 0;
            d->state = TRAILER_FIRST;
            break;
        case END_LF:
            if (c != '\n') return fail(CHUNK_BAD);
            d->state = DONE;
            break;
        default: break;
        }
    }
    *produced = written;
    *consumed = in;
    if (d->state == FAILED) return CHUNK_BAD;
    return d->state == DONE ? CHUNK_DONE : CHUNK_MORE;
}

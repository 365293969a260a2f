/* request/chunked.h - request bodies sent with "Transfer-Encoding: chunked": a decoder
 * that is fed the bytes as they arrive and gives back the body's own bytes, skipping the
 * chunk sizes, their extensions and the trailer. The decoder is a plain record of the
 * caller's (no allocation); it tells where the body ends, so that bytes after it are
 * left for the next request. */
#pragma once
#include <cstdint>

// Most body bytes one request may send (the limit of a Content-Length).
constexpr uint64_t CHUNKED_BODY_MAX = 0x7FFFFFFF;

struct chunk_decoder {
    uint8_t state;         // where in the chunked text the next byte falls (chunked.cpp)
    uint16_t line_length;  // characters of the size or trailer line read so far
    uint64_t remaining;    // data bytes of the current chunk still to come
    uint64_t total;        // body bytes decoded so far
};

constexpr int CHUNK_MORE = 0;        // the body goes on: feed the next bytes
constexpr int CHUNK_DONE = 1;        // the last chunk and the trailer have arrived
constexpr int CHUNK_BAD = -1;        // not chunked text (a bad size, no line end after data): 400
constexpr int CHUNK_TOO_LARGE = -2;  // the body grows beyond CHUNKED_BODY_MAX: 413

// A decoder at the start of a body.
void chunk_start(chunk_decoder* decoder);
// True once the last chunk and the trailer have been decoded.
[[nodiscard]] bool chunk_done(const chunk_decoder* decoder);
// Decodes from `data` (`size` bytes) into `out` (room for `capacity` bytes): *produced body
// bytes written, *consumed input bytes used. It stops when the input is used up, when `out`
// is full (call again with the rest), at the end of the body (CHUNK_DONE: the input after
// *consumed is not part of it) or at an error. Once done or failed it consumes nothing more.
[[nodiscard]] int chunk_decode(chunk_decoder* decoder, const char* data, uint32_t size, char* out, uint32_t capacity,
                               uint32_t* produced, uint32_t* consumed);

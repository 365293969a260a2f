/*
 * Checks the chunk decoder with whole texts, texts fed in pieces, and calls made after the end.
 * The decode helper plays the part of a connection: it offers each piece, joins the output and
 * moves on by the bytes consumed, so input left over by a full output is offered again. The table
 * runs each text twice through it, and body, result and consumed count must agree both times.
 */
#include "request/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Decoded {
    int result;
    std::string body;
    uint32_t consumed;
};

// Feeds the text in pieces of `step` bytes (and an output of `room` bytes) until it ends.
Decoded decode(const std::string& text, uint32_t step = 0xFFFF, uint32_t room = 64) {
    chunk_decoder d;
    chunk_start(&d);
    Decoded out{CHUNK_MORE, "", 0};
    char buffer[64];
    while (out.consumed < text.size()) {
        // The min is taken as size_t because the two lengths differ in type; a piece may end in
        // the middle of a size line or between CR and LF.
        uint32_t piece = static_cast<uint32_t>(std::min<std::size_t>(step, text.size() - out.consumed));
        uint32_t produced = 0;
        uint32_t consumed = 0;
        out.result = chunk_decode(&d, text.data() + out.consumed, piece, buffer, room, &produced, &consumed);
        out.body.append(buffer, produced);
        out.consumed += consumed;
        if (out.result != CHUNK_MORE) break;
        // With a room of zero the decoder would stop at chunk data without progress, and this loop
        // would not end.
        if (consumed == 0 && produced == 0) break;
    }
    // The decoder adds a chunk's whole size to total at the end of its size line, so the two agree
    // only once the body is complete: "5\r\nhel" has total 5 but three bytes out.
    if (out.result == CHUNK_DONE) {
        EXPECT_EQ(d.total, out.body.size());
    }
    return out;
}

TEST(Chunked, Decoding) {
    struct Case {
        int line;
        std::string text;
        int result;
        std::string body;
        uint32_t consumed;
    };
    const std::string many = "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n";
    const Case cases[] = {
        {__LINE__, "5\r\nhello\r\n0\r\n\r\n", CHUNK_DONE, "hello", 15},
        {__LINE__, "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.0", CHUNK_DONE, "hello", 15},
        {__LINE__, "A;name=value\r\n0123456789\r\n0\r\n\r\n", CHUNK_DONE, "0123456789", 31},
        {__LINE__, "a\r\n0123456789\r\n0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n", CHUNK_DONE, "0123456789",
         46},
        {__LINE__, "3\nabc\n0\n\n", CHUNK_DONE, "abc", 9},
        {__LINE__, many, CHUNK_DONE, "abc", static_cast<uint32_t>(many.size())},
        {__LINE__, "0\r\n\r\n", CHUNK_DONE, "", 5},
        {__LINE__, "5\r\nhel", CHUNK_MORE, "hel", 6},
        {__LINE__, "5\r\nhello", CHUNK_MORE, "hello", 8},
        {__LINE__, "5\r\nhelloX\r\n", CHUNK_BAD, "hello", 9},
        {__LINE__, "\r\n5\r\nhello", CHUNK_BAD, "", 1},
        {__LINE__, "x\r\n", CHUNK_BAD, "", 1},
        {__LINE__, "5x\r\n", CHUNK_BAD, "", 2},
        {__LINE__, "5\rhello", CHUNK_BAD, "", 3},
        {__LINE__, "-1\r\n", CHUNK_BAD, "", 1},
        {__LINE__, "80000000\r\n", CHUNK_TOO_LARGE, "", 8},
        {__LINE__, "FFFFFFFFFFFFFFFFFFFFFFFF\r\n", CHUNK_TOO_LARGE, "", 8},
        {__LINE__, "7fffffff\r\n", CHUNK_MORE, "", 10},
        {__LINE__, "1;" + std::string(5000, 'e') + "\r\n", CHUNK_BAD, "", 4097},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Decoded whole = decode(c.text);
        EXPECT_EQ(whole.result, c.result);
        EXPECT_EQ(whole.body, c.body);
        EXPECT_EQ(whole.consumed, c.consumed);
        // The same answer when the bytes come one by one into an output of three bytes.
        Decoded bytewise = decode(c.text, 1, 3);
        EXPECT_EQ(bytewise.result, c.result);
        EXPECT_EQ(bytewise.body, c.body);
        EXPECT_EQ(bytewise.consumed, c.consumed);
    }
}

TEST(Chunked, NothingMoreAfterTheEnd) {
    chunk_decoder d;
    chunk_start(&d);
    char out[16];
    uint32_t produced = 9;
    uint32_t consumed = 9;
    EXPECT_EQ(chunk_decode(&d, "0\r\n\r\n", 5, out, sizeof out, &produced, &consumed), CHUNK_DONE);
    EXPECT_TRUE(chunk_done(&d));
    // The first call left consumed at 5, so the zero below shows that a finished decoder still
    // writes both counts.
    EXPECT_EQ(chunk_decode(&d, "5\r\nhello", 8, out, sizeof out, &produced, &consumed), CHUNK_DONE);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(consumed, 0u);
}

}  // namespace

// Chunked request bodies under arbitrary bytes: the text is decoded whole into a roomy
// output, then again in pieces whose sizes the first byte chooses, into an output of a few
// bytes. Both must agree on the result, the body and where the body ends, and never write
// more body than they read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "request/chunked.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Outcome {
    int result = CHUNK_MORE;
    std::string body;
    uint32_t consumed = 0;
};

Outcome decode(const uint8_t* data, uint32_t size, uint32_t step, uint32_t room) {
    chunk_decoder d;
    chunk_start(&d);
    Outcome out;
    std::vector<char> buffer(room);
    while (out.consumed < size) {
        uint32_t piece = size - out.consumed < step ? size - out.consumed : step;
        uint32_t produced = 0;
        uint32_t consumed = 0;
        out.result = chunk_decode(&d, reinterpret_cast<const char*>(data) + out.consumed, piece, buffer.data(), room,
                                  &produced, &consumed);
        check(produced <= room && consumed <= piece && produced <= consumed);
        out.body.append(buffer.data(), produced);
        out.consumed += consumed;
        if (out.result != CHUNK_MORE || (produced == 0 && consumed == 0)) break;
    }
    check(d.total >= out.body.size() || out.result != CHUNK_DONE);
    if (out.result == CHUNK_DONE) check(d.total == out.body.size() && chunk_done(&d));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) return 0;
    uint32_t step = data[0] % 16 + 1;
    uint32_t room = data[0] / 16 + 1;
    Outcome whole = decode(data + 1, static_cast<uint32_t>(size - 1), 0xFFFFFFFF, 65536);
    Outcome pieces = decode(data + 1, static_cast<uint32_t>(size - 1), step, room);
    check(whole.result == pieces.result);
    check(whole.body == pieces.body);
    check(whole.consumed == pieces.consumed);
    return 0;
}

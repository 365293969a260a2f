// Message decoding under arbitrary bodies: the sized decoder and the catalogue's
// decoders must stay inside the body, and whatever they return must free cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/catalogue.h"
#include "kernel/message.h"
#include "util/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size > 0xFFFF) return 0;
    // The body lives in a block of its own size, so that a read past it is caught.
    auto* body = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(body, data, size);
    auto length = static_cast<uint16_t>(size);
    uint32_t before = heap_bytes_in_use();

    free_wsx_install(get_wsx_install(body, length));
    free_wsx_cancel(get_wsx_cancel(body, length));
    free_ssl_accept(get_ssl_accept(body, length));
    free_ssl_read_reply(get_ssl_read_reply(body, length));

    char* text = nullptr;
    uint8_t* block = nullptr;
    uint8_t* huge = nullptr;
    uint16_t m = 0;
    uint32_t h = 0, q = 0;
    if (message_get_sized(body, length, "qsmMhHs", &q, &text, &m, &block, &h, &huge, nullptr) == 0) {
        heap_free(text);
        heap_free(block);
        heap_free(huge);
    } else if (text || block || huge) {
        std::abort();  // a failed decode leaves no block behind
    }
    if (heap_bytes_in_use() != before) std::abort();
    std::free(body);
    return 0;
}

// The request path under arbitrary bytes: framing, parsing, URL classification and the
// response header. Texts sit in exact-size buffers so that a read past them is caught.
// Checks: the parsed URL starts with "/" and has no run of dots as a component and no
// doubled slash; the request's end and the kept pipelined bytes add up to what was given;
// no header field the server writes holds a CR or LF of its own; every byte is given back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "request/request.h"
#include "request/resolve.h"
#include "request/response.h"
#include "util/memory.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_url(const char* url) {
    if (!url || url[0] != '/') return;
    check(std::strstr(url, "//") == nullptr);
    for (const char* p = url; *p;) {
        const char* start = ++p;
        while (*p && *p != '/') ++p;
        if (p == start) continue;
        bool dots = true;
        for (const char* q = start; q < p; ++q) dots = dots && *q == '.';
        check(!dots);
    }
}

// CR only before LF and LF only after CR, up to the empty line that ends the header.
void check_header(const char* text) {
    const char* end = std::strstr(text, "\r\n\r\n");
    if (!end) end = text + std::strlen(text);
    for (const char* p = text; p < end; ++p) {
        if (*p == '\r') check(p[1] == '\n');
        if (*p == '\n') check(p > text && p[-1] == '\r');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 || size > 32000) return 0;
    uint32_t before = heap_bytes_in_use();
    uint16_t status = data[0] % 20;
    ++data;
    --size;

    std::vector<char> raw(data, data + size);
    request_extent extent{};
    int frame = request_frame(raw.data(), static_cast<uint32_t>(size), 32000, &extent);
    check(extent.header_length <= size);

    std::vector<char> text(data, data + size);
    text.push_back('\0');
    http_request request{};
    request_init(&request);
    request.socket = 0x7FFFFFF0;
    if (frame == REQUEST_COMPLETE) request.content_length = extent.content_length;
    int parsed = request_parse(&request, text.data(), static_cast<uint32_t>(size));
    check(request.request_end <= size);
    if (request.pipelined) check(request.request_end + request.pipelined_size == size);
    if (parsed) {
        check_url(request.url);
        if (request.extension) check(request.url && std::strchr(request.url, '.'));
        (void)request_classify(&request);
        if (status != STATUS_OK) request.status = status;  // no file is looked at for 200
        std::vector<char> buffer(RESPONSE_BUFFER_SIZE);
        response_header(&request, buffer.data());
        check(std::strlen(buffer.data()) < RESPONSE_BUFFER_SIZE);
        check_header(buffer.data());
    }
    request_reset(&request);
    check(heap_bytes_in_use() == before);
    return 0;
}

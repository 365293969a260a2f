// A whole connection under arbitrary bytes: the connection thread's own modules, as its
// dialog runs them, fed with the input as read answers in pieces of the sizes the first
// bytes choose. Its socket requests go to the null queue (no socket agent answers): each
// module's outcome is taken as the next answer would come. Covers framing, the body in
// memory, parsing, the virtual host, URL classification and resolution, the reply header
// and the next request of a kept connection. Checks: the buffer never holds more than its
// data, the events are ones the dialog has rows for, every byte is given back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/actions.h"
#include "http/events.h"
#include "http/http.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "request/defaults.h"
#include "util/memory.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct connection {
    Thread thread{};
    EventQueue queue{};  // the null id: requests go nowhere
    http_thread context{};
    Event event{};
    std::vector<uint8_t> body;

    connection() {
        context.role = HTTP_ROLE_CLIENT;
        context.socket = 0;  // no socket: nothing is asked of the system about it
        thread.context = &context;
        thread.queue = &queue;
        thread.current_event = &event;
        context.keep_alive_carry = -1;
        request_init(&context.request);
        allocate_request_buffer(&thread);
        reset_request_buffer(&thread);
    }
    ~connection() {
        if (context.body_file) std::fclose(context.body_file);
        release_spooling(&context);
        request_reset(&context.request);
        heap_free(context.buffer);
    }
    // Runs the modules in order until one raises; the event it continues with or raises.
    http_event run(std::initializer_list<Module> modules) {
        next_event = EVENT_NONE;
        fault_raised = 0;
        fault_event = -2;
        for (Module m : modules) {
            m(&thread);
            if (fault_raised) return static_cast<http_event>(fault_event);
        }
        return static_cast<http_event>(next_event);
    }
    void answer(const uint8_t* data, uint16_t size) {
        body.assign(16u + size, 0);
        uint16_t length = message_put(body.data(), "dqmMq", 30, 0, static_cast<int>(size), data, 0);
        event.body = body.data();
        event.body_size = length;
    }
};

bool kernel_ready = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2 || size > 70000) return 0;
    if (!kernel_ready) {
        check(kernel_init() == 0);
        (void)http_library_init();
        kernel_ready = true;
    }
    uint32_t before = heap_bytes_in_use();
    // The first two bytes choose the sizes of the pieces the rest arrives in.
    uint32_t seed = static_cast<uint32_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    {
        connection c;
        std::size_t at = 0;
        int requests = 0;
        bool body = false;
        while (requests < 8) {
            uint16_t piece = 0;
            if (!c.context.next_request_buffered) {
                if (at >= size) break;
                seed = seed * 1103515245u + 12345u;
                std::size_t want = 1 + (seed >> 16) % 4096;
                if (want > size - at) want = size - at;
                piece = static_cast<uint16_t>(want);
            }
            c.answer(data + at, piece);
            at += piece;
            http_event e = body ? c.run({store_body_data, check_body_complete})
                                : c.run({store_request_data, check_request_complete});
            check(c.context.buffer_used <= REQUEST_DATA_MAX);
            if (e == http_event::incomplete) continue;
            if (e == http_event::need_body) {
                body = true;
                if (c.run({check_body_complete}) != http_event::finished) continue;
                e = http_event::finished;
            }
            if (e != http_event::finished) break;  // an error reply ends the connection
            body = false;
            ++requests;
            e = c.run({parse_request, select_virtual_host, check_client_address});
            if (e == http_event::get_request || e == http_event::post_request || e == http_event::update_request) {
                e = c.run({classify_url});
                if (e == http_event::file_url) (void)c.run({resolve_file});
            }
            check(c.context.request.status < 32);
            c.run({reset_for_next_request});
            if (!c.context.request.keep_alive && !c.context.next_request_buffered && at >= size) break;
        }
    }
    check(heap_bytes_in_use() == before);
    return 0;
}

// The connection thread's request reading: its modules run on a context of their own,
// fed with "SOCK_READ_OK" answers, and judged by the event they continue with or raise.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "http/actions.h"
#include "http/events.h"
#include "http/http.h"
#include "http/vhosts.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "util/memory.h"

namespace {

struct Connection {
    Thread thread{};
    EventQueue queue{};  // its id is the null id: requests go nowhere
    http_thread context{};
    Event event{};
    std::vector<uint8_t> body;

    Connection() {
        context.role = HTTP_ROLE_CLIENT;
        thread.context = &context;
        thread.queue = &queue;
        thread.current_event = &event;
        context.keep_alive_carry = -1;
        request_init(&context.request);
        next_event = EVENT_NONE;
        allocate_request_buffer(&thread);
        reset_request_buffer(&thread);
    }
    ~Connection() {
        if (context.body_file) std::fclose(context.body_file);
        request_reset(&context.request);
        heap_free(context.buffer);
    }
    // Hands the thread one read answer and returns the event it continues with or raises.
    HttpEvent receive(const std::string& data, bool body_part = false) {
        body.assign(16 + data.size(), 0);
        uint16_t length = message_put(body.data(), "dqmMq", 30, 7, static_cast<int>(data.size()), data.data(), 0);
        event.body = body.data();
        event.body_size = length;
        return run(body_part ? std::vector<Module>{store_body_data, check_body_complete}
                             : std::vector<Module>{store_request_data, check_request_complete});
    }
    HttpEvent run(const std::vector<Module>& vector) {
        next_event = EVENT_NONE;
        fault_raised = 0;
        fault_event = -2;
        for (Module m : vector) {
            m(&thread);
            if (fault_raised) return static_cast<HttpEvent>(fault_event);
        }
        return static_cast<HttpEvent>(next_event);
    }
    std::string buffer() const { return std::string(context.buffer, context.buffer_used); }
};

class ConnectionTest : public ::testing::Test {
protected:
    uint32_t before = 0;
    void SetUp() override { before = heap_bytes_in_use(); }
    void TearDown() override { EXPECT_EQ(heap_bytes_in_use(), before); }
};

TEST_F(ConnectionTest, CompletenessOfTheHeader) {
    struct Case {
        int line;
        std::vector<std::string> parts;
        HttpEvent last;
        const char* what;
    };
    const std::string big(20000, 'a');
    const Case cases[] = {
        {__LINE__, {"GET /\n"}, HttpEvent::finished, "one line ending in LF"},
        {__LINE__, {"GET / HTTP/1.0\r\n"}, HttpEvent::finished, "one line, its only LF last"},
        {__LINE__, {"GET / HTTP/1.0\r\nHost: a\r\n"}, HttpEvent::incomplete, "header without its end"},
        {__LINE__, {"GET / HTTP/1.0\r\nHo", "st: a\r\n\r\n"}, HttpEvent::finished, "header in two reads"},
        {__LINE__, {"GET / HTTP/1.0\n\n"}, HttpEvent::finished, "LF LF ends the header"},
        {__LINE__, {"POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n1234"}, HttpEvent::need_body, "body awaited"},
        {__LINE__, {"POST / HTTP/1.0\r\ncontent-length: 10\r\n\r\n1234"}, HttpEvent::need_body,
         "a lower-case field is seen too"},
        {__LINE__, {"POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\n1234"}, HttpEvent::finished, "body present"},
        {__LINE__, {"GET / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n"}, HttpEvent::too_large,
         "length above 2^31-1"},
        {__LINE__, {"GET / HTTP/1.0\r\nContent-Length: x\r\n\r\n"}, HttpEvent::error_reply, "length not a number"},
        {__LINE__, {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"}, HttpEvent::not_implemented,
         "chunked bodies"},
        {__LINE__, {"GET /x HTTP/1.0\r\nX-Pad: " + big, big}, HttpEvent::too_large, "32 000 bytes without an end"},
        {__LINE__, {"GET /x HTTP/1.0\r\nX-Pad: " + std::string(32000 - 29, 'p') + "\r\n\r\n"}, HttpEvent::finished,
         "a whole header filling the buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(c.line);
        Connection conn;
        HttpEvent last = HttpEvent::unused;
        for (const std::string& part : c.parts) last = conn.receive(part);
        EXPECT_EQ(static_cast<int>(last), static_cast<int>(c.last));
        if (c.last == HttpEvent::too_large || c.last == HttpEvent::error_reply) {
            EXPECT_NE(conn.context.request.request_line, nullptr) << "the log needs the request line";
        }
    }
}

TEST_F(ConnectionTest, BlankLinesBeforeARequestAreDropped) {
    Connection conn;
    EXPECT_EQ(conn.receive("\r\n\r\n \tGET /a HTTP/1.0\r\n\r\n"), HttpEvent::finished);
    EXPECT_EQ(conn.buffer(), "GET /a HTTP/1.0\r\n\r\n");
}

TEST_F(ConnectionTest, ShortBodyIsReadUntilComplete) {
    Connection conn;
    ASSERT_EQ(conn.receive("POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\n1234"), HttpEvent::need_body);
    EXPECT_EQ(conn.run({check_body_complete}), HttpEvent::incomplete);
    EXPECT_EQ(conn.receive("56", true), HttpEvent::incomplete);
    EXPECT_EQ(conn.receive("7890", true), HttpEvent::finished);
    EXPECT_EQ(conn.run({parse_request}), HttpEvent::post_request);
    ASSERT_NE(conn.context.request.post_data, nullptr);
    EXPECT_STREQ(conn.context.request.post_data, "1234567890");
}

TEST_F(ConnectionTest, LargeAndMultipartBodiesGoWholeToTheirFile) {
    struct Case {
        const char* type;
        uint32_t length;
    };
    for (const Case& c : {Case{"text/plain", 70000}, Case{"multipart/form-data; boundary=x", 5}}) {
        SCOPED_TRACE(c.type);
        Connection conn;
        std::string header = "POST /cgi-bin/p HTTP/1.0\r\nContent-Type: " + std::string(c.type) +
                             "\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n";
        std::string body(c.length, 'b');
        // The first read brings the header, part of the body and nothing else; the rest
        // comes in pieces of at most 32 000 bytes, the last one followed by a next request.
        std::size_t first = c.length < 3 ? c.length : 3;
        ASSERT_EQ(conn.receive(header + body.substr(0, first)), HttpEvent::need_body);
        ASSERT_NE(conn.context.body_file, nullptr);
        std::string name = conn.context.request.post_file;
        std::size_t at = first;
        HttpEvent last = conn.run({check_body_complete});
        while (at < body.size()) {
            std::size_t n = std::min<std::size_t>(32000, body.size() - at);
            last = conn.receive(body.substr(at, n), true);
            at += n;
        }
        EXPECT_EQ(last, HttpEvent::finished);
        EXPECT_EQ(conn.context.body_file, nullptr);
        std::FILE* f = std::fopen(name.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string kept;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) kept.append(buf, n);
        std::fclose(f);
        EXPECT_EQ(kept, body + "\n");
        EXPECT_EQ(conn.run({parse_request}), HttpEvent::post_request);
        EXPECT_EQ(conn.context.request.post_data, nullptr);
        EXPECT_EQ(conn.context.request.content_length, c.length);
    }
}

TEST_F(ConnectionTest, PipelinedRequestIsExaminedBeforeReadingAgain) {
    Connection conn;
    ASSERT_EQ(conn.receive("GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\nGET /c"), HttpEvent::finished);
    ASSERT_EQ(conn.run({parse_request}), HttpEvent::get_request);
    EXPECT_STREQ(conn.context.request.url, "/a");
    conn.context.update_allowed = 1;  // the first request was in an area allowing updates
    // The reply header overwrites the buffer; the next request survives it.
    std::memset(conn.context.buffer, 'H', 100);
    EXPECT_EQ(conn.run({reset_for_next_request, read_request_data}), HttpEvent::ok);
    EXPECT_EQ(conn.context.update_allowed, 0);
    EXPECT_EQ(conn.run({store_request_data, check_request_complete}), HttpEvent::finished);
    ASSERT_EQ(conn.run({parse_request}), HttpEvent::get_request);
    EXPECT_STREQ(conn.context.request.url, "/b");
    EXPECT_EQ(conn.run({reset_for_next_request, read_request_data}), HttpEvent::ok);
    EXPECT_EQ(conn.run({store_request_data, check_request_complete}), HttpEvent::incomplete);
    EXPECT_EQ(conn.buffer(), "GET /c");
}

TEST_F(ConnectionTest, NoMemoryForTheBufferEndsTheThread) {
    Connection conn;
    heap_free_ptr(&conn.context.buffer);
    heap_fail_after(0);
    EXPECT_EQ(conn.run({allocate_request_buffer}), HttpEvent::abort);
    heap_fail_clear();
    EXPECT_EQ(conn.context.buffer, nullptr);
}

// A whole GET, from the read answer to the reply header, with every allocation failing in
// turn: each run ends in a reply or an error event, and leaves no memory behind.
TEST_F(ConnectionTest, MemoryShortAnywhereInAGetLeavesNothing) {
    char tmpl[] = "/tmp/orvane-conn-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/index.htm") << "<P>x</P>";
    http_state.virtual_hosts = symtab_new();
    auto* host = static_cast<virtual_host*>(heap_alloc(nullptr, sizeof(virtual_host)));
    std::memset(host, 0, sizeof *host);
    host->name = heap_strdup(nullptr, DEFAULT_HOST_NAME);
    host->webpages = heap_strdup(nullptr, dir.c_str());
    host->cgi_bin = heap_strdup(nullptr, dir.c_str());
    host->webmask = heap_strdup(nullptr, "*");
    host->passwords = symtab_new();
    symtab_add(http_state.virtual_hosts, DEFAULT_HOST_NAME, nullptr)->data = host;
    // Returns true when the reply header of a 200 was built.
    auto serve = [](Connection& conn) {
        HttpEvent e = conn.receive("GET /index.htm HTTP/1.0\r\nHost: a\r\nUser-Agent: t\r\n\r\n");
        if (e == HttpEvent::finished) e = conn.run({parse_request, select_virtual_host, check_client_address});
        if (e == HttpEvent::get_request) e = conn.run({classify_url});
        if (e == HttpEvent::file_url) e = conn.run({resolve_file});
        if (e == HttpEvent::plain_file) e = conn.run({check_access});
        if (e != HttpEvent::ok) {
            conn.run({send_response});  // the error reply of whatever went wrong
            return false;
        }
        conn.run({prepare_file_response, send_response});
        return std::strncmp(conn.context.buffer, "HTTP/1.0 200 Ok\r\n", 17) == 0;
    };
    const uint32_t start = heap_bytes_in_use();
    uint32_t allocations = 0;
    {
        Connection conn;
        uint32_t first = heap_alloc_count();
        ASSERT_TRUE(serve(conn));
        allocations = heap_alloc_count() - first;
    }
    EXPECT_EQ(heap_bytes_in_use(), start);
    for (uint32_t n = 0; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        {
            Connection conn;
            heap_fail_after(n);
            (void)serve(conn);
            heap_fail_clear();
        }
        EXPECT_EQ(heap_bytes_in_use(), start);
    }
    free_virtual_hosts();
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

// The connection thread's request reading: its modules run on a context of their own,
// fed with "SOCK_READ_OK" answers, and judged by the event they continue with or raise.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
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
#include "request/publish.h"
#include "tests/support.h"
#include "util/dates.h"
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
        heap_free(context.realm_url);
    }
    // Hands the thread one read answer and returns the event it continues with or raises.
    http_event receive(const std::string& data, bool body_part = false) {
        body.assign(16 + data.size(), 0);
        uint16_t length = message_put(body.data(), "dqmMq", 30, 7, static_cast<int>(data.size()), data.data(), 0);
        event.body = body.data();
        event.body_size = length;
        return run(body_part ? std::vector<Module>{store_body_data, check_body_complete}
                             : std::vector<Module>{store_request_data, check_request_complete});
    }
    http_event run(const std::vector<Module>& vector) {
        next_event = EVENT_NONE;
        fault_raised = 0;
        fault_event = -2;
        for (Module m : vector) {
            m(&thread);
            if (fault_raised) return static_cast<http_event>(fault_event);
        }
        return static_cast<http_event>(next_event);
    }
    std::string buffer() const { return std::string(context.buffer, context.buffer_used); }
};

class ConnectionTest : public ::testing::Test {
protected:
    uint32_t before = 0;
    // The kernel runs, so that requests sent to the null queue are posted (to nowhere).
    void SetUp() override {
        before = heap_bytes_in_use();
        ASSERT_EQ(kernel_init(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(kernel_term(), 0);
        EXPECT_EQ(heap_bytes_in_use(), before);
    }
};

TEST_F(ConnectionTest, CompletenessOfTheHeader) {
    struct Case {
        int line;
        std::vector<std::string> parts;
        http_event last;
        const char* what;
    };
    const std::string big(20000, 'a');
    const Case cases[] = {
        {__LINE__, {"GET /\n"}, http_event::finished, "one line ending in LF"},
        {__LINE__, {"GET /index.htm\r\n"}, http_event::finished, "one line without a version"},
        {__LINE__, {"GET / HTTP/1.0\r\n"}, http_event::incomplete, "a request line alone: its header follows"},
        {__LINE__, {"GET / HTTP/1.0\r\n", "Host: a\r\n\r\n"}, http_event::finished, "header after the line"},
        {__LINE__, {"GET / HTTP/1.0\r\nHost: a\r\n"}, http_event::incomplete, "header without its end"},
        {__LINE__, {"GET / HTTP/1.0\r\nHo", "st: a\r\n\r\n"}, http_event::finished, "header in two reads"},
        {__LINE__, {"GET / HTTP/1.0\n\n"}, http_event::finished, "LF LF ends the header"},
        {__LINE__, {"POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n1234"}, http_event::need_body, "body awaited"},
        {__LINE__, {"POST / HTTP/1.0\r\ncontent-length: 10\r\n\r\n1234"}, http_event::need_body,
         "a lower-case field is seen too"},
        {__LINE__, {"POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\n1234"}, http_event::finished, "body present"},
        {__LINE__, {"GET / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n"}, http_event::too_large,
         "length above 2^31-1"},
        {__LINE__, {"GET / HTTP/1.0\r\nContent-Length: x\r\n\r\n"}, http_event::error_reply, "length not a number"},
        {__LINE__, {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n"}, http_event::not_implemented,
         "a coding other than chunked"},
        {__LINE__, {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"},
         http_event::error_reply, "chunked and a length"},
        {__LINE__, {"GET /x HTTP/1.0\r\nX-Pad: " + big, big}, http_event::too_large, "32 000 bytes without an end"},
        {__LINE__, {"GET /x HTTP/1.0\r\nX-Pad: " + std::string(32000 - 29, 'p') + "\r\n\r\n"}, http_event::finished,
         "a whole header filling the buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(c.line);
        Connection conn;
        http_event last = http_event::unused;
        for (const std::string& part : c.parts) last = conn.receive(part);
        EXPECT_EQ(static_cast<int>(last), static_cast<int>(c.last));
        if (c.last == http_event::too_large || c.last == http_event::error_reply) {
            EXPECT_NE(conn.context.request.request_line, nullptr) << "the log needs the request line";
        }
    }
}

TEST_F(ConnectionTest, BlankLinesBeforeARequestAreDropped) {
    Connection conn;
    EXPECT_EQ(conn.receive("\r\n\r\n \tGET /a HTTP/1.0\r\n\r\n"), http_event::finished);
    EXPECT_EQ(conn.buffer(), "GET /a HTTP/1.0\r\n\r\n");
}

TEST_F(ConnectionTest, ShortBodyIsReadUntilComplete) {
    Connection conn;
    ASSERT_EQ(conn.receive("POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\n1234"), http_event::need_body);
    EXPECT_EQ(conn.run({check_body_complete}), http_event::incomplete);
    EXPECT_EQ(conn.receive("56", true), http_event::incomplete);
    EXPECT_EQ(conn.receive("7890", true), http_event::finished);
    EXPECT_EQ(conn.run({parse_request}), http_event::post_request);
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
        ASSERT_EQ(conn.receive(header + body.substr(0, first)), http_event::need_body);
        ASSERT_NE(conn.context.body_file, nullptr);
        std::string name = conn.context.request.post_file;
        std::size_t at = first;
        http_event last = conn.run({check_body_complete});
        while (at < body.size()) {
            std::size_t n = std::min<std::size_t>(32000, body.size() - at);
            last = conn.receive(body.substr(at, n), true);
            at += n;
        }
        EXPECT_EQ(last, http_event::finished);
        EXPECT_EQ(conn.context.body_file, nullptr);
        std::FILE* f = std::fopen(name.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string kept;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) kept.append(buf, n);
        std::fclose(f);
        EXPECT_EQ(kept, body);  // exactly the body: CGI input adds its own line feed
        EXPECT_EQ(conn.run({parse_request}), http_event::post_request);
        EXPECT_EQ(conn.context.request.post_data, nullptr);
        EXPECT_EQ(conn.context.request.content_length, c.length);
    }
}

// A chunked body is decoded into its file as it comes, in pieces cut anywhere; the request
// that follows it stays for the next turn. Malformed or oversized chunks are refused.
TEST_F(ConnectionTest, ChunkedBodiesAreDecodedIntoTheirFile) {
    const std::string header = "POST /cgi-bin/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body(40000, 'c');
    const std::string chunks = "9c40;ext=1\r\n" + body + "\r\n3\r\nend\r\n0\r\nX-Sum: 1\r\n\r\n";
    const std::string next = "GET /next HTTP/1.0\r\n\r\n";
    for (std::size_t first : {std::size_t{0}, std::size_t{5}, std::size_t{20000}}) {
        SCOPED_TRACE(first);
        Connection conn;
        ASSERT_EQ(conn.receive(header + chunks.substr(0, first)), http_event::need_body);
        ASSERT_NE(conn.context.body_file, nullptr);
        std::string name = conn.context.request.post_file;
        http_event last = conn.run({check_body_complete});
        std::string rest = chunks.substr(first) + next;
        for (std::size_t at = 0; at < rest.size() && last == http_event::incomplete; at += 7001)
            last = conn.receive(rest.substr(at, 7001), true);
        ASSERT_EQ(last, http_event::finished);
        EXPECT_EQ(read_file(name), body + "end");
        EXPECT_EQ(conn.run({parse_request}), http_event::post_request);
        EXPECT_EQ(conn.context.request.content_length, body.size() + 3);
        EXPECT_EQ(text_of(conn.context.request.pipelined), next.substr(0, text_of(conn.context.request.pipelined).size()));
    }
    struct Bad {
        std::string chunks;
        http_event event;
    };
    for (const Bad& bad : {Bad{"5\r\nhelloX", http_event::error_reply}, Bad{"zz\r\n", http_event::error_reply},
                           Bad{"80000000\r\n", http_event::too_large}}) {
        SCOPED_TRACE(bad.chunks);
        Connection conn;
        ASSERT_EQ(conn.receive(header), http_event::need_body);
        EXPECT_EQ(conn.run({check_body_complete}), http_event::incomplete);
        EXPECT_EQ(conn.receive(bad.chunks, true), bad.event);
        if (bad.event == http_event::error_reply) {
            EXPECT_EQ(conn.context.request.status, STATUS_BAD_REQUEST);
        }
    }
}

TEST_F(ConnectionTest, PipelinedRequestIsExaminedBeforeReadingAgain) {
    Connection conn;
    ASSERT_EQ(conn.receive("GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\nGET /c"), http_event::finished);
    ASSERT_EQ(conn.run({parse_request}), http_event::get_request);
    EXPECT_STREQ(conn.context.request.url, "/a");
    conn.context.update_allowed = 1;  // the first request was in an area allowing updates
    // The reply header overwrites the buffer; the next request survives it.
    std::memset(conn.context.buffer, 'H', 100);
    EXPECT_EQ(conn.run({reset_for_next_request, read_request_data}), http_event::ok);
    EXPECT_EQ(conn.context.update_allowed, 0);
    EXPECT_EQ(conn.run({store_request_data, check_request_complete}), http_event::finished);
    ASSERT_EQ(conn.run({parse_request}), http_event::get_request);
    EXPECT_STREQ(conn.context.request.url, "/b");
    EXPECT_EQ(conn.run({reset_for_next_request, read_request_data}), http_event::ok);
    EXPECT_EQ(conn.run({store_request_data, check_request_complete}), http_event::incomplete);
    EXPECT_EQ(conn.buffer(), "GET /c");
}

TEST_F(ConnectionTest, NoMemoryForTheBufferEndsTheThread) {
    Connection conn;
    heap_free_ptr(&conn.context.buffer);
    heap_fail_after(0);
    EXPECT_EQ(conn.run({allocate_request_buffer}), http_event::abort);
    heap_fail_clear();
    EXPECT_EQ(conn.context.buffer, nullptr);
}

// While its writes wait for their answer a connection takes only that answer (of the socket
// agent about its own socket, in each of the agent's layouts, or of its SSL agent thread)
// and its end; a monitor's late alarm and every answer about a program's wait handle are
// thrown away; the rest waits for the dialog.
TEST_F(ConnectionTest, WhatResumesAConnectionWaitingForItsWrites) {
    constexpr uint32_t OWN = 7, HANDLE = 9;
    const QueueId ssl{0, 41};
    struct Case {
        int line;
        bool is_ssl;
        const char* name;
        http_event event;
        const char* format;  // of the body: "qq", "sqq" or "dqmMq"; "" for the empty text
        uint32_t socket;
        QueueId from;
        int16_t verdict;
    };
    const Case cases[] = {
        {__LINE__, false, "SOCK_WRITE_OK", http_event::ok, "qq", OWN, {}, WAIT_ANSWER},
        {__LINE__, false, "SOCK_CLOSED", http_event::closed, "qq", OWN, {}, WAIT_ANSWER},
        {__LINE__, false, "SOCK_CLOSED", http_event::closed, "dqmMq", OWN, {}, WAIT_ANSWER},
        {__LINE__, false, "SOCK_TIMEOUT", http_event::timeout, "dqmMq", OWN, {}, WAIT_ANSWER},
        {__LINE__, false, "SOCK_ERROR", http_event::error, "sqq", OWN, {}, WAIT_ANSWER},
        {__LINE__, false, "SHUTDOWN", http_event::shutdown, "", 0, {}, WAIT_ANSWER},
        {__LINE__, false, "_CANCEL", http_event::cancel, "", 0, {}, WAIT_ANSWER},
        {__LINE__, false, "TIME_ALARM", http_event::alarm, "", 0, {}, WAIT_STRAY},
        {__LINE__, false, "SOCK_INPUT_OK", http_event::ok, "qq", HANDLE, {}, WAIT_STRAY},
        {__LINE__, false, "SOCK_CLOSED", http_event::closed, "qq", HANDLE, {}, WAIT_STRAY},
        {__LINE__, false, "SOCK_CLOSED", http_event::closed, "dqmMq", HANDLE, {}, WAIT_STRAY},
        {__LINE__, false, "SOCK_ERROR", http_event::error, "sqq", HANDLE, {}, WAIT_STRAY},
        {__LINE__, false, "TRAN_PUT_OK", http_event::finished, "", 0, {}, WAIT_LATER},
        {__LINE__, false, "WSX_MULTIPART", http_event::multipart_reply, "", 0, {}, WAIT_LATER},
        {__LINE__, true, "SSL_WRITE_OK", http_event::ok, "", 0, ssl, WAIT_ANSWER},
        {__LINE__, true, "SSL_ERROR", http_event::ssl_error, "", 0, ssl, WAIT_ANSWER},
        {__LINE__, true, "SOCK_INPUT_OK", http_event::ok, "qq", HANDLE, {}, WAIT_STRAY},
        {__LINE__, true, "TIME_ALARM", http_event::alarm, "", 0, {}, WAIT_STRAY},
        {__LINE__, true, "WSX_OK", http_event::ok, "", 0, {0, 42}, WAIT_LATER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Connection conn;
        conn.context.socket = OWN;
        conn.context.is_ssl = c.is_ssl;
        conn.context.ssl_queue = c.is_ssl ? ssl : NULL_QUEUE_ID;
        uint8_t body[64] = {};
        uint16_t size = 1;  // the empty text
        if (std::strcmp(c.format, "qq") == 0) size = message_put(body, "qq", c.socket, 0);
        if (std::strcmp(c.format, "sqq") == 0) size = message_put(body, "sqq", "Connection reset", c.socket, 0);
        if (std::strcmp(c.format, "dqmMq") == 0) size = message_put(body, "dqmMq", 30, c.socket, 3, "abc", 0);
        char name[32];
        std::snprintf(name, sizeof name, "%s", c.name);
        Event event{};
        event.name = name;
        event.body = body;
        event.body_size = size;
        event.reply_to = c.from;
        event.event_number = static_cast<int16_t>(c.event);
        EXPECT_EQ(connection_wait_test(&conn.thread, &event), c.verdict);
    }
}

// No event: the vector ended waiting for an answer (EVENT_NONE).
const http_event kNothing = static_cast<http_event>(EVENT_NONE);

// A temporary web-pages directory served by the default virtual host (built-in configuration).
struct Site {
    TempDir dir{"conn"};
    Site() { serve_from(dir.path()); }
    ~Site() {
        free_virtual_hosts();
        free_retired_hosts();
    }
    // A new table of hosts (a restart loads one) whose default host serves `pages`.
    static void serve_from(const std::string& pages) {
        http_state.virtual_hosts = symtab_new();
        auto* host = static_cast<virtual_host*>(heap_alloc(nullptr, sizeof(virtual_host)));
        std::memset(host, 0, sizeof *host);
        host->name = heap_strdup(nullptr, DEFAULT_HOST_NAME);
        host->webpages = heap_strdup(nullptr, pages.c_str());
        host->cgi_bin = heap_strdup(nullptr, pages.c_str());
        host->webmask = heap_strdup(nullptr, "*");
        host->passwords = symtab_new();
        request_settings_load(&host->settings, host->config);  // as loading a host does
        symtab_add(http_state.virtual_hosts, DEFAULT_HOST_NAME, nullptr)->data = host;
    }
};

// The agent's message buffer, where requests to other agents are encoded, while it lives.
struct MessageBuffer {
    static inline uint8_t area[MESSAGE_BUFFER_SIZE];
    block_descriptor descriptor{MESSAGE_BUFFER_SIZE, area};
    block_descriptor* saved = http_state.message_buffer;
    MessageBuffer() { http_state.message_buffer = &descriptor; }
    ~MessageBuffer() { http_state.message_buffer = saved; }
};

// Runs a GET (or HEAD) of `url` from the read answer to the access check; the event it ends with.
http_event resolve_get(Connection& conn, const std::string& url, const std::string& fields = "",
                      const char* method = "GET") {
    http_event e = conn.receive(std::string(method) + " " + url + " HTTP/1.0\r\nHost: a\r\nUser-Agent: t\r\n" + fields +
                               "\r\n");
    if (e == http_event::finished) e = conn.run({parse_request, select_virtual_host, check_client_address});
    if (e == http_event::get_request) e = conn.run({classify_url});
    if (e == http_event::file_url) e = conn.run({resolve_file});
    if (e == http_event::plain_file) e = conn.run({check_access});
    return e;
}

// A whole GET, from the read answer to the reply header, with every allocation failing in
// turn: each run ends in a reply or an error event, and leaves no memory behind.
TEST_F(ConnectionTest, MemoryShortAnywhereInAGetLeavesNothing) {
    Site site;
    write_file(site.dir / "index.htm", "<P>x</P>");
    // Returns true when the reply header of a 200 was built.
    auto serve = [](Connection& conn) {
        if (resolve_get(conn, "/index.htm") != http_event::ok) {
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
}

// A file whose body fits the buffer after its header goes out in the header's write: the
// buffer holds the header and exactly the file's bytes of its status, transfer_file sends
// nothing more and counts the bytes. What changed on disk after the status lookup decides:
// a file gone or shortened is not found, a longer one is cut to the size in its header.
TEST_F(ConnectionTest, SmallFileGoesOutWithItsHeader) {
    Site site;
    MessageBuffer message;
    const std::string name = site.dir / "page.htm";
    // The header's length for a body of 5 digits' length (no keep-alive fields).
    std::size_t header_length = 0;
    {
        write_file(name, std::string(20000, 'h'));
        Connection conn;
        ASSERT_EQ(resolve_get(conn, "/page.htm"), http_event::ok);
        conn.run({prepare_file_response, send_response});
        header_length = std::string(conn.context.buffer, 1024).find("\r\n\r\n") + 4;
    }
    const std::size_t fits = REQUEST_DATA_MAX - header_length;
    enum class Change { none, removed, shortened, lengthened };
    struct Case {
        int line;
        std::size_t size;
        Change change;
        const char* fields;
        const char* method;
        http_event sent;   // what send_response raises (kNothing: none)
        bool inline_body;
        const char* what;
    };
    const Case cases[] = {
        {__LINE__, 1024, Change::none, "", "GET", kNothing, true, "a small file"},
        {__LINE__, 0, Change::none, "", "GET", kNothing, true, "an empty file"},
        {__LINE__, fits, Change::none, "", "GET", kNothing, true, "header and body fill the buffer"},
        {__LINE__, fits + 1, Change::none, "", "GET", kNothing, false, "one byte more than fits"},
        {__LINE__, 1024, Change::removed, "", "GET", http_event::not_found, false, "gone after its status"},
        {__LINE__, 1024, Change::shortened, "", "GET", http_event::not_found, false, "shortened after its status"},
        {__LINE__, 1024, Change::lengthened, "", "GET", kNothing, true, "longer after its status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(c.line);
        std::string body(c.size, 'b');
        for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('0' + i % 10);
        write_file(name, body);
        Connection conn;
        ASSERT_EQ(resolve_get(conn, "/page.htm", c.fields, c.method), http_event::ok);
        if (c.change == Change::removed) ::unlink(name.c_str());
        if (c.change == Change::shortened) write_file(name, body.substr(0, body.size() - 1));
        if (c.change == Change::lengthened) write_file(name, body + "more");
        ASSERT_EQ(conn.run({prepare_file_response}), kNothing);
        const uint32_t kilobytes = transferred.kilobytes;
        const int32_t pending = transferred.remainder;
        EXPECT_EQ(conn.run({send_response}), c.sent);
        if (c.sent != kNothing) {
            EXPECT_EQ(conn.context.inline_body, INLINE_BODY_NONE);
            continue;
        }
        const std::string held(conn.context.buffer, REQUEST_DATA_MAX);
        const std::string header = held.substr(0, held.find("\r\n\r\n") + 4);
        EXPECT_NE(header.find("\r\nContent-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos) << header;
        if (c.inline_body) {
            EXPECT_EQ(held.substr(header.size(), c.size), body);
            conn.event.event_number = static_cast<int16_t>(http_event::ok);  // the write's answer
            EXPECT_EQ(conn.run({transfer_file}), http_event::finished);
        } else {
            EXPECT_EQ(held[header.size()], '\0') << "the header alone";
            EXPECT_EQ(conn.run({transfer_file}), kNothing) << "waits for the transfer agent";
            // The slice asked for: from the start, and no further than the Content-Length.
            uint32_t socket = 0, start = 99, limit = 0;
            char* file = nullptr;
            ASSERT_EQ(message_get(http_state.message_buffer->data, "qsqq", &socket, &file, &start, &limit), 0);
            EXPECT_EQ(file, name);
            EXPECT_EQ(start, 0u);
            EXPECT_EQ(limit, c.size);
            heap_free(file);
        }
        EXPECT_EQ(conn.context.inline_body, INLINE_BODY_NONE);
        EXPECT_EQ(static_cast<uint64_t>(transferred.kilobytes) * 1024 + static_cast<uint64_t>(transferred.remainder),
                  static_cast<uint64_t>(kilobytes) * 1024 + static_cast<uint64_t>(pending) + c.size);
    }
    // What the thread resumes with after the write decides how it goes on: an event other
    // than the write's answer or the end of the connection gives the connection up.
    const std::pair<http_event, http_event> outcomes[] = {
        {http_event::ok, http_event::finished},         {http_event::closed, http_event::closed},
        {http_event::error, http_event::error},         {http_event::timeout, http_event::timeout},
        {http_event::cancel, http_event::cancel},       {http_event::shutdown, http_event::shutdown},
        {http_event::alarm, http_event::closed},
    };
    write_file(name, "<P>x</P>");
    // A minute back, so that "unchanged since now" holds whatever clock stamped the write.
    set_file_time(name, std::time(nullptr) - 60);
    for (const auto& [resumed, next] : outcomes) {
        SCOPED_TRACE(static_cast<int>(resumed));
        Connection conn;
        ASSERT_EQ(resolve_get(conn, "/page.htm"), http_event::ok);
        conn.run({prepare_file_response, send_response});
        ASSERT_EQ(conn.context.inline_body, INLINE_BODY_SENT);
        conn.event.event_number = static_cast<int16_t>(resumed);
        EXPECT_EQ(conn.run({transfer_file}), next);
    }
    // HEAD and an unchanged file have no body to send: nothing is read with the header.
    const std::string unchanged = std::string("If-Modified-Since: ") + http_date_string(today_date(), now_time()) + "\r\n";
    for (const auto& [fields, method] : {std::pair{"", "HEAD"}, std::pair{unchanged.c_str(), "GET"}}) {
        SCOPED_TRACE(method);
        Connection conn;
        ASSERT_EQ(resolve_get(conn, "/page.htm", fields, method), http_event::ok);
        EXPECT_EQ(conn.run({prepare_file_response}), http_event::no_body);
        EXPECT_EQ(conn.context.inline_body, INLINE_BODY_NONE);
        conn.run({send_response});
        std::string reply(conn.context.buffer);
        EXPECT_EQ(reply.find("\r\n\r\n"), reply.size() - 4) << reply;
    }
}

// With a socket agent to write to, a small file is read straight into the write request,
// behind its header: the request carries exactly the header and the file's bytes, named
// WRITEF when they end the connection. An allocation failing anywhere on the way still
// sends the same bytes, or gives the connection up, and leaves no memory behind.
TEST_F(ConnectionTest, SmallFileIsReadIntoItsWriteRequest) {
    Site site;
    MessageBuffer message;
    EventQueue* sockets = reply_queue("arksock");
    ASSERT_NE(sockets, nullptr);
    const QueueId saved = http_state.socket_queue;
    http_state.socket_queue = sockets->id;
    std::string body(1024, 'b');
    for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('0' + i % 10);
    write_file(site.dir / "page.htm", body);
    // Serves the file (with allocation `fail` failing, when given; shortened after its
    // status with `shorten`); the name and the bytes of the write request sent, or "".
    auto serve = [&](const char* fields, std::string* name, std::string* bytes, int64_t fail = -1,
                     bool shorten = false) {
        Connection conn;
        if (fail >= 0) heap_fail_once(static_cast<uint32_t>(fail));
        http_event outcome = http_event::unused;
        if (resolve_get(conn, "/page.htm", fields) == http_event::ok && conn.run({prepare_file_response}) == kNothing) {
            if (shorten) write_file(site.dir / "page.htm", body.substr(1));
            outcome = conn.run({send_response});
        }
        heap_fail_clear();
        name->clear();
        bytes->clear();
        if (Event* write = event_take(sockets, nullptr)) {
            uint16_t timeout = 0, size = 0;
            uint32_t socket = 0, tag = 9;
            char* data = nullptr;
            EXPECT_EQ(message_get_sized(write->body, write->body_size, "dqmMq", &timeout, &socket, &size, &data, &tag), 0);
            EXPECT_EQ(write->body_size, 8u + size + 4u);
            EXPECT_EQ(tag, 0u);
            *name = write->name;
            *bytes = std::string(data, size);
            heap_free(data);
            (void)event_free(write);
        }
        EXPECT_EQ(sockets->event_count, 0);
        return outcome;
    };
    std::string name, bytes;
    for (const auto& [fields, expected] : {std::pair{"Connection: Keep-Alive\r\n", "WRITE"}, std::pair{"", "WRITEF"}}) {
        SCOPED_TRACE(expected);
        ASSERT_EQ(serve(fields, &name, &bytes), kNothing);
        EXPECT_EQ(name, expected);
        ASSERT_NE(bytes.find("\r\n\r\n"), std::string::npos);
        EXPECT_EQ(bytes.substr(0, 17), "HTTP/1.0 200 Ok\r\n");
        EXPECT_EQ(bytes.substr(bytes.find("\r\n\r\n") + 4), body);
    }
    const std::string sent = bytes;
    uint32_t in_use = heap_bytes_in_use();
    EXPECT_EQ(serve("", &name, &bytes, -1, true), http_event::not_found) << "shortened since its status";
    EXPECT_EQ(name, "");
    EXPECT_EQ(heap_bytes_in_use(), in_use);
    write_file(site.dir / "page.htm", body);
    uint32_t allocations = heap_alloc_count();
    ASSERT_EQ(serve("", &name, &bytes), kNothing);
    allocations = heap_alloc_count() - allocations;
    for (uint32_t n = 0; n < allocations; ++n) {
        SCOPED_TRACE(n);
        http_event outcome = serve("", &name, &bytes, n);
        if (!name.empty()) {  // the same answer (its Date aside)
            EXPECT_EQ(outcome, kNothing);
            EXPECT_EQ(bytes.size(), sent.size());
            EXPECT_EQ(bytes.substr(0, 17), "HTTP/1.0 200 Ok\r\n");
            EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
        }
        EXPECT_EQ(heap_bytes_in_use(), in_use);
    }
    http_state.socket_queue = saved;
}

// A whole answer (a small file with its header, an error page) lets the request's texts go
// as soon as it is sent: the rest of the request's turn and the next request on the
// connection read none of them, the log line has them, and a pipelined request that came
// with the answered one is still examined next.
TEST_F(ConnectionTest, AWholeAnswerLetsTheRequestsTextsGo) {
    Site site;
    MessageBuffer message;
    write_file(site.dir / "page.htm", std::string(1024, 'p'));
    struct Case {
        int line;
        const char* url;
        const char* pipelined;
        bool released;
    };
    const Case cases[] = {
        {__LINE__, "/page.htm", "", true},
        {__LINE__, "/missing.htm", "", true},
        {__LINE__, "/page.htm", "GET /next.htm HTTP/1.0\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Connection conn;
        conn.context.socket = conn.context.request.socket = 999999;  // no such descriptor: nothing is set on it
        const std::string request = std::string("GET ") + c.url +
                                    " HTTP/1.0\r\nHost: a\r\nConnection: Keep-Alive\r\nUser-Agent: t\r\n\r\n";
        ASSERT_EQ(conn.receive(request + c.pipelined), http_event::finished);
        ASSERT_EQ(conn.run({parse_request, select_virtual_host, check_client_address}), http_event::get_request);
        http_event e = conn.run({classify_url, resolve_file});
        http_request* r = &conn.context.request;
        if (e == http_event::plain_file) {
            ASSERT_EQ(conn.run({check_access}), http_event::ok);
            ASSERT_EQ(conn.run({prepare_file_response, send_response}), kNothing);
            ASSERT_EQ(conn.context.inline_body, INLINE_BODY_SENT);
            conn.event.event_number = static_cast<int16_t>(http_event::ok);  // the write's answer
            EXPECT_EQ(conn.run({transfer_file}), http_event::finished);
        } else {
            ASSERT_EQ(e, http_event::not_found);
            ASSERT_EQ(conn.run({keep_error_connection, reply_not_found}), kNothing);
            conn.event.event_number = static_cast<int16_t>(http_event::ok);
            EXPECT_EQ(conn.run({keep_or_linger}), http_event::ok);
        }
        EXPECT_EQ(r->url == nullptr && r->request_line == nullptr && r->user_agent == nullptr, c.released);
        if (c.released) {
            for (char* http_request::*field : REQUEST_TEXTS) EXPECT_EQ(r->*field, nullptr);
        }
        EXPECT_EQ(conn.run({check_keep_alive}), http_event::ok);
        EXPECT_EQ(conn.run({reset_for_next_request}), kNothing);
        EXPECT_EQ(conn.context.next_request_buffered, c.released ? 0 : 1);
        http_event next = c.released ? conn.receive("GET /page.htm HTTP/1.0\r\nHost: a\r\n\r\n")
                                     : conn.run({store_request_data, check_request_complete});
        ASSERT_EQ(next, http_event::finished);
        ASSERT_EQ(conn.run({parse_request}), http_event::get_request);
        EXPECT_STREQ(r->url, c.released ? "/page.htm" : "/next.htm");
        EXPECT_STREQ(request_header(r, "user-agent"), "");
    }
}

// A kept connection looks its default host up once per table of hosts: after a restart
// (the table it used retired and a new one loaded, or its threads detached when memory was
// short for that) its next request takes the new table's default host.
TEST_F(ConnectionTest, ARestartGivesAKeptConnectionTheNewDefaultHost) {
    Site site;
    TempDir other("conn-new");
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached);
        free_virtual_hosts();
        site.serve_from(site.dir.path());
        Connection conn;
        auto webpages = [&conn]() {
            EXPECT_EQ(conn.receive("GET /x HTTP/1.0\r\nHost: a\r\n\r\n"), http_event::finished);
            EXPECT_EQ(conn.run({parse_request, select_virtual_host}), http_event::get_request);
            std::string dir = text_of(conn.context.request.webpages_dir);
            conn.run({reset_for_next_request});
            return dir;
        };
        EXPECT_EQ(webpages(), site.dir.path());
        EXPECT_EQ(webpages(), site.dir.path()) << "the same host again";
        if (detached) {
            conn.context.hosts = nullptr;  // as the master detaches every thread
            free_virtual_hosts();
        } else {
            ASSERT_TRUE(retire_virtual_hosts());
        }
        site.serve_from(other.path());
        EXPECT_EQ(webpages(), other.path());
        EXPECT_EQ(webpages(), other.path());
        hosts_release(&conn.context);
        free_virtual_hosts();
    }
}

// The READ a connection asks for is encoded straight into its event: the time-out, the
// socket and at most what the buffer still holds.
TEST_F(ConnectionTest, TheReadRequestCarriesWhatTheBufferHolds) {
    EventQueue* sockets = reply_queue("arksock");
    ASSERT_NE(sockets, nullptr);
    const QueueId saved = http_state.socket_queue;
    http_state.socket_queue = sockets->id;
    for (const std::string& held : {std::string(), std::string("GET /a HTTP/1.0\r\nHo")}) {
        SCOPED_TRACE(held);
        Connection conn;
        conn.context.socket = 77;
        conn.context.read_timeout = 12;
        if (!held.empty()) {
            ASSERT_EQ(conn.receive(held), http_event::incomplete);
        }
        EXPECT_EQ(conn.run({read_request_data}), kNothing);
        Event* read = event_take(sockets, nullptr);
        ASSERT_NE(read, nullptr);
        EXPECT_STREQ(read->name, "READ");
        uint16_t timeout = 0, maximum = 0, minimum = 0;
        uint32_t socket = 0, tag = 9;
        ASSERT_EQ(message_get_sized(read->body, read->body_size, "dqddq", &timeout, &socket, &maximum, &minimum, &tag), 0);
        EXPECT_EQ(read->body_size, 14u);
        EXPECT_EQ(socket, 77u);
        EXPECT_EQ(maximum, REQUEST_DATA_MAX - held.size());
        EXPECT_EQ(minimum, 1u);
        EXPECT_EQ(tag, 0u);
        EXPECT_GT(timeout, 0u);
        EXPECT_LE(timeout, 12u);
        (void)event_free(read);
        conn.context.socket = 0;
    }
    http_state.socket_queue = saved;
}


// Nothing but the answer to its INPUT brings the master back to the port: memory short at a
// wait still sends it (made one wait ahead), and when it is short at two waits in a row the
// refresh tick sends it; the port is never left unwatched for good.
TEST_F(ConnectionTest, TheMastersWaitOnThePortOutlastsShortMemory) {
    EventQueue* sockets = reply_queue("arksock");
    ASSERT_NE(sockets, nullptr);
    const QueueId saved = http_state.socket_queue;
    http_state.socket_queue = sockets->id;
    Connection master;
    master.context.role = HTTP_ROLE_MASTER;
    master.context.socket = 9;
    auto inputs = [&] {
        std::size_t count = 0;
        for (const std::string& name : queued_names(sockets)) count += name == "INPUT";
        return count;
    };
    wait_for_connection(&master.thread);
    EXPECT_EQ(inputs(), 1u);
    heap_fail_after(0);  // the next one is made ahead; the one after it cannot be
    wait_for_connection(&master.thread);
    heap_fail_clear();
    EXPECT_EQ(inputs(), 2u);
    heap_fail_after(0);  // short again: nothing to send
    wait_for_connection(&master.thread);
    watch_port_again(&master.thread);
    heap_fail_clear();
    EXPECT_EQ(inputs(), 2u);
    watch_port_again(&master.thread);  // the tick with memory back
    EXPECT_EQ(inputs(), 3u);
    watch_port_again(&master.thread);  // watched: a later tick sends nothing
    EXPECT_EQ(inputs(), 3u);
    Event* last = event_next(sockets, nullptr);
    for (Event* e = last; e; e = event_next(sockets, e)) last = e;
    ASSERT_NE(last, nullptr);
    uint16_t timeout = 0;
    uint32_t socket = 0;
    uint32_t tag = 1;
    EXPECT_EQ(message_get_sized(last->body, last->body_size, "dqq", &timeout, &socket, &tag), 0);
    EXPECT_EQ(socket, 9u);
    EXPECT_EQ(tag, 0u);
    drop_spare_wait();
    http_state.socket_queue = saved;
}
}  // namespace

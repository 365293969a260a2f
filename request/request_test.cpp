/*
 * Exercises the parsing, framing, reuse and release of HTTP requests on one http_request record,
 * with a small symbol table as its configuration. Many tests send a text through the fixture's
 * parse helper, which resets and initialises the record before request_parse, and then read its
 * fields or ask request_header. What depends on the host is settled later by request_apply_host,
 * and a further request on the same connection is reached through request_next. The request_frame
 * tests stand apart: they judge raw bytes and fill only an extent. The allocator is shared state,
 * so each heap_fail_after is paired with heap_fail_clear.
 */
#include "request/request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "request/settings.h"
#include "tests/request_support.h"
#include "util/memory.h"

namespace {

// A record over a small configuration; every test ends with the record reset and the
// allocator back where it started.
class Request : public RequestTest {
protected:
    void SetUp() override {
        // The mark is taken before the table is allocated, so the table's own memory is part of
        // the balance too.
        heap_.mark();
        config = symtab_new();
        ASSERT_NE(config, nullptr);
        std::memset(&request, 0x5A, sizeof request);  // init must not rely on a cleared record
        // The configuration has to be in place before request_init, which reads the timeout and
        // the keep-alive count from it.
        request.config = config;
        request_init(&request);
        request.socket = 999999;  // no such descriptor: the keep-alive option is simply refused
    }
    // Parses `text` (copied into a modifiable buffer) after a fresh reset.
    int parse(const std::string& text, uint32_t content_length = 0) {
        // The order matters: the reset frees what the previous text left, the init readies the
        // record, and only then are the socket and the body length filled in for request_parse to
        // use.
        request_reset(&request);
        request_init(&request);
        request.socket = 999999;
        request.content_length = content_length;
        buffer.assign(text.begin(), text.end());
        // The terminator is in the buffer but not in the length passed on, which stays
        // text.size(). Bytes are copied by range, so a text with a zero byte in the middle arrives
        // whole.
        buffer.push_back('\0');
        return request_parse(&request, buffer.data(), static_cast<uint32_t>(text.size()));
    }

    // Holds the input of the latest parse. As a member it outlives the call, and tests that skip
    // the helper fill it themselves.
    std::string buffer;
};

TEST_F(Request, InitKeepsHostFieldsAndReadsLimits) {
    // The values 12 and 7 differ from the built-in 30 and 50 checked further down, so each
    // expectation shows which source the limits came from.
    symtab_put(config, "server:timeout", "12");
    symtab_put(config, "server:keep-alive-max", "7");
    request.host_specific = 1;
    request.cgi_deadline_date = 20240102;
    request.cgi_deadline_time = 3040506;
    // The configuration pointer, the host_specific mark and the two deadline fields must survive a
    // reset followed by an init, while url and status start again from null and 0.
    request_reset(&request);
    request_init(&request);
    EXPECT_EQ(request.config, config);
    EXPECT_EQ(request.host_specific, 1);
    EXPECT_EQ(request.cgi_deadline_date, 20240102);
    EXPECT_EQ(request.cgi_deadline_time, 3040506);
    EXPECT_EQ(request.default_page, 1);
    EXPECT_EQ(request.timeout, 12);
    EXPECT_EQ(request.keep_alive_left, 7);
    EXPECT_EQ(request.url, nullptr);
    EXPECT_EQ(request.status, 0);
    request.config = nullptr;  // built-in defaults
    request_set_limits(&request);
    EXPECT_EQ(request.timeout, 30);
    EXPECT_EQ(request.keep_alive_left, 50);
    request.config = config;
    // A host's settings give the limits when present; a cleared record has none.
    request_settings settings{};
    request_settings_load(&settings, config);
    // Without a configuration table the 12 and 7 can come only from the settings; had the settings
    // been passed over, the result would be 30 and 50.
    request.config = nullptr;
    request.settings = &settings;
    request_set_limits(&request);
    EXPECT_EQ(request.timeout, 12);
    EXPECT_EQ(request.keep_alive_left, 7);
    request.config = config;
    // The settings are a local of this test, so the reset has to drop the pointer and not leave
    // the record aimed at a dead object.
    request_reset(&request);
    EXPECT_EQ(request.settings, nullptr);
}

// One request text with what the record must hold after it. A null url, query or extension means
// that the field stays null, which differs from an empty text.
struct LineCase {
    // Filled from __LINE__, so a failure names the row of the table and not just the loop.
    int line;
    const char* text;
    // The return value of request_parse: 1 for a request that can be served, 0 for one refused, in
    // which case status tells why.
    int result;
    uint16_t status;
    // Methods match in any letter case ("get", "Copy") but only as whole words: "GETX" is refused
    // as not implemented, although it starts with GET.
    uint16_t method;
    // HTTP/0.9, 1.0 and 1.1 are told apart and 2.0 is treated as 1.0. A url without a version also
    // gives 1.0, and only a bare "GET" gives PROTOCOL_HTTP. The version must be in capitals:
    // "http/1.0" is read as part of the url.
    uint16_t protocol;
    // The path after decoding and resolving. Backslashes become slashes, runs of slashes shrink to
    // one, and ".." never climbs above the root: "/a/../../b/./c" gives "/b/c". Dots count as a
    // step only when they are the whole segment, so "/a%2e%2e/x" becomes "/a../x" and keeps its
    // "a..". An encoded zero byte stays as "%00", since decoding it would end the text early, and
    // "%0D%0A" comes out as a line feed alone.
    const char* url;
    // The text after the question mark, left undecoded: "x=1+2%41" keeps both its plus and its
    // "%41", although the path before it is decoded.
    const char* query;
    // Runs from the last dot of the url to its end, even across a slash, so "/a.b/c" has the
    // extension ".b/c".
    const char* extension;
};

TEST_F(Request, RequestLines) {
    const std::string long_path = "/" + std::string(255, 'a');  // 256 characters
    const std::string max_path = "/" + std::string(254, 'b');   // 255 characters
    // The two lengths sit on either side of the limit: a path of 255 characters is accepted, one
    // of 256 is refused as too large. The refused one leaves its first 80 characters in url.
    const std::string long_line = "GET " + long_path + " HTTP/1.0\r\n\r\n";
    const std::string long_cut = long_path.substr(0, 80);
    const std::string max_line = "GET " + max_path + " HTTP/1.0\r\n\r\n";
    const LineCase cases[] = {
        {__LINE__, "GET /a%20b.htm?x=1+2%41 HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/a b.htm",
         "x=1+2%41", ".htm"},
        {__LINE__, "GET /c++.htm?a+b HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/c++.htm", "a+b", ".htm"},
        {__LINE__, "get /index.htm\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/index.htm", nullptr, ".htm"},
        {__LINE__, "GET\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP, nullptr, nullptr, nullptr},
        {__LINE__, "GET /x HTTP/2.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/x", nullptr, nullptr},
        {__LINE__, "GET /x HTTP/1.1\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_11, "/x", nullptr, nullptr},
        {__LINE__, "HEAD /x HTTP/0.9\r\n\r\n", 1, 0, METHOD_HEAD, PROTOCOL_HTTP_09, "/x", nullptr, nullptr},
        {__LINE__, "GET /x http/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/x http/1.0", nullptr, ".0"},
        {__LINE__, "Copy /a.b/c HTTP/1.0\r\n\r\n", 1, 0, METHOD_COPY, PROTOCOL_HTTP_10, "/a.b/c", nullptr, ".b/c"},
        {__LINE__, "GET /a/../../b/./c HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/b/c", nullptr, nullptr},
        {__LINE__, "GET \\a\\b HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/a/b", nullptr, nullptr},
        {__LINE__, "GET //a///b%2F HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/a/b/", nullptr, nullptr},
        // One character decides whether the path needs decoding and resolving at all.
        {__LINE__, "GET /a//b HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/a/b", nullptr, nullptr},
        {__LINE__, "GET /a/.b HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/a/.b", nullptr, ".b"},
        {__LINE__, "GET /a/b./c HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/a/b./c", nullptr, "./c"},
        {__LINE__, "GET /a/.. HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/", nullptr, nullptr},
        {__LINE__, "GET ../x HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "x", nullptr, nullptr},
        {__LINE__, "GET a/b HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "a/b", nullptr, nullptr},
        {__LINE__, "GET /a%2e%2e/x HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/a../x", nullptr, "./x"},
        {__LINE__, "GET /%00x HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/%00x", nullptr, nullptr},
        {__LINE__, "GET /a%0D%0Ab HTTP/1.0\r\n\r\n", 1, 0, METHOD_GET, PROTOCOL_HTTP_10, "/a\nb", nullptr, nullptr},
        {__LINE__, "\r\n\r\n", 0, STATUS_INTERNAL_ERROR, 0, 0, nullptr, nullptr, nullptr},
        {__LINE__, "BREW /pot HTTP/1.0\r\n\r\n", 0, STATUS_NOT_IMPLEMENTED, 0, 0, nullptr, nullptr, nullptr},
        {__LINE__, "GETX / HTTP/1.0\r\n\r\n", 0, STATUS_NOT_IMPLEMENTED, 0, 0, nullptr, nullptr, nullptr},
        {__LINE__, long_line.c_str(), 0, STATUS_TOO_LARGE, METHOD_GET, PROTOCOL_HTTP_10,
         long_cut.c_str(), nullptr, nullptr},
        {__LINE__, max_line.c_str(), 1, 0, METHOD_GET, PROTOCOL_HTTP_10, max_path.c_str(), nullptr, nullptr},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse(c.text), c.result);
        EXPECT_EQ(request.status, c.status);
        // Method and protocol are compared only for accepted requests; in the rows that are
        // refused those two columns carry no check.
        if (c.result) {
            EXPECT_EQ(request.method, c.method);
            EXPECT_EQ(request.protocol, c.protocol);
        }
        // The three texts are compared for refused requests as well, since a refusal must leave
        // them null or, for the path that is too long, cut to 80 characters.
        EXPECT_EQ(text_of(request.url), text_of(c.url));
        EXPECT_EQ(text_of(request.query), text_of(c.query));
        EXPECT_EQ(text_of(request.extension), text_of(c.extension));
        if (request.extension) {
            // Compares pointers, not text: extension points into url and is no copy, so it is
            // valid only as long as url is.
            EXPECT_EQ(request.extension, std::strrchr(request.url, '.'));
        }
    }
}

TEST_F(Request, SendBodyOnlyForGet) {
    ASSERT_EQ(parse("GET / HTTP/1.0\r\n\r\n"), 1);
    EXPECT_EQ(request.send_body, 1);
    // HEAD is accepted just like GET; send_body is the field that tells the two apart when the
    // answer is written.
    ASSERT_EQ(parse("HEAD / HTTP/1.0\r\n\r\n"), 1);
    EXPECT_EQ(request.send_body, 0);
}

TEST_F(Request, HeaderFields) {
    ASSERT_EQ(parse("GET / HTTP/1.0\r\n"
                    "Accept: text/plain\r\n"
                    "ACCEPT: text/html  \r\n"
                    "no colon here\r\n"
                    "Referer: http://a/b?c=d\r\n"
                    "X-Empty:\r\n"
                    "User-Agent:   spaced\r\n"
                    "\r\n"
                    "Ignored: body\r\n"),
              1);
    // The second Accept replaces the first although its name is in capitals. Blanks before a value
    // are skipped but those after it are kept, hence the two at the end. The line without a colon
    // is passed over and does not stop the fields that follow.
    EXPECT_STREQ(request_header(&request, "accept"), "text/html  ");
    EXPECT_STREQ(request_header(&request, "Accept"), "text/html  ");
    // The table's copy of the referer is cut at the question mark, while request.referer keeps the
    // query.
    EXPECT_STREQ(request_header(&request, "referer"), "http://a/b");
    EXPECT_STREQ(request.referer, "http://a/b?c=d");
    EXPECT_STREQ(request_header(&request, "x-empty"), "");
    EXPECT_STREQ(request_header(&request, "user-agent"), "spaced");
    // request_header ignores the letter case of the name it is given; request_field does not, so
    // its callers must pass names in lower case. Both answer an absent field with an empty text
    // and not with null.
    EXPECT_STREQ(request_header(&request, "user-Agent"), "spaced");
    EXPECT_STREQ(request_field(&request, "user-agent"), "spaced");
    EXPECT_STREQ(request_field(&request, "User-Agent"), "") << "a lower-case name is looked up as it stands";
    EXPECT_STREQ(request_field(&request, "absent"), "");
    EXPECT_STREQ(request_header(&request, "content-length"), "0");  // always present
    // Fields end at the first blank line; what follows is body and must not enter the table.
    EXPECT_STREQ(request_header(&request, "ignored"), "");
    EXPECT_STREQ(request_header(&request, "absent"), "");
    EXPECT_STREQ(request.request_line, "GET / HTTP/1.0");
}

TEST_F(Request, LineFeedOnlyRequest) {
    ASSERT_EQ(parse("GET /a HTTP/1.0\nHost: x\n\nbody"), 1);
    EXPECT_STREQ(request.url, "/a");
    EXPECT_STREQ(request_header(&request, "host"), "x");
    // request_end is the offset just past the blank line, here counted with bare line feeds, so
    // "body" lies beyond it.
    EXPECT_EQ(request.request_end, std::strlen("GET /a HTTP/1.0\nHost: x\n\n"));
}

TEST_F(Request, BodyInMemory) {
    // The body has a zero byte in the middle, so its length must come from sizeof; strlen would
    // stop after "he".
    static const char text[] = "POST /cgi HTTP/1.0\r\nContent-Length: 5\r\n\r\nhe\0lo";
    ASSERT_EQ(parse(std::string(text, sizeof text - 1), 5), 1);
    ASSERT_NE(request.post_data, nullptr);
    // Six bytes are compared for a body of five: the sixth is the terminator that the copy must
    // carry.
    EXPECT_EQ(std::memcmp(request.post_data, "he\0lo", 6), 0);
    EXPECT_EQ(request.pipelined_size, 0);

    // A body in a file is not copied; GET without a body needs no block.
    request_reset(&request);
    request_init(&request);
    // The file is never made. That post_file is set is enough for request_parse to leave post_data
    // null, although the three body bytes are in the buffer.
    request.post_file = heap_strdup(nullptr, "never-created.cgi");
    buffer = "POST /cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc";
    request.content_length = 3;
    ASSERT_EQ(request_parse(&request, buffer.data(), static_cast<uint32_t>(buffer.size())), 1);
    EXPECT_EQ(request.post_data, nullptr);
    ASSERT_EQ(parse("GET / HTTP/1.0\r\n\r\n"), 1);
    EXPECT_EQ(request.post_data, nullptr);
    ASSERT_EQ(parse("POST / HTTP/1.0\r\n\r\n"), 1);
    // A POST without a body gets a block holding just a terminator, so null means "no body in
    // memory" and an empty text means "a body of no bytes".
    ASSERT_NE(request.post_data, nullptr);  // an empty body, not none
    EXPECT_EQ(request.post_data[0], '\0');
}

TEST_F(Request, PipelinedRequestsKeepTheirBytes) {
    const std::string first = "POST /a HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd";
    const std::string second = "GET /b HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    // The length of 4 is what separates the two requests: both texts are 43 bytes, so the first
    // ends at offset 43 and the 43 bytes after it are kept as pipelined.
    ASSERT_EQ(parse(first + second, 4), 1);
    EXPECT_EQ(request.request_end, first.size());
    EXPECT_STREQ(request.post_data, "abcd");
    ASSERT_EQ(request.pipelined_size, second.size());

    char next[32001];
    // Filled with 'x' so that a missing terminator would show: the comparison below reads up to
    // the first zero byte, which must come right after the 43 bytes copied.
    std::memset(next, 'x', sizeof next);
    uint16_t used = request_take_pipelined(&request, next);
    EXPECT_EQ(used, second.size());
    EXPECT_EQ(std::string(next), second);
    EXPECT_EQ(request.pipelined, nullptr);
    // The bytes can be taken once only. The second call returns 0 and still writes an empty text,
    // so the buffer never looks as if it held the request again.
    EXPECT_EQ(request_take_pipelined(&request, next), 0);
    EXPECT_EQ(next[0], '\0');

    // A request of one line ends after it.
    ASSERT_EQ(parse("GET / HTTP/1.0\r\n"), 1);
    EXPECT_EQ(request.request_end, 16u);
    EXPECT_EQ(request.pipelined_size, 0);
}

TEST_F(Request, KeepAlive) {
    // Three things must agree for a connection to be kept: the setting is on, the Connection value
    // begins with "Keep-Alive" in exactly that letter case, and more than one request is left.
    struct Case {
        int line;
        const char* keep_alive;  // server:keep-alive
        const char* connection;
        // Requests left on the connection, this one included: with 2 the connection is kept, with
        // 1 this is the last and it closes.
        int16_t left;
        uint16_t expected;
    } cases[] = {
        {__LINE__, "1", "Keep-Alive", 50, 1},
        {__LINE__, "1", "Keep-Alive, TE", 50, 1},
        {__LINE__, "1", "keep-alive", 50, 0},
        {__LINE__, "1", "Keep-Alive", 2, 1},
        {__LINE__, "1", "Keep-Alive", 1, 0},
        {__LINE__, "0", "Keep-Alive", 50, 0},
        {__LINE__, "1", "close", 50, 0},
    };
    // Read from the table, and from the settings taken from it as a host's are.
    for (bool taken : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.line) + (taken ? " (settings)" : ""));
            symtab_put(config, "server:keep-alive", c.keep_alive);
            // Loaded after the table has been changed, so both rounds see the same value and
            // differ only in where request_apply_host finds it.
            request_settings settings{};
            request_settings_load(&settings, config);
            request_reset(&request);
            request_init(&request);
            request.settings = taken ? &settings : nullptr;
            request.socket = 999999;
            // Set after request_init, which would otherwise replace the count with the configured
            // limit.
            request.keep_alive_left = c.left;
            buffer = std::string("GET / HTTP/1.0\r\nConnection: ") + c.connection + "\r\n\r\n";
            ASSERT_EQ(request_parse(&request, buffer.data()), 1);
            EXPECT_EQ(request.keep_alive, 0) << "decided by the host's settings, not before";
            request_apply_host(&request);
            EXPECT_EQ(request.keep_alive, c.expected);
            // The settings die at the end of this pass, before the record is reset by the next
            // one, so the pointer must not outlive them.
            request.settings = nullptr;
        }
    }
}

// The keep-alive option is set on a connection's socket by its first kept request only; a
// new connection (a record cleared as a new thread's is) gets it again.
TEST_F(Request, KeepAliveOptionIsSetOncePerConnection) {
    // Starts at -1, so a failed getsockopt cannot be taken for an option that is off.
    auto option = [](int s) {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
        return value;
    };
    const int first = socket(AF_INET, SOCK_STREAM, 0);
    const int second = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const std::string kept = "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    // A record of zeros stands for a new connection. The 0x5A filling of SetUp would leave the
    // mark of an option already set in an unknown state.
    std::memset(&request, 0, sizeof request);
    request.config = config;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Reset and init start a new request, not a new connection: the record must remember
        // across them that the option was set, or the second round would find it on again.
        request_reset(&request);
        request_init(&request);
        request.socket = static_cast<uint32_t>(first);
        buffer = kept;
        ASSERT_EQ(request_parse(&request, buffer.data()), 1);
        request_apply_host(&request);
        EXPECT_EQ(request.keep_alive, 1);
        // Cleared behind the record's back: a second request must not set it again.
        EXPECT_EQ(option(first), round == 0 ? 1 : 0);
        int off = 0;
        ASSERT_EQ(setsockopt(first, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off), 0);
    }
    // The reset has to come before the memset, which would otherwise wipe the pointers to memory
    // the record still owns.
    request_reset(&request);
    std::memset(&request, 0, sizeof request);
    request.config = config;
    request_init(&request);
    request.socket = static_cast<uint32_t>(second);
    buffer = kept;
    ASSERT_EQ(request_parse(&request, buffer.data()), 1);
    request_apply_host(&request);
    EXPECT_EQ(option(second), 1);
    close(first);
    close(second);
}

// The next request on a connection starts as a fresh record does: no header fields, no host
// texts until they are set again (then equal texts serve again, others are copied), and the
// fields it reuses are freed with the record.
TEST_F(Request, NextRequestStartsEmpty) {
    buffer = "GET /a HTTP/1.0\r\nAccept: text/x\r\nContent-Length: 5\r\n\r\nhello";
    // The caller supplies the body length; request_parse uses it to find the five bytes of "hello"
    // after the blank line.
    request.content_length = 5;
    ASSERT_EQ(request_parse(&request, buffer.data()), 1);
    request_set_host(&request, "intranet", "/w", "/c", "*");
    request.keep_alive_left = 9;
    request_next(&request);
    EXPECT_EQ(request.header_table, nullptr);
    EXPECT_EQ(request.host_name, nullptr);
    EXPECT_EQ(request.webpages_dir, nullptr);
    EXPECT_EQ(request.url, nullptr);
    EXPECT_EQ(request.post_data, nullptr);
    EXPECT_EQ(request.keep_alive_left, 9) << "carried over for the caller to count down";
    EXPECT_STREQ(request_header(&request, "accept"), "");

    // The fields of the next request, in the order a fresh record holds them.
    const std::string next = "GET /b HTTP/1.0\r\nHost: h\r\nUser-Agent: u\r\n\r\n";
    // Writes the table out in list order, so comparing two results checks the names, the values
    // and their order at once.
    auto names = [](const http_request& r) {
        std::string list;
        for (const symbol* sym = r.header_table ? r.header_table->symbols : nullptr; sym; sym = sym->next)
            list += std::string(sym->name) + "=" + (sym->value ? sym->value : "") + " ";
        return list;
    };
    buffer = next;
    ASSERT_EQ(request_parse(&request, buffer.data()), 1);
    EXPECT_STREQ(request_header(&request, "accept"), "");
    EXPECT_STREQ(request_header(&request, "content-length"), "0");
    {
        // A record that never served anything is the yardstick: the reused one must end up with
        // the same table.
        http_request fresh{};
        fresh.config = config;
        request_init(&fresh);
        std::string text = next;
        ASSERT_EQ(request_parse(&fresh, text.data()), 1);
        EXPECT_EQ(names(request), names(fresh));
        // The list runs from the newest entry to the oldest. The content-length entry is there
        // although the request sent none, and it is the oldest, so it comes last.
        EXPECT_EQ(names(request), "user-agent=u host=h content-length=0 ");
        // The second record owns memory of its own, which must be freed before it goes out of
        // scope for the heap to balance.
        request_reset(&fresh);
    }
    request_set_host(&request, "intranet", "/other", nullptr, "*");
    EXPECT_STREQ(request.host_name, "intranet");
    EXPECT_STREQ(request.webpages_dir, "/other");
    // A directory given as null reads back as an empty text, so readers need no null check after a
    // successful request_set_host.
    EXPECT_STREQ(request.cgi_dir, "");
    EXPECT_STREQ(request.webmask, "*");

    // Memory short for the copies: the fields stay null, nothing is lost.
    request_next(&request);
    // The very next allocation fails. All four texts differ from the ones kept from the call
    // before, so none can be served without a copy.
    heap_fail_after(0);
    request_set_host(&request, "elsewhere", "/w", "/c", "local");
    heap_fail_clear();
    EXPECT_EQ(request.host_name, nullptr);
    EXPECT_EQ(request.webmask, nullptr);
}

// Whatever fields the request before on the connection had, the next one's table holds
// what a fresh record's holds, in the same order (the kept fields that come again serve
// again), and nothing of the request before is readable: no field, no credentials.
TEST_F(Request, NextRequestHasOnlyItsOwnFields) {
    auto names = [](const http_request& r) {
        std::string list;
        // A null value is written as "(null)", so it cannot pass for an empty one.
        for (const symbol* sym = r.header_table ? r.header_table->symbols : nullptr; sym; sym = sym->next)
            list += std::string(sym->name) + "=" + (sym->value ? sym->value : "(null)") + " ";
        return list;
    };
    struct Case {
        int line;
        // Header lines only, each with its own line end; the loop puts the request line in front
        // and the blank line behind.
        const char* before;
        const char* next;
        const char* program;  // not null: the table before is one a program's answer filled
                              // with these fields (duplicates and all), in this order
    };
    // The rows vary what a reused table could get wrong: the same fields again, changed values, a
    // field gone or new, another order, a name sent twice, credentials not repeated, and no fields
    // at all.
    const Case cases[] = {
        {__LINE__, "Host: h\r\nConnection: Keep-Alive\r\n", "Host: h\r\nConnection: Keep-Alive\r\n", nullptr},
        {__LINE__, "Host: h\r\nConnection: Keep-Alive\r\n", "Host: i\r\nConnection: close\r\n", nullptr},
        {__LINE__, "Host: h\r\nAccept: a\r\nConnection: Keep-Alive\r\n", "Host: h\r\nConnection: Keep-Alive\r\n", nullptr},
        {__LINE__, "Host: h\r\nConnection: Keep-Alive\r\n", "Connection: Keep-Alive\r\nHost: h\r\n", nullptr},
        {__LINE__, "Host: h\r\n", "Host: h\r\nAccept: a\r\n", nullptr},
        {__LINE__, "Host: h\r\nAccept: a\r\n", "Host: h\r\nHost: i\r\nAccept: b\r\n", nullptr},
        {__LINE__, "Host: h\r\nAuthorization: Basic QWxpY2U6U2VjcmV0\r\n", "Host: h\r\n", nullptr},
        {__LINE__, "Host: h\r\nContent-Length: 3\r\n", "Host: h\r\nContent-Length: 2\r\n", nullptr},
        {__LINE__, "Host: h\r\nX: 1\r\n", "", nullptr},
        {__LINE__, "Host: h\r\n", "Host: h\r\nHost: i\r\n", "host host"},
        {__LINE__, "Host: h\r\n", "Host: h\r\nConnection: close\r\n", "host connection host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string before = std::string("GET /a HTTP/1.0\r\n") + c.before + "\r\n";
        ASSERT_EQ(parse(before), 1);
        if (c.program) {  // added as a program's answer adds them
            symtab_clear(request.header_table);
            // The value 9 must not survive: the next request sends no length, so its own entry
            // reads 0 as in a fresh record.
            symtab_add(request.header_table, "content-length", "9");
            std::string fields = c.program;
            for (std::size_t at = 0; at < fields.size();) {
                // Without a further blank, find returns npos and min turns that into the end of
                // the text. For "host host" the words end at 4 and 9, and the next start, 10, lies
                // past the size and stops the loop.
                std::size_t end = std::min(fields.find(' ', at), fields.size());
                symtab_add(request.header_table, fields.substr(at, end - at).c_str(), "p");
                at = end + 1;
            }
        }
        request_next(&request);
        std::string next = std::string("GET /b HTTP/1.0\r\n") + c.next + "\r\n";
        buffer.assign(next.begin(), next.end());
        buffer.push_back('\0');
        ASSERT_EQ(request_parse(&request, buffer.data(), static_cast<uint32_t>(next.size())), 1);

        http_request fresh{};
        fresh.config = config;
        request_init(&fresh);
        std::string text = next;
        ASSERT_EQ(request_parse(&fresh, text.data(), static_cast<uint32_t>(next.size())), 1);
        EXPECT_EQ(names(request), names(fresh));
        // Only the presence of the credentials is compared. After a request that carried them, a
        // next one without an Authorization field must leave both null.
        EXPECT_EQ(request.user == nullptr, fresh.user == nullptr);
        EXPECT_EQ(request.password == nullptr, fresh.password == nullptr);
        request_reset(&fresh);
    }
    // A request refused before its fields are read, and one of a single line, read none of
    // the fields before either.
    for (const char* next : {"BREW /b HTTP/1.0\r\nHost: h\r\n\r\n", "GET /b\r\n", "GET /b"}) {
        SCOPED_TRACE(next);
        ASSERT_EQ(parse("GET /a HTTP/1.0\r\nHost: h\r\nAuthorization: Basic QWxpY2U6U2VjcmV0\r\n\r\n"), 1);
        request_next(&request);
        // The extra one takes in the terminator, which the length passed to request_parse leaves
        // out again.
        buffer.assign(next, next + std::strlen(next) + 1);
        (void)request_parse(&request, buffer.data(), static_cast<uint32_t>(std::strlen(next)));
        EXPECT_STREQ(request_header(&request, "host"), "");
        EXPECT_STREQ(request_header(&request, "authorization"), "");
        EXPECT_EQ(request.user, nullptr);
    }
}

// The text after "Basic " is decoded and split at the first colon, so a password may hold colons
// itself. Without a colon, with another letter case in the scheme or with bad Base64, both fields
// stay null, yet the request still parses. An empty user name is accepted.
TEST_F(Request, BasicCredentials) {
    struct Case {
        int line;
        const char* authorization;
        const char* password_case;
        // The user name is lower-cased in every row that yields one; the password only when the
        // setting is "0".
        const char* user;
        const char* password;
    } cases[] = {
        {__LINE__, "Basic QWxpY2U6U2VjcmV0", "1", "alice", "Secret"},         // Alice:Secret
        {__LINE__, "Basic QWxpY2U6U2VjcmV0", "0", "alice", "secret"},
        {__LINE__, "Basic QWxpY2U6YTpi", "1", "alice", "a:b"},                // Alice:a:b
        {__LINE__, "Basic QWxpY2U=", "1", nullptr, nullptr},                  // Alice (no colon)
        {__LINE__, "basic QWxpY2U6U2VjcmV0", "1", nullptr, nullptr},          // scheme is case-sensitive
        {__LINE__, "Basic !!!!", "1", nullptr, nullptr},                      // not Base64
        {__LINE__, "Basic OnB3", "1", "", "pw"},                              // :pw
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // During the parse the setting is always "1", so the password is stored as sent. A row
        // with "0" can then come out in lower case only if request_apply_host reads the setting
        // anew.
        symtab_put(config, "security:password-case", "1");
        ASSERT_EQ(parse(std::string("GET / HTTP/1.0\r\nAuthorization: ") + c.authorization + "\r\n\r\n"), 1);
        // The letter case is the chosen host's setting, applied once the host is known.
        symtab_put(config, "security:password-case", c.password_case);
        request_apply_host(&request);
        EXPECT_EQ(text_of(request.user), text_of(c.user));
        EXPECT_EQ(text_of(request.password), text_of(c.password));
    }
}

// Blanks inside the url become %20, so a logged line keeps its method, url and version apart. The
// blank after the method and the one before the version stay: "GET  /x HTTP/1.0" gives "GET %20/x
// HTTP/1.0", and with nothing between the two there is nothing to escape.
TEST_F(Request, LineForLog) {
    // At 5 + 1100 + 9 = 1114 characters the line is over the limit, and the copy stops after 1024.
    const std::string long_line = "GET /" + std::string(1100, 'x') + " HTTP/1.0";
    struct Case {
        int line;
        const char* in;
        std::string out;
    } cases[] = {
        {__LINE__, "GET /a b c HTTP/1.0", "GET /a%20b%20c HTTP/1.0"},
        {__LINE__, "GET /x HTTP/1.0", "GET /x HTTP/1.0"},
        {__LINE__, "GET /x", "GET /x"},
        {__LINE__, "GET", "GET"},
        {__LINE__, "", ""},
        {__LINE__, "GET  HTTP/1.0", "GET  HTTP/1.0"},
        {__LINE__, "GET  /x HTTP/1.0", "GET %20/x HTTP/1.0"},
        {__LINE__, long_line.c_str(), long_line.substr(0, 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char* copy = request_line_for_log(c.in);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::string(copy), c.out);
        // The copy belongs to the caller, even when it equals the input or is empty.
        heap_free(copy);
    }
}

TEST_F(Request, NormaliseHost) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"WWW.Example.COM.:8080", "www.example.com"}, {"host.", "host"}, {"a:b:c", "a"},
        {"plain", "plain"},                           {"", ""},          {"x..", "x."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char* host = normalise_host(c.in);
        ASSERT_NE(host, nullptr);
        EXPECT_STREQ(host, c.out);
        heap_free(host);
    }
}

TEST_F(Request, Framing) {
    struct Case {
        int line;
        // A std::string and not a plain pointer, because one row holds a zero byte and gives its
        // length, 25, explicitly.
        std::string data;
        // A request with a version is complete only at its blank line, one without a version at
        // its first line end. A length that is not a plain number, two lengths that differ, or a
        // length together with chunked encoding is a bad header; the same length twice is
        // accepted.
        int result;
        // Offset of the first byte after the header, or 0 when its end has not arrived or a zero
        // byte spoils it. Refusals for a bad length or encoding still report it.
        uint32_t header_length;
        // Stays 0 whenever the request is refused, also for 2147483648, the first value above the
        // accepted maximum of 0x7FFFFFFF.
        uint32_t content_length;
    } cases[] = {
        {__LINE__, "GET / HTTP/1.0\r\nHost: a\r\n", REQUEST_INCOMPLETE, 0, 0},
        {__LINE__, "GET /", REQUEST_INCOMPLETE, 0, 0},
        {__LINE__, "GET /\n", REQUEST_COMPLETE, 6, 0},
        // A request line with a version has header lines to come, even when they come later.
        {__LINE__, "GET / HTTP/1.0\r\n", REQUEST_INCOMPLETE, 0, 0},
        {__LINE__, "GET /private/ HTTP/1.1  \n", REQUEST_INCOMPLETE, 0, 0},
        {__LINE__, "GET /index.htm\r\n", REQUEST_COMPLETE, 16, 0},
        {__LINE__, "GET /HTTP/x.htm\n", REQUEST_COMPLETE, 16, 0},
        {__LINE__, "GET / HTTP/1.0\r\nHost: a\r\n\r\n", REQUEST_COMPLETE, 27, 0},
        {__LINE__, "GET / HTTP/1.0\nHost: a\n\n", REQUEST_COMPLETE, 24, 0},
        {__LINE__, "POST / HTTP/1.0\r\ncontent-length: 10\r\n\r\nabcd", REQUEST_NEED_BODY, 39, 10},
        {__LINE__, "POST / HTTP/1.0\r\nCONTENT-LENGTH:4\r\n\r\nabcd", REQUEST_COMPLETE, 37, 4},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 4 \r\n\r\nabcdGET", REQUEST_COMPLETE, 39, 4},
        {__LINE__, "POST / HTTP/1.0\r\nX-Note: Content-Length: 9\r\n\r\n", REQUEST_COMPLETE, 46, 0},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 31990\r\n\r\n", REQUEST_BODY_TO_FILE, 42, 31990},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 65536\r\n\r\n", REQUEST_BODY_TO_FILE, 42, 65536},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 2147483647\r\n\r\n", REQUEST_BODY_TO_FILE, 47, 0x7FFFFFFF},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 2147483648\r\n\r\n", REQUEST_TOO_LARGE, 47, 0},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", REQUEST_TOO_LARGE, 57, 0},
        {__LINE__, "POST / HTTP/1.0\r\ncontent-type: Multipart/form-data\r\nContent-Length: 3\r\n\r\nabc",
         REQUEST_BODY_TO_FILE, 73, 3},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Type: multipart/x\r\n\r\n", REQUEST_COMPLETE, 46, 0},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", REQUEST_BAD_HEADER, 40, 0},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", REQUEST_BAD_HEADER, 39, 0},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 1 2\r\n\r\n", REQUEST_BAD_HEADER, 40, 0},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", REQUEST_BAD_HEADER, 57, 0},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", REQUEST_COMPLETE, 57, 2},
        {__LINE__, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", REQUEST_CHUNKED, 47, 0},
        {__LINE__, "POST / HTTP/1.0\r\ntransfer-encoding: Chunked \r\n\r\n5\r\n", REQUEST_CHUNKED, 48, 0},
        {__LINE__, "POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", REQUEST_BAD_ENCODING, 53, 0},
        {__LINE__, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         REQUEST_BAD_ENCODING, 75, 0},
        {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         REQUEST_BAD_HEADER, 66, 0},
        {__LINE__, std::string("GET / HTTP/1.0\r\nA: \0b\r\n\r\n", 25), REQUEST_BAD_HEADER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The three sevens are values request_frame must overwrite: rows that expect 0 would fail
        // if it left the extent alone.
        request_extent extent{7, 7, 7};
        // The 32000 bounds header and body together: 42 + 31990 = 32032 is over it, so that body
        // goes to a file. A multipart body goes to a file whatever its size, unless it is empty.
        EXPECT_EQ(request_frame(c.data.data(), static_cast<uint32_t>(c.data.size()), 32000, &extent), c.result);
        EXPECT_EQ(extent.header_length, c.header_length);
        EXPECT_EQ(extent.content_length, c.content_length);
        if (c.header_length) {
            // Every byte behind the header is counted, not just those of this body: with "abcdGET"
            // and a length of 4 it is 7, the last three belonging to the next request.
            EXPECT_EQ(extent.body_received, c.data.size() - c.header_length);
        }
    }
}

// A request cut anywhere is never taken for a shorter one: every prefix reads as incomplete
// (or as a body still arriving) and only the whole text as complete, with the same extent.
TEST_F(Request, FramingOfARequestSplitAtEveryByte) {
    const std::string requests[] = {
        "GET /private/ HTTP/1.0\r\nHost: intranet\r\nAuthorization: Basic Z3Vlc3Q6b3JjaGlk\r\n\r\n",
        "POST /cgi-bin/x HTTP/1.0\nContent-Length: 5\n\nhello",
    };
    for (const std::string& whole : requests) {
        request_extent full{};
        ASSERT_EQ(request_frame(whole.data(), static_cast<uint32_t>(whole.size()), 32000, &full), REQUEST_COMPLETE);
        // Starts at one byte and stops short of the whole, which the assertion above has already
        // covered.
        for (std::size_t cut = 1; cut < whole.size(); ++cut) {
            SCOPED_TRACE(whole.substr(0, cut));
            request_extent extent{};
            int result = request_frame(whole.data(), static_cast<uint32_t>(cut), 32000, &extent);
            // In the second text the header is 44 bytes and the body 5, so cuts 1 to 43 are
            // incomplete and cuts 44 to 48 wait for the body. The first text has no body, so all
            // its cuts fall in the header.
            if (cut < full.header_length) {
                EXPECT_EQ(result, REQUEST_INCOMPLETE);
            } else {
                EXPECT_EQ(result, REQUEST_NEED_BODY);
                EXPECT_EQ(extent.header_length, full.header_length);
            }
        }
    }
}

TEST_F(Request, ResetRemovesTemporaryFiles) {
    const TempDir dir("request");
    ASSERT_TRUE(dir.ok());
    auto make = [&](const char* name) {
        std::string path = dir / name;
        write_file(path, "x");
        return path;
    };
    struct Case {
        int line;
        const char* debug;
        uint16_t kind;
        // The body file is kept whenever cgi:debug is on, whatever the kind of request.
        bool body_kept;
        // The output file needs both cgi:debug and KIND_CGI to be kept; for KIND_FILE it goes even
        // while debugging.
        bool output_kept;
    } cases[] = {
        {__LINE__, "0", KIND_FILE, false, false},
        {__LINE__, "1", KIND_FILE, true, false},
        {__LINE__, "0", KIND_CGI, false, false},
        {__LINE__, "1", KIND_CGI, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        symtab_put(config, "cgi:debug", c.debug);
        ASSERT_EQ(parse("GET /x HTTP/1.0\r\nHost: h\r\n\r\n"), 1);
        std::string body = make("body.cgi");
        std::string output = make("out.cgo");
        request.post_file = heap_strdup(nullptr, body.c_str());
        request.file_name = heap_strdup(nullptr, output.c_str());
        // This mark alone makes file_name a file to delete. The plain page at the end of the test
        // has a file_name too, but no mark, and must survive.
        request.temp_file = 1;
        request.kind = c.kind;
        request.host_name = heap_strdup(nullptr, "h");
        request_reset(&request);
        EXPECT_EQ(file_exists(body), c.body_kept);
        EXPECT_EQ(file_exists(output), c.output_kept);
        EXPECT_EQ(request.header_table, nullptr);
        EXPECT_EQ(request.url, nullptr);
        EXPECT_EQ(request.file_name, nullptr);
        EXPECT_EQ(request.temp_file, 0);
        request_reset(&request);  // twice is harmless
        // Clears away what the debug rows kept, so the next row starts without the files. Where
        // the reset has removed them already, the call just fails and its result is not needed.
        unlink(body.c_str());
        unlink(output.c_str());
    }
    // A plain file is never deleted.
    std::string page = make("page.htm");
    request.file_name = heap_strdup(nullptr, page.c_str());
    request_reset(&request);
    EXPECT_TRUE(file_exists(page));
    unlink(page.c_str());
}

TEST_F(Request, MemoryShortLeavesFieldsNull) {
    const std::string text =
        "POST /a%20b.htm?q=1 HTTP/1.0\r\nReferer: http://r/?x\r\nAuthorization: Basic QWxpY2U6U2VjcmV0\r\n"
        "Content-Length: 2\r\n\r\nokGET /next HTTP/1.0\r\n\r\n";
    // Each pass lets one more allocation succeed than the last, so every allocation of the parse
    // is in turn the first to fail, until a pass has enough for all fields.
    for (uint32_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        request_reset(&request);
        request_init(&request);
        request.content_length = 2;
        buffer = text;
        heap_fail_after(n);
        int result = request_parse(&request, buffer.data(), static_cast<uint32_t>(buffer.size()));
        // Ends the loop only when each field this text can fill is there. A failed copy must not
        // turn into a refusal, so the result is 1 on every pass.
        bool complete = request.header_table && request.url && request.query && request.referer &&
                        request.user && request.password && request.post_data && request.pipelined &&
                        request.request_line;
        heap_fail_clear();
        EXPECT_EQ(result, 1);
        // The extension points into url, so without a url it has to be null as well.
        if (request.extension) {
            EXPECT_NE(request.url, nullptr);
        }
        if (complete) {
            EXPECT_STREQ(request.url, "/a b.htm");
            EXPECT_STREQ(request_header(&request, "referer"), "http://r/");
            break;
        }
        // Keeps the loop finite should some field never be filled.
        ASSERT_LT(n, 200u);
    }
}

}  // namespace

// A request's memory is one transaction: request_next releases every text in one step and
// keeps the transaction, the header table and the host's texts for the next request on the
// connection (which then allocates less), and request_reset frees it all. A text stored
// without request_own goes with the rest. Memory short anywhere in two requests in turn
// leaves nothing behind.
TEST_F(Request, ARequestsMemoryGoesInOneStep) {
    const std::string first =
        "GET /a.htm?q=1 HTTP/1.0\r\nReferer: http://r/\r\nAuthorization: Basic QWxpY2U6U2VjcmV0\r\n\r\n"
        "GET /next HTTP/1.0\r\n\r\n";
    const std::string second = "GET /b.htm?z HTTP/1.0\r\nReferer: http://s/\r\n\r\n";
    // One request as a server would carry it out: parse, choose the host, name the file. The realm
    // is stored without request_own on purpose, to show that such a text is freed along with the
    // owned ones.
    auto serve = [&](const std::string& text) {
        buffer = text;
        bool parsed = request_parse(&request, buffer.data(), static_cast<uint32_t>(buffer.size())) == 1;
        request_set_host(&request, "host", "/pages", "/cgi", "*");
        request.file_name = request_own(&request, heap_strdup(nullptr, "/pages/a.htm"));
        request.realm = heap_strdup(nullptr, "given without request_own");
        return parsed;
    };
    request_reset(&request);
    request_init(&request);
    // Measured after reset and init, so it counts what exists without any request; every later
    // balance is held against it.
    const uint32_t empty = heap_bytes_in_use();
    ASSERT_TRUE(serve(first));
    memory_transaction* memory = request.memory;
    ASSERT_NE(memory, nullptr);
    request_next(&request);
    // The same pointer is expected, not just some transaction: the next request fills the one
    // already there.
    EXPECT_EQ(request.memory, memory) << "kept for the next request";
    for (char* http_request::*field : REQUEST_TEXTS) EXPECT_EQ(request.*field, nullptr);
    uint32_t allocations = heap_alloc_count();
    ASSERT_TRUE(serve(second));
    // The Referer changes from the first request to this one, so its value has to be copied. In
    // the round after it the same text comes again and that copy is saved.
    uint32_t second_allocations = heap_alloc_count() - allocations;
    EXPECT_STREQ(request.host_name, "host");
    EXPECT_STREQ(request.url, "/b.htm");
    request_next(&request);
    allocations = heap_alloc_count();
    ASSERT_TRUE(serve(second));
    uint32_t third_allocations = heap_alloc_count() - allocations;
    EXPECT_LT(third_allocations, second_allocations) << "the field that came again with its value is kept";
    request_next(&request);
    allocations = heap_alloc_count();
    ASSERT_TRUE(serve(second));
    // An equal count shows a steady state; a rising one would mean that something piles up from
    // request to request.
    EXPECT_EQ(heap_alloc_count() - allocations, third_allocations) << "the same work each request";
    request_reset(&request);
    EXPECT_EQ(request.memory, nullptr);
    EXPECT_EQ(heap_bytes_in_use(), empty);

    // The budget of n allocations runs across both requests, so the failure falls in the first for
    // small n and moves on to the second, where the kept table and host texts are in use.
    for (uint32_t n = 0; n < 60; ++n) {
        SCOPED_TRACE(n);
        request_init(&request);
        heap_fail_after(n);
        (void)serve(first);
        request_next(&request);
        (void)serve(second);
        heap_fail_clear();
        request_reset(&request);
        // Stops at the first leak, since the baseline is shared and every later round would fail
        // with it.
        ASSERT_EQ(heap_bytes_in_use(), empty);
    }
}

// A request whose answer is out lets its texts go at once, a text stored without
// request_own too, and keeps what request_next needs (header table, host texts, the
// counts); one that holds anything outside its memory, or the bytes of a next request,
// is left whole for request_next. Either way the next request on the connection parses as
// it would have.
TEST_F(Request, TextsGoOnceTheAnswerIsOut) {
    struct Case {
        int line;
        const char* text;
        // Plain function pointers suffice, as the lambdas in the table capture nothing.
        void (*hold)(http_request*);  // what the request holds beside its texts, or null
        bool released;
    };
    const Case cases[] = {
        {__LINE__, "GET /a.htm?q=1 HTTP/1.0\r\nReferer: http://r/\r\nUser-Agent: u\r\n\r\n", nullptr, true},
        {__LINE__, "GET /a.htm HTTP/1.0\r\n\r\nGET /next HTTP/1.0\r\n\r\n", nullptr, false},
        {__LINE__, "GET /a.htm HTTP/1.0\r\n\r\n",
         [](http_request* r) { r->post_file = request_own(r, heap_strdup(nullptr, "/nonexistent/body")); }, false},
        {__LINE__, "GET /a.htm HTTP/1.0\r\n\r\n", [](http_request* r) { r->temp_file = 1; }, false},
        {__LINE__, "GET /a.htm HTTP/1.0\r\n\r\n",
         [](http_request* r) {
             // An environment with no entries, only the null that ends the list. It lies outside
             // the request's memory, which is enough to make request_release_texts decline.
             r->cgi_environment = static_cast<char**>(heap_alloc(nullptr, sizeof(char*)));
             r->cgi_environment[0] = nullptr;
         },
         false},
    };
    const std::string next = "GET /b.htm HTTP/1.0\r\nUser-Agent: u\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        request_reset(&request);
        request_init(&request);
        const uint32_t empty = heap_bytes_in_use();
        buffer = c.text;
        ASSERT_EQ(request_parse(&request, buffer.data(), static_cast<uint32_t>(buffer.size())), 1);
        request_set_host(&request, "host", "/pages", "/cgi", "*");
        request.file_name = request_own(&request, heap_strdup(nullptr, "/pages/a.htm"));
        request.realm = heap_strdup(nullptr, "given without request_own");
        request.keep_alive = 1;
        request.file_size = 1024;
        if (c.hold) c.hold(&request);
        // Taken after hold has run, so a refused release must leave exactly this amount in use,
        // the held block included.
        const uint32_t held = heap_bytes_in_use();
        EXPECT_EQ(request_release_texts(&request), c.released);
        if (c.released) {
            for (char* http_request::*field : REQUEST_TEXTS) EXPECT_EQ(request.*field, nullptr);
            // Checked on its own because extension borrows from url and would dangle once that
            // text is gone.
            EXPECT_EQ(request.extension, nullptr);
            EXPECT_LT(heap_bytes_in_use(), held);
            EXPECT_STREQ(request_header(&request, "user-agent"), "u");
            EXPECT_STREQ(request.host_name, "host");
            EXPECT_EQ(request.keep_alive, 1);
            EXPECT_EQ(request.file_size, 1024);
        } else {
            EXPECT_EQ(heap_bytes_in_use(), held);
            EXPECT_STREQ(request.url, "/a.htm");
            EXPECT_STREQ(request.extension, ".htm");
        }
        request.temp_file = 0;  // no file of that name to remove
        uint16_t pipelined = request_take_pipelined(&request, buffer.data());
        // The subtraction gives the bytes after the first request: 45 - 23 = 22 for the row with a
        // second one, and 0 for the other rows not released. The released row is longer because of
        // its query and Referer, not because of pipelined bytes, so its 0 is stated outright.
        EXPECT_EQ(pipelined, c.released ? 0 : std::strlen(c.text) - std::strlen("GET /a.htm HTTP/1.0\r\n\r\n"));
        request_next(&request);
        buffer = next;
        ASSERT_EQ(request_parse(&request, buffer.data(), static_cast<uint32_t>(buffer.size())), 1);
        EXPECT_STREQ(request.url, "/b.htm");
        EXPECT_STREQ(request_header(&request, "user-agent"), "u");
        EXPECT_STREQ(request_header(&request, "referer"), "");
        request_reset(&request);
        // Whether the texts went early or with request_next, the final reset must come to the same
        // balance.
        EXPECT_EQ(heap_bytes_in_use(), empty);
    }
}

// The host's texts kept by request_next serve the next request without a copy when the
// stamp is the same; another stamp compares them, and texts that differ are copied anew.
TEST_F(Request, HostTextsServeAgainUnderTheSameStamp) {
    request_set_host(&request, "h", "/w", "/c", "*", 7);
    // The pointers are kept, not copies of the texts, so the checks below can tell a text reused
    // from an equal one allocated anew.
    const char* name = request.host_name;
    const char* pages = request.webpages_dir;
    request_next(&request);
    uint32_t allocations = heap_alloc_count();
    // With the stamp unchanged the arguments are not looked at: four different texts are passed
    // and the old ones stay. A caller must therefore change the stamp whenever a host's texts
    // change.
    request_set_host(&request, "ignored under the same stamp", "/x", "/y", "z", 7);
    EXPECT_EQ(heap_alloc_count(), allocations) << "no copy";
    EXPECT_EQ(request.host_name, name);
    EXPECT_EQ(request.webpages_dir, pages);
    EXPECT_STREQ(request.cgi_dir, "/c");
    EXPECT_STREQ(request.webmask, "*");
    // Once the kept texts are back in their fields, kept_host must be empty, so that no text has
    // two owners.
    for (char* kept : request.kept_host) EXPECT_EQ(kept, nullptr);
    request_next(&request);
    // The new stamp makes each text be compared: "h" is equal and keeps its pointer, "/other"
    // differs from "/w" and is copied.
    request_set_host(&request, "h", "/other", "/c", "*", 8);
    EXPECT_EQ(request.host_name, name) << "equal text kept";
    EXPECT_STREQ(request.webpages_dir, "/other");
    EXPECT_EQ(request.host_stamp, 8u);
    // Set twice for one request: the second call replaces the texts.
    request_set_host(&request, "g", "/w2", "/c2", "m", 8);
    EXPECT_STREQ(request.host_name, "g");
    EXPECT_STREQ(request.webpages_dir, "/w2");
    EXPECT_STREQ(request.webmask, "m");
}

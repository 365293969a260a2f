/*
 * Checks the text the response builder produces, byte for byte, for file and program headers,
 * body-less statuses, redirects and error pages. Each test fills in a request record, passes it
 * with one shared buffer to response_header through respond(), and compares the returned text or
 * searches it. The fixture pins the clock and the page's file time to one instant, so complete
 * replies can be written out as literals. Templates and the clock outlive a single request, which
 * is why the fixture resets them both before and after a test. Tests that answer several times
 * either reuse the record on purpose or call fresh() first, and set their own fields after it.
 */
#include "request/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "request/dirnames.h"
#include "request/settings.h"
#include "tests/request_support.h"
#include "util/dates.h"
#include "util/memory.h"

namespace {

// Serves both as the time of page.htm and as the clock, so Date and Last-Modified show the same
// text wherever both appear.
constexpr time_t STAMP = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Must equal the built-in page parts byte for byte, because the expected Content-Length values are
// computed from these strings as well.
const std::string BUILTIN_HEADER = "<HTML><TITLE>Error</TITLE><BODY><H2>";
const std::string BUILTIN_FOOTER = "</H2></BODY></HTML>";

// A home of its own as the current directory (error templates are named relative to it), a
// page with a known stamp, a configuration and a request record.
class Response : public RequestTest {
protected:
    // Template names are relative, so a template cached under "errors/..." in one home would carry
    // the same name in the next; hence the cache is emptied before anything is answered. The
    // buffer gets 64 bytes more than the builder may use, all filled with 'z', so that a write
    // past the end shows up in TearDown.
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        write_file("page.htm", "hello\n");
        set_file_time("page.htm", STAMP);
        response_forget_templates();
        date_clock_set([] { return STAMP; });  // the Date field reads the same clock
        RequestTest::SetUp();
        buffer = static_cast<char*>(std::malloc(RESPONSE_BUFFER_SIZE + 64));
        std::memset(buffer, 'z', RESPONSE_BUFFER_SIZE + 64);
    }
    void TearDown() override {
        // Nothing is ever written beyond the buffer.
        for (int i = 0; i < 64; ++i) EXPECT_EQ(buffer[RESPONSE_BUFFER_SIZE + i], 'z');
        // The guard bytes have to be read before this, and the clock goes back to its default so
        // that later tests do not inherit the fixed time.
        std::free(buffer);
        response_forget_templates();
        date_clock_set(nullptr);
        RequestTest::TearDown();
    }
    // Sets the protocol and port that the expected texts assume. A test wanting another protocol
    // has to assign it after this call, or it is put back to HTTP/1.0.
    void fresh() override {
        RequestTest::fresh();
        request.protocol = PROTOCOL_HTTP_10;
        request.port = 80;
    }
    // The extension is a pointer into request.url, here to ".htm", and not an allocation of its
    // own: it must be set after the URL, must not be freed, and is stale once the URL is replaced.
    void page_request() {
        fresh();
        request.file_name = heap_strdup(nullptr, "page.htm");
        request.url = heap_strdup(nullptr, "/page.htm");
        request.extension = std::strrchr(request.url, '.');
    }
    // The conversion to a string stops at the first zero byte, so a comparison also relies on the
    // builder ending its text properly over the old contents of the buffer.
    std::string respond() { return response_header(&request, buffer); }
    // Takes the status line without its line end. The field order is the one used for error pages,
    // with Content-Length ahead of Content-Type; a file header has them the other way round.
    static std::string error_page(const std::string& status_line, const std::string& body) {
        return status_line + "\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Orvane\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: text/html\r\n\r\n" + body;
    }
    // Skips the four bytes of the blank line that ends the header. A text without one comes back
    // whole, so a failed comparison prints everything that was received.
    static std::string body_of(const std::string& text) {
        std::size_t end = text.find("\r\n\r\n");
        return end == std::string::npos ? text : text.substr(end + 4);
    }
    static std::string builtin_body(const std::string& message) {
        return BUILTIN_HEADER + "\r\n" + message + "\r\n" + BUILTIN_FOOTER;
    }

    TempWorkDir home_{"response"};
    char* buffer = nullptr;
};

// The same request is tried with an existing file, with a size set beforehand, and with a file
// that does not exist.
TEST_F(Response, FileHeader) {
    page_request();
    EXPECT_EQ(respond(),
              "HTTP/1.0 200 Ok\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Server: Orvane\r\n"
              "Content-Type: text/html\r\n"
              "Content-Length: 6\r\n"
              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "\r\n");
    // The size found for the file, six bytes for "hello\n", is also stored in the request and not
    // only printed.
    EXPECT_EQ(request.file_size, 6);

    page_request();
    request.keep_alive = 1;
    request.keep_alive_left = 49;
    request.timeout = 30;
    request.file_size = 3;  // a slice already decided is kept
    EXPECT_EQ(respond(),
              "HTTP/1.0 200 Ok\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Server: Orvane\r\n"
              "Content-Type: text/html\r\n"
              "Content-Length: 3\r\n"
              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Connection: Keep-Alive\r\n"
              "Keep-Alive: timeout=30, max=49\r\n"
              "\r\n");

    // The record holds an allocated name, so it is released before being replaced. Without a file
    // the length reads -1 and the date "?", and without an extension the type is
    // application/octet-stream, while the status stays 200.
    page_request();
    heap_free(request.file_name);
    request.file_name = heap_strdup(nullptr, "missing.bin");
    request.extension = nullptr;
    EXPECT_EQ(respond(),
              "HTTP/1.0 200 Ok\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Server: Orvane\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Content-Length: -1\r\n"
              "Last-Modified: ?\r\n"
              "\r\n");
}

// A program's status text takes the place of the table's, and its fields stand between Date and
// Server in the reverse of the order they were put in. CR and LF are dropped from the status,
// names and values, so "a\r\nSet-Cookie: evil\n" stays one field, "aSet-Cookie: evil". The
// program's content-type replaces the one the file would give.
TEST_F(Response, ProgramHeader) {
    page_request();
    request.kind = KIND_CGI;
    request.cgi_status = heap_strdup(nullptr, "299 Own words\r\nX-Injected: 1");
    request.header_table = symtab_new();
    symtab_put(request.header_table, "content-type", "text/plain");
    symtab_put(request.header_table, "x-note", "a\r\nSet-Cookie: evil\n");
    symtab_put(request.header_table, "x-\r\nname", "v");
    request.file_size = 11;
    EXPECT_EQ(respond(),
              "HTTP/1.0 299 Own wordsX-Injected: 1\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "x-name: v\r\n"
              "x-note: aSet-Cookie: evil\r\n"
              "content-type: text/plain\r\n"
              "Server: Orvane\r\n"
              "Content-Length: 11\r\n"
              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "\r\n");

    // With raw output the builder adds nothing, and the result is an empty string rather than a
    // lone blank line.
    page_request();
    request.raw_output = 1;
    EXPECT_EQ(respond(), "");
}

TEST_F(Response, LongProgramHeaderIsCutAfterAWholeField) {
    page_request();
    request.kind = KIND_CGI;
    request.file_size = 6;  // what the parse of the program's header left as its body
    request.header_table = symtab_new();
    std::string value(90, 'v');
    // Each field takes about 100 bytes, so 2000 of them come to roughly 200 000 bytes, far beyond
    // the 32 001 of the buffer.
    for (int i = 0; i < 2000; ++i) symtab_add(request.header_table, ("x-f" + std::to_string(i)).c_str(), value.c_str());
    std::string text = respond();
    EXPECT_LT(text.size(), static_cast<std::size_t>(RESPONSE_BUFFER_SIZE));
    // The server's own fields still follow the cut, so room for them has to be kept back while the
    // program's fields are copied.
    EXPECT_NE(text.find("\r\nServer: Orvane\r\nContent-Length: 6\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    // Adding 3 steps over the "vvv", so both sides name the same CR when a field's value directly
    // precedes the Server line. If the first search finds nothing, npos + 3 wraps round to 2 and
    // the check fails.
    EXPECT_EQ(text.find("vvv\r\nServer") + 3, text.find("\r\nServer"));
}

// These statuses go through the error layout with a length of 0 and no page, and leave the error
// counter alone.
TEST_F(Response, BodilessStatuses) {
    fresh();
    request.status = STATUS_NOT_MODIFIED;
    // The counter is global and keeps growing from test to test, so only its change is compared,
    // not its value.
    uint32_t errors = error_count;
    EXPECT_EQ(respond(),
              "HTTP/1.0 304 Not modified\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Server: Orvane\r\n"
              "Content-Length: 0\r\n"
              "Content-Type: text/html\r\n"
              "\r\n");
    // The record is answered again without a reset. In this layout the keep-alive fields come
    // right after Date, whereas a file header ends with them.
    request.keep_alive = 1;
    request.timeout = 5;
    request.keep_alive_left = 2;
    EXPECT_EQ(respond(),
              "HTTP/1.0 304 Not modified\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Connection: Keep-Alive\r\n"
              "Keep-Alive: timeout=5, max=2\r\n"
              "Server: Orvane\r\n"
              "Content-Length: 0\r\n"
              "Content-Type: text/html\r\n"
              "\r\n");
    request.status = STATUS_CREATED;
    request.keep_alive = 0;
    EXPECT_EQ(respond(), "HTTP/1.0 201 Created\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Orvane\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n");
    EXPECT_EQ(error_count, errors);
}

TEST_F(Response, Redirect) {
    // A URL that is already absolute goes unchanged into both the Location field and the link.
    fresh();
    request.status = STATUS_FOUND;
    request.url = heap_strdup(nullptr, "http://h:8080/docs/");
    std::string body = "<HTML><BODY><A HREF=\"http://h:8080/docs/\">Moved</A></BODY></HTML>";
    EXPECT_EQ(respond(), "HTTP/1.0 302 Found\r\n"
                         "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                         "Server: Orvane\r\n"
                         "Location: http://h:8080/docs/\r\n"
                         "Content-Type: text/html\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n"
                         "\r\n" + body);

    // A path of this server becomes an absolute URL that can hold no line end or quote.
    fresh();
    // The target is built from the host field and the path, and shows no port when the port is 80.
    // CR, LF, space, quote and "<" become %0D, %0A, %20, %22 and %3C, while the colon stays, so
    // neither the field nor the HREF attribute can be ended early.
    request.status = STATUS_FOUND;
    // The expected text holds no Connection or Keep-Alive field: a redirect leaves them out even
    // when the request has keep-alive set.
    request.keep_alive = 1;
    request.header_table = symtab_new();
    symtab_put(request.header_table, "host", "h");
    request.url = heap_strdup(nullptr, "/a\r\nSet-Cookie: x\"<");
    std::string target = "http://h/a%0D%0ASet-Cookie:%20x%22%3C";
    body = "<HTML><BODY><A HREF=\"" + target + "\">Moved</A></BODY></HTML>";
    EXPECT_EQ(respond(), "HTTP/1.0 302 Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Orvane\r\nLocation: " + target +
                             "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
}

// The realm falls back to the URL when none is set. Inside the quoted value CR and LF are dropped,
// and quotes and backslashes get a backslash in front, so /a, CR, LF, b"c\d is sent as
// "/ab\"c\\d".
TEST_F(Response, Unauthorized) {
    struct Case {
        int line;
        const char* realm;
        const char* url;
        const char* quoted;
    } cases[] = {
        {__LINE__, "Private pages", "/private/x", "\"Private pages\""},
        {__LINE__, nullptr, "/private/x", "\"/private/x\""},
        {__LINE__, nullptr, "/a\r\nb\"c\\d", "\"/ab\\\"c\\\\d\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        fresh();
        request.status = STATUS_UNAUTHORIZED;
        request.url = heap_strdup(nullptr, c.url);
        if (c.realm) request.realm = heap_strdup(nullptr, c.realm);
        uint32_t errors = error_count;
        std::string body = builtin_body("HTTP/1.0 401: Unauthorized");
        EXPECT_EQ(respond(), "HTTP/1.0 401 Unauthorized\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nWWW-Authenticate: Basic realm=" + std::string(c.quoted) +
                                 "\r\nServer: Orvane\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nContent-Type: text/html\r\n\r\n" + body);
        // 401 is entry 10 of the status table, the one exception among the entries from 9 up, so
        // its page is sent without being counted.
        EXPECT_EQ(error_count, errors);
    }
}

TEST_F(Response, ErrorPages) {
    mkdir("errors", 0755);
    write_file("errors/header.htm", "<h1>");
    write_file("errors/footer.htm", "</h1>\n");
    write_file("errors/text-404.htm", "Gone fishing");
    // The last column is the whole page. A null header means the default file errors/header.htm, a
    // value starting with "@" names another file, and other text is used as it stands, even when
    // empty. A named file that is missing gives the built-in part, and a configured message wins
    // over the text-404 file.
    struct Case {
        int line;
        uint16_t status;
        uint16_t protocol;
        const char* header;   // server:error-header (null: the built-in default)
        const char* message;  // server:text-NNN
        std::string body;
    } cases[] = {
        {__LINE__, STATUS_NOT_FOUND, PROTOCOL_HTTP_10, nullptr, nullptr, "<h1>\r\nGone fishing\r\n</h1>\r\n"},
        {__LINE__, STATUS_FORBIDDEN, PROTOCOL_HTTP_11, nullptr, nullptr, "<h1>\r\nHTTP/1.1 403: Forbidden\r\n</h1>\r\n"},
        {__LINE__, STATUS_NOT_FOUND, PROTOCOL_HTTP_10, "@errors/nothing.htm", nullptr,
         BUILTIN_HEADER + "\r\nGone fishing\r\n</h1>\r\n"},
        {__LINE__, STATUS_NOT_FOUND, PROTOCOL_HTTP_10, "[", "plain words", "[\r\nplain words\r\n</h1>\r\n"},
        {__LINE__, STATUS_BAD_REQUEST, PROTOCOL_HTTP, "", nullptr, "\r\nHTTP 400: Bad request\r\n</h1>\r\n"},
        {__LINE__, 99, PROTOCOL_HTTP_10, nullptr, nullptr, "<h1>\r\nHTTP/1.0 500: Internal error\r\n</h1>\r\n"},
    };
    // Read from the table, and from the host's settings taken from it when it is loaded.
    for (bool taken : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.line) + (taken ? " (settings)" : ""));
            // The record is reset before the table it points to is freed, so it does not refer to
            // released memory while the next table is being made.
            request_reset(&request);
            symtab_free(config);
            config = symtab_new();
            request.config = config;
            if (c.header) symtab_put(config, "server:error-header", c.header);
            if (c.message) symtab_put(config, "server:text-404", c.message);
            request_settings settings{};
            request_settings_load(&settings, config);
            fresh();
            request.settings = taken ? &settings : nullptr;
            request.status = c.status;
            // This changes only the protocol printed inside the page: the status line reads
            // HTTP/1.0 in every case, and plain PROTOCOL_HTTP prints "HTTP 400:" without a
            // version.
            request.protocol = c.protocol;
            uint32_t errors = error_count;
            // A status outside the table is answered as an internal error: 99 is not below 20, so
            // entry 500 supplies the code and the text.
            uint16_t shown = c.status < STATUS_COUNT ? c.status : STATUS_INTERNAL_ERROR;
            EXPECT_EQ(respond(), error_page(std::string("HTTP/1.0 ") + status_table[shown].code + " " +
                                                status_table[shown].text,
                                            c.body));
            // 400 is entry 9, the lowest one counted, and the out-of-range status counts as well.
            EXPECT_EQ(error_count, errors + 1);
            // The settings live on this iteration's stack, so the pointer is cleared before they
            // go out of scope.
            request.settings = nullptr;
        }
    }
}

// Template files written with LF line ends: every line of the page ends in CR LF, and a
// part that ends its own line gets no second line end.
TEST_F(Response, ErrorTemplateLinesEndInCrLf) {
    mkdir("errors", 0755);
    write_file("errors/header.htm", "<html>\n<h1>\n");
    // Mixes both line ends: the CR LF after the first line must stay single, and only the bare LF
    // after the second gains a CR.
    write_file("errors/footer.htm", "</h1>\r\n</html>\n");
    write_file("errors/text-404.htm", "Not here.\nTry the index.\n");
    fresh();
    request.status = STATUS_NOT_FOUND;
    EXPECT_EQ(respond(), error_page("HTTP/1.0 404 Not found",
                                    "<html>\r\n<h1>\r\nNot here.\r\nTry the index.\r\n</h1>\r\n</html>\r\n"));
}

// HEAD is answered with the fields the page would have, never with the page.
TEST_F(Response, HeadGetsNoBody) {
    // Covers an ordinary error page, the 401 page, a redirect and a status that has no body even
    // for GET.
    const uint16_t statuses[] = {STATUS_NOT_FOUND, STATUS_UNAUTHORIZED, STATUS_FOUND, STATUS_BAD_REQUEST,
                                 STATUS_NOT_MODIFIED};
    for (uint16_t status : statuses) {
        SCOPED_TRACE(status);
        fresh();
        request.url = heap_strdup(nullptr, "/docs/");
        request.status = status;
        std::string get = respond();
        fresh();
        request.url = heap_strdup(nullptr, "/docs/");
        request.method = METHOD_HEAD;
        request.status = status;
        std::string head = respond();
        std::size_t end = get.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        // The comparison includes the blank line and the fields before it, so Content-Length still
        // gives the size of the page that GET would send. For 304 the two replies are the same.
        EXPECT_EQ(head, get.substr(0, end + 4));
    }
}

// The Date field follows the clock, read once per response and formatted once a second.
TEST_F(Response, DateFieldFollowsTheClock) {
    page_request();
    EXPECT_NE(respond().find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos);
    // 86400 + 3600 + 61 seconds is one day, one hour, one minute and one second, which turns
    // Sunday 08:49:37 into Monday 09:50:38.
    date_clock_set([] { return STAMP + 86400 + 3600 + 61; });
    page_request();
    EXPECT_NE(respond().find("\r\nDate: Mon, 07 Nov 1994 09:50:38 GMT\r\n"), std::string::npos);
    fresh();
    request.status = STATUS_NOT_FOUND;
    EXPECT_NE(respond().find("\r\nDate: Mon, 07 Nov 1994 09:50:38 GMT\r\n"), std::string::npos);
    // A program's own Date field stands alone.
    page_request();
    request.kind = KIND_CGI;
    request.header_table = symtab_new();
    symtab_put(request.header_table, "date", "Tue, 01 Jan 2030 00:00:00 GMT");
    std::string text = respond();
    // The pinned clock falls on a Monday and the program's date on a Tuesday, so finding "Date:
    // Mon" would mean the server had added its own field too.
    EXPECT_EQ(text.find("Date: Mon"), std::string::npos) << text;
}

// The same record is answered three times without forgetting the templates, so a changed or
// removed file has to be noticed by the lookup itself. Once the file is gone the message returns
// to the built-in one.
TEST_F(Response, ErrorTemplatesFollowTheirFiles) {
    mkdir("errors", 0755);
    write_file("errors/text-404.htm", "first");
    fresh();
    request.status = STATUS_NOT_FOUND;
    EXPECT_NE(respond().find("\r\nfirst\r\n"), std::string::npos);
    write_file("errors/text-404.htm", "second text");
    EXPECT_NE(respond().find("\r\nsecond text\r\n"), std::string::npos);
    unlink("errors/text-404.htm");
    EXPECT_NE(respond().find("\r\nHTTP/1.0 404: Not found\r\n"), std::string::npos);
}

// The kept names' notification queue announcing its events by signal (true), and read at
// every lookup (false).
class ResponseQueue : public Response, public ::testing::WithParamInterface<bool> {
protected:
    // The way of reading the queue is chosen before the base set-up. TearDown undoes this in
    // reverse and leaves the signal mode on for the tests that follow.
    void SetUp() override {
        dirnames_use_signal(GetParam());
        Response::SetUp();
    }
    void TearDown() override {
        Response::TearDown();
        dirnames_use_signal(true);
    }
};
INSTANTIATE_TEST_SUITE_P(Queue, ResponseQueue, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Gives the two runs readable names in the test output instead of the
                             // default index numbers.
                             return info.param ? "ToldBySignal" : "ReadEachTime";
                         });

// A template found missing is asked of its directory's kept names at the next page (one
// lookup for all parts), and whatever appears there since is used by the very next page.
TEST_P(ResponseQueue, MissingTemplatesAreUsedOnceWritten) {
    dirnames_set_clock([] { return std::time(nullptr) + 60; });  // every directory kept from its first read
    int stamps = 0;
    // Stamps are one second apart, starting at 1000000, so two changes made within the same tick
    // of the real clock still leave the directory with different times. A failed ASSERT leaves
    // only this lambda, not the test.
    auto stamp = [&stamps] {  // a modification time of its own for each state of the directory
        timespec times[2] = {{1000000 + stamps, 0}, {1000000 + stamps, 0}};
        ++stamps;
        ASSERT_EQ(utimensat(AT_FDCWD, "errors", times, 0), 0);
    };
    auto body = [this] {
        fresh();
        request.status = STATUS_NOT_FOUND;
        std::string text = respond();
        std::size_t end = text.find("\r\n\r\n");
        return end == std::string::npos ? text : text.substr(end + 4);
    };
    const std::string builtin = builtin_body("HTTP/1.0 404: Not found");
    EXPECT_EQ(body(), builtin);  // no directory of templates at all
    // Asked again with nothing changed, so an answer taken from what was kept must equal the
    // first.
    EXPECT_EQ(body(), builtin);
    mkdir("errors", 0755);
    write_file("errors/text-404.htm", "Gone");
    stamp();
    EXPECT_EQ(body(), BUILTIN_HEADER + "\r\nGone\r\n" + BUILTIN_FOOTER);
    // Checked only after pages have been served, to show that the mode in force during the lookups
    // is the one this run asked for.
    EXPECT_EQ(dirnames_by_signal(), GetParam());
    // The steps build on each other: every page shows the parts present after all the steps so
    // far, starting from a directory that holds only text-404.htm.
    struct Step {
        const char* file;  // written, or removed when `text` is null
        const char* text;
        std::string page;
    } steps[] = {
        {"errors/header.htm", "<h1>", "<h1>\r\nGone\r\n" + BUILTIN_FOOTER},
        {"errors/text-404.htm", nullptr, "<h1>\r\nHTTP/1.0 404: Not found\r\n" + BUILTIN_FOOTER},
        {"errors/footer.htm", "</h1>", "<h1>\r\nHTTP/1.0 404: Not found\r\n</h1>"},
        {"errors/header.htm", nullptr, BUILTIN_HEADER + "\r\nHTTP/1.0 404: Not found\r\n</h1>"},
        {"errors/footer.htm", nullptr, builtin},
        {"errors/text-404.htm", "Back", BUILTIN_HEADER + "\r\nBack\r\n" + BUILTIN_FOOTER},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.page);
        if (step.text) {
            write_file(step.file, step.text);
        } else {
            ASSERT_EQ(unlink(step.file), 0);
        }
        stamp();
        EXPECT_EQ(body(), step.page);
        // The second request finds the directory unchanged and must get the same page as the
        // first.
        EXPECT_EQ(body(), step.page);
    }
    // The directory removed, then made again with the templates.
    ASSERT_EQ(unlink("errors/text-404.htm"), 0);
    ASSERT_EQ(rmdir("errors"), 0);
    // No stamp is set here, since there is no directory left to carry one; its absence alone has
    // to bring back the built-in parts.
    EXPECT_EQ(body(), builtin);
    mkdir("errors", 0755);
    write_file("errors/footer.htm", "</f>");
    stamp();
    EXPECT_EQ(body(), BUILTIN_HEADER + "\r\nHTTP/1.0 404: Not found\r\n</f>");
    // The clock was set in the test body and not in SetUp, so it is given back here.
    dirnames_set_clock(nullptr);
}

// An error page is built once for the parts it is made of: another protocol, a template of
// the same size read again into the same place, or a CGI error text gives the page its own.
TEST_F(Response, KeptErrorPagesFollowWhatTheyAreMadeOf) {
    // A cgi_error of 0 stands for no program error, and the page then has no <BR> part.
    auto page = [this](uint16_t protocol, uint16_t cgi_error = 0) {
        fresh();
        request.status = STATUS_NOT_FOUND;
        request.protocol = protocol;
        request.cgi_error = cgi_error;
        return body_of(respond());
    };
    EXPECT_EQ(page(PROTOCOL_HTTP_10), builtin_body("HTTP/1.0 404: Not found"));
    EXPECT_EQ(page(PROTOCOL_HTTP_11), builtin_body("HTTP/1.1 404: Not found"));
    // Going back to the first protocol shows that the HTTP/1.1 page built in between is not handed
    // out for it.
    EXPECT_EQ(page(PROTOCOL_HTTP_10), builtin_body("HTTP/1.0 404: Not found"));
    // The CGI text follows the message's line end after a <BR>, and the footer joins it with no
    // line end between.
    EXPECT_EQ(page(PROTOCOL_HTTP_10, 4), BUILTIN_HEADER + "\r\nHTTP/1.0 404: Not found\r\n<BR>" + cgi_error_texts[4] +
                                             BUILTIN_FOOTER);
    EXPECT_EQ(page(PROTOCOL_HTTP_10), builtin_body("HTTP/1.0 404: Not found"));
    mkdir("errors", 0755);
    write_file("errors/text-404.htm", "AAAA");
    EXPECT_EQ(page(PROTOCOL_HTTP_10), builtin_body("AAAA"));
    response_forget_templates();  // read again into the same place
    // The same length as before, so neither the size nor the place in memory tells the two
    // templates apart; only the content does.
    write_file("errors/text-404.htm", "BBBB");
    EXPECT_EQ(page(PROTOCOL_HTTP_10), builtin_body("BBBB"));
    // A kept page's fields go with it: its length, and the keep-alive fields of each request.
    response_forget_templates();
    write_file("errors/text-404.htm", "a longer text");
    // The repeated 60 asks for the same page again, and the 5 then shows that the keep-alive
    // numbers come from the request and not from the kept page. The other number is one higher, 61
    // or 6, so a swap of the two would be seen.
    for (int16_t timeout : {60, 60, 5}) {
        SCOPED_TRACE(timeout);
        fresh();
        request.status = STATUS_NOT_FOUND;
        request.keep_alive = 1;
        request.timeout = timeout;
        request.keep_alive_left = static_cast<int16_t>(timeout + 1);
        std::string reply = respond();
        std::string body = builtin_body("a longer text");
        EXPECT_EQ(body_of(reply), body);
        EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n"
                             "Connection: Keep-Alive\r\nKeep-Alive: timeout=" + std::to_string(timeout) +
                             ", max=" + std::to_string(timeout + 1) + "\r\n\r\n"),
                  std::string::npos)
            << reply;
    }
}

TEST_F(Response, OversizedPartsFallBackToTheBuiltInOnes) {
    mkdir("errors", 0755);
    // 20000 and 11501 bytes make 31501, one more than the 31500 allowed. Both parts then give way
    // to the built-in ones, not just the larger.
    write_file("errors/footer.htm", std::string(20000, 'f'));
    symtab_put(config, "server:error-header", std::string(11501, 'h').c_str());  // more than 31 500 together
    fresh();
    request.status = STATUS_NOT_FOUND;
    EXPECT_EQ(respond(), error_page("HTTP/1.0 404 Not found", builtin_body("HTTP/1.0 404: Not found")));

    write_file("errors/footer.htm", std::string(70000, 'f'));  // too large to be read at all
    // The header would fit by itself, yet it is dropped along with the unreadable footer, so a
    // page does not mix a custom header with a built-in footer in this case.
    symtab_put(config, "server:error-header", "<h>");
    EXPECT_EQ(respond(), error_page("HTTP/1.0 404 Not found", builtin_body("HTTP/1.0 404: Not found")));

    write_file("errors/footer.htm", "</f>");
    symtab_put(config, "server:error-header", std::string(15000, 'h').c_str());  // fits: 15 004
    std::string text = respond();
    EXPECT_EQ(text, error_page("HTTP/1.0 404 Not found",
                               std::string(15000, 'h') + "\r\nHTTP/1.0 404: Not found\r\n</f>"));
}

TEST_F(Response, CgiErrorText) {
    fresh();
    request.status = STATUS_INTERNAL_ERROR;
    request.cgi_error = 4;
    std::string body = BUILTIN_HEADER + "\r\nHTTP/1.0 500: Internal error\r\n<BR>" +
                       "Cannot create CGI process - program not found" + BUILTIN_FOOTER;
    EXPECT_EQ(respond(), error_page("HTTP/1.0 500 Internal error", body));
    // The error is used up by the response, so the next page made from this record does not repeat
    // the CGI text.
    EXPECT_EQ(request.cgi_error, 0);
}

}  // namespace

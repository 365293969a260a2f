/*
 * Checks how a static file's MIME type, a directory's default page and the If-Modified-Since
 * answer are worked out. The fixture makes a temporary directory the current one, so the relative
 * file names given to the requests resolve inside it. Default page and date cases parse a real
 * request text, put the file name into the record by hand, call the function under test and read
 * the changed record fields. The configuration table lasts for a whole test while the record is
 * made anew for each of those cases, so a setting put for one case stays in force until it is
 * overwritten.
 */
#include "request/static.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "request/resolve.h"
#include "request/settings.h"
#include "tests/request_support.h"
#include "util/memory.h"

namespace {

constexpr time_t STAMP = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// A home of its own as the current directory, a configuration and a request record.
class Static : public RequestTest {
protected:
    // A directory that could not be made or entered ends SetUp here, and GoogleTest then skips the
    // test body, so no test file is written into the directory the program was started in.
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        RequestTest::SetUp();
    }
    // A GET for the directory `dir` (a file name) under the URL `url`.
    void directory_request(const char* dir, const char* url, const char* headers = "") {
        // The old record is reset while the text it was parsed from still stands; only then is
        // buffer overwritten. The text is a member, not a local, so it outlives this helper while
        // the test goes on using the record.
        fresh();
        buffer = std::string("GET ") + url + " HTTP/1.0\r\n" + headers + "\r\n";
        ASSERT_EQ(request_parse(&request, buffer.data()), 1);
        request.file_name = heap_strdup(nullptr, dir);
    }

    TempWorkDir home_{"static"};
    std::string buffer;
};

TEST_F(Static, MimeTypes) {
    struct Case {
        const char* extension;
        const char* type;
    } cases[] = {
        {".htm", "text/html"},  {".HTML", "text/html"}, {".Jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".txt", "text/plain"}, {".doc", "text/plain"}, {".css", "text/css"},    {"css", "text/css"},
        {".svg", "image/svg+xml"}, {".SVG", "image/svg+xml"}, {".js", "text/javascript"}, {".wasm", "application/wasm"},
        {".xyz", "application/octet-stream"}, {nullptr, "application/octet-stream"}, {"", "application/octet-stream"},
        {".", "application/octet-stream"},    {".b/c", "application/octet-stream"},
        {".empty", "application/octet-stream"},
    };
    symtab_put(config, "mime:css", "text/css");
    // An entry that exists but is empty must count as no entry: ".empty" falls back to the default
    // type just as the unknown ".xyz" does.
    symtab_put(config, "mime:empty", "");
    for (const Case& c : cases) {
        // text_of makes the null extension printable, as a std::string cannot be built from a null
        // pointer.
        SCOPED_TRACE(text_of(c.extension));
        EXPECT_STREQ(mime_type(&request, c.extension), c.type);
    }
    // A configured default still wins.
    symtab_put(config, "mime:default", "text/plain");
    EXPECT_STREQ(mime_type(&request, ".xyz"), "text/plain");
    EXPECT_STREQ(mime_type(&request, nullptr), "text/plain");

    // Under a host's settings the same answers, and the table's new values once the settings
    // are taken again (as a reload of the host's file does).
    request_settings settings{};
    request_settings_load(&settings, config);
    request.settings = &settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(text_of(c.extension));
        // mime:default holds text/plain by now, so the rows that expected application/octet-stream
        // change their answer and the others keep theirs.
        const std::string expected = c.type == std::string("application/octet-stream") ? "text/plain" : c.type;
        // The second round holds a repeated lookup of the same extension to the first answer.
        for (int twice = 0; twice < 2; ++twice) {
            EXPECT_EQ(mime_type(&request, c.extension), expected);
        }
    }
    EXPECT_STREQ(mime_type(&request, ".css"), "text/css");
    symtab_put(config, "mime:css", "text/x-css");
    request_settings_load(&settings, config);
    EXPECT_STREQ(mime_type(&request, ".css"), "text/x-css");
    // settings is a local that ends with this body, before TearDown resets the record, so the
    // record must not keep pointing at it.
    request.settings = nullptr;
}

TEST_F(Static, DefaultPages) {
    for (const char* dir : {"a", "b", "c", "d", "e"}) mkdir(dir, 0755);
    // Directory a holds two candidates, so its result shows the order of the names: index.htm wins
    // over default.htm. Directory e stays empty for the case that finds nothing.
    write_file("a/index.htm", "x");
    write_file("a/default.htm", "x");
    write_file("b/default.htm", "x");
    write_file("c/index.html", "x");
    write_file("d/index.htm.fr", "x");
    struct Case {
        int line;
        const char* dir;
        const char* url;
        const char* headers;
        int result;
        const char* new_url;
    } cases[] = {
        {__LINE__, "a/", "/a/", "", 1, "/a/index.htm"},
        {__LINE__, "a", "/a", "", 1, "/a/index.htm"},
        {__LINE__, "b/", "/b/", "", 1, "/b/default.htm"},
        {__LINE__, "c/", "/c/", "", 1, "/c/index.html"},
        {__LINE__, "d/", "/d/", "Accept-Language: de, fr\r\n", 1, "/d/index.htm.fr"},
        {__LINE__, "d/", "/d/", "", 1, "/d/index.htm.fr"},  // the only variant, for any client
        {__LINE__, "e/", "/e/", "", 0, "/e/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        directory_request(c.dir, c.url, c.headers);
        EXPECT_EQ(find_default_page(&request), c.result);
        EXPECT_EQ(request.default_page, c.result);
        EXPECT_STREQ(request.url, c.new_url);
        if (c.result) {
            // Compares pointers, not texts: extension has to point into the rewritten url, at its
            // last dot. For /d/index.htm.fr that is ".fr", not ".htm.fr".
            EXPECT_EQ(request.extension, std::strrchr(request.url, '.'));
        }
    }
    // Only the configured names count, in their order, up to the first empty one.
    symtab_put(config, "server:default1", "default.htm");
    symtab_put(config, "server:default2", "");
    symtab_put(config, "server:default3", "index.htm");
    directory_request("a/", "/a/");
    EXPECT_EQ(find_default_page(&request), 1);
    EXPECT_STREQ(request.url, "/a/default.htm");
    // Directory c holds only index.html, which is no longer among the configured names, so the
    // page found in the table above is not found now.
    directory_request("c/", "/c/");
    EXPECT_EQ(find_default_page(&request), 0);
}

TEST_F(Static, DefaultPageWhenMemoryIsShort) {
    mkdir("a", 0755);
    write_file("a/index.htm", "x");
    for (uint32_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        directory_request("a/", "/a/");
        // Planned only after the request is built, so that the failure hits find_default_page and
        // not the setup, and cleared before the next round builds its own. Raising n moves the
        // failure one allocation further until the call succeeds.
        heap_fail_after(n);
        int result = find_default_page(&request);
        heap_fail_clear();
        if (result) {
            EXPECT_STREQ(request.url, "/a/index.htm");
            break;
        }
        EXPECT_STREQ(request.url, "/a/");
        // Bounds the loop: a call that still fails at n = 20 ends the test instead of looping
        // forever.
        ASSERT_LT(n, 20u);
    }
}

TEST_F(Static, IfModifiedSince) {
    write_file("page.htm", "x");
    set_file_time("page.htm", STAMP);
    struct Case {
        int line;
        const char* method;
        const char* since;
        const char* cache_defaults;
        uint16_t default_page;
        // Equal stamps count as not modified: 08:49:37 gives 304, while 08:49:36, one second
        // before the file's stamp, has the file sent. The first three rows write that same instant
        // in the three HTTP date forms.
        bool not_modified;
    } cases[] = {
        {__LINE__, "GET", "Sun, 06 Nov 1994 08:49:37 GMT", "1", 0, true},
        {__LINE__, "GET", "Sunday, 06-Nov-94 08:49:37 GMT", "1", 0, true},
        {__LINE__, "GET", "Sun Nov  6 08:49:37 1994", "1", 0, true},
        {__LINE__, "GET", "Sun, 06 Nov 1994 08:49:36 GMT", "1", 0, false},
        {__LINE__, "GET", "Mon, 07 Nov 1994 00:00:00 GMT", "1", 0, true},
        {__LINE__, "GET", "Sat, 05 Nov 1994 23:59:59 GMT", "1", 0, false},
        {__LINE__, "HEAD", "Sun, 06 Nov 1994 08:49:37 GMT", "1", 0, false},
        {__LINE__, "GET", "Sun, 06 Nov 1994 08:49:37 GMT", "0", 1, false},
        {__LINE__, "GET", "Sun, 06 Nov 1994 08:49:37 GMT", "0", 0, true},
        {__LINE__, "GET", "Sun,06-Nov-1994", "1", 0, false},
        {__LINE__, "GET", "Mon, 07 Nov 1994 00:00:00 GMT; length=1", "1", 0, true},
        // Not a date, or later than the server's clock: ignored, the file is sent.
        {__LINE__, "GET", "Mon, 07 Foo 1994 00:00:00 GMT", "1", 0, false},
        {__LINE__, "GET", "Mon, 99 Nov 1994 00:00:00 GMT", "1", 0, false},
        {__LINE__, "GET", "Mon, 07 Nov 99999 00:00:00 GMT", "1", 0, false},
        {__LINE__, "GET", "Mon, 07 Nov 1994 00:00:00 GMT trailing", "1", 0, false},
        {__LINE__, "GET", "Sun, 01 Jan 2090 00:00:00 GMT", "1", 0, false},
        {__LINE__, "GET", nullptr, "1", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Set for every case, since the table outlives the record and a "0" would otherwise carry
        // over into the following rows.
        symtab_put(config, "server:cache-defaults", c.cache_defaults);
        fresh();
        buffer = std::string(c.method) + " /page.htm HTTP/1.0\r\n" +
                 (c.since ? std::string("If-Modified-Since: ") + c.since + "\r\n" : "") + "\r\n";
        ASSERT_EQ(request_parse(&request, buffer.data()), 1);
        request.file_name = heap_strdup(nullptr, "page.htm");
        request.default_page = c.default_page;
        // Taken after parsing and before the check, so that a case without a 304 proves the field
        // was left alone, whatever value parsing gave it for GET or HEAD.
        uint16_t send_body = request.send_body;
        check_if_modified(&request);
        EXPECT_EQ(request.status, c.not_modified ? STATUS_NOT_MODIFIED : STATUS_OK);
        EXPECT_EQ(request.send_body, c.not_modified ? 0 : send_body);
    }
}

}  // namespace

#include "request/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "request/defaults.h"
#include "request/dirnames.h"
#include "request/response.h"
#include "request/settings.h"
#include "tests/request_support.h"
#include "util/config.h"
#include "util/memory.h"

namespace {

// A home of its own (the current directory) with web pages, a CGI directory and an alias
// directory; the configuration is read from a file so that its sections are sorted.
class Resolve : public RequestTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        for (const char* dir : {"webpages", "webpages/docs", "webpages/lang", "webpages/cgi-bin", "cgi-bin",
                                "cgi-bin/sub", "aliasdir", "secret"})
            mkdir(dir, 0755);
        // The set is chosen for what it lacks as much as for what it holds: page.htm has no .html
        // twin, about.htm and news.htm exist only as language variants, and secret/ and
        // outside.txt lie beside the roots, where no request should reach them except through the
        // /up alias. CheckFile relies on the text being five bytes long.
        for (const char* file : {"webpages/index.htm", "webpages/page.htm", "webpages/docs/index.htm",
                                 "webpages/docs/notes.txt", "webpages/lang/about.htm.fr",
                                 "webpages/lang/about.htm_en", "webpages/lang/news.html.de",
                                 "cgi-bin/page.htm", "aliasdir/a.txt", "secret/passwd", "outside.txt"})
            write_file(file, "text\n");
        // The two programs begin with "MZ" and "#!", and CheckFile expects both to be run.
        // cgi-bin/page.htm in the same tree holds plain text and is expected to be served or
        // refused instead.
        write_file("cgi-bin/test.exe", "MZ...");
        write_file("cgi-bin/sub/run", "#!/bin/sh\n");
        heap_.mark();
        load_config("");
    }
    // Loads orvane.cfg made of the fixed sections and `extra` lines.
    void load_config(const std::string& extra) {
        // The record is reset before the table is freed and its `config` pointer is cleared
        // afterwards, so nothing in `request` refers to the old table while the new file is
        // written and read.
        request_reset(&request);
        symtab_free(config);
        request.config = nullptr;
        // `extra` follows the [server] lines, so it should open with a section header of its own.
        // That section may repeat a fixed one: Aliases adds a key to [alias] this way, and
        // FullServerUrl sets `translate` to 0 after the fixed 1.
        write_file("orvane.cfg",
                   "[alias]\n"
                   "docs2 = aliasdir\n"
                   "/up = aliasdir/../secret\n"
                   "[cgi-alias]\n"
                   "scripts = cgi-bin\n"
                   "[server]\n"
                   "translate = 1\n" +
                       extra);
        config = config_load(nullptr, "orvane.cfg");
        ASSERT_NE(config, nullptr);
        fresh();
    }
    // A fresh record for the virtual host of this home.
    void fresh() override {
        // The base class prepares the record first; the values below then replace its defaults.
        // Tests that need another port or host must set it after parse, which comes through here
        // again.
        RequestTest::fresh();
        request.port = 8080;
        request.socket = 0;
        // Heap copies rather than literals, because the request owns the strings stored in it.
        request.webpages_dir = heap_strdup(nullptr, "webpages");
        request.cgi_dir = heap_strdup(nullptr, "cgi-bin");
    }
    // Parses a request for `url` with extra header lines.
    int parse(const std::string& url, const std::string& headers = "") {
        fresh();
        // Lines in `headers` must bring their own CRLF; the one added at the end is the blank line
        // that closes the header. The text lives in a member, so it stays in place after this call
        // until the next parse.
        buffer = "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n";
        return request_parse(&request, buffer.data(), static_cast<uint32_t>(buffer.size()));
    }

    TempWorkDir home_{"resolve"};
    std::string buffer;
};

TEST_F(Resolve, Classify) {
    struct Case {
        int line;
        const char* settings;
        const char* url;
        int result;
        uint16_t kind;
    } cases[] = {
        {__LINE__, "", "/index.htm", CLASS_FILE, KIND_FILE},
        {__LINE__, "", "/cgi-bin/test.exe", CLASS_CGI, KIND_CGI},
        {__LINE__, "", "/cgi-bin", CLASS_CGI, KIND_CGI},
        {__LINE__, "", "/cgi-binx/y", CLASS_CGI, KIND_CGI},
        {__LINE__, "", "/scripts/x", CLASS_CGI, KIND_CGI},
        {__LINE__, "", "/SCRIPTS/x", CLASS_CGI, KIND_CGI},
        {__LINE__, "", "/a/cgi-bin/x", CLASS_FILE, KIND_FILE},
        {__LINE__, "[cgi]\nwildcard = 1\n", "/a/cgi-bin/x", CLASS_CGI, KIND_CGI},
        {__LINE__, "[cgi]\nenabled = 0\n", "/cgi-bin/test.exe", CLASS_REFUSED, KIND_CGI},
        {__LINE__, "", "/x.map", CLASS_MAP, KIND_FILE},
        {__LINE__, "", "/x.MAP", CLASS_FILE, KIND_FILE},
        {__LINE__, "[filter]\n.txt = sorter\n", "/docs/notes.txt", CLASS_FILTER, KIND_FILTER},
        {__LINE__, "[filter]\ntxt = sorter\n", "/docs/notes.TXT", CLASS_FILTER, KIND_FILTER},
        {__LINE__, "[wsx]\n/admin = ovadmin\n", "/admin/x", CLASS_EXTENSION, KIND_EXTENSION},
        {__LINE__, "[wsx]\n.php = phpagent\n", "/a/b.PHP", CLASS_EXTENSION, KIND_EXTENSION},
        {__LINE__, "", "index.htm", CLASS_REFUSED, KIND_FILE},
    };
    // Read from the table, and from the settings taken from it as a host's are.
    for (bool taken : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.line) + (taken ? " (settings)" : ""));
            load_config(c.settings);
            ASSERT_EQ(parse(c.url), 1);
            request_settings settings{};
            request_settings_load(&settings, config);
            if (taken) request.settings = &settings;
            EXPECT_EQ(request_classify(&request), c.result);
            EXPECT_EQ(request.kind, c.kind);
            request.settings = nullptr;
        }
    }
    load_config("[wsx]\n/admin = ovadmin\n");
    ASSERT_EQ(parse("/Admin/users/list"), 1);
    EXPECT_EQ(request_classify(&request), CLASS_EXTENSION);
    EXPECT_STREQ(request.wsx_agent, "ovadmin");
    EXPECT_STREQ(request.path_info, "/users/list");
}

TEST_F(Resolve, ExtensionAgentTable) {
    wsx_table = symtab_new();
    ASSERT_NE(wsx_table, nullptr);
    symtab_put(wsx_table, "<any>", "");
    symtab_put(wsx_table, "<any>:shop", "shopagent");
    symtab_put(wsx_table, "<any>:.cgx", "cgxagent");
    symtab_put(wsx_table, "intranet", "");
    symtab_put(wsx_table, "intranet:wiki", "wikiagent");
    symtab_sort(wsx_table, nullptr);
    struct Case {
        int line;
        const char* host;
        uint16_t host_specific;
        const char* url;
        const char* agent;
        const char* path_info;
    } cases[] = {
        {__LINE__, "<any>", 0, "/shop/cart", "shopagent", "/cart"},
        {__LINE__, "intranet", 1, "/wiki/page", "wikiagent", "/page"},
        {__LINE__, "intranet", 1, "/shop", "shopagent", ""},
        {__LINE__, "intranet", 0, "/shop", nullptr, nullptr},
        {__LINE__, "<any>", 0, "/x/y.cgx", "cgxagent", "/x/y.cgx"},
        {__LINE__, "<any>", 0, "/shopping", nullptr, nullptr},
    };
    // The registered agents are found also for a host whose own table has no wsx key.
    for (bool taken : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.line) + (taken ? " (settings)" : ""));
            load_config("[server]\nkeep-alive = 1\n");
            ASSERT_EQ(parse(c.url), 1);
            request_settings settings{};
            request_settings_load(&settings, config);
            if (taken) request.settings = &settings;
            request.host_name = heap_strdup(nullptr, c.host);
            request.host_specific = c.host_specific;
            EXPECT_EQ(text_of(find_extension_agent(&request)), text_of(c.agent));
            EXPECT_EQ(text_of(request.path_info), text_of(c.path_info));
            request.settings = nullptr;
        }
    }
    symtab_free(wsx_table);
    wsx_table = nullptr;
}

// Keys match by whole segments, so neither "/docsx" nor "/doc" matches "docs", while a URL without
// its leading "/" still does. `rest` points into the URL itself and keeps its spelling: "/DOCS/X"
// gives "/X".
TEST_F(Resolve, Aliases) {
    load_config("[alias]\ndocs = aliasdir\n");
    struct Case {
        const char* url;
        bool matches;
        const char* rest;
    } cases[] = {
        {"/docs", true, ""}, {"/docs/x", true, "/x"}, {"/DOCS/X", true, "/X"}, {"/docsx", false, nullptr},
        {"docs/y", true, "/y"}, {"/doc", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A value no case expects, so a match that leaves `rest` unset is noticed.
        const char* rest = "untouched";
        const symbol* alias = find_alias(config, c.url, "alias", &rest);
        EXPECT_EQ(alias != nullptr, c.matches);
        if (c.matches) {
            EXPECT_STREQ(alias->value, "aliasdir");
            EXPECT_STREQ(rest, c.rest);
        }
    }
    EXPECT_EQ(find_alias(config, "/docs", "nosuchsection"), nullptr);
}

// The mapping works on text alone and needs no existing file. In "/x/../../y" the first ".."
// cancels "x", the second finds nothing left above the root and is dropped, which leaves
// webpages/y. The CGI directory applies only when a path follows "/cgi-bin/"; the bare name and
// "/cgi-binx" go to the web pages. The root is passed with a final "/" here, and the result must
// not double it.
TEST_F(Resolve, ResolveUri) {
    struct Case {
        const char* url;
        const char* file;
    } cases[] = {
        {"/index.htm", "webpages/index.htm"},
        {"/", "webpages/"},
        {"/cgi-bin/test.exe/a/b", "cgi-bin/test.exe/a/b"},
        {"/cgi-bin", "webpages/cgi-bin"},
        {"/cgi-binx/y", "webpages/cgi-binx/y"},
        {"/docs2/a.txt", "aliasdir/a.txt"},
        {"/docs2", "aliasdir"},
        {"/scripts/run", "cgi-bin/run"},
        {"/up/passwd", "secret/passwd"},  // the alias's own ".." is the administrator's choice
        {"/x/../../y", "webpages/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        char* file = resolve_uri(config, "webpages/", "cgi-bin", c.url, "/cgi-bin");
        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(file, c.file);
        heap_free(file);
    }
    char* file = resolve_uri(config, "", "cgi-bin", "/etc/passwd", "/cgi-bin");
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file, "./etc/passwd");  // an empty root never means the file system's root
    heap_free(file);
}

// Two fields show side effects of the check. `kind` turns from KIND_CGI to KIND_FILE when a plain
// file under the CGI directory is served, and `url` becomes an absolute address on a redirect but
// stays as requested when an alternative file is found. `file_name` is set even for a missing
// file. In redirects, a port in the Host field (81) is kept, while a host without one gets the
// port of the request (8080).
TEST_F(Resolve, CheckFile) {
    struct Case {
        int line;
        const char* settings;
        const char* url;
        const char* headers;
        int result;
        uint16_t status;
        uint16_t kind;
        const char* file;
        const char* url_after;
    } cases[] = {
        {__LINE__, "", "/index.htm", "", CHECK_FILE, 0, KIND_FILE, "webpages/index.htm", "/index.htm"},
        {__LINE__, "", "/page.html", "", CHECK_FILE, 0, KIND_FILE, "webpages/page.htm", "/page.html"},
        {__LINE__, "", "/missing.htm", "", CHECK_NOT_FOUND, STATUS_NOT_FOUND, KIND_FILE,
         "webpages/missing.htm", "/missing.htm"},
        {__LINE__, "", "/docs/", "", CHECK_DIRECTORY, 0, KIND_FILE, "webpages/docs/", "/docs/"},
        {__LINE__, "", "/docs", "Host: www.example.com\r\n", CHECK_ERROR, STATUS_FOUND, KIND_FILE,
         "webpages/docs", "http://www.example.com:8080/docs/"},
        {__LINE__, "", "/docs", "Host: www.example.com:81\r\n", CHECK_ERROR, STATUS_FOUND, KIND_FILE,
         "webpages/docs", "http://www.example.com:81/docs/"},
        {__LINE__, "[server]\nhostname = named.example\n", "/docs", "Host: other\r\n", CHECK_ERROR,
         STATUS_FOUND, KIND_FILE, "webpages/docs", "http://named.example:8080/docs/"},
        {__LINE__, "", "/cgi-bin/test.exe/a/b", "", CHECK_PROGRAM, 0, KIND_CGI, "cgi-bin/test.exe",
         "/cgi-bin/test.exe/a/b"},
        {__LINE__, "", "/cgi-bin/sub/run", "", CHECK_PROGRAM, 0, KIND_CGI, "cgi-bin/sub/run", "/cgi-bin/sub/run"},
        {__LINE__, "", "/cgi-bin/page.htm", "", CHECK_FILE, 0, KIND_FILE, "cgi-bin/page.htm", "/cgi-bin/page.htm"},
        {__LINE__, "[cgi]\nmixed-url = 0\n", "/cgi-bin/page.htm", "", CHECK_ERROR, STATUS_FORBIDDEN, KIND_CGI,
         "cgi-bin/page.htm", "/cgi-bin/page.htm"},
        {__LINE__, "", "/cgi-bin/nothing", "", CHECK_NOT_FOUND, STATUS_NOT_FOUND, KIND_CGI, "cgi-bin/nothing",
         "/cgi-bin/nothing"},
        {__LINE__, "", "/lang/about.htm", "Accept-Language: fr, en;q=0.5\r\n", CHECK_FILE, 0, KIND_FILE,
         "webpages/lang/about.htm.fr", "/lang/about.htm"},
        {__LINE__, "", "/lang/about.html", "Accept-Language: de,en\r\n", CHECK_FILE, 0, KIND_FILE,
         "webpages/lang/about.htm_en", "/lang/about.html"},
        {__LINE__, "", "/lang/news.htm", "Accept-Language: de\r\n", CHECK_FILE, 0, KIND_FILE,
         "webpages/lang/news.html.de", "/lang/news.htm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        load_config(c.settings);
        ASSERT_EQ(parse(c.url, c.headers), 1);
        // Classification comes first because it sets `kind`, which decides how the URL is mapped.
        ASSERT_NE(request_classify(&request), CLASS_REFUSED);
        EXPECT_EQ(request_check_file(&request), c.result);
        EXPECT_EQ(request.status, c.status);
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(text_of(request.file_name), text_of(c.file));
        EXPECT_EQ(text_of(request.url), text_of(c.url_after));
        if (c.result == CHECK_FILE) {
            // The length of "text\n", which the files served here were written with.
            EXPECT_EQ(request.file_size, 5);
            EXPECT_NE(request.file_date, 0);
        }
    }
}

// The mapping finds where the program ends in the path: test.exe is a file, so "/a/b" behind it
// becomes `path_info`, and `script_name` is the URL up to that point. `script_path` is the
// directory holding the program.
TEST_F(Resolve, CgiProgramAndExtraPath) {
    ASSERT_EQ(parse("/cgi-bin/test.exe/a/b"), 1);
    ASSERT_EQ(request_classify(&request), CLASS_CGI);
    ASSERT_NE(map_url_to_file(&request), nullptr);
    EXPECT_STREQ(request.file_name, "cgi-bin/test.exe");
    EXPECT_STREQ(request.path_info, "/a/b");
    EXPECT_STREQ(request.script_name, "/cgi-bin/test.exe");
    EXPECT_STREQ(request.script_path, "cgi-bin");
    // Mapping again replaces the fields.
    ASSERT_NE(map_url_to_file(&request), nullptr);
    EXPECT_STREQ(request.path_info, "/a/b");

    // For a filter the roles change: `script_name` is the configured program, nothing is split off
    // as `path_info`, and `script_path` is the directory of the document rather than that of the
    // program.
    load_config("[filter]\n.txt = sorter\n");
    ASSERT_EQ(parse("/docs/notes.txt"), 1);
    ASSERT_EQ(request_classify(&request), CLASS_FILTER);
    ASSERT_NE(map_url_to_file(&request), nullptr);
    EXPECT_STREQ(request.script_name, "sorter");
    EXPECT_STREQ(request.path_info, "");
    EXPECT_STREQ(request.script_path, "webpages/docs");
}

// An existing name wins as it stands, even a directory. Otherwise the .htm/.html exchange and the
// languages are combined, so about.html leads to about.htm.fr although neither about.html nor
// about.htm exists.
TEST_F(Resolve, Alternatives) {
    ASSERT_EQ(parse("/", "Accept-Language: fr, en;q=0.5\r\n"), 1);
    struct Case {
        const char* name;
        const char* found;
    } cases[] = {
        {"webpages/lang/about.htm", "webpages/lang/about.htm.fr"},
        {"webpages/lang/about.html", "webpages/lang/about.htm.fr"},
        {"webpages/page.html", "webpages/page.htm"},
        {"webpages/index.htm", "webpages/index.htm"},
        {"webpages/lang/none.htm", nullptr},
        {"webpages/lang/about", nullptr},  // "about" has no variants of its own
        {"webpages/docs", "webpages/docs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* found = find_alternative(&request, c.name);
        EXPECT_EQ(text_of(found), text_of(c.found));
        heap_free(found);
    }
    // A language never leads into another directory.
    write_file("webpages/lang/x.htm.fr", "");
    // With this directory in place, "about.htm." joined to the first language tag would be a
    // working path: three ".." lead from about.htm. through lang and webpages to the home, where
    // outside.txt exists. A tag used unchecked would therefore find that file.
    mkdir("webpages/lang/about.htm.", 0755);
    ASSERT_EQ(parse("/", "Accept-Language: /../../../outside.txt, x/../../../outside.txt\r\n"), 1);
    char* found = find_alternative(&request, "webpages/lang/about.htm");
    EXPECT_EQ(text_of(found), "webpages/lang/about.htm.fr");  // the first variant, not outside.txt
    heap_free(found);
}

// Accept-Language by q-value (highest first, q=0 never, ties in the order given), tags
// without regard to case; without a match the first variant by name rather than a 404.
TEST_F(Resolve, LanguageChoice) {
    // The first variant by name is about.htm.fr, not the English one, because "." sorts before "_"
    // and the separator is compared before the language. It is the answer for "de", for "*",
    // without the field, and even when both languages have q=0. In "EN-gb, En" the first tag has
    // no variant, and the second matches "en".
    struct Case {
        int line;
        const char* languages;  // null: no Accept-Language field
        const char* found;
    } cases[] = {
        {__LINE__, "en;q=0.5, fr;q=0.9", "webpages/lang/about.htm.fr"},
        {__LINE__, "fr;q=0, en", "webpages/lang/about.htm_en"},
        {__LINE__, "fr;q=0.0, en;q=0.001", "webpages/lang/about.htm_en"},
        {__LINE__, "en, fr", "webpages/lang/about.htm_en"},
        {__LINE__, "de;q=0.8, FR;Q=0.8, en;q=0.8", "webpages/lang/about.htm.fr"},
        {__LINE__, "EN-gb, En", "webpages/lang/about.htm_en"},
        {__LINE__, "de", "webpages/lang/about.htm.fr"},
        {__LINE__, "fr;q=0, en;q=0", "webpages/lang/about.htm.fr"},
        {__LINE__, "*", "webpages/lang/about.htm.fr"},
        {__LINE__, nullptr, "webpages/lang/about.htm.fr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string field = c.languages ? std::string("Accept-Language: ") + c.languages + "\r\n" : "";
        ASSERT_EQ(parse("/", field), 1);
        char* found = find_alternative(&request, "webpages/lang/about.htm");
        EXPECT_EQ(text_of(found), text_of(c.found));
        heap_free(found);
    }
    // news.html.de is the only variant of news.htm: found for any language, or none.
    ASSERT_EQ(parse("/", ""), 1);
    char* found = find_alternative(&request, "webpages/lang/news.htm");
    EXPECT_EQ(text_of(found), "webpages/lang/news.html.de");
    heap_free(found);
}

// A clock a minute ahead: every directory counts as unchanged for long enough, so that its
// names are kept from the first read.
struct SettledDirectories {
    SettledDirectories() { dirnames_set_clock([] { return std::time(nullptr) + 60; }); }
    ~SettledDirectories() { dirnames_set_clock(nullptr); }
};

// The kept names' notification queue announcing its events by signal (true), and read at
// every lookup (false).
class ResolveQueue : public Resolve, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        dirnames_use_signal(GetParam());
        Resolve::SetUp();
    }
    void TearDown() override {
        Resolve::TearDown();
        dirnames_use_signal(true);
    }
};
INSTANTIATE_TEST_SUITE_P(Queue, ResolveQueue, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ToldBySignal" : "ReadEachTime";
                         });

// The names of a directory unchanged for a while are kept between lookups: a variant added
// or removed later is seen at the very next lookup.
TEST_P(ResolveQueue, VariantsAddedOrRemovedAreSeenAtOnce) {
    SettledDirectories settled;
    mkdir("webpages/old", 0755);
    write_file("webpages/old/about.htm.fr", "text\n");
    auto age = [](time_t seconds) {  // the directory as if last modified that long ago
        timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "webpages/old", times, 0), 0);
    };
    auto find = [this](const char* name) {
        char* found = find_alternative(&request, name);
        std::string text = text_of(found);
        heap_free(found);
        return text;
    };
    ASSERT_EQ(parse("/", "Accept-Language: en\r\n"), 1);
    age(60);
    EXPECT_EQ(find("webpages/old/about.htm"), "webpages/old/about.htm.fr");
    EXPECT_EQ(find("webpages/old/news.htm"), "(null)");
    write_file("webpages/old/news.htm_en", "text\n");
    write_file("webpages/old/about.htm_en", "text\n");
    EXPECT_EQ(find("webpages/old/news.htm"), "webpages/old/news.htm_en");
    EXPECT_EQ(find("webpages/old/about.htm"), "webpages/old/about.htm_en");
    age(60);  // set back to the time of the first look: the names are read again
    EXPECT_EQ(find("webpages/old/about.htm"), "webpages/old/about.htm_en");
    ASSERT_EQ(unlink("webpages/old/about.htm_en"), 0);
    ASSERT_EQ(unlink("webpages/old/news.htm_en"), 0);
    EXPECT_EQ(find("webpages/old/about.htm"), "webpages/old/about.htm.fr");
    EXPECT_EQ(find("webpages/old/news.htm"), "(null)");
}

// A name found missing is answered from its directory's kept names while the directory stays
// as it was (watched through the notification queue, or checked by its status when watching
// is off); whatever then appears under it (the file, its other extension, a language
// variant, a whole directory put in place) is found by the very next request.
TEST_P(ResolveQueue, MissingFileIsFoundAtTheNextRequestOnceItExists) {
    SettledDirectories settled;
    int stamps = 0;
    // Each state of a directory gets a modification time of its own, as the clock would give
    // it, so that no change falls within the time stamp of the names kept.
    auto stamp = [&stamps](const std::string& dir) {
        timespec times[2] = {{1000000 + stamps, 0}, {1000000 + stamps, 0}};
        ++stamps;
        ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    };
    auto check = [this](const std::string& url) -> std::string {
        if (parse(url, "Accept-Language: fr\r\n") != 1 || request_classify(&request) != CLASS_FILE) return "unparsed";
        int result = request_check_file(&request);
        if (result == CHECK_NOT_FOUND) return "404";
        return result == CHECK_FILE ? text_of(request.file_name) : "result " + std::to_string(result);
    };
    for (bool watching : {true, false}) {
        SCOPED_TRACE(watching ? "watched" : "by status");
        dirnames_set_watching(watching);
        const std::string dir = watching ? "old" : "plain";
        const std::string path = "webpages/" + dir;
        const std::string url = "/" + dir + "/gone.htm";
        mkdir(path.c_str(), 0755);
        stamp(path);
        EXPECT_EQ(check(url), "404");
        if (watching) {
            EXPECT_EQ(dirnames_by_signal(), GetParam());
        }
        uint64_t reads = dirnames_reads();
        EXPECT_EQ(check(url), "404");
        EXPECT_EQ(check(url), "404");
        EXPECT_EQ(dirnames_reads(), reads);  // the kept names answered

        struct Step {
            const char* create;
            const char* remove;
            const char* found;  // a name in the directory, or "404"
        } steps[] = {
            {"gone.htm", nullptr, "gone.htm"},       {nullptr, "gone.htm", "404"},
            {"gone.html", nullptr, "gone.html"},     {"gone.htm.fr", "gone.html", "gone.htm.fr"},
            {nullptr, "gone.htm.fr", "404"},         {"gone.htm_de", nullptr, "gone.htm_de"},
            {nullptr, "gone.htm_de", "404"},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.found);
            if (step.create) write_file(path + "/" + step.create, "text\n");
            if (step.remove) {
                ASSERT_EQ(unlink((path + "/" + step.remove).c_str()), 0);
            }
            stamp(path);
            std::string expected = std::string(step.found) == "404" ? "404" : path + "/" + step.found;
            EXPECT_EQ(check(url), expected);
            EXPECT_EQ(check(url), expected);
        }

        // Another directory put in place of the one whose names are kept, with the same times.
        const std::string other = path + "-new";
        mkdir(other.c_str(), 0755);
        write_file(other + "/gone.htm", "text\n");
        stamp(path);
        EXPECT_EQ(check(url), "404");
        struct stat old_status;
        ASSERT_EQ(stat(path.c_str(), &old_status), 0);
        ASSERT_EQ(rename(path.c_str(), (path + "-older").c_str()), 0);
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        timespec same[2] = {old_status.st_mtim, old_status.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
        EXPECT_EQ(check(url), path + "/gone.htm");

        // A directory that does not exist holds nothing, until it is made.
        const std::string later = "/" + dir + "-later/gone.htm";
        EXPECT_EQ(check(later), "404");
        EXPECT_EQ(check(later), "404");
        mkdir(("webpages" + later.substr(0, later.rfind('/'))).c_str(), 0755);
        write_file("webpages" + later, "text\n");
        EXPECT_EQ(check(later), "webpages" + later);
    }
    dirnames_set_watching(true);
}

// With a host's settings, the parts of an error page that the kept names of their directory
// (or its absence) proved missing are not looked for one by one while those names stand: a
// template written or removed since is used or left by the very next page.
TEST_P(ResolveQueue, ErrorPageSeesTemplatesWrittenSince) {
    SettledDirectories settled;
    request_settings settings{};
    request_settings_load(&settings, config);
    std::vector<char> buffer(RESPONSE_BUFFER_SIZE);
    auto page = [&]() {
        http_request r{};
        r.config = config;
        r.settings = &settings;
        r.protocol = PROTOCOL_HTTP_10;
        r.status = STATUS_NOT_FOUND;
        std::string text = response_header(&r, buffer.data());
        return text.substr(text.find("\r\n\r\n") + 4);
    };
    const std::string builtin = "<HTML><TITLE>Error</TITLE><BODY><H2>\r\nHTTP/1.0 404: Not found\r\n</H2></BODY></HTML>";
    struct Step {
        const char* write;   // a template written, or null
        const char* remove;  // a template removed, or null
        std::string page;
    } steps[] = {
        {nullptr, nullptr, builtin},
        {"errors/text-404.htm", nullptr, "<HTML><TITLE>Error</TITLE><BODY><H2>\r\nWritten since\r\n</H2></BODY></HTML>"},
        {nullptr, "errors/text-404.htm", builtin},
        {"errors/header.htm", nullptr, "Head\r\nHTTP/1.0 404: Not found\r\n</H2></BODY></HTML>"},
        {nullptr, "errors/header.htm", builtin},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.page);
        if (step.write) mkdir("errors", 0755);  // at first there is no such directory at all
        if (step.write) write_file(step.write, std::string(step.write).find("header") != std::string::npos
                                                   ? "Head"
                                                   : "Written since");
        if (step.remove) {
            ASSERT_EQ(unlink(step.remove), 0);
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(page(), step.page);
    }
    response_forget_templates();
}

// A 404 page needs no second look at the notification queue when the request's own lookup
// of its file looked at it; the page of any other request looks again, and so sees a
// template written since.
TEST_P(ResolveQueue, OnlyTheRequestThatLookedSkipsTheSecondLook) {
    SettledDirectories settled;
    mkdir("errors", 0755);
    std::vector<char> buffer(RESPONSE_BUFFER_SIZE);
    auto page_of = [&buffer](http_request* r) {
        r->status = STATUS_NOT_FOUND;
        std::string text = response_header(r, buffer.data());
        return text.substr(text.find("\r\n\r\n") + 4);
    };
    for (int i = 0; i < 2; ++i) {  // the names of both directories kept and watched
        ASSERT_EQ(parse("/none.htm"), 1);
        ASSERT_EQ(request_classify(&request), CLASS_FILE);
        ASSERT_EQ(request_check_file(&request), CHECK_NOT_FOUND);
        EXPECT_EQ(page_of(&request).find("HTTP/1.0 404: Not found"), 38u);
    }
    ASSERT_EQ(parse("/none.htm"), 1);
    ASSERT_EQ(request_classify(&request), CLASS_FILE);
    ASSERT_EQ(request_check_file(&request), CHECK_NOT_FOUND);
    write_file("errors/text-404.htm", "Written since");
    http_request other{};
    other.config = config;
    other.protocol = PROTOCOL_HTTP_10;
    EXPECT_NE(page_of(&other).find("Written since"), std::string::npos);
    response_forget_templates();
}

// A directory changed less than two seconds ago is read at every lookup when it cannot be
// watched, so that a change within the same tick of its time stamps is not missed; watched,
// it is read once and the change is told by the queue.
TEST_F(Resolve, RecentlyChangedDirectoryIsReadEachTimeUnlessWatched) {
    for (bool watching : {false, true}) {
        SCOPED_TRACE(watching ? "watched" : "by status");
        dirnames_set_watching(watching);
        const std::string dir = watching ? "webpages/fresh-watched" : "webpages/fresh";
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/a.htm.fr", "text\n");
        ASSERT_EQ(parse("/", "Accept-Language: fr\r\n"), 1);
        for (int i = 0; i < 2; ++i) {
            uint64_t reads = dirnames_reads();
            char* found = find_alternative(&request, (dir + "/b.htm").c_str());
            EXPECT_EQ(text_of(found), "(null)");
            heap_free(found);
            EXPECT_EQ(dirnames_reads(), reads + (watching && i > 0 ? 0 : 1));
        }
        write_file(dir + "/b.htm.fr", "text\n");
        char* found = find_alternative(&request, (dir + "/b.htm").c_str());
        EXPECT_EQ(text_of(found), dir + "/b.htm.fr");
        heap_free(found);
    }
    dirnames_set_watching(true);
}

// Whatever the URL holds, the file it maps to lies inside the web-pages, CGI or alias directory.
TEST_F(Resolve, NoUrlLeavesItsRoot) {
    // The same climb in different spellings: escaped dots, slashes and backslashes, runs of more
    // than two dots, NUL and control bytes, a doubly escaped "%", empty segments, and ".." behind
    // the alias and CGI prefixes as well as behind an ordinary file.
    const char* const urls[] = {
        "/../outside.txt",
        "/../../../../etc/passwd",
        "/%2e%2e/outside.txt",
        "/%2E%2E%2Foutside.txt",
        "/..%2f..%2foutside.txt",
        "/..%5c..%5coutside.txt",
        "\\..\\outside.txt",
        "/docs/.../outside.txt",
        "/docs/..../..../outside.txt",
        "/....//outside.txt",
        "/./././../outside.txt",
        "/%00/../outside.txt",
        "/..%00/outside.txt",
        "/%2500/../../outside.txt",
        "//outside.txt",
        "///../outside.txt",
        "/docs/..%2F..%2F..%2Fsecret/passwd",
        "/docs2/../../outside.txt",
        "/docs2/..%2f..%2fsecret/passwd",
        "/cgi-bin/../../outside.txt",
        "/cgi-bin/..%2f..%2fsecret/passwd",
        "/cgi-bin/%2e%2e/%2e%2e/outside.txt",
        "/scripts/../../secret/passwd",
        "/%2e%2e%5c%2e%2e%5csecret%5cpasswd",
        "/.%2e/.%2e/outside.txt",
        "/ /../../outside.txt",
        "/docs/\x01/../../outside.txt",
        "/%c0%ae%c0%ae/outside.txt",
        "/docs/index.htm/../../../outside.txt",
    };
    // Compares text only. The root must be followed by "/" or the end, so "webpages2/x" is not
    // within "webpages".
    auto within = [](const std::string& file, const std::string& root) {
        if (file.compare(0, root.size(), root) != 0) return false;
        if (file.size() > root.size() && file[root.size()] != '/') return false;
        for (std::size_t p = root.size(); p < file.size();) {  // no component of dots only
            std::size_t next = file.find('/', p + 1);
            // `p` stands on a "/" and `next` on the following one. For "webpages/docs/x" they are
            // 8 and 13, so the part is the 4 characters from 9, "docs". Empty parts, from a final
            // or doubled "/", are accepted.
            std::string part = file.substr(p + 1, next == std::string::npos ? std::string::npos : next - p - 1);
            if (!part.empty() && part.find_first_not_of('.') == std::string::npos) return false;
            if (next == std::string::npos) break;
            p = next;
        }
        return true;
    };
    int mapped = 0;
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        int parsed = parse(url);
        // Skipping keeps the remaining URLs running; the count after the loop still fails the test
        // if one was skipped.
        if (!parsed || request_classify(&request) == CLASS_REFUSED) continue;
        ++mapped;
        (void)request_check_file(&request);
        // The name must be set whatever the check returned, since most of these files do not exist
        // and the result itself is ignored.
        ASSERT_NE(request.file_name, nullptr);
        std::string file = request.file_name;
        EXPECT_TRUE(within(file, "webpages") || within(file, "cgi-bin") || within(file, "aliasdir"))
            << file;
        char real[4096];
        // realpath follows links and succeeds only for a path that exists, so this second check
        // adds the real location where there is one; other names have only the text check above.
        if (realpath(file.c_str(), real)) {
            std::string found = real;
            EXPECT_EQ(found.find(home_ / "outside"), std::string::npos) << found;
            EXPECT_EQ(found.find(home_ / "secret"), std::string::npos) << found;
        }
    }
    EXPECT_EQ(mapped, static_cast<int>(sizeof urls / sizeof urls[0]));  // none was refused on the way
}

// Ports 80 and 79 are left out of the URL, and a port already in the Host field is not added
// twice. A path that is an absolute URL comes back unchanged, without the suffix. CR and LF turn
// into %0D%0A, so the text cannot start a second header line, and the host is escaped like the
// path. With `translate` at 0 the Host field is ignored and an address is used.
TEST_F(Resolve, FullServerUrl) {
    struct Case {
        int line;
        const char* settings;
        uint16_t port;
        const char* host_field;
        const char* path;
        const char* suffix;
        const char* expected;
    } cases[] = {
        {__LINE__, "", 8080, "www.example.com", "/docs", "/", "http://www.example.com:8080/docs/"},
        {__LINE__, "", 80, "www.example.com", "/docs", "/", "http://www.example.com/docs/"},
        {__LINE__, "", 79, "www.example.com", "docs", "", "http://www.example.com/docs"},
        {__LINE__, "", 8080, "host:8080", "/x", "", "http://host:8080/x"},
        {__LINE__, "", 8080, "h", "ftp://elsewhere/x", "/", "ftp://elsewhere/x"},
        {__LINE__, "", 80, "h", "/a b\r\nSet-Cookie: x", "", "http://h/a%20b%0D%0ASet-Cookie:%20x"},
        {__LINE__, "", 80, "h\"><script>", "/x", "", "http://h%22%3E%3Cscript%3E/x"},
        {__LINE__, "[server]\ntranslate = 0\n", 80, "h", "/x", "", "http://127.0.0.1/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        load_config(c.settings);
        ASSERT_EQ(parse("/", std::string("Host: ") + c.host_field + "\r\n"), 1);
        // After parse, since a fresh record has port 8080.
        request.port = c.port;
        // Hides the fixture's `buffer`, which parse goes on using for the request text.
        char buffer[SERVER_URL_SIZE];
        EXPECT_STREQ(full_server_url(&request, buffer, c.path, c.suffix), c.expected);
    }
    // A very long path is cut, never written beyond the buffer.
    ASSERT_EQ(parse("/", "Host: h\r\n"), 1);
    // Each blank becomes the three characters %20, so the escaped path would need 9000 bytes, far
    // more than SERVER_URL_SIZE.
    std::string long_path(3000, ' ');
    // The 16 extra bytes are a guard zone filled with 'z'. The first of them must survive, and the
    // string must end before it.
    char buffer[SERVER_URL_SIZE + 16];
    std::memset(buffer, 'z', sizeof buffer);
    full_server_url(&request, buffer, long_path.c_str(), "");
    EXPECT_LT(std::strlen(buffer), SERVER_URL_SIZE);
    EXPECT_EQ(buffer[SERVER_URL_SIZE], 'z');
}

// Parsing decodes the URL to "/a b%", which is how the directory is found on disk. The redirect
// has to encode it again, "%" included, or the client's next request would name something else.
TEST_F(Resolve, RedirectEscapesTheDecodedPath) {
    mkdir("webpages/a b%", 0755);
    ASSERT_EQ(parse("/a%20b%25", "Host: h\r\n"), 1);
    ASSERT_EQ(request_classify(&request), CLASS_FILE);
    EXPECT_EQ(request_check_file(&request), CHECK_ERROR);
    EXPECT_EQ(request.status, STATUS_FOUND);
    EXPECT_STREQ(request.url, "http://h:8080/a%20b%25/");
    EXPECT_EQ(request.extension, nullptr);
    // The query goes with the redirect as it was sent.
    ASSERT_EQ(parse("/a%20b%25?x=1+2&y=%41", "Host: h\r\n"), 1);
    ASSERT_EQ(request_classify(&request), CLASS_FILE);
    EXPECT_EQ(request_check_file(&request), CHECK_ERROR);
    EXPECT_STREQ(request.url, "http://h:8080/a%20b%25/?x=1+2&y=%41");
}

TEST_F(Resolve, ServerHostName) {
    ASSERT_EQ(parse("/", "Host: from-field\r\n"), 1);
    EXPECT_STREQ(server_host_name(&request), "from-field");
    ASSERT_EQ(parse("/"), 1);
    EXPECT_STRNE(server_host_name(&request), "");  // the machine's name
    load_config("[server]\nhostname = configured\n");
    // Both sources are present here, so this shows that the configured name wins over the Host
    // field.
    ASSERT_EQ(parse("/", "Host: from-field\r\n"), 1);
    EXPECT_STREQ(server_host_name(&request), "configured");
}

// Lets one more allocation succeed in each round until the redirect is complete. In the rounds
// before that, the check must report the shortage by its status and not return a half-built
// result.
TEST_F(Resolve, MemoryShortInCheckFile) {
    for (uint32_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(parse("/docs", "Host: h\r\n"), 1);
        ASSERT_EQ(request_classify(&request), CLASS_FILE);
        // Armed only now, so that the failure falls in request_check_file and not in parsing or
        // classification.
        heap_fail_after(n);
        int result = request_check_file(&request);
        // Cleared before the results are examined and before the next round parses again, as
        // parsing needs memory itself.
        heap_fail_clear();
        // The status decides, because the finished redirect and the shortage both return
        // CHECK_ERROR.
        if (request.status == STATUS_FOUND) {
            EXPECT_EQ(result, CHECK_ERROR);
            EXPECT_STREQ(request.url, "http://h:8080/docs/");
            break;
        }
        EXPECT_EQ(result, CHECK_ERROR);
        EXPECT_EQ(request.status, STATUS_OVERLOADED);
        // Ends the loop if the redirect never succeeds, however much memory is allowed.
        ASSERT_LT(n, 50u);
    }
}

}  // namespace

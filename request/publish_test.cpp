/*
 * Runs publish_request against real files under a relative web/ and judges it by the returned
 * status and by the whole directory tree. A helper builds the request text, parses it, maps the
 * path to a file and publishes it. Snapshots of the tree taken before the call, edited with the
 * changes a case expects, are compared with the tree afterwards, so a stray temporary file fails a
 * case just as a wrong content does. The tests rebuild the tree between requests where one could
 * disturb the next. Further tests provoke a failing write and failing allocations in the middle of
 * an update.
 */
#include "request/publish.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "tests/request_support.h"
#include "util/memory.h"

namespace {

// A web root web/ with docs/a.htm, docs/b.htm, docs/sub/ and secret.htm beside docs/.
class Publish : public RequestTest {
protected:
    void SetUp() override {
        // Checked first because every path here is relative: without a working directory of its
        // own, restore would delete and rebuild web/ wherever the test happens to run.
        ASSERT_TRUE(home_.ok());
        RequestTest::SetUp();
        restore();
    }
    void restore() {
        std::error_code ignored;
        // The error can be ignored: if anything of the old tree is left, web still exists and the
        // mkdir that follows fails its assertion.
        std::filesystem::remove_all("web", ignored);
        ASSERT_EQ(mkdir("web", 0755), 0);
        ASSERT_EQ(mkdir("web/docs", 0755), 0);
        ASSERT_EQ(mkdir("web/docs/sub", 0755), 0);
        // Each file has its own content, so that a comparison shows which file ended up where:
        // "old-a" in b.htm can only have come from a.htm.
        write_file("web/docs/a.htm", "old-a");
        write_file("web/docs/b.htm", "old-b");
        write_file("web/secret.htm", "secret");
    }
    // Parses the request (path under /docs/), maps it to web/ and publishes it.
    int publish(const std::string& method, const std::string& path, const std::string& fields,
                const std::string& body = "") {
        fresh();
        text = method + " " + path + " HTTP/1.0\r\n" + fields + "\r\n" + body;
        // The length is set by hand because the test requests carry no Content-Length field.
        request.content_length = static_cast<uint32_t>(body.size());
        // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not
        // compile in a function that returns int.
        EXPECT_EQ(request_parse(&request, text.data(), static_cast<uint32_t>(text.size())), 1);
        request.file_name = heap_strdup(nullptr, ("web" + path).c_str());
        int result = publish_request(&request);
        // Holds for every request sent through this helper. Statuses are small codes in rising
        // order, not HTTP numbers: 4 (204) must give 0, while 9 (400) and above must give -1.
        EXPECT_EQ(result, request.status >= STATUS_BAD_REQUEST ? -1 : 0);
        return request.status;
    }
    // Every file under web/ with its content ("/" for a directory).
    static std::map<std::string, std::string> tree() {
        // Keys are paths such as "web/docs/a.htm". Directories are listed as well, so one that
        // vanishes or is replaced by a file shows up as a difference.
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator("web"))
            files[e.path().string()] = e.is_directory() ? "/" : read_file(e.path().string());
        return files;
    }

    TempWorkDir home_{"publish"};
    // A member and not a local of publish, so that the buffer handed to request_parse is still
    // there when the helper has returned.
    std::string text;
};

TEST_F(Publish, MethodsFieldsAndStatuses) {
    struct Case {
        // The source line of the row, which SCOPED_TRACE prints so that a failure can be traced to
        // its case.
        int line;
        const char* method;
        const char* path;
        const char* fields;
        const char* body;
        uint16_t status;
        std::map<std::string, std::string> changed;  // file -> content ("" gone, "/" directory)
    };
    // An empty last column means that the tree must stay as it was. Of two refused Content- fields
    // the later one decides: Content-Foo then Content-Range gives 501, the reverse order 400, and
    // a destination outside the directory turns either into 403. Content-Location wins over
    // Destination, and Destination over New-URI. Overwrite: F gives 412 only where the target
    // exists; MOVE and COPY without a destination aim at the file itself and give 403.
    const Case cases[] = {
        {__LINE__, "PUT", "/docs/a.htm", "", "new", STATUS_OK, {{"web/docs/a.htm", "new"}}},
        {__LINE__, "PUT", "/docs/n.htm", "", "x", STATUS_CREATED, {{"web/docs/n.htm", "x"}}},
        {__LINE__, "PUT", "/docs/n.htm", "", "", STATUS_NO_CONTENT, {{"web/docs/n.htm", "(empty)"}}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Type: text/html\r\nContent-Language: en\r\nContent-MD5: x\r\n", "t",
         STATUS_OK, {{"web/docs/a.htm", "t"}}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Range: bytes 0-1/2\r\n", "ab", STATUS_NOT_IMPLEMENTED, {}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Encoding: gzip\r\n", "ab", STATUS_NOT_IMPLEMENTED, {}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Base: /\r\n", "ab", STATUS_NOT_IMPLEMENTED, {}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Foo: 1\r\n", "ab", STATUS_BAD_REQUEST, {}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Foo: 1\r\nContent-Range: x\r\n", "ab", STATUS_NOT_IMPLEMENTED, {}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Range: x\r\nContent-Foo: 1\r\n", "ab", STATUS_BAD_REQUEST, {}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Foo: 1\r\nDestination: /elsewhere/x\r\n", "ab", STATUS_FORBIDDEN, {}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Location: b.htm\r\n", "zz", STATUS_OK, {{"web/docs/b.htm", "zz"}}},
        {__LINE__, "PUT", "/docs/a.htm", "Content-Location: c.htm\r\nDestination: d.htm\r\nNew-URI: e.htm\r\n", "1",
         STATUS_CREATED, {{"web/docs/c.htm", "1"}}},
        {__LINE__, "PUT", "/docs/a.htm", "Destination: d.htm\r\nNew-URI: e.htm\r\n", "2", STATUS_CREATED,
         {{"web/docs/d.htm", "2"}}},
        {__LINE__, "PUT", "/docs/a.htm", "New-URI: /docs/e.htm\r\n", "3", STATUS_CREATED, {{"web/docs/e.htm", "3"}}},
        {__LINE__, "PUT", "/docs/a.htm", "Destination: sub\r\n", "4", STATUS_FORBIDDEN, {}},
        {__LINE__, "DELETE", "/docs/a.htm", "", "", STATUS_OK, {{"web/docs/a.htm", ""}}},
        {__LINE__, "DELETE", "/docs/none.htm", "", "", STATUS_NOT_FOUND, {}},
        {__LINE__, "DELETE", "/docs/a.htm", "Destination: b.htm\r\n", "", STATUS_OK, {{"web/docs/b.htm", ""}}},
        {__LINE__, "DELETE", "/docs/a.htm", "Destination: sub\r\n", "", STATUS_FORBIDDEN, {}},
        {__LINE__, "MOVE", "/docs/a.htm", "Destination: c.htm\r\n", "", STATUS_OK,
         {{"web/docs/a.htm", ""}, {"web/docs/c.htm", "old-a"}}},
        {__LINE__, "MOVE", "/docs/a.htm", "Destination: b.htm\r\n", "", STATUS_OK,
         {{"web/docs/a.htm", ""}, {"web/docs/b.htm", "old-a"}}},
        {__LINE__, "MOVE", "/docs/a.htm", "Destination: b.htm\r\nOverwrite: T\r\n", "", STATUS_OK,
         {{"web/docs/a.htm", ""}, {"web/docs/b.htm", "old-a"}}},
        {__LINE__, "MOVE", "/docs/a.htm", "Destination: b.htm\r\nOverwrite: F\r\n", "", STATUS_PRECONDITION_FAILED, {}},
        {__LINE__, "MOVE", "/docs/a.htm", "Destination: b.htm\r\nOverwrite: \"false\"\r\n", "",
         STATUS_PRECONDITION_FAILED, {}},
        {__LINE__, "MOVE", "/docs/a.htm", "Destination: c.htm\r\nOverwrite: F\r\n", "", STATUS_OK,
         {{"web/docs/a.htm", ""}, {"web/docs/c.htm", "old-a"}}},
        {__LINE__, "MOVE", "/docs/a.htm", "Destination: /docs/a.htm\r\n", "", STATUS_FORBIDDEN, {}},
        {__LINE__, "MOVE", "/docs/a.htm", "", "", STATUS_FORBIDDEN, {}},
        {__LINE__, "MOVE", "/docs/none.htm", "Destination: c.htm\r\n", "", STATUS_NOT_FOUND, {}},
        {__LINE__, "MOVE", "/docs/a.htm", "Destination: /other/a.htm\r\n", "", STATUS_FORBIDDEN, {}},
        {__LINE__, "MOVE", "/docs/a.htm", "Destination: sub\r\n", "", STATUS_FORBIDDEN, {}},
        {__LINE__, "COPY", "/docs/a.htm", "Destination: c.htm\r\n", "", STATUS_OK, {{"web/docs/c.htm", "old-a"}}},
        {__LINE__, "COPY", "/docs/a.htm", "Destination: b.htm\r\n", "", STATUS_OK, {{"web/docs/b.htm", "old-a"}}},
        {__LINE__, "COPY", "/docs/a.htm", "Destination: b.htm\r\nOverwrite: f\r\n", "", STATUS_PRECONDITION_FAILED, {}},
        {__LINE__, "COPY", "/docs/none.htm", "Destination: c.htm\r\n", "", STATUS_NOT_FOUND, {}},
        {__LINE__, "COPY", "/docs/a.htm", "", "", STATUS_FORBIDDEN, {}},  // onto itself: the file stays
        {__LINE__, "COPY", "/docs/a.htm", "Destination: sub\r\n", "", STATUS_FORBIDDEN, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        restore();
        // Taken before the request and then edited, so files that the row does not mention are
        // checked too. For a MOVE of a.htm to b.htm, a.htm is erased here and b.htm becomes
        // "old-a".
        auto expected = tree();
        for (const auto& [name, content] : c.changed) {
            if (content.empty()) {
                expected.erase(name);
            } else {
                // An empty string already stands for a deleted file, so a file that exists with no
                // bytes needs the marker "(empty)".
                expected[name] = content == "(empty)" ? "" : content;
            }
        }
        EXPECT_EQ(publish(c.method, c.path, c.fields, c.body), c.status);
        EXPECT_EQ(tree(), expected);
    }
}

// No destination field reaches a file outside the request's directory, and a last component
// that is no file name of its own is refused.
TEST_F(Publish, HostileDestinations) {
    // Longer than Linux accepts for a file name (255 bytes) or a path (4096).
    const std::string longer(5000, 'n');
    std::string climb;
    // 1000 times three bytes: a climb of 3000 bytes, far more steps than the directory is deep.
    for (int i = 0; i < 1000; ++i) climb += "../";
    // Covers other hosts and a scheme without a host, climbs written plainly, with backslashes and
    // with escaped dots, the directory itself, names in a subdirectory, a doubled slash, a
    // directory differing only in case, and control bytes in the name.
    const std::string refused[] = {
        "http://evil.example/docs/b.htm", "//evil.example/docs/b.htm", "http:b.htm", "../secret.htm",
        "/docs/../secret.htm", "/docs/sub/../../secret.htm", "/secret.htm", "..\\secret.htm", "sub\\..\\..\\x",
        "%2e%2e/secret.htm", "/docs/", "/docs/.", "/docs/..", ".", "..", "sub/", "sub/x.htm", "/docs//x.htm",
        "/DOCS/x.htm", climb + "secret.htm", longer, "b\x01.htm", "/docs/x\x7f",
    };
    for (const char* method : {"PUT", "MOVE", "COPY", "DELETE"}) {
        for (const std::string& destination : refused) {
            // Cut to 60 characters, so that the names of thousands of bytes do not flood the
            // output.
            SCOPED_TRACE(std::string(method) + " " + destination.substr(0, 60));
            restore();
            auto before = tree();
            int status = publish(method, "/docs/a.htm", "Destination: " + destination + "\r\n", "body");
            // (A DELETE of a name too long for any file finds nothing to delete.)
            bool nothing = std::string(method) == "DELETE" && destination == longer && status == STATUS_NOT_FOUND;
            EXPECT_TRUE(status == STATUS_FORBIDDEN || nothing) << status;
            // Checked for the 404 case too: whatever the status, a refused request changes
            // nothing.
            EXPECT_EQ(tree(), before);
        }
    }
    // An escape in the last component is a name of the directory, taken as it stands.
    restore();
    EXPECT_EQ(publish("COPY", "/docs/a.htm", "Destination: ..%2fsecret.htm\r\n"), STATUS_OK);
    EXPECT_EQ(read_file("web/docs/..%2fsecret.htm"), "old-a");
    // Were %2f decoded, the name would be ../secret.htm and the copy would have replaced this
    // file.
    EXPECT_EQ(read_file("web/secret.htm"), "secret");
}

// The explicit length 11 (4 + 2 + 1 + 4) keeps the zero byte and the text behind it; without it
// the string would end after "line\r\n".
TEST_F(Publish, PutStoresExactlyTheBodyAndCountsIt) {
    // In memory: the bytes as they came, zero bytes included.
    const std::string body = std::string("line\r\n\0tail", 11) + std::string(1500, 'k');
    // The remainder starts close to its limit of 1023, so that the body has to carry into the
    // kilobytes: 7 + 2 = 9.
    transferred = {7, 1000};
    EXPECT_EQ(publish("PUT", "/docs/a.htm", "", body), STATUS_OK);
    EXPECT_EQ(read_file("web/docs/a.htm"), body);
    EXPECT_EQ(transferred.kilobytes, 9u);  // 1000 + 1511 = 2 * 1024 + 463
    EXPECT_EQ(transferred.remainder, 463);
    // From the body file: its bytes, nothing added.
    fresh();
    // Written outside web/, so it does not count among the files checked there. This part does
    // without the helper, which sets no post_file.
    write_file("body.tmp", "from the file");
    text = "PUT /docs/b.htm HTTP/1.0\r\n\r\n";
    request.post_file = heap_strdup(nullptr, "body.tmp");
    // The length of "from the file".
    request.content_length = 13;
    ASSERT_EQ(request_parse(&request, text.data()), 1);
    request.file_name = heap_strdup(nullptr, "web/docs/b.htm");
    EXPECT_EQ(publish_request(&request), 0);
    EXPECT_EQ(request.status, STATUS_OK);
    EXPECT_EQ(read_file("web/docs/b.htm"), "from the file");
    // The replaced file keeps its mode; nothing is left beside it.
    ASSERT_EQ(chmod("web/docs/a.htm", 0640), 0);
    EXPECT_EQ(publish("PUT", "/docs/a.htm", "", "again"), STATUS_OK);
    struct stat st;
    ASSERT_EQ(stat("web/docs/a.htm", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::size_t entries = 0;
    // Not recursive, and sub/ adds 0 as it is no regular file: a.htm and b.htm make 2, and a
    // forgotten temporary file would make 3.
    for (const auto& e : std::filesystem::directory_iterator("web/docs")) entries += e.is_regular_file();
    EXPECT_EQ(entries, 2u);
}

// A write that fails (the file-size limit stands in for a full disk) leaves the old file whole
// and no temporary file behind.
TEST_F(Publish, FailedWriteLeavesTheOldFile) {
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with an
    // error that the code can handle.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto files = tree();
    int put = publish("PUT", "/docs/a.htm", "", std::string(5000, 'w'));
    int copy = STATUS_OK;
    {
        // The 5000-byte source is itself above the limit of 1000, so the old limit has to return
        // while it is written.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
        write_file("web/docs/big.htm", std::string(5000, 'g'));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        copy = publish("COPY", "/docs/big.htm", "Destination: a.htm\r\n");
    }
    // Limit and handler belong to the whole process and would affect later tests, so both are put
    // back before the results are judged.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(put, STATUS_FORBIDDEN);
    EXPECT_EQ(copy, STATUS_FORBIDDEN);
    auto expected = files;
    // The source of the failed COPY must be whole, and a.htm must still hold what it had before
    // both requests.
    expected["web/docs/big.htm"] = std::string(5000, 'g');
    EXPECT_EQ(tree(), expected);
}

// Repeats the same COPY with the allocation failure set one step later each round, until a round
// succeeds. In this way each point at which memory can run out is met in turn.
TEST_F(Publish, MemoryShortLeavesNothingBehind) {
    for (int n = 0;; ++n) {
        restore();
        fresh();
        text = "COPY /docs/a.htm HTTP/1.0\r\nDestination: c.htm\r\n\r\n";
        ASSERT_EQ(request_parse(&request, text.data()), 1);
        request.file_name = heap_strdup(nullptr, "web/docs/a.htm");
        // Taken after the request is set up, so that only what publish_request itself allocates
        // and keeps is measured.
        HeapMark mark;
        heap_fail_after(n);
        int result = publish_request(&request);
        // Cleared before anything else runs, because the checks and the next round's setup need
        // allocations that succeed.
        heap_fail_clear();
        mark.expect_back();
        if (result == 0) {
            EXPECT_EQ(read_file("web/docs/c.htm"), "old-a");
            break;
        }
        EXPECT_FALSE(file_exists("web/docs/c.htm"));
        // Ends the loop with a failure if the COPY never succeeds, where it would otherwise run
        // forever.
        ASSERT_LT(n, 50);
    }
}

}  // namespace

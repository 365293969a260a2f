/*
 * Lists real directories in a temporary home and compares the generated page, the changed request
 * fields and the state after failures. directory() prepares a request record, list() runs
 * list_directory on it and reads back the page that file_name then names. File times are set to
 * fixed stamps and the time zone to UTC, so that whole pages can be compared byte for byte. Tests
 * change the shared configuration before they list.
 */
#include "request/listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/request_support.h"
#include "util/memory.h"

namespace {

constexpr time_t STAMP = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const std::string DATE = "Sun, 06 Nov 1994 08:49:37 GMT";

// A home of its own as the current directory (with temp/ for the page files), a
// configuration and a request record for a directory.
class Listing : public RequestTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        ASSERT_EQ(mkdir("temp", 0755), 0);
        // The base class comes before symtab_put, which needs its `config`.
        RequestTest::SetUp();
        symtab_put(config, "server:temp-dir", "temp");
    }
    // The record as the connection thread hands it over for the directory `dir` at `url`.
    void directory(const char* dir, const char* url, uint32_t socket = 42) {
        fresh();
        // Both strings come from heap_strdup because list_directory releases them with heap_free
        // when it succeeds.
        request.file_name = heap_strdup(nullptr, dir);
        request.url = heap_strdup(nullptr, url);
        request.socket = socket;
        request.file_size = 4096;
    }
    void file(const std::string& name, std::size_t size) {
        write_file(name, std::string(size, 'f'));
        // The time is set after writing, since writing changes it.
        set_file_time(name, STAMP);
    }
    // Lists and returns the page (or "<none>" when nothing was written).
    std::string list() {
        if (list_directory(&request) != 1) return "<none>";
        return read_file(request.file_name);
    }

    // A zone with offset 0 keeps the machine's own setting out of the dates.
    TimeZone zone_{"UTC0"};
    TempWorkDir home_{"listing"};
};

std::string blanks(std::size_t n) { return std::string(n, ' '); }

TEST_F(Listing, PageIsLaidOutByteForByte) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(mkdir("sub/zeta", 0755), 0);
    file("sub/a.htm", 5);
    // This size and the next lie on either side of the limit for showing bytes: 99998 stays in
    // bytes, 99999 / 1024 gives 97 Kb.
    file("sub/B.txt", 99998);
    file("sub/c.bin", 99999);
    file("sub/.hidden", 3);
    file("sub/50% off.htm", 2);
    file("sub/x<y>&\"'z.htm", 1);
    write_file("sub/huge.iso", "");
    // 102400000 / 1024 is 100000, too large for the Kb form, so the row must read 97 Mb.
    ASSERT_EQ(truncate("sub/huge.iso", 102400000), 0);  // sparse: takes no room
    set_file_time("sub/huge.iso", STAMP);
    set_file_time("sub/zeta", STAMP);

    directory("sub", "/docs/sub/");
    const std::string page = list();
    // Blanks fill each name up to 20 characters, counted before escaping: `x<y>&"'z.htm` has 12
    // and gets 8. The hidden file has no row, the directory comes first, and a.htm stands before
    // B.txt, so capitals do not affect the order.
    const std::string expected =
        "<HTML><BODY><H2>File list of /docs/sub/ directory</H2><PRE><B>Name" + blanks(16) +
        "Size         Last Modified<BR><HR>"
        "<A HREF=\"/docs/\">/docs/</A>\r\n\r\n"
        "<A HREF=\"/docs/sub/zeta\">zeta</A>" + blanks(16) + "Directory    " + DATE + "\r\n"
        "<A HREF=\"/docs/sub/50%25%20off.htm\">50% off.htm</A>" + blanks(9) + "    2 bytes  " + DATE + "\r\n"
        "<A HREF=\"/docs/sub/a.htm\">a.htm</A>" + blanks(15) + "    5 bytes  " + DATE + "\r\n"
        "<A HREF=\"/docs/sub/B.txt\">B.txt</A>" + blanks(15) + "99998 bytes  " + DATE + "\r\n"
        "<A HREF=\"/docs/sub/c.bin\">c.bin</A>" + blanks(15) + "   97 Kb     " + DATE + "\r\n"
        "<A HREF=\"/docs/sub/huge.iso\">huge.iso</A>" + blanks(12) + "   97 Mb     " + DATE + "\r\n"
        "<A HREF=\"/docs/sub/x%3Cy%3E%26%22%27z.htm\">x&lt;y&gt;&amp;&quot;&#39;z.htm</A>" + blanks(8) +
        "    1 bytes  " + DATE + "\r\n"
        "</PRE>\r\n"
        "<P><I>Powered by <A HREF=\"http://www.orvane.example/\">the Orvane web server</A></I>\r\n"
        "</BODY></HTML>\r\n";
    EXPECT_EQ(page, expected);

    // The request now serves the page, and its end removes it.
    EXPECT_STREQ(request.file_name, "temp/tmp00042.htm");
    EXPECT_STREQ(request.url, "/tmp00042.htm");
    EXPECT_STREQ(request.extension, ".htm");
    EXPECT_EQ(request.temp_file, 1);
    EXPECT_EQ(request.file_size, static_cast<int32_t>(expected.size()));
    // Ending the request must delete the page file along with the record's strings.
    request_reset(&request);
    EXPECT_FALSE(file_exists("temp/tmp00042.htm"));
}

TEST_F(Listing, LongNamesWidenTheColumnAndTheRootHasNoParent) {
    ASSERT_EQ(mkdir("root", 0755), 0);
    const std::string long_name = "a-rather-long-file-name-of-30.x";  // 31 characters
    file("root/" + long_name, 7);
    file("root/b", 100);
    symtab_put(config, "server:advertize", "0");
    directory("root", "/", 7);
    // The 31 characters of the long name set the width: 27 blanks after "Name", none after the
    // long name and 30 after "b". For the URL "/" there is no row leading upwards.
    EXPECT_EQ(list(),
              "<HTML><BODY><H2>File list of / directory</H2><PRE><B>Name" + blanks(27) +
                  "Size         Last Modified<BR><HR>"
                  "<A HREF=\"/" + long_name + "\">" + long_name + "</A>" + "    7 bytes  " + DATE + "\r\n"
                  "<A HREF=\"/b\">b</A>" + blanks(30) + "  100 bytes  " + DATE + "\r\n"
                  "</PRE>\r\n</BODY></HTML>\r\n");
    EXPECT_STREQ(request.file_name, "temp/tmp00007.htm");
}

TEST_F(Listing, EmptyDirectoryHasHeadingAndParentOnly) {
    ASSERT_EQ(mkdir("empty", 0755), 0);
    symtab_put(config, "server:advertize", "0");
    directory("empty", "/a/b/");
    // Without entries the column keeps its minimum of 20, hence 16 blanks, and "/a/b/" still gets
    // its link to "/a/".
    EXPECT_EQ(list(), "<HTML><BODY><H2>File list of /a/b/ directory</H2><PRE><B>Name" + blanks(16) +
                          "Size         Last Modified<BR><HR><A HREF=\"/a/\">/a/</A>\r\n\r\n</PRE>\r\n</BODY></HTML>\r\n");
}

// The order of the names for each sort key: directories always first.
TEST_F(Listing, SortKeys) {
    ASSERT_EQ(mkdir("s", 0755), 0);
    ASSERT_EQ(mkdir("s/Dir", 0755), 0);
    struct File {
        const char* name;
        std::size_t size;
        time_t when;
    };
    // By name the order is A, b, c; by size and by time it is A, c, b; by extension it is gif,
    // htm, txt. In the table below a capital key reverses the files, while Dir stays in front.
    for (const File& f : {File{"b.txt", 30, STAMP + 7200}, File{"A.htm", 10, STAMP}, File{"c.gif", 20, STAMP + 3600}}) {
        write_file(std::string("s/") + f.name, std::string(f.size, 'x'));
        set_file_time(std::string("s/") + f.name, f.when);
    }
    struct Case {
        const char* keys;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"n", {"Dir", "A.htm", "b.txt", "c.gif"}},  {"N", {"Dir", "c.gif", "b.txt", "A.htm"}},
        {"s", {"Dir", "A.htm", "c.gif", "b.txt"}},  {"S", {"Dir", "b.txt", "c.gif", "A.htm"}},
        {"t", {"Dir", "A.htm", "c.gif", "b.txt"}},  {"T", {"Dir", "b.txt", "c.gif", "A.htm"}},
        {"xn", {"Dir", "c.gif", "A.htm", "b.txt"}}, {"Xn", {"Dir", "b.txt", "A.htm", "c.gif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        symtab_put(config, "server:dirsort", c.keys);
        directory("s", "/s/");
        std::string page = list();
        std::vector<std::string> names;
        // A quote or '>' within a name is written as an entity, so this pair of characters occurs
        // only at the end of a link's opening tag. The text from there to "</A>" is the name
        // shown.
        for (std::size_t at = page.find("\">"); at != std::string::npos; at = page.find("\">", at + 1)) {
            std::size_t end = page.find("</A>", at);
            std::string name = page.substr(at + 2, end - at - 2);
            // Leaves out the link to the parent, which is "/" for the URL "/s/", and the one in
            // the "Powered by" line.
            if (name != "/" && name.find("Orvane") == std::string::npos) names.push_back(name);
        }
        EXPECT_EQ(names, c.order);
    }
}

TEST_F(Listing, FailuresLeaveTheRequestAsItWas) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    file("d/f.htm", 1);
    // No directory.
    directory("missing", "/missing/");
    EXPECT_EQ(list_directory(&request), 0);
    EXPECT_STREQ(request.file_name, "missing");
    EXPECT_STREQ(request.url, "/missing/");
    EXPECT_EQ(request.temp_file, 0);
    // The page file cannot be made: its name is taken by a directory.
    ASSERT_EQ(mkdir("temp/tmp00042.htm", 0755), 0);
    // unlink cannot clear away a directory, so the page cannot be created and the request must
    // keep its old name.
    directory("d", "/d/");
    EXPECT_EQ(list_directory(&request), 0);
    EXPECT_STREQ(request.file_name, "d");
    EXPECT_EQ(request.temp_file, 0);
    // Frees the name again for the link made below.
    ASSERT_EQ(rmdir("temp/tmp00042.htm"), 0);
    // A file of that name left behind (or a link put there) is replaced, never written through.
    write_file("outside.htm", "keep");
    // A link's target is resolved from the directory holding the link, so "../outside.htm" means
    // the file just written in the home directory.
    ASSERT_EQ(symlink("../outside.htm", "temp/tmp00042.htm"), 0);
    directory("d", "/d/");
    EXPECT_EQ(list_directory(&request), 1);
    // Had the page been written through the link, this text would be gone.
    EXPECT_EQ(read_file("outside.htm"), "keep");
    // Memory short at every step: nothing is left behind.
    for (int n = 0;; ++n) {
        directory("d", "/d/");
        // Taken after directory() so that the record's own strings are not counted, only what
        // list_directory allocates.
        HeapMark before;
        heap_fail_after(n);
        int result = list_directory(&request);
        heap_fail_clear();
        // A success keeps its page and new strings, so the checks below apply to failed rounds
        // only.
        if (result == 1) break;
        EXPECT_STREQ(request.file_name, "d");
        EXPECT_FALSE(file_exists("temp/tmp00042.htm"));
        // A failed call must have given back everything it allocated, at whichever step the memory
        // ran out.
        before.expect_back();
        // Ends the test if no round succeeds, instead of looping for ever.
        ASSERT_LT(n, 50);
    }
}

}  // namespace

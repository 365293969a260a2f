// Files and paths: dot resolution, names, devices, lines, loads, copies, search and cycling.
#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/util_support.h"
#include "util/dates.h"
#include "util/memory.h"

namespace {

// A fresh directory that is also the current one while a test runs.
class FilesTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no test runs in some other current directory.
    // The heap is marked after the directory exists, so the balance checked in TearDown covers
    // only what the test itself allocates.
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        heap_.mark();
    }
    // Passing null takes fake_clock away again, because the cycling tests install it in state that
    // outlives them. A test that forgets heap_free on a block from file_load_block or
    // dir_get_current fails here rather than in its body.
    void TearDown() override {
        date_clock_set(nullptr);
        heap_.expect_back();
    }

    // Declared before heap_, so it is built first and destroyed last. The relative names used in
    // the tests resolve inside it.
    TempWorkDir home_{"files"};
    HeapMark heap_;
};

// --- dot resolution -------------------------------------------------------------------

TEST(PathResolveDots, Table) {
    // Each row stores its own __LINE__, so a failure message points at the row and not at the loop
    // that all rows share.
    struct Case {
        int line;
        const char* in;
        const char* out;
    };
    // Three dots remove two components, so "a/b/c/.../d" loses "c" and "b" and gives "a/d". When
    // the dots come last, the separator before the removed component stays: "/a/b/.." gives "/a/".
    // In "/a//../b" the empty component between the two slashes is the one removed, so "a"
    // survives. Either separator ends a component, and the one that was written is kept.
    const Case cases[] = {
        {__LINE__, "a/b/../c", "a/c"},
        {__LINE__, "a/./b", "a/b"},
        {__LINE__, "/../x", "/x"},
        {__LINE__, "x/../../y", "y"},
        {__LINE__, "../a", "a"},
        {__LINE__, "a/b/c/.../d", "a/d"},
        {__LINE__, "/a/b/c/..../d", "/d"},
        {__LINE__, "/a/b/..", "/a/"},
        {__LINE__, "/a/b/../", "/a/"},
        {__LINE__, "/docs/./", "/docs/"},
        {__LINE__, ".", ""},
        {__LINE__, "/.", "/"},
        {__LINE__, "/..", "/"},
        {__LINE__, "/../../../etc/passwd", "/etc/passwd"},
        {__LINE__, "/a/../../b/../../c", "/c"},
        {__LINE__, "/..\\..\\etc", "/etc"},
        {__LINE__, "\\..\\x", "\\x"},
        {__LINE__, "a\\b\\..\\c", "a\\c"},
        {__LINE__, "/a//../b", "/a/b"},
        {__LINE__, "/.htaccess", "/.htaccess"},
        {__LINE__, "/..x/y", "/..x/y"},
        {__LINE__, "/a../b", "/a../b"},
        {__LINE__, "/a/..b/../c", "/a/c"},
        {__LINE__, "/a/b.../", "/a/b.../"},
        {__LINE__, "", ""},
        {__LINE__, "/", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.in);
        const char* got = path_resolve_dots(c.in);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.out);
    }
    EXPECT_EQ(path_resolve_dots(nullptr), nullptr);
}

TEST(PathResolveDots, LongPaths) {
    // The limit counts characters without the terminating zero: 2047 are accepted whole, and one
    // more is refused with null instead of being cut.
    std::string fits(PATH_RESULT_MAX, 'a');
    ASSERT_NE(path_resolve_dots(fits.c_str()), nullptr);
    EXPECT_EQ(std::strlen(path_resolve_dots(fits.c_str())), PATH_RESULT_MAX);
    std::string too_long(PATH_RESULT_MAX + 1, 'a');
    EXPECT_EQ(path_resolve_dots(too_long.c_str()), nullptr);
    // A long input whose result is short is resolved.
    std::string climbs = "/x";
    while (climbs.size() < 3 * PATH_RESULT_MAX) climbs += "/a/..";
    // The input has grown past 6141 characters, but each "/a/.." takes back the component it adds,
    // so only "/x/" is left. The limit must therefore be applied to the result and not to the
    // input's length.
    EXPECT_STREQ(path_resolve_dots(climbs.c_str()), "/x/");
}

// Every path built from these pieces keeps its root and ends with no component of dots.
TEST(PathResolveDots, NeverClimbsAboveTheRoot) {
    // Pieces are joined without a separator, so neighbours merge into new components: ".." and "."
    // become "...", while "b." and ".." become "b...", which is an ordinary name and must be kept.
    const char* pieces[] = {"..", ".", "...", "a", "..x", "/", "\\", "b."};
    constexpr int count = sizeof pieces / sizeof pieces[0];
    int checked = 0;
    for (int length = 1; length <= 5; ++length) {
        // Becomes 8 to the power of length, the number of ways to fill that many places from the
        // eight pieces.
        int combinations = 1;
        for (int i = 0; i < length; ++i) combinations *= count;
        for (int n = 0; n < combinations; ++n) {
            std::string path = "/";
            // Reads n as a number in base 8 whose digits choose the pieces, lowest digit first.
            // For length 2 and n = 10 the digits are 2 and 1, which pick "..." and "." and give
            // the path "/....".
            for (int i = 0, k = n; i < length; ++i, k /= count) path += pieces[k % count];
            const char* got = path_resolve_dots(path.c_str());
            // The longest path built here has 16 characters, so a null cannot be blamed on the
            // length limit.
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got[0], '/') << path;
            std::string component;
            // The loop has no end condition because the zero byte must first close the last
            // component; the break comes after that check.
            for (const char* p = got;; ++p) {
                if (*p == '/' || *p == '\\' || !*p) {
                    // An empty component is not a failure: the leading '/' produces one, and so do
                    // doubled separators and a trailing one.
                    bool dots_only = !component.empty() && component.find_first_not_of('.') == std::string::npos;
                    ASSERT_FALSE(dots_only) << path << " gave " << got;
                    component.clear();
                    if (!*p) break;
                } else {
                    component += *p;
                }
            }
            ++checked;
        }
    }
    // The full run is 8 + 64 + 512 + 4096 + 32768 = 37448 paths. Stopping at length 4 would check
    // only 4680, so this catches a loop that was cut short by a later change.
    EXPECT_GT(checked, 30000);
}

TEST(PathCombine, Table) {
    struct Case {
        int line;
        const char* base;
        const char* path;
        const char* out;
    };
    // Dots are resolved after joining, so ".." in the path can remove components of the base:
    // "/www" with "../etc" becomes "/www/../etc/" and then "/etc/". A caller that needs the result
    // below the base has to check that itself. An empty base adds no leading '/', and the closing
    // separator is '/' even after a path written with backslashes.
    const Case cases[] = {
        {__LINE__, "/www", "a/b", "/www/a/b/"},
        {__LINE__, "/www/", "a", "/www/a/"},
        {__LINE__, "/www", "/abs/x", "/abs/x/"},
        {__LINE__, "/www", "../etc", "/etc/"},
        {__LINE__, "/www/", "a/./b/../c/", "/www/a/c/"},
        {__LINE__, "", "x", "x/"},
        {__LINE__, "base", "", "base/"},
        {__LINE__, "c:/web", "c:\\x", "c:\\x/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        const char* got = path_combine(c.base, c.path);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.out);
    }
    // The base alone fills the limit, so the added "/x/" makes the result three characters too
    // long and gives null.
    std::string long_base(PATH_RESULT_MAX, 'b');
    EXPECT_EQ(path_combine(long_base.c_str(), "x"), nullptr);
}

// --- names --------------------------------------------------------------------------

TEST(Names, DirNameForSystem) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only one trailing separator goes, so "a//" becomes "a/". It stays in "c:/" and "/", where
    // removing it would name something other than the root.
    const Case cases[] = {
        {"c:/www/", "c:/www"}, {"c:", "c:/"}, {"\\", "\\"},     {"/", "/"},     {"c:/", "c:/"},
        {"/a/b/", "/a/b"},     {"a//", "a/"}, {"dir", "dir"},    {"", ""},      {"x:\\", "x:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_STREQ(dir_name_for_system(c.in), c.out);
    }
    EXPECT_STREQ(dir_name_for_system(nullptr), "");
    // 2148 characters come back as 2048. Names that are too long are cut here, whereas
    // path_resolve_dots and path_combine answer null.
    std::string longer(DIR_NAME_MAX + 100, 'd');
    EXPECT_EQ(std::strlen(dir_name_for_system(longer.c_str())), DIR_NAME_MAX);
}

TEST(Names, DeviceNames) {
    struct Case {
        const char* name;
        bool device;
    };
    // A component is compared up to its first '.', so "Nul.a.b" counts while "a.con" does not. The
    // plain words must match the whole component, which leaves out "console" and "con x", but
    // "com" and "lpt" need only a digit after them, so "com1x" counts and "lpt" alone does not.
    const Case cases[] = {
        {"nul", true},          {"con.txt", true},      {"c:/data/aux/x.htm", true}, {"lpt1.txt", true},
        {"COM3", true},         {"web/PRN.log", true},  {"x:con", true},             {"a/com1x/b", true},
        {"\\docs\\Nul.a.b", true},
        {"auxiliary.txt", false}, {"comx", false},      {"console", false},          {"con x", false},
        {"a.con", false},       {"lpt", false},         {"c:", false},               {"", false},
        {"/www/index.html", false}, {"co", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(name_is_device(c.name), c.device);
    }
    EXPECT_FALSE(name_is_device(nullptr));
}

TEST(Names, Extensions) {
    struct Case {
        int line;
        int op;  // 0 default, 1 replace
        const char* name;
        const char* ext;
        const char* out;
    };
    // Only a '.' in the last component starts an extension: "a.d/b" has none, so both operations
    // add one there. Replacement touches the last extension alone, turning "x.tar.gz" into
    // "x.tar.txt". An empty extension adds no stray '.'.
    const Case cases[] = {
        {__LINE__, 0, "a/b", "htm", "a/b.htm"},
        {__LINE__, 0, "a/b", ".htm", "a/b.htm"},
        {__LINE__, 0, "a/b.txt", "htm", "a/b.txt"},
        {__LINE__, 0, "a.d/b", "htm", "a.d/b.htm"},
        {__LINE__, 0, "a.d\\b", "htm", "a.d\\b.htm"},
        {__LINE__, 0, "b", "", "b"},
        {__LINE__, 1, "a/b.txt", ".htm", "a/b.htm"},
        {__LINE__, 1, "a/b.txt", "htm", "a/b.htm"},
        {__LINE__, 1, "a/b", "htm", "a/b.htm"},
        {__LINE__, 1, "x.tar.gz", "txt", "x.tar.txt"},
        {__LINE__, 1, "a.d/b", "cfg", "a.d/b.cfg"},
        {__LINE__, 1, "a.d\\b", "cfg", "a.d\\b.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        char out[64];
        // The filler makes sure that neither a zero byte nor text left from an earlier row can
        // pass for a result.
        std::memset(out, '#', sizeof out);
        char* got = c.op == 0 ? name_default_ext(out, c.name, c.ext, sizeof out)
                              : name_replace_ext(out, c.name, c.ext, sizeof out);
        EXPECT_EQ(got, out);
        EXPECT_STREQ(out, c.out);
    }
    // Exactly fitting, one byte short, and nothing written beyond the given size.
    char small[9];
    std::memset(small, '#', sizeof small);
    // "abcd.htm" takes eight characters and its zero, exactly the nine bytes offered. "abcd.html"
    // would need ten, so the next call must return null and leave an empty string rather than a
    // shortened name.
    EXPECT_NE(name_default_ext(small, "abcd", "htm", 9), nullptr);
    EXPECT_STREQ(small, "abcd.htm");
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(name_default_ext(small, "abcd", "html", 9), nullptr);
    EXPECT_STREQ(small, "");
    std::memset(small, '#', sizeof small);
    // The call is told of 8 bytes although the array has 9, which makes small[8] a guard byte that
    // must still hold '#' afterwards.
    EXPECT_EQ(name_replace_ext(small, "abcdefghij.x", "y", 8), nullptr);
    EXPECT_EQ(small[8], '#');

    // These are writable arrays because name_strip_ext puts its zero into the name itself, which
    // must not be done to a string literal. For ".htaccess" the last '.' is the first character,
    // so nothing remains.
    char strip[][16] = {"a/b.txt", "a.b/c", "a.b\\c", "x.tar.gz", ".htaccess"};
    const char* stripped[] = {"a/b", "a.b/c", "a.b\\c", "x.tar", ""};
    // The 5 is the number of rows in both arrays, which are matched by index; a new row has to go
    // into both, and the count must follow.
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(name_strip_ext(strip[i]), stripped[i]);
    EXPECT_EQ(name_strip_ext(nullptr), nullptr);
}

TEST(Names, AbsoluteAndSeparators) {
    struct Case {
        const char* name;
        bool absolute;
    };
    // A drive without a separator, as in "c:x", is still relative, and the character before ':'
    // must be a letter, so "1:/x" is relative too.
    const Case cases[] = {{"/x", true},   {"\\x", true}, {"c:/x", true}, {"C:\\x", true}, {"c:x", false},
                          {"x/y", false}, {"", false},   {"1:/x", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_is_absolute(c.name), c.absolute);
    }
    EXPECT_TRUE(is_path_separator('/'));
    EXPECT_TRUE(is_path_separator('\\'));
    // Counting the zero byte as a separator lets one test find the end of a component both inside
    // a path and at its end.
    EXPECT_TRUE(is_path_separator('\0'));
    EXPECT_FALSE(is_path_separator(':'));
}

TEST(Names, NextCandidate) {
    struct Case {
        const char* list;
        const char* out;
        const char* rest;
    };
    // An empty first element, as in ";b", gives the bare name, which means the current directory.
    // An element that already ends in '/' or '\\' gets no second separator. At the end of the list
    // the rest is an empty string and not null.
    const Case cases[] = {
        {"a;b", "a/n.cfg", "b"}, {"a/;b", "a/n.cfg", "b"}, {"a\\", "a\\n.cfg", ""}, {";b", "n.cfg", "b"},
        {"a", "a/n.cfg", ""},    {"/usr/bin:/bin", "/usr/bin/n.cfg", "/bin"},       {"", "n.cfg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // Room for the longest name, the longest list, one '/' and the zero, which is the least
        // that path_next_candidate asks of its caller.
        char out[SEARCH_NAME_MAX + SEARCH_LIST_MAX + 2];
        // The returned rest is what a caller passes in next to walk the list element by element.
        EXPECT_STREQ(path_next_candidate(out, c.list, "n.cfg"), c.rest);
        EXPECT_STREQ(out, c.out);
    }
}

// --- opening and lines ------------------------------------------------------------------

TEST_F(FilesTest, OpenModes) {
    // The reserved word may have an extension, stand in the middle of the path or be in capitals.
    // Mode 'w' is used because it would create the file if the name were let through.
    for (const char* name : {"nul", "con.txt", "c:/data/aux/x.htm", "LPT1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(file_open_mode(name, 'w'), nullptr);
        EXPECT_FALSE(file_present(name));
    }
    EXPECT_EQ(file_open_mode("x.txt", 'x'), nullptr);
    EXPECT_EQ(file_open_mode("missing.txt", 'r'), nullptr);
    EXPECT_EQ(file_open_mode(nullptr, 'r'), nullptr);

    // The flag is global and may still be set from an earlier open, so it is cleared to prove that
    // file_open_mode is what sets it.
    file_crlf = false;
    // Begins with "aux" but is no reserved name, since the whole component up to the '.' must
    // match.
    std::FILE* f = file_open_mode("auxiliary.txt", 'w');
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(file_crlf);
    EXPECT_EQ(file_close(f), 0);
    EXPECT_TRUE(file_present("auxiliary.txt"));
    EXPECT_EQ(file_close(nullptr), 0);
}

// Exclusive creation: only a name that does not exist yet, never through a link.
TEST_F(FilesTest, CreateNewIsExclusive) {
    std::FILE* f = file_create_new("fresh.tmp");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fputs("data", f), 1);
    EXPECT_EQ(file_close(f), 0);
    struct stat st;
    ASSERT_EQ(::stat("fresh.tmp", &st), 0);
    // 0600 has no group or other bits, so a usual umask such as 022 takes nothing from it and the
    // comparison can be exact.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(file_create_new("fresh.tmp"), nullptr);  // exists: left as it was
    // errno is read straight after the failed call, because later library calls may change it.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(::stat("fresh.tmp", &st), 0);
    // Still the four bytes of "data": the refused call did not empty the file.
    EXPECT_EQ(st.st_size, 4);
    ASSERT_EQ(::symlink("elsewhere.tmp", "link.tmp"), 0);  // a dangling link is not followed
    EXPECT_EQ(file_create_new("link.tmp"), nullptr);
    // Looks at the link's target, which would now exist if creation had gone through the link.
    EXPECT_FALSE(file_present("elsewhere.tmp"));
    // Three different grounds for null: a reserved name, an empty name and a directory that does
    // not exist.
    for (const char* name : {"nul", "", "missing-dir/x.tmp"}) EXPECT_EQ(file_create_new(name), nullptr) << name;
    EXPECT_EQ(file_create_new(nullptr), nullptr);
}

TEST_F(FilesTest, AppendDropsOneTrailingCtrlZ) {
    struct Case {
        const char* before;
        const char* after;
    };
    // One Ctrl-Z is dropped, and only as the very last byte: two of them leave one, and one
    // followed by "b" stays. The literals are split because a hex escape takes every hex digit
    // after it, so "\x1ad" would be read as a single escape and not as Ctrl-Z and 'd'.
    const Case cases[] = {{"abc\x1a", "abcd"}, {"abc", "abcd"}, {"ab\x1a\x1a", "ab\x1a" "d"}, {"", "d"},
                          {"\x1a", "d"},        {"a\x1a" "b", "a\x1a" "bd"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        // Written anew for each row, since the append below changes the file.
        write_file("log.txt", c.before);
        std::FILE* f = file_open_mode("log.txt", 'a');
        ASSERT_NE(f, nullptr);
        std::fputs("d", f);
        file_close(f);
        EXPECT_EQ(read_file("log.txt"), c.after);
    }
    // Appending creates a missing file.
    std::FILE* f = file_open_mode("new.txt", 'a');
    ASSERT_NE(f, nullptr);
    file_close(f);
    EXPECT_TRUE(file_present("new.txt"));
}

TEST_F(FilesTest, ReadLines) {
    struct Case {
        int line;
        std::string content;
        uint16_t maximum;
        std::vector<std::string> lines;  // every call that returned true, in order
        bool crlf;
    };
    const std::string long_line(300, 'x');
    // With a maximum of 10, the tab after "123456789" yields one space and the rest of its width
    // is lost, so the next piece starts at "X". With a maximum of 4, "abcd" is returned before its
    // LF is read, and that LF then gives an extra empty line. Ctrl-Z ends a line but not the file:
    // "y" is still read after it, while a lone Ctrl-Z yields no line at all.
    const Case cases[] = {
        {__LINE__, "a\nb", 255, {"a", "b"}, false},
        {__LINE__, "a\r\nb\r\n", 255, {"a", "b"}, true},
        {__LINE__, "\n\n", 255, {"", ""}, false},
        {__LINE__, "", 255, {}, false},
        {__LINE__, "abc\tX", 255, {"abc     X"}, false},
        {__LINE__, "\tX\t", 255, {"        X       "}, false},
        {__LINE__, "12345678\tX", 255, {"12345678        X"}, false},
        {__LINE__, long_line + "\nend", 255, {std::string(255, 'x'), std::string(45, 'x'), "end"}, false},
        {__LINE__, "x\x1ay\n", 255, {"x", "y"}, false},
        {__LINE__, "\x1a", 255, {}, false},
        {__LINE__, "123456789\tX", 10, {"123456789 ", "X"}, false},
        {__LINE__, "abcdefgh", 4, {"abcd", "efgh"}, false},
        {__LINE__, "abcd\n", 4, {"abcd", ""}, false},
    };
    // Must be larger than the greatest maximum plus 2, because the guard byte at index maximum + 1
    // is read below.
    char buffer[300];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        write_file("in.txt", c.content);
        // Opened with the C library and not with file_open_mode, which would set file_crlf and
        // hide whether reading a CR had set it.
        std::FILE* f = std::fopen("in.txt", "rb");
        ASSERT_NE(f, nullptr);
        file_crlf = false;
        std::vector<std::string> got;
        // Ten rounds are more than any row needs, since the longest gives three lines. A reader
        // that never returned false would stop here and fail the comparison instead of hanging.
        for (int guard = 0; guard < 10; ++guard) {
            std::memset(buffer, '#', sizeof buffer);
            bool more = c.maximum == 255 ? file_read_line(f, buffer) : file_read_line_max(f, buffer, c.maximum);
            if (!more) break;
            ASSERT_LE(std::strlen(buffer), c.maximum);
            // Index maximum may hold the terminating zero, so the first byte that has to stay
            // untouched is the one after it.
            ASSERT_EQ(buffer[c.maximum + 1], '#') << "written beyond the maximum";
            got.emplace_back(buffer);
        }
        std::fclose(f);
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(file_crlf, c.crlf);
    }
    EXPECT_FALSE(file_read_line(nullptr, buffer));
}

TEST_F(FilesTest, WriteLinesAndLineEnds) {
    std::FILE* f = file_open_mode("out.txt", 'w');
    ASSERT_NE(f, nullptr);
    const char* text = "one";
    // Compares pointers: the caller gets back the very text it passed in.
    EXPECT_EQ(file_write_line(f, text), text);
    // Opening the stream set the flag, so "one" was written with CR LF. Clearing it while the
    // stream is open changes the next line to a plain LF, as the flag is read at each write and
    // does not belong to the stream.
    file_crlf = false;
    EXPECT_EQ(file_write_line(f, "two"), std::string("two"));
    file_close(f);
    EXPECT_EQ(read_file("out.txt"), "one\r\ntwo\n");
    EXPECT_EQ(file_write_line(nullptr, "x"), nullptr);

    // On Linux this device opens normally and refuses every write as if the disk were full. Where
    // it does not exist, the check is skipped.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full) {
        // With a buffer the writes would seem to succeed and the error would appear only at
        // fclose, too late for file_write_line to report it.
        std::setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_EQ(file_write_line(full, "lost"), nullptr);
        std::fclose(full);
    }

    struct Case {
        const char* in;
        std::size_t length;
        bool crlf;
        const char* out;
    };
    // The CR of the input is dropped before each LF is written anew, so CR LF does not turn into
    // CR CR LF. Both ways of stopping are covered: "abcdef" ends at the length of 3, and the empty
    // text ends at its zero byte although the length is 5.
    const Case cases[] = {
        {"a\r\nb\x1a", 6, true, "a\r\nb"}, {"a\nb\n", 4, false, "a\nb\n"}, {"a\r\nb", 4, false, "a\nb"},
        {"a\nb\n", 4, true, "a\r\nb\r\n"},  {"abcdef", 3, true, "abc"},   {"", 5, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[32];
        std::memset(out, '#', sizeof out);
        std::size_t n = text_to_line_ends(out, c.in, c.length, c.crlf);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(n, std::strlen(c.out));
    }
}

// --- whole files, copies, renames -----------------------------------------------------

TEST_F(FilesTest, LoadBlock) {
    write_file("page.htm", "hello");
    block_descriptor* b = file_load_block("page.htm");
    ASSERT_NE(b, nullptr);
    // The size leaves out the added zero byte, which lets the data be used as a C string without
    // being counted.
    EXPECT_EQ(b->size, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data)), "hello");
    EXPECT_EQ(b->data[5], 0);
    heap_free(b);

    write_file("empty", "");
    // An empty file gives a block of size 0, so a caller can tell it from a missing file, which
    // gives null.
    b = file_load_block("empty");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 0);
    EXPECT_EQ(b->data[0], 0);
    heap_free(b);

    // 65,535 bytes less the zero byte and the descriptor is the most one allocation can hold. The
    // next file is one byte longer and must be refused.
    const std::size_t largest = 0xFFFF - 1 - sizeof(block_descriptor);
    write_file("largest", std::string(largest, 'L'));
    b = file_load_block("largest");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, largest);
    EXPECT_EQ(b->data[largest], 0);
    heap_free(b);
    write_file("too-large", std::string(largest + 1, 'L'));
    EXPECT_EQ(file_load_block("too-large"), nullptr);

    EXPECT_EQ(file_load_block("missing"), nullptr);
    mkdir("sub", 0755);
    EXPECT_EQ(file_load_block("sub"), nullptr);
    EXPECT_EQ(file_load_block(nullptr), nullptr);

    // Makes the next allocation fail. The same file loaded before, so the null can come only from
    // the lack of memory.
    heap_fail_after(0);
    EXPECT_EQ(file_load_block("page.htm"), nullptr);
    heap_fail_clear();
}

TEST_F(FilesTest, CopyNew) {
    std::string big;
    // Counting numbers make the content differ from place to place, so a chunk lost, repeated or
    // swapped would show. At just over 100000 bytes the copy needs four chunks, because three hold
    // 98301, and the last one is only partly filled.
    for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i) + ",";
    write_file("source.bin", big);

    EXPECT_EQ(file_copy_new("copy.bin", "source.bin", 'b'), 0);
    EXPECT_EQ(read_file("copy.bin"), big);

    write_file("existing", "keep");
    // The answer 1 tells "already there" from the failures, which give -1, and the next line shows
    // that the old content was kept.
    EXPECT_EQ(file_copy_new("existing", "source.bin", 'b'), 1);
    EXPECT_EQ(read_file("existing"), "keep");
    EXPECT_EQ(read_file("source.bin"), big);

    EXPECT_EQ(file_copy_new("other", "missing", 'b'), -1);
    // A failed copy must not leave an empty destination, because a second try would then take it
    // for an existing file and return 1.
    EXPECT_FALSE(file_present("other"));
    EXPECT_EQ(file_copy_new("no/such/dir/x", "source.bin", 'b'), -1);
    EXPECT_EQ(file_copy_new("con.txt", "source.bin", 'b'), -1);

    heap_fail_after(0);
    EXPECT_EQ(file_copy_new("short", "source.bin", 'b'), -1);
    heap_fail_clear();
    EXPECT_FALSE(file_present("short"));

    // A read that fails half way leaves no destination behind.
    mkdir("adir", 0755);
    // On Linux a directory can be opened for reading, but the first read from it fails, which
    // gives a read error after a successful open.
    EXPECT_EQ(file_copy_new("from-dir", "adir", 'b'), -1);
    EXPECT_FALSE(file_present("from-dir"));
}

TEST_F(FilesTest, RenameAndRemove) {
    write_file("a", "1");
    EXPECT_EQ(file_rename_to("a", "b"), 0);
    EXPECT_FALSE(file_present("a"));
    EXPECT_EQ(read_file("b"), "1");
    // The old name is gone after the first rename, so a second one has no source and fails.
    EXPECT_NE(file_rename_to("a", "c"), 0);
    EXPECT_EQ(file_remove("b"), 0);
    EXPECT_FALSE(file_present("b"));
    EXPECT_NE(file_remove("b"), 0);
}

// --- status ---------------------------------------------------------------------------

TEST_F(FilesTest, Status) {
    write_file("f.txt", "12345");
    mkdir("d", 0755);
    EXPECT_EQ(file_mode_bits("d") & S_IFMT, S_IFDIR);
    EXPECT_EQ(file_mode_bits("f.txt") & S_IFMT, S_IFREG);
    // 0x4180 is the directory bit 0x4000 with owner read 0x0100 and owner write 0x0080. A bare
    // drive gets this fixed answer, as no such file exists in the test directory.
    EXPECT_EQ(file_mode_bits("c:"), 0x4180);
    EXPECT_EQ(file_mode_bits("c:/"), 0x4180);
    EXPECT_EQ(file_mode_bits(""), 0);
    EXPECT_EQ(file_mode_bits(nullptr), 0);
    EXPECT_EQ(file_mode_bits("missing"), 0);
    EXPECT_TRUE(file_present("f.txt"));
    EXPECT_FALSE(file_present("missing"));
    EXPECT_EQ(file_byte_size("f.txt"), 5);
    EXPECT_EQ(file_byte_size("missing"), -1);

    std::time_t when = local_time(2001, 2, 3, 4, 5, 6);
    set_file_time("f.txt", when);
    EXPECT_EQ(file_modified_timer("f.txt"), static_cast<int32_t>(when));
    EXPECT_EQ(file_modified_timer("missing"), 0);

    struct Newer {
        int32_t date;
        int32_t time;
        bool newer;
    };
    // The file's time 04:05:06 is 4050600 in HHMMSSCC form. An equal time is not newer, and one
    // hundredth less, 4050599, is enough. The date decides first, so the last hundredth of the day
    // before still counts as older.
    const Newer newer[] = {{20010203, 4050500, true},  {20010203, 4050599, true}, {20010203, 4050600, false},
                           {20010202, 23595999, true}, {20010204, 0, false}};
    for (const Newer& n : newer) {
        SCOPED_TRACE(testing::Message() << n.date << " " << n.time);
        EXPECT_EQ(file_newer_than("f.txt", n.date, n.time), n.newer);
    }
    EXPECT_FALSE(file_newer_than("missing", 0, 0));

    EXPECT_TRUE(path_is_directory("d"));
    EXPECT_TRUE(path_is_directory("d/"));
    EXPECT_FALSE(path_is_directory("f.txt"));
    EXPECT_FALSE(path_is_directory("missing"));

    write_file("locked", "x");
    // The answer comes from the owner read bit and not from trying to open the file, so it is
    // false even for a user such as root who could open it.
    chmod("locked", 0);
    EXPECT_TRUE(file_can_read("f.txt"));
    EXPECT_TRUE(file_can_read("d"));
    EXPECT_TRUE(file_can_read("d/"));
    // A trailing separator asks for a directory, so an ordinary file named this way is not
    // readable even though its read bit is set.
    EXPECT_FALSE(file_can_read("f.txt/"));
    EXPECT_FALSE(file_can_read("locked"));
    EXPECT_FALSE(file_can_read("missing"));
}

TEST_F(FilesTest, Runnable) {
    write_file("script", "#!/bin/sh\necho hi\n");
    write_file("rexx", "/*! rexx */");
    write_file("prog.bin", "MZ\x90\x00");
    write_file("text.txt", "just text");
    // Its content carries no program mark: for this extension, in either case, the existence of
    // the file is enough.
    write_file("present.EXE", "anything");
    write_file("tool.bat", "@echo off");
    write_file("mark.sh", "echo");
    // "echo" has none of the known beginnings and ".sh" is not a known extension, so only the
    // execute bit can make this file runnable.
    chmod("mark.sh", 0755);
    // Shorter than any of the marks, which checks that one matching byte is not taken for "#!".
    write_file("short", "#");
    // A directory normally has its execute bits set as well, so the check has to ask for a regular
    // file.
    mkdir("folder", 0755);
    mkdir("dir.d", 0755);
    struct Case {
        const char* name;
        bool runnable;
    };
    // "tool" has no extension and is found as "tool.bat". In "dir.d/x" the '.' belongs to the
    // directory, so "x" counts as having no extension, and none of its variants exists.
    const Case cases[] = {
        {"script", true},       {"rexx", true},    {"prog.bin", true},  {"text.txt", false},
        {"missing.exe", false}, {"present.EXE", true}, {"tool", true},  {"tool.bat", true},
        {"mark.sh", true},      {"short", false},  {"folder", false},   {"missing", false},
        {"dir.d/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_is_runnable(c.name), c.runnable);
    }
}

// --- path search ----------------------------------------------------------------------

TEST_F(FilesTest, SearchFile) {
    mkdir("d1", 0755);
    mkdir("d2", 0755);
    // Stands only in the current directory, Deep.cfg only in d2, and Both.cfg in the current
    // directory and in d1, so each result shows which place was searched first.
    write_file("Here.cfg", "");
    write_file("d2/Deep.cfg", "");
    write_file("d1/Both.cfg", "");
    write_file("Both.cfg", "");
    const std::string cwd = home_.here();
    const std::string absolute = cwd + "/Here.cfg";
    setenv("ORVANE_FILES_TEST_PATH", "d1:d2", 1);
    unsetenv("ORVANE_FILES_TEST_NONE");

    struct Case {
        int line;
        char mode;
        const char* path;
        const char* name;
        const char* ext;
        std::string found;  // "" for null
    };
    // Both.cfg along the text "d1;d2" is found in d1, because a path that names no variable skips
    // the current directory; for the same reason Here.cfg is not found along "d2". A missing file
    // in mode 'a' gives the last candidate, "d2/None.cfg", a name that can then be created. A hit
    // in the current directory comes back as a full path, one from the list as the list spells it.
    const Case cases[] = {
        {__LINE__, 'w', nullptr, "no/such/dir/New", "log", "no/such/dir/New.log"},
        {__LINE__, 'w', nullptr, "x.txt", ".cfg", "x.cfg"},
        {__LINE__, 'r', nullptr, "Here", "cfg", cwd + "/Here.cfg"},
        {__LINE__, 'r', nullptr, "here", "cfg", ""},
        {__LINE__, 'r', nullptr, "Here.txt", ".cfg", cwd + "/Here.cfg"},
        {__LINE__, 'r', nullptr, "Deep.cfg", "", ""},
        {__LINE__, 'r', "ORVANE_FILES_TEST_PATH", "Deep.cfg", "", "d2/Deep.cfg"},
        {__LINE__, 'r', "ORVANE_FILES_TEST_PATH", "Here.cfg", "", cwd + "/Here.cfg"},
        {__LINE__, 'r', "ORVANE_FILES_TEST_PATH", "None.cfg", "", ""},
        {__LINE__, 'a', "ORVANE_FILES_TEST_PATH", "None.cfg", "", "d2/None.cfg"},
        {__LINE__, 'r', "d1;d2", "Both.cfg", "", "d1/Both.cfg"},
        {__LINE__, 'r', "d2", "Here.cfg", "", ""},
        {__LINE__, 'r', nullptr, absolute.c_str(), "", absolute},
        {__LINE__, 'r', "d1", "/no/such/file", "", ""},
        {__LINE__, 's', "d1", "debug.log", "", "d1/debug.log"},
        {__LINE__, 's', "d1/", "debug.log", "", "d1/debug.log"},
        {__LINE__, 's', "missing-dir", "debug.log", "", "./debug.log"},
        {__LINE__, 's', nullptr, "debug.log", "", "./debug.log"},
        {__LINE__, 's', "d1", "/abs/debug.log", "", "/abs/debug.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        const char* got = path_search_file(c.mode, c.path, c.name, c.ext);
        if (c.found.empty()) {
            EXPECT_EQ(got, nullptr) << got;
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), c.found);
        }
    }
    // Mode 'w' only forms the name "no/such/dir/New.log"; neither the file nor its directories are
    // created.
    EXPECT_FALSE(file_present("no"));
    EXPECT_EQ(path_search_file('r', nullptr, nullptr, ""), nullptr);
    // 256 characters are one too many for a file name, and the answer is null instead of a cut
    // name that might be another file's.
    EXPECT_EQ(path_search_file('w', nullptr, std::string(SEARCH_NAME_MAX + 1, 'n').c_str(), ""), nullptr);

    write_file("d2/Open.cfg", "first line\n");
    // The three steps work together: the extension is added to "Open", the variable supplies
    // "d1:d2", and the file is opened where it was found, in d2.
    std::FILE* f = path_open_file("ORVANE_FILES_TEST_PATH", "Open", "cfg");
    ASSERT_NE(f, nullptr);
    char line[256];
    EXPECT_TRUE(file_read_line(f, line));
    EXPECT_STREQ(line, "first line");
    file_close(f);
    EXPECT_EQ(path_open_file("ORVANE_FILES_TEST_PATH", "Absent", "cfg"), nullptr);
    // The environment belongs to the whole process, so the variable would otherwise be seen by the
    // tests that follow.
    unsetenv("ORVANE_FILES_TEST_PATH");
}

TEST_F(FilesTest, CurrentDirectory) {
    mkdir("inner", 0755);
    char* start = dir_get_current();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(std::string(start), home_.here());
    EXPECT_EQ(dir_set_current("inner"), 0);
    // A second copy that leaves the first intact, unlike the functions that return a static
    // buffer; start is still needed below.
    char* inner = dir_get_current();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(std::string(inner), home_.here() + "/inner");
    EXPECT_NE(dir_set_current("missing"), 0);
    // Goes back before the test ends, because the path in start is about to be freed and the
    // fixture expects its own directory to be current.
    EXPECT_EQ(dir_set_current(start), 0);
    heap_free(start);
    heap_free(inner);
    heap_fail_after(0);
    EXPECT_EQ(dir_get_current(), nullptr);
}

// --- log cycling ----------------------------------------------------------------------

TEST_F(FilesTest, CycleDue) {
    write_file("access.log", "x");
    set_file_time("access.log", local_time(1994, 11, 6, 8, 49, 37));  // a Sunday
    date_clock_set(fake_clock);
    struct Case {
        int line;
        int mode;
        std::time_t now;
        bool due;
    };
    // 6 November 1994 opens a week, so the file is not due on Saturday the 12th and becomes due as
    // soon as the 13th begins. Modes 5 and -1 are tried with a clock more than four years later to
    // show that no passage of time makes them due.
    const Case cases[] = {
        {__LINE__, 0, local_time(1994, 11, 6, 8, 49, 38), true},
        {__LINE__, 1, local_time(1994, 11, 6, 8, 59, 59), false},
        {__LINE__, 1, local_time(1994, 11, 6, 9, 0, 0), true},
        {__LINE__, 1, local_time(1994, 11, 7, 8, 10, 0), false},  // only the hour counts
        {__LINE__, 2, local_time(1994, 11, 6, 23, 59, 59), false},
        {__LINE__, 2, local_time(1994, 11, 7, 0, 0, 0), true},
        {__LINE__, 3, local_time(1994, 11, 12, 23, 0, 0), false},  // Saturday, same week
        {__LINE__, 3, local_time(1994, 11, 13, 0, 0, 1), true},    // next Sunday
        {__LINE__, 4, local_time(1994, 11, 30, 23, 0, 0), false},
        {__LINE__, 4, local_time(1994, 12, 1, 0, 0, 0), true},
        {__LINE__, 5, local_time(1999, 1, 1, 0, 0, 0), false},
        {__LINE__, -1, local_time(1999, 1, 1, 0, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        // fake_clock reports this value, so it has to be set before each call of file_cycle_due.
        fake_clock_now = c.now;
        EXPECT_EQ(file_cycle_due("access.log", c.mode), c.due);
    }
    // Even the mode that is always due needs a file to cycle.
    EXPECT_FALSE(file_cycle_due("missing.log", 0));
}

// Periods that begin later than the calendar's: the moment the file was written and now
// are both taken back by the offset before the hours, days, weeks or months are compared.
TEST_F(FilesTest, CycleDueWithAnOffset) {
    // Must stand before the table, whose times are made by local_time in the zone then in force.
    // UTC has no daylight saving, so subtracting an offset never shifts an hour.
    TimeZone zone{"UTC"};
    write_file("access.log", "x");
    date_clock_set(fake_clock);
    struct Case {
        int line;
        int mode;
        const char* time;
        const char* day;
        std::time_t written;
        std::time_t now;
        bool due;
    };
    // Daily at 06:00: 23:00 on the 6th goes back to 17:00, and 05:59:59 on the 7th to 23:59:59 on
    // the 6th, the same day; one second later it is the 7th. Hourly at half past: 08:20 and 08:40
    // become 07:50 and 08:10, two different hours. Monthly from the 15th at 12:00 takes back 14
    // days and 12 hours, so 11:59 that day still falls on 31 October.
    const Case cases[] = {
        // Daily at 06:00: the night before and the early morning are one period.
        {__LINE__, 2, "06:00", "", local_time(1994, 11, 6, 23, 0, 0), local_time(1994, 11, 7, 5, 59, 59), false},
        {__LINE__, 2, "06:00", "", local_time(1994, 11, 6, 23, 0, 0), local_time(1994, 11, 7, 6, 0, 0), true},
        {__LINE__, 2, "6:00", "", local_time(1994, 11, 7, 5, 0, 0), local_time(1994, 11, 7, 7, 0, 0), true},
        {__LINE__, 2, "00:00", "", local_time(1994, 11, 6, 23, 0, 0), local_time(1994, 11, 7, 0, 0, 0), true},
        {__LINE__, 2, "", "", local_time(1994, 11, 6, 23, 0, 0), local_time(1994, 11, 7, 0, 0, 0), true},
        // Hourly at half past: only the minutes count.
        {__LINE__, 1, "17:30", "", local_time(1994, 11, 6, 8, 20, 0), local_time(1994, 11, 6, 8, 40, 0), true},
        {__LINE__, 1, "17:30", "", local_time(1994, 11, 6, 8, 35, 0), local_time(1994, 11, 6, 9, 10, 0), false},
        // Weekly from Monday (day 1): Sunday and Monday fall apart, Monday to Sunday is one week.
        {__LINE__, 3, "00:00", "1", local_time(1994, 11, 6, 12, 0, 0), local_time(1994, 11, 7, 0, 0, 0), true},
        {__LINE__, 3, "00:00", "1", local_time(1994, 11, 7, 12, 0, 0), local_time(1994, 11, 13, 23, 0, 0), false},
        {__LINE__, 3, "00:00", "0", local_time(1994, 11, 7, 12, 0, 0), local_time(1994, 11, 13, 0, 0, 0), true},
        // Monthly from the 15th at 12:00.
        {__LINE__, 4, "12:00", "15", local_time(1994, 11, 10, 0, 0, 0), local_time(1994, 11, 15, 11, 59, 0), false},
        {__LINE__, 4, "12:00", "15", local_time(1994, 11, 10, 0, 0, 0), local_time(1994, 11, 15, 12, 0, 0), true},
        {__LINE__, 4, "00:00", "15", local_time(1994, 11, 20, 0, 0, 0), local_time(1994, 12, 14, 0, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        cycle_offset offset{};
        // Fatal, because a refused text leaves the zero offset and the row would then test plain
        // calendar periods.
        ASSERT_TRUE(cycle_offset_of(c.mode, c.time, c.day, offset));
        set_file_time("access.log", c.written);
        fake_clock_now = c.now;
        EXPECT_EQ(file_cycle_due("access.log", c.mode, offset), c.due);
    }
}

TEST(CycleOffset, Reading) {
    struct Case {
        int line;
        int mode;
        const char* time;
        const char* day;
        bool read;
        int32_t days;
        int32_t hundredths;
    };
    // A minute is 6000 hundredths, so 23:45 gives 45 * 6000 for hourly and 1425 * 6000 for daily
    // cycling. Days of the month count from 1, so 28 becomes 27 whole days; 29 is refused, as a
    // February may not have it. The minutes must have two digits, which rules out "12:3".
    const Case cases[] = {
        {__LINE__, 1, "23:45", "3", true, 0, 45 * 6000},
        {__LINE__, 2, "23:45", "3", true, 0, (23 * 60 + 45) * 6000},
        {__LINE__, 3, "01:00", "6", true, 6, 60 * 6000},
        {__LINE__, 4, "01:00", "1", true, 0, 60 * 6000},
        {__LINE__, 4, "00:00", "28", true, 27, 0},
        {__LINE__, 2, nullptr, nullptr, true, 0, 0},
        {__LINE__, 2, "24:00", "", false, 0, 0},
        {__LINE__, 2, "12:60", "", false, 0, 0},
        {__LINE__, 2, "12", "", false, 0, 0},
        {__LINE__, 2, "12:3", "", false, 0, 0},
        {__LINE__, 2, "noon", "", false, 0, 0},
        {__LINE__, 2, "06:00", "9", true, 0, 6 * 60 * 6000},  // a daily period has no day
        {__LINE__, 3, "06:00", "7", false, 0, 0},
        {__LINE__, 4, "06:00", "29", false, 0, 0},
        {__LINE__, 4, "06:00", "x", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        // Starts with values no row expects, so a failed reading has to clear both fields and
        // cannot just leave them alone.
        cycle_offset offset{9, 9};
        EXPECT_EQ(cycle_offset_of(c.mode, c.time, c.day, offset), c.read);
        EXPECT_EQ(offset.days, c.days);
        EXPECT_EQ(offset.hundredths, c.hundredths);
    }
}

// A name pattern: its fields come from the file's last write; the name stays beside the
// file; a taken name gets the extensions 000 to 999 as without a pattern.
TEST_F(FilesTest, CycleRenameUnderAPattern) {
    TimeZone zone{"UTC"};
    const std::time_t written = local_time(1994, 11, 6, 8, 49, 37);
    mkdir("logs", 0755);
    struct Case {
        int line;
        const char* pattern;
        std::vector<const char*> taken;
        const char* renamed;  // null: refused, the file stays
    };
    // "%yyyy" has to be recognised before "%yy", or it would give "94yy". An unknown "%q" is
    // copied as it stands. When "logs/old" is taken there is no extension to replace, so ".000" is
    // added. Both kinds of separator are refused, as is "..", which keeps the new name in the
    // file's own directory.
    const Case cases[] = {
        {__LINE__, "ac%yy%mm%dd.log", {}, "logs/ac941106.log"},
        {__LINE__, "", {}, "logs/ac941106.log"},
        {__LINE__, "%yyyy-%mm-%dd.%hh", {}, "logs/1994-11-06.08"},
        {__LINE__, "x%%y%q.log", {}, "logs/x%y%q.log"},
        {__LINE__, "ac%yy%mm%dd.log", {"logs/ac941106.log"}, "logs/ac941106.000"},
        {__LINE__, "old", {"logs/old"}, "logs/old.000"},
        {__LINE__, "../x.log", {}, nullptr},
        {__LINE__, "sub\\x.log", {}, nullptr},
        {__LINE__, "..", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        write_file("logs/access.log", "old");
        // Set after the writing, which itself changes the modification time that the new name is
        // made from.
        set_file_time("logs/access.log", written);
        for (const char* t : c.taken) write_file(t, "taken");
        EXPECT_EQ(file_cycle_rename("logs/access.log", CYCLE_ALWAYS, c.pattern), c.renamed != nullptr);
        if (c.renamed) {
            EXPECT_FALSE(file_present("logs/access.log"));
            EXPECT_EQ(read_file(c.renamed), "old");
            // Several rows lead to "ac941106.log", so each result is removed to leave the name
            // free for the next row.
            std::remove(c.renamed);
        } else {
            EXPECT_EQ(read_file("logs/access.log"), "old");
            // "../x.log" taken from logs/ would land here, so its absence shows that the pattern
            // was refused before the rename.
            EXPECT_FALSE(file_present("x.log"));
        }
        // A plain rename replaces an existing file, so file_cycle_rename has to look for a free
        // name first, and the older logs must keep their content.
        for (const char* t : c.taken) EXPECT_EQ(read_file(t), "taken");
        for (const char* t : c.taken) std::remove(t);
    }
}

TEST_F(FilesTest, CycleRename) {
    const std::time_t written = local_time(1994, 11, 6, 8, 49, 37);
    mkdir("logs", 0755);
    struct Case {
        int line;
        const char* name;
        std::vector<const char*> taken;
        const char* renamed;
    };
    // A file part with one character before the '.' gives only that one: "a.log" becomes
    // "a941106.log". The '.' in "logs.d" is no extension, so that result has none. For a taken
    // name the numbers are tried in order from 000, and they replace the whole extension, even one
    // as long as ".longext".
    const Case cases[] = {
        {__LINE__, "access.log", {}, "ac941106.log"},
        {__LINE__, "logs/access.log", {}, "logs/ac941106.log"},
        {__LINE__, "access.log", {"ac941106.log"}, "ac941106.000"},
        {__LINE__, "access.log", {"ac941106.log", "ac941106.000", "ac941106.001"}, "ac941106.002"},
        {__LINE__, "a.log", {}, "a941106.log"},
        {__LINE__, "errors", {}, "er941106"},
        {__LINE__, "errors", {"er941106"}, "er941106.000"},
        {__LINE__, "logs.d/access", {}, "logs.d/ac941106"},
        {__LINE__, "x.longext", {"x941106.longext"}, "x941106.000"},
    };
    mkdir("logs.d", 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        write_file(c.name, "old");
        set_file_time(c.name, written);
        for (const char* t : c.taken) write_file(t, "taken");
        EXPECT_TRUE(file_cycle_rename(c.name, CYCLE_ALWAYS));
        EXPECT_FALSE(file_present(c.name));
        EXPECT_EQ(read_file(c.renamed), "old");
        std::remove(c.renamed);
        for (const char* t : c.taken) EXPECT_EQ(read_file(t), "taken");
        for (const char* t : c.taken) std::remove(t);
    }

    // Not due: true, untouched.
    write_file("access.log", "old");
    // True means that nothing went wrong, not that a rename took place; a caller cannot learn from
    // it whether the file was moved. A missing file is treated the same way two lines below.
    EXPECT_TRUE(file_cycle_rename("access.log", 5));
    EXPECT_TRUE(file_present("access.log"));
    EXPECT_TRUE(file_cycle_rename("missing.log", 0));

    // Every name taken: false, untouched.
    set_file_time("access.log", written);
    write_file("ac941106.log", "t");
    char name[32];
    // Together with the dated name this takes all 1001 possible names, 000 and 999 included.
    for (int i = 0; i <= 999; ++i) {
        std::snprintf(name, sizeof name, "ac941106.%03d", i);
        write_file(name, "t");
    }
    // The call must give up after 999 and leave the log in place, instead of replacing one of the
    // older files.
    EXPECT_FALSE(file_cycle_rename("access.log", 0));
    EXPECT_EQ(read_file("access.log"), "old");
}

}  // namespace

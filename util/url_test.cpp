/*
 * Checks the URL, query, Base64 and mask-list functions against tables of inputs and expected
 * results, one gtest case per function or behaviour. Each table loop names its row with
 * SCOPED_TRACE, so a failure tells which input caused it. Blocks handed out by query_split,
 * url_make_absolute and symtab_new are released inside the loop that got them. Three tests also
 * make allocation fail through heap_fail_after and expect a null or 0 result, two of them
 * comparing heap_bytes_in_use with an earlier figure.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/util_support.h"
#include "util/strings.h"

namespace {

class Url : public HeapTest {};

struct UnescapeCase { const char* in; std::string out; const char* what; };
// Shared by the buffer and the in-place test, so both ways of decoding must agree on every row. In
// "%%41" the second '%' is the first digit and counts as 0, the '4' gives 16 * 0 + 4 = 4, and the
// '1' is left over as plain text. The expected literal is split because "\x041" would be read as
// one hex escape.
const UnescapeCase unescape_cases[] = {
    {"a%20b+c", "a b c", "escape and plus"},
    {"100%25", "100%", "escaped percent"},
    {"%0D%0A", "\n", "escaped CR dropped"},
    {"%0d%0a", "\n", "lower-case hex"},
    {"%", "%", "lone percent"},
    {"%4", "%4", "one digit at the end"},
    {"ab%", "ab%", "percent at the end"},
    {"%41%42c", "ABc", "letters"},
    {"%2F..%2f", "/../", "slashes"},
    {"%e4%C4", "\xE4\xC4", "high bytes"},
    {"%00", "%00", "zero byte kept as escape"},
    {"a%00b", "a%00b", "zero byte inside"},
    {"%zz", "%zz", "non-hex pair gives zero: kept"},
    {"%g1", "\x01", "non-hex digit counts as 0"},
    {"%1g", "\x10", "non-hex second digit counts as 0"},
    {"%%41", "\x04" "1", "percent as first digit"},
    {"%+x", "%+x", "plus inside an escape counts 0: zero byte kept"},
    {"a\rb", "a\rb", "raw CR copied"},
    {"", "", "empty"},
};

TEST_F(Url, UnescapeIntoBuffer) {
    for (const UnescapeCase& c : unescape_cases) {
        SCOPED_TRACE(c.what);
        std::size_t length = std::strlen(c.in);
        std::vector<char> output(length + 2, 'X');  // exactly strlen + 1, then one guard byte
        EXPECT_EQ(url_unescape(c.in, output.data()), output.data());
        EXPECT_EQ(std::string(output.data()), c.out);
        // The terminator may legitimately land at index length when nothing shrinks, so the guard
        // sits one further. For "ab%" that is index 4 of a 5-byte buffer.
        EXPECT_EQ(output[length + 1], 'X');
    }
}

TEST_F(Url, UnescapeInPlace) {
    for (const UnescapeCase& c : unescape_cases) {
        SCOPED_TRACE(c.what);
        // Literals cannot be written to, so the row is copied together with its terminator. The
        // non-const pointer also selects the overload that accepts a null output.
        std::vector<char> text(c.in, c.in + std::strlen(c.in) + 1);
        EXPECT_EQ(url_unescape(text.data(), nullptr), text.data());
        EXPECT_EQ(std::string(text.data()), c.out);
    }
    // The cast picks an overload; a bare nullptr would fit char* and const char* equally well and
    // not compile.
    EXPECT_EQ(url_unescape(static_cast<char*>(nullptr), nullptr), nullptr);
    EXPECT_EQ(url_unescape("read-only", nullptr), nullptr);  // nowhere to write
}

// A path keeps its '+' (and its escaped "%2B"); every other decoding is the same.
TEST_F(Url, PathUnescapeKeepsPlus) {
    const std::pair<const char*, const char*> cases[] = {
        {"/c++.htm", "/c++.htm"}, {"/a+b%20c", "/a+b c"}, {"/%2B%2b", "/++"}, {"/x%0d%0Ay", "/x\ny"}, {"/%00", "/%00"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        // A string gives a writable, terminated copy. Decoding moves the terminator but not the
        // string's size, so the result is read through c_str(): "/x%0d%0Ay" shrinks from 9
        // characters to 4 while size() stays 9.
        std::string text = in;
        EXPECT_EQ(url_path_unescape(text.data()), text.data());
        EXPECT_STREQ(text.c_str(), out);
    }
    EXPECT_EQ(url_path_unescape(nullptr), nullptr);
}

TEST_F(Url, QuerySplit) {
    struct Case { const char* in; std::vector<std::string> pieces; };
    // In the first row the leading '&' is skipped, ';' separates like '&', and the doubled '&'
    // leaves an empty piece between "b=2" and "c". For "&&" one is skipped and the other separates
    // two empty pieces.
    const Case cases[] = {
        {"&a=1;b=2&&c", {"a=1", "b=2", "", "c"}},
        {"", {""}},
        {"&", {""}},
        {"&&", {"", ""}},
        {"a=1&", {"a=1", ""}},
        {"a+b=%41", {"a b=A"}},
        {"a%26b=c%3Bd", {"a&b=c;d"}},  // escaped separators do not split
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char** pieces = query_split(c.in);
        ASSERT_NE(pieces, nullptr);
        EXPECT_EQ(strings_of(pieces), c.pieces);
        strings_free(pieces);
    }
    // Unlike an empty text, which yields one empty piece, a null text yields no piece at all, yet
    // the array is still a block to free.
    char** none = query_split(nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], nullptr);
    strings_free(none);
}

TEST_F(Url, QuerySplitMemoryShort) {
    // Each round lets the failure come one allocation later, so every allocation query_split makes
    // gets its turn to fail. The loop ends only at the break, once a call succeeds.
    for (uint32_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        heap_fail_after(n);
        char** pieces = query_split("a=1&b=2&c=3");
        // Lifted right after the call, so that the limit applies to query_split alone.
        heap_fail_clear();
        if (pieces) {
            EXPECT_EQ(strings_of(pieces).size(), 3u);
            strings_free(pieces);
            break;
        }
        // A failed call must give back whatever pieces it had already built, or usage stays above
        // the starting figure.
        EXPECT_EQ(heap_bytes_in_use(), heap_.start());
    }
    // The first '&' is skipped and the other 8999 separate 9000 empty pieces.
    std::string many(9000, '&');
    EXPECT_EQ(query_split(many.c_str()), nullptr);  // more pieces than one array block holds
}

TEST_F(Url, QueryToSymbols) {
    struct Case { const char* query; const char* prefix; int32_t count; std::vector<std::pair<const char*, const char*>> expect; };
    // The count is of puts, not of distinct names: "a=1&a=2" gives 2, though the table ends up
    // with the later value only. "n%3Dx=v" decodes to "n=x=v" before the name is cut off, hence
    // name "n" and value "x=v".
    const Case cases[] = {
        {"x=1&y", "form-", 1, {{"form-x", "1"}}},
        {"x=1&y", nullptr, 1, {{"x", "1"}}},
        {"x=1&y", "", 1, {{"x", "1"}}},
        {"a=1&a=2", nullptr, 2, {{"a", "2"}}},
        {"n%3Dx=v", nullptr, 1, {{"n", "x=v"}}},   // the name ends at the first '=' after decoding
        {"=v;k=", nullptr, 2, {{"", "v"}, {"k", ""}}},
        {"&name=J+Doe&city=K%C3%B6ln", "f.", 2, {{"f.name", "J Doe"}, {"f.city", "K\xC3\xB6ln"}}},
        {"", nullptr, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        symbol_table* table = symtab_new();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(query_to_symbols(table, c.query, c.prefix), c.count);
        // The "(absent)" default tells a missing variable from one stored with an empty value,
        // such as "k" in "=v;k=".
        for (auto [name, value] : c.expect) EXPECT_STREQ(symtab_value(table, name, "(absent)"), value);
        symtab_free(table);
    }
    EXPECT_EQ(query_to_symbols(nullptr, "a=1", nullptr), 0);
}

TEST_F(Url, QueryToSymbolsLongPieceAndMemoryShort) {
    std::string value(3000, 'v');
    std::string query = "k=" + value + "&j=2";
    symbol_table* table = symtab_new();
    ASSERT_NE(table, nullptr);
    // Taken after symtab_new, so the table's own memory is not mistaken for a leak of the failed
    // call.
    uint32_t with_table = heap_bytes_in_use();
    heap_fail_after(0);  // the scratch for a long piece cannot be had
    EXPECT_EQ(query_to_symbols(table, query.c_str(), "p-"), 0);
    heap_fail_clear();
    EXPECT_EQ(heap_bytes_in_use(), with_table);
    // The same table is used again, which shows that the failed call left it usable.
    EXPECT_EQ(query_to_symbols(table, query.c_str(), "p-"), 2);
    EXPECT_EQ(std::string(symtab_value(table, "p-k", "")), value);
    EXPECT_STREQ(symtab_value(table, "p-j", ""), "2");
    symtab_free(table);
}

TEST_F(Url, HasScheme) {
    struct Case { const char* text; bool expected; };
    // The scan must reach the colon through scheme characters only: the '/' in "/a:b" and the
    // blank in "a b:c" end it first.
    constexpr Case cases[] = {
        {"mailto:x", true}, {"a+b.c:d", true}, {"http://h/", true}, {"/a:b", false},
        {":x", false},      {"word", false},   {"a b:c", false},    {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(url_has_scheme(c.text), c.expected);
    }
    EXPECT_FALSE(url_has_scheme(nullptr));
}

TEST_F(Url, MakeAbsolute) {
    struct Case { const char* reference; const char* base; const char* expected; };
    // The reference is simply appended, so "../up.htm" after "/a/b/" keeps its dots.
    constexpr Case cases[] = {
        {"b.gif", "/dir/page.htm", "/dir/b.gif"},
        {"b.gif", "page.htm", "/b.gif"},
        {"b.gif", "/dir/", "/dir/b.gif"},
        {"/top.htm", "/dir/page.htm", "/top.htm"},
        {"http://h/x", "/dir/page.htm", "http://h/x"},
        {"../up.htm", "/a/b/c.htm", "/a/b/../up.htm"},
        {"x", nullptr, "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        char* result = url_make_absolute(c.reference, c.base);
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, c.expected);
        heap_free(result);
    }
    EXPECT_EQ(url_make_absolute(nullptr, "/a"), nullptr);
    // The limit stays set for both calls. The second fails too, because even a reference that
    // needs no joining is returned as a new block.
    heap_fail_after(0);
    EXPECT_EQ(url_make_absolute("b.gif", "/dir/page.htm"), nullptr);
    EXPECT_EQ(url_make_absolute("/b.gif", "/dir/page.htm"), nullptr);
}

TEST_F(Url, Base64Decode) {
    struct Case { const char* text; uint16_t length; std::string bytes; const char* what; };
    // Expected bytes holding zeros need an explicit length, or the string would end at the first
    // one. 28 characters are 7 groups, so 21 bytes: 19 of text and 2 zeros from the padding.
    // "+/+/" is 62, 63, 62, 63, whose 24 bits regroup into FB FF BF.
    const Case cases[] = {
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 28, std::string("Aladdin:open sesame\0\0", 21), "padding gives zero bytes"},
        {"dXNlcjpwYXNz", 12, "user:pass", "12 characters give 9 bytes"},
        {"dXNlcjpwYXNzYQ", 14, "user:pass", "partial group ignored"},
        {"+/+/", 4, "\xFB\xFF\xBF", "62 and 63"},
        {"A*A*", 4, std::string("\0\0\0", 3), "outside the alphabet counts 0"},
        {"YWJj", 3, "", "shorter than one group"},
        {"YWJj\0YWJj", 8, "abc", "stops at the text's end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The division comes first and drops a partial group: 14 characters need 14 / 4 * 3 + 1 =
        // 10 bytes. The extra byte at index room is a guard.
        std::size_t room = c.length / 4 * 3 + 1;
        std::vector<char> output(room + 1, 'X');
        uint16_t produced = base64_decode(c.text, output.data(), c.length);
        EXPECT_EQ(std::string(output.data(), produced), c.bytes);
        EXPECT_EQ(output[produced], '\0');
        EXPECT_EQ(output[room], 'X');
    }
    // A single char is enough, since with length 0 not even a terminator may be written.
    char untouched = 'X';
    EXPECT_EQ(base64_decode("QUJD", &untouched, 0), 0);
    EXPECT_EQ(untouched, 'X');
}

TEST_F(Url, MaskListMatch) {
    struct Case { const char* name; const char* list; bool expected; };
    constexpr Case cases[] = {
        {"10.0.0.1", "!10.0.0.1, 10.*", false},
        {"10.0.0.2", "!10.0.0.1, 10.*", true},
        {"192.168.1.1", "10.*", false},
        {"anything", "*", true},
        {"", "*", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.*", true},
        {"127.0.0.1", "127.0.0.1x", false},
        {"127.0.0.1", "!127.0.0", true},          // list ends inside the name: the negation flag
        {"127.0.0.1", "127.0.0", false},
        {"127.0.0.1", "!127.0.0, 10.*", false},   // not the last item: a plain difference
        {"127.0.0.1", "1.2.3.4,127.0.0.1", true},
        {"127.0.0.1", "  ,,\t1.2.3.4 , 127.0.0.1  ", true},
        {"127.0.0.12", "127.0.0.1 127.0.0.12", true},
        {"127.0.0.1", "127.0.0.12", false},       // item longer than the name
        {"127.0.0.1", "127.0.0.1*", false},       // longer by a '*'
        {"host", "HOST", false},
        {"a,b", "a,b", false},                    // an item never reaches past a separator
        {"x", "", false},
        {"x", " , ", false},
        {"x", "!y, !x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in [" + c.list + "]");
        EXPECT_EQ(mask_list_match(c.name, c.list), c.expected);
    }
    EXPECT_FALSE(mask_list_match(nullptr, "*"));
    EXPECT_FALSE(mask_list_match("x", nullptr));
}

}  // namespace

/*
 * Checks the string helpers on fixed cases, including null arguments, empty strings and size
 * limits, then holds the two pattern searches against a brute-force search on random texts. Tables
 * of cases run in loops, with SCOPED_TRACE naming the row that failed. Out-of-memory paths are
 * reached by arming the allocator with heap_fail_after or heap_fail_once, and heap_fail_clear has
 * to follow before later allocations can be relied on. Results that own memory are released inside
 * the test that made them.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/util_support.h"

namespace {

// Every test leaves the allocator as it found it.
class Strings : public HeapTest {};

// '@' and '[' lie just outside A to Z, '`' and '{' just outside a to z, so a range that is off by
// one shows up here. The bytes C4 and E4 are 32 apart like a letter pair, yet must stay as they
// are.
TEST_F(Strings, CaseFoldingChangesOnlyAsciiLetters) {
    char text[] = "Abc-XYZ@[`{\xC4\xE4 09";
    EXPECT_STREQ(string_lower(text), "abc-xyz@[`{\xC4\xE4 09");
    EXPECT_STREQ(string_upper(text), "ABC-XYZ@[`{\xC4\xE4 09");
    EXPECT_EQ(string_lower(nullptr), nullptr);
    EXPECT_EQ(string_upper(nullptr), nullptr);
}

// The byte 0x01 is below the space but is not a blank, so a test such as `c <= ' '` in the
// trimming loop would fail here.
TEST_F(Strings, TrimEnd) {
    struct Case { const char* in; const char* out; };
    constexpr Case cases[] = {
        {"two words\t  ", "two words"}, {" \t\r\n\v\f", ""}, {"", ""},
        {"keep\x01", "keep\x01"},        {"a\r\n", "a"},      {"  lead", "  lead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char buffer[32];
        // The helper writes into its argument, so the literal is copied to a writable buffer
        // first.
        std::strcpy(buffer, c.in);
        EXPECT_STREQ(string_trim_end(buffer), c.out);
    }
    EXPECT_EQ(string_trim_end(nullptr), nullptr);
}

TEST_F(Strings, PadStopsAtWidthAndNeverShortens) {
    char buffer[16];
    // The 'X' bytes make a write beyond the padded string visible.
    std::memset(buffer, 'X', sizeof buffer);
    std::strcpy(buffer, "ab");
    EXPECT_STREQ(string_pad(buffer, '.', 5), "ab...");
    EXPECT_EQ(buffer[6], 'X');  // width + 1 bytes used, no more
    EXPECT_STREQ(string_pad(buffer, '-', 3), "ab...");
    EXPECT_STREQ(string_pad(buffer, '-', 5), "ab...");
}

TEST_F(Strings, ReplaceAndCountChar) {
    char path[] = "a\\b\\c";
    EXPECT_STREQ(string_replace_char(path, '\\', '/'), "a/b/c");
    EXPECT_EQ(string_count_char(path, '/'), 2);
    EXPECT_EQ(string_count_char(path, 'z'), 0);
    EXPECT_EQ(string_count_char(path, '\0'), 0);
    EXPECT_EQ(string_count_char(nullptr, 'a'), 0);
    // A zero `from` must leave the terminator alone.
    EXPECT_STREQ(string_replace_char(path, '\0', 'x'), "a/b/c");
    EXPECT_EQ(string_replace_char(nullptr, 'a', 'b'), nullptr);
}

TEST_F(Strings, SkipSpacesSkipsOnlySpaces) {
    EXPECT_STREQ(string_skip_spaces("   x"), "x");
    EXPECT_STREQ(string_skip_spaces(" \tx"), "\tx");
    EXPECT_STREQ(string_skip_spaces(""), "");
    // A writable array selects the char* overload, whose result points into the same buffer.
    char buffer[] = "  y";
    char* rest = string_skip_spaces(buffer);
    EXPECT_EQ(rest, buffer + 2);
}

// An empty prefix is tried against both an empty and a non-empty string, since the two give
// opposite answers.
TEST_F(Strings, HasPrefix) {
    struct Case { const char* s; const char* prefix; bool expected; };
    constexpr Case cases[] = {
        {"server:webpages", "server:", true}, {"ser", "server:", false},  {"server:", "server:", true},
        {"Server:", "server:", false},        {"", "", true},             {"abc", "", false},
        {"", "a", false},                     {"abc", "abd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.s) + " / " + c.prefix);
        EXPECT_EQ(string_has_prefix(c.s, c.prefix), c.expected);
    }
    EXPECT_FALSE(string_has_prefix(nullptr, "a"));
    EXPECT_FALSE(string_has_prefix("a", nullptr));
}

// The comparisons return a byte difference, not just -1, 0 or 1: "ab" against "abc" gives -99. The
// tables state the sign alone.
int sign(int v) { return (v > 0) - (v < 0); }

TEST_F(Strings, CompareNocase) {
    struct Case { const char* a; const char* b; int sign; };
    constexpr Case cases[] = {
        {"Content-Type", "content-type", 0},
        {"abc", "abd", -1},
        {"ABD", "abc", 1},
        {"ab", "abc", -1},
        {"", "", 0},
        {"@", "`", -1},             // only A to Z fold: 0x40 and 0x60 stay apart
        {"[", "{", -1},
        {"\xC4", "\xE4", -1},       // bytes above 127 never fold
        {"\x80", "a", 1},           // compared as unsigned bytes
        {"Z", "a", 1},              // 'z' after 'a', not 'Z' (0x5A) before 'a'
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(sign(string_compare_nocase(c.a, c.b)), c.sign);
    }
}

// The first 5 characters, "host:", are equal after folding, while 7 reach 'x' against 'y'. An n of
// 100 on two-letter strings checks that the comparison stops at the terminators.
TEST_F(Strings, CompareNocaseN) {
    struct Case { const char* a; const char* b; std::size_t n; int sign; };
    constexpr Case cases[] = {
        {"HOST: x", "host: y", 5, 0}, {"HOST: x", "host: y", 7, -1}, {"abc", "ABD", 0, 0},
        {"ab", "abc", 3, -1},         {"ab", "AB", 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.n));
        EXPECT_EQ(sign(string_compare_nocase_n(c.a, c.b, c.n)), c.sign);
    }
}

TEST_F(Strings, AppendAll) {
    char buffer[32] = "x";
    // The null ends the list ahead of "ignored", so "x" grows by "a" and "bc" alone. EXPECT_EQ
    // compares the addresses here, not the text.
    EXPECT_EQ(string_append_all(buffer, "a", "bc", nullptr, "ignored"), buffer);
    EXPECT_STREQ(buffer, "xabc");
    string_append_all(buffer, "", "d");
    EXPECT_STREQ(buffer, "xabcd");
}

TEST_F(Strings, ConcatNew) {
    char* joined = string_concat_new(nullptr, "a", "bc", "d", nullptr);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "abcd");
    heap_free(joined);

    // With no text before the null, the result is still a block of its own, one byte for the
    // terminator, that has to be freed.
    char* empty = string_concat_new(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    heap_free(empty);

    char buffer[16] = "old text";
    EXPECT_EQ(string_concat_new(buffer, "new", "-", "one", nullptr), buffer);
    EXPECT_STREQ(buffer, "new-one");

    heap_fail_after(0);
    EXPECT_EQ(string_concat_new(nullptr, "a", nullptr), nullptr);
    heap_fail_clear();

    // Two texts of 40000 bytes and the terminator make 80001, above the 65536 of 64 KiB.
    std::string big(40000, 'x');
    EXPECT_EQ(string_concat_new(nullptr, big.c_str(), big.c_str(), nullptr), nullptr);  // over one block
}

TEST_F(Strings, StringsToBlock) {
    const char* pair[] = {"a=1", "b=22", nullptr};
    block_descriptor* block = strings_to_block(pair);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->size, 10);
    // memcmp over all 10 bytes is needed because a string comparison would stop at the first inner
    // zero.
    EXPECT_EQ(std::memcmp(block->data, "a=1\0b=22\0\0", 10), 0);
    heap_free(block);

    const char* none[] = {nullptr};
    block = strings_to_block(none);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 1);
    EXPECT_EQ(block->data[0], 0);
    heap_free(block);

    heap_fail_after(0);
    EXPECT_EQ(strings_to_block(pair), nullptr);
    heap_fail_clear();

    // Either string would fit alone; together they need 2 * 33001 + 1 = 66003 bytes, so the
    // running total has to catch it.
    std::string big(33000, 'v');
    const char* huge[] = {big.c_str(), big.c_str(), nullptr};
    EXPECT_EQ(strings_to_block(huge), nullptr);
}

TEST_F(Strings, StringsFreeReleasesEveryString) {
    // Built in the shape strings_free expects: each string in its own block, and a null in the
    // last slot.
    auto** array = static_cast<char**>(heap_alloc(nullptr, 3 * sizeof(char*)));
    ASSERT_NE(array, nullptr);
    array[0] = heap_strdup(nullptr, "one");
    array[1] = heap_strdup(nullptr, "two");
    array[2] = nullptr;
    strings_free(array);
    strings_free(nullptr);
}

TEST_F(Strings, TokensSplit) {
    struct Case { const char* in; std::vector<std::string> words; };
    const Case cases[] = {
        {"  alpha\tbeta ", {"alpha", "beta"}},
        {"", {}},
        {" \t\r\n", {}},
        {"one", {"one"}},
        {"\r\n a \v b\f c", {"a", "b", "c"}},
        {"x\x01y z", {"x\x01y", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char** tokens = tokens_split(c.in);
        ASSERT_NE(tokens, nullptr);
        EXPECT_EQ(strings_of(tokens), c.words);
        tokens_free(tokens);
    }
    // A null string still yields an allocated array, so it is freed like the others.
    char** tokens = tokens_split(nullptr);
    ASSERT_NE(tokens, nullptr);
    EXPECT_EQ(tokens[0], nullptr);
    tokens_free(tokens);
    tokens_free(nullptr);
}

TEST_F(Strings, TokensSplitMemoryShortAndLimits) {
    // tokens_split allocates twice: n = 0 fails the word buffer, n = 1 the pointer array, where
    // the buffer already made must be given back.
    for (uint32_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        heap_fail_once(n);
        EXPECT_EQ(tokens_split("a b c"), nullptr);
        heap_fail_clear();
    }
    std::string many;
    // These words need 8189 + 2 slots, or 65528 bytes with 8-byte pointers. One more word makes
    // 65536 and is refused, though the text itself is only about 16 KB.
    for (int i = 0; i < 8189; ++i) many += "w ";
    char** tokens = tokens_split(many.c_str());
    ASSERT_NE(tokens, nullptr);
    EXPECT_EQ(strings_of(tokens).size(), 8189u);
    tokens_free(tokens);
    many += "w";
    EXPECT_EQ(tokens_split(many.c_str()), nullptr);  // the array would pass one block
    EXPECT_EQ(tokens_split(std::string(70000, 'x').c_str()), nullptr);
}

// A plain search to hold the quick search against.
const char* naive_find(const char* area, std::size_t n, const char* pattern, std::size_t m, bool fold) {
    if (n < m) return nullptr;
    for (std::size_t i = 0; i + m <= n; ++i) {
        std::size_t j = 0;
        while (j < m && (fold ? char_lower(area[i + j]) == char_lower(pattern[j]) : area[i + j] == pattern[j])) ++j;
        // An empty pattern matches at once at offset 0, even in an empty area, which is the answer
        // expected of both searches.
        if (j == m) return area + i;
    }
    return nullptr;
}

TEST_F(Strings, BytesFind) {
    struct Case { std::string area; std::string pattern; long at; const char* what; };
    // `at` is the expected offset, -1 for no match. Strings with inner zero bytes are built with
    // an explicit length, as the constructor would otherwise stop at the first zero.
    const Case cases[] = {
        {"abcdef", "ef", 4, "at the very end"},
        {"abcdef", "ab", 0, "at the start"},
        {"abcdef", "", 0, "empty pattern"},
        {"abc", "abcd", -1, "area shorter"},
        {"aaaab", "aab", 2, "overlapping prefix"},
        {std::string("xx\0y\0z", 6), std::string("\0z", 2), 4, "zero bytes"},
        {"\xff\x80\xfe\x81z", "\x81z", 3, "high bytes"},
        {"abcabd", "abd", 3, "second window"},
        {"abcdef", "g", -1, "one byte, absent"},
        {"abcdef", "d", 3, "one byte"},
        {"ABCDEF", "cd", -1, "case matters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> area(c.area.begin(), c.area.end());  // exact size: no slack to overread
        const char* found = bytes_find(static_cast<const void*>(area.data()), area.size(), c.pattern.data(),
                                       c.pattern.size());
        EXPECT_EQ(found ? found - area.data() : -1, c.at);
    }
    // The cast picks the const void* overload; a bare nullptr would suit the char* one as well.
    EXPECT_EQ(bytes_find(static_cast<const void*>(nullptr), 3, "a", 1), nullptr);
    EXPECT_EQ(bytes_find(static_cast<const void*>("abc"), 3, nullptr, 1), nullptr);
}

TEST_F(Strings, TextFindNocase) {
    const char* header = "GET / HTTP/1.0\r\nHost: x\r\n\r\nbody\r\n\r\n";
    // The request line takes 14 bytes, its line end 2 and "Host: x" 7, so the blank line starts at
    // 23. The single line end at 14 is a partial match, and the second blank line after "body"
    // must not be the one returned.
    EXPECT_EQ(text_find_nocase(header, "\r\n\r\n"), header + 23);
    const char* text = "my content";
    EXPECT_EQ(text_find_nocase(text, "CONTENT"), text + 3);
    EXPECT_EQ(text_find_nocase(text, ""), text);
    EXPECT_EQ(text_find_nocase("ab", "abc"), nullptr);
    EXPECT_EQ(text_find_nocase("\xC4rger", "\xE4rger"), nullptr);  // only A to Z fold
    EXPECT_EQ(text_find_nocase("a@b", "A`B"), nullptr);
    EXPECT_EQ(text_find_nocase(static_cast<const char*>(nullptr), "a"), nullptr);
    EXPECT_EQ(text_find_nocase("a", nullptr), nullptr);
}

// Both searches against the plain one on many small texts over a tiny alphabet, where
// partial matches and shifts by every distance are common.
TEST_F(Strings, SearchesAgreeWithPlainSearch) {
    // The fixed seed repeats the same texts on each run, so a failing round can be reproduced.
    std::mt19937 random(7);
    // Both cases of two letters exercise folding, and the bytes from 128 up would give negative
    // table indexes if taken as signed. Zero is left out because text_find_nocase measures its
    // arguments with strlen.
    const char alphabet[] = {'a', 'b', 'A', 'B', '\x80', '\xff'};
    for (int round = 0; round < 20000; ++round) {
        // Areas run from 0 to 23 bytes and patterns from 0 to 5, so empty patterns and patterns
        // longer than the area both occur.
        std::size_t n = random() % 24, m = random() % 6;
        std::string area, pattern;
        for (std::size_t i = 0; i < n; ++i) area += alphabet[random() % 6];
        for (std::size_t i = 0; i < m; ++i) pattern += alphabet[random() % 6];
        SCOPED_TRACE(area + " / " + pattern);
        const char* expected = naive_find(area.data(), n, pattern.data(), m, false);
        // These are pointers into the same area, so equality means the same offset, not merely
        // equal text.
        ASSERT_EQ(bytes_find(static_cast<const void*>(area.data()), n, pattern.data(), m), expected);
        expected = naive_find(area.c_str(), n, pattern.c_str(), m, true);
        ASSERT_EQ(text_find_nocase(area.c_str(), pattern.c_str()), expected);
    }
}

}  // namespace

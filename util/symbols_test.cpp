/*
 * Exercises the symbol table: lookup, duplicates, value replacement, sorting, export to strings,
 * block and environment, and growth. Each test gets a fresh table from the fixture, fills it with
 * symtab_add or symtab_put, and checks results both through the lookup functions and directly in
 * the table's list, chains and count. Tests of short memory arm a heap failure, make one call,
 * clear the failure and then compare state or heap_bytes_in_use with a reading taken earlier.
 */
#include "util/symbols.h"
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/util_support.h"

class Symbols : public HeapTest {
protected:
    // The base set-up runs before the table is allocated. A fatal failure here makes googletest
    // skip the test body, so no test runs with a null table.
    void SetUp() override {
        HeapTest::SetUp();
        table = symtab_new();
        ASSERT_NE(table, nullptr);
    }
    // Reverse order of SetUp: the table is given back before the base class finishes.
    void TearDown() override {
        symtab_free(table);
        HeapTest::TearDown();
    }
    // Copies the names in list order by following the next links, so it shows the order of the
    // list and not of the buckets.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (symbol* s = table->symbols; s; s = s->next) out.push_back(s->name);
        return out;
    }
    symbol_table* table = nullptr;
};

TEST_F(Symbols, SameBucketNamesAreBothFound) {
    // Equal hashes put both names in one chain, so the lookups below succeed only if the names
    // themselves are compared.
    EXPECT_EQ(symtab_hash("ab"), symtab_hash("ba"));
    EXPECT_EQ(symtab_hash(""), 0);
    symtab_add(table, "ab", "1");
    symtab_add(table, "ba", "2");
    EXPECT_STREQ(symtab_value(table, "ab", nullptr), "1");
    EXPECT_STREQ(symtab_value(table, "ba", nullptr), "2");
    EXPECT_EQ(table->count, 2);
}

TEST_F(Symbols, DuplicatesFindNewestAndRemoveReturnsOlder) {
    symbol* first = symtab_add(table, "k", "old");
    symbol* second = symtab_add(table, "k", "new");
    EXPECT_EQ(symtab_find(table, "k"), second);
    // Removal returns the next older symbol of the same name, or null when none is left, as the
    // second removal shows.
    EXPECT_EQ(symtab_remove(table, second), first);
    EXPECT_EQ(symtab_find(table, "k"), first);
    EXPECT_EQ(symtab_remove(table, first), nullptr);
    EXPECT_EQ(table->count, 0);
}

TEST_F(Symbols, PutRules) {
    symbol* s = symtab_put(table, "a", "1");
    // Putting the same value again must return the existing symbol, not add a second one.
    EXPECT_EQ(symtab_put(table, "a", "1"), s);
    EXPECT_STREQ(s->value, "1");
    symtab_put(table, "a", "2");
    EXPECT_STREQ(s->value, "2");
    // A symbol with a null value is left alone by put. The name still counts as found, so
    // symtab_value gives null and not the default, while symtab_number falls back to its default.
    symbol* n = symtab_add(table, "nul", nullptr);
    symtab_put(table, "nul", "x");
    EXPECT_EQ(n->value, nullptr);
    EXPECT_EQ(symtab_value(table, "nul", "dflt"), nullptr);
    EXPECT_EQ(symtab_number(table, "nul", 7), 7);
    EXPECT_STREQ(symtab_value(table, "none", "dflt"), "dflt");
}

// A value lives in the symbol's own block until it is replaced; replacing it either way,
// with memory short or not, keeps the rules (set: null when short; replace: the old value
// kept) and leaves nothing behind, whichever block the old value was in.
TEST_F(Symbols, ValuesAreReplacedWherever) {
    // Read before the first add, so the final comparison covers the symbols and all their values
    // but not the table itself.
    const uint32_t before = heap_bytes_in_use();
    symbol* s = symtab_add(table, "field", "first");
    ASSERT_NE(s, nullptr);
    heap_fail_after(0);
    EXPECT_FALSE(symtab_replace_value(s, "second"));
    heap_fail_clear();
    EXPECT_STREQ(s->value, "first");
    ASSERT_TRUE(symtab_replace_value(s, "second"));
    EXPECT_STREQ(s->value, "second");
    heap_fail_after(0);
    EXPECT_FALSE(symtab_replace_value(s, "third"));
    heap_fail_clear();
    EXPECT_STREQ(s->value, "second");
    symtab_set_value(s, "third");
    EXPECT_STREQ(s->value, "third");
    heap_fail_after(0);
    // The call's result is not looked at; the null value is what shows that memory was short.
    symtab_set_value(s, "fourth");
    heap_fail_clear();
    EXPECT_EQ(s->value, nullptr);
    symtab_set_value(s, "fifth");
    EXPECT_STREQ(symtab_value(table, "field", nullptr), "fifth");
    // A first value set aside at once, and one never replaced: both freed with their symbol.
    symtab_set_value(symtab_add(table, "other", "kept"), "set");
    ASSERT_NE(symtab_add(table, "plain", "kept"), nullptr);
    symtab_clear(table);
    EXPECT_EQ(heap_bytes_in_use(), before);
}

TEST_F(Symbols, NumberReadsLeadingDigits) {
    // Leading blanks and the sign are accepted and reading stops at the first non-digit, so "
    // -42abc" gives -42.
    symtab_add(table, "n", "  -42abc");
    EXPECT_EQ(symtab_number(table, "n", 0), -42);
    EXPECT_EQ(symtab_number(table, "missing", 9), 9);
}

TEST_F(Symbols, SortIsByteOrder) {
    for (const char* n : {"b", "a", "Z", "c"}) symtab_add(table, n, "v");
    symtab_sort(table, nullptr);
    // Upper-case letters have lower byte values than lower-case ones, so "Z" (0x5A) comes before
    // "a" (0x61).
    EXPECT_EQ(names(), (std::vector<std::string>{"Z", "a", "b", "c"}));
    EXPECT_EQ(table->symbols->prev, nullptr);
    EXPECT_EQ(symtab_find(table, "c")->value[0], 'v');  // buckets still work
}

TEST_F(Symbols, StringsBlockAndEnvironment) {
    symtab_add(table, "Content-Type", "text/html");
    symtab_add(table, "x", "1");
    char** strings = symtab_to_strings(table);
    ASSERT_NE(strings, nullptr);
    // The list runs from newest to oldest: "x" was added last and comes out first.
    EXPECT_STREQ(strings[0], "x=1");
    EXPECT_STREQ(strings[1], "Content-Type=text/html");
    EXPECT_EQ(strings[2], nullptr);
    strings_free(strings);

    block_descriptor* block = symtab_to_block(table);
    ASSERT_NE(block, nullptr);
    // The written \0 ends the second string and the literal's own terminator adds the empty string
    // that closes the block: 4 + 23 + 1 = 28 bytes.
    const char expected[] = "x=1\0Content-Type=text/html\0";
    ASSERT_EQ(block->size, sizeof(expected));
    EXPECT_EQ(std::memcmp(block->data, expected, sizeof(expected)), 0);
    heap_free(block);

    char** env = symtab_to_env(table);
    ASSERT_NE(env, nullptr);
    // For the environment the name is upper-cased and '-' becomes '_'; the value stays as it is.
    EXPECT_STREQ(env[1], "CONTENT_TYPE=text/html");
    strings_free(env);
}

TEST_F(Symbols, EnvironmentFailsWholeWhenMemoryIsShort) {
    for (int i = 0; i < 5; ++i) symtab_add(table, ("k" + std::to_string(i)).c_str(), "v");
    uint32_t before = heap_bytes_in_use();
    // Fails one allocation per round, the first, then the second and so on, until n lies past the
    // last one and the call succeeds. Each failed round must return null and give back whatever it
    // had built.
    for (uint32_t n = 0;; ++n) {
        heap_fail_once(n);
        char** env = symtab_to_env(table);
        heap_fail_clear();
        if (env) {
            strings_free(env);
            break;
        }
        EXPECT_EQ(heap_bytes_in_use(), before) << "failure at allocation " << n;
    }
}

TEST_F(Symbols, AddUnderMemoryShortLeavesTableAsItWas) {
    // Same stepping as above, but the reading is renewed each round; the loop ends with the first
    // add that meets no failure.
    for (uint32_t n = 0;; ++n) {
        uint32_t before = heap_bytes_in_use();
        heap_fail_once(n);
        symbol* s = symtab_add(table, "name", "value");
        heap_fail_clear();
        if (s) break;
        EXPECT_EQ(table->count, 0);
        EXPECT_EQ(heap_bytes_in_use(), before);
    }
}

TEST_F(Symbols, CountHoldsPastSixteenBits) {
    // A table may hold tens of thousands of symbols (many named threads, a large environment).
    char name[16];
    // 40000 is above 32767, the largest signed 16-bit value, so a count of that type could not
    // hold it.
    for (int i = 0; i < 40000; ++i) {
        std::snprintf(name, sizeof name, "s%d", i);
        ASSERT_NE(symtab_add(table, name, nullptr), nullptr);
    }
    EXPECT_EQ(table->count, 40000);
    symbol* found = symtab_find(table, "s39999");
    ASSERT_NE(found, nullptr);
    (void)symtab_remove(table, found);
    EXPECT_EQ(table->count, 39999);
    symtab_clear(table);
    EXPECT_EQ(table->count, 0);
}

TEST_F(Symbols, ClearEmptiesEveryBucket) {
    symtab_add(table, "a", "1");
    symtab_add(table, "b", "2");
    symtab_clear(table);
    EXPECT_EQ(table->count, 0);
    // Looks at the chains directly, since a stale pointer left in one would not show in the count.
    for (uint16_t i = 0; i < table->bucket_count; ++i) EXPECT_EQ(table->chains[i], nullptr);
    EXPECT_NE(symtab_add(table, "c", "3"), nullptr);
}

// A table moves from 16 to 256 buckets as it fills (also when a clear took it back to
// 16, and when memory for the move is short at first): every symbol is found, and of
// two symbols of one name the newer first, the older once the newer is removed.
TEST_F(Symbols, GrowingKeepsEverySymbolAndTheNewestFirst) {
    for (bool short_of_memory : {false, true}) {
        SCOPED_TRACE(short_of_memory);
        // In the second round this starts from 256 buckets and the 150 symbols left over, so it
        // also checks the way back to 16.
        symtab_clear(table);
        EXPECT_EQ(table->bucket_count, SYMTAB_FIRST_BUCKETS);
        for (int i = 0; i < 300; ++i) {
            std::string name = "name" + std::to_string(i % 150);  // each name twice
            std::string value = std::to_string(i);
            // The 33rd symbol moves the table; its second allocation is the move's.
            if (short_of_memory && i == 2 * SYMTAB_FIRST_BUCKETS) heap_fail_once(1);
            ASSERT_NE(symtab_add(table, name.c_str(), value.c_str()), nullptr) << i;
            if (short_of_memory && i == 2 * SYMTAB_FIRST_BUCKETS) {
                // A failed move does not fail the add: the symbol is stored and the table stays at
                // 16 buckets. A later add has to make the move, or the check for SYMTAB_BUCKETS
                // after the loop fails.
                EXPECT_EQ(table->bucket_count, SYMTAB_FIRST_BUCKETS);
            }
        }
        heap_fail_clear();
        EXPECT_EQ(table->bucket_count, SYMTAB_BUCKETS);
        EXPECT_EQ(table->count, 300);
        for (int i = 0; i < 150; ++i) {
            std::string name = "name" + std::to_string(i);
            symbol* newer = symtab_find(table, name.c_str());
            ASSERT_NE(newer, nullptr) << name;
            // Numbers i and i + 150 share a name: "name7" was added with "7" and then "157", so
            // "157" must be found first.
            EXPECT_EQ(std::string(newer->value), std::to_string(i + 150));
            symbol* older = symtab_remove(table, newer);
            ASSERT_NE(older, nullptr) << name;
            EXPECT_EQ(std::string(older->value), std::to_string(i));
            EXPECT_EQ(symtab_find(table, name.c_str()), older);
        }
        EXPECT_EQ(table->count, 150);
    }
}

TEST_F(Symbols, FromEnvironmentUpperCasesNames) {
    // Must come before the table is built from the environment; the last argument 1 overwrites a
    // variable already set.
    setenv("orvane_test_var", "v1", 1);
    symbol_table* env = symtab_from_environment();
    ASSERT_NE(env, nullptr);
    EXPECT_STREQ(symtab_value(env, "ORVANE_TEST_VAR", nullptr), "v1");
    symtab_free(env);
}

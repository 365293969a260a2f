/*
 * Loads small configuration files into a symbol table and checks every stage: splitting lines,
 * folding keys, expanding references, layering files, spotting a newer file, reloading, and
 * running short of memory. A test writes its files into the current directory, loads them into the
 * shared `table` and looks values up through `get` or the symbol list. `TearDown` frees whatever
 * `table` still points to and only then compares the heap with its mark. A test that loads more
 * than once therefore frees the old table and resets or reassigns the pointer, or the same table
 * would be freed twice or lost.
 */
#include "util/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/util_support.h"
#include "util/dates.h"
#include "util/files.h"
#include "util/trace.h"

namespace {

// Each test runs in a fresh directory of its own, which is the current directory.
class Config : public ::testing::Test {
protected:
    // The mark is taken before the test body builds its table, so anything the body leaves
    // allocated shows up in `TearDown`.
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        heap_.mark();
    }
    // The table must go before the heap is compared, as it would itself count as memory not given
    // back. Tests that clean up after each round arrive here with a null table.
    void TearDown() override {
        symtab_free(table);
        heap_.expect_back();
    }
    // Keeps the order of the symbol list and sorts nothing, so comparing the result with a sorted
    // literal checks the table's order as well as its names.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (symbol* s = table->symbols; s; s = s->next) out.push_back(s->name);
        return out;
    }
    // With null as the default, a missing symbol gives null while an entry with an empty value
    // gives "". Many checks depend on telling these two apart.
    const char* get(const char* key) const { return symtab_value(table, key, nullptr); }

    TempWorkDir home_{"config"};
    HeapMark heap_;
    symbol_table* table = nullptr;
};

struct EntryCase {
    // Holds `__LINE__` of the row, so a failure message leads straight to the case in the table.
    int line;
    const char* text;   // one line under [Server]
    const char* key;    // full key expected
    const char* value;  // null: the line makes no entry
};

// Quotes protect ; and # and leading blanks, but not trailing ones: "  padded  " keeps its two
// blanks in front and loses those behind. Text after the closing quote is dropped. A quote that is
// never closed stays in the value and no longer shields a note, so "unterminated; note ends before
// the semicolon. An empty value makes an entry only when it is written as quotes; a bare `key =`
// makes none.
constexpr EntryCase entry_cases[] = {
    {__LINE__, "Key = Value ; note", "server:key", "Value"},
    {__LINE__, "key = Value # note", "server:key", "Value"},
    {__LINE__, "key=Value", "server:key", "Value"},
    {__LINE__, "key   =   two words   ", "server:key", "two words"},
    {__LINE__, "   Indented Name  = v", "server:indented name", "v"},
    {__LINE__, "key\t= tabbed", "server:key", "tabbed"},
    {__LINE__, "key = a=b", "server:key", "a=b"},
    {__LINE__, "key = UPPER case", "server:key", "UPPER case"},
    {__LINE__, "key = \"a;b#c\"", "server:key", "a;b#c"},
    {__LINE__, "key = 'a;b#c'", "server:key", "a;b#c"},
    {__LINE__, "key = 'x'   more text", "server:key", "x"},
    {__LINE__, "key = \"x\" 'y'", "server:key", "x"},
    {__LINE__, "key = '\"q\"'", "server:key", "\"q\""},
    {__LINE__, "key = \"  padded  \"", "server:key", "  padded"},
    {__LINE__, "key = \"   \"", "server:key", ""},
    {__LINE__, "key = \"\"", "server:key", ""},
    {__LINE__, "key = ''", "server:key", ""},
    {__LINE__, "key = \"\"   ; empty with a note", "server:key", ""},
    {__LINE__, "key = \"\"\"", "server:key", "\"\"\""},
    {__LINE__, "key = \"unterminated; note", "server:key", "\"unterminated"},
    {__LINE__, "key =", "server:key", nullptr},
    {__LINE__, "key =    ", "server:key", nullptr},
    {__LINE__, "key = ; only a note", "server:key", nullptr},
    {__LINE__, "key = #only a note", "server:key", nullptr},
    {__LINE__, "no equals sign", "server:no equals sign", nullptr},
    {__LINE__, "= value", "server:", nullptr},
    {__LINE__, "; key = value", "server:; key", nullptr},
    {__LINE__, "# key = value", "server:# key", nullptr},
};

TEST_F(Config, EntryForms) {
    for (const EntryCase& c : entry_cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.text);
        // One line under a [Server] header is the whole file, so the count below can be exact.
        write_file("forms.cfg", std::string("[Server]\n") + c.text + "\n");
        table = config_load(nullptr, "forms.cfg");
        ASSERT_NE(table, nullptr);
        const char* value = get(c.key);
        if (c.value) {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
        // server, filename, filedate, filetime and at most the entry itself.
        EXPECT_EQ(table->count, c.value ? 5 : 4);
        // Each round starts from no table. The pointer is cleared because `TearDown` would
        // otherwise free the last table again.
        symtab_free(table);
        table = nullptr;
    }
}

// Section names keep their inner blanks, so "[ spaced ]" gives " spaced :b", and a missing closing
// bracket is tolerated, so "[open" gives "open:d". "[]" opens a section with an empty name and
// yields ":c", but "[]x" leaves the current section in force, which is why g lands under "mixed
// case". Both spellings of that header fold to one symbol. The \r\n endings must leave no carriage
// return in a name or value.
TEST_F(Config, SectionsCommentsAndRecord) {
    write_file("main.cfg",
               "before = first section\n"
               "; comment\r\n"
               "# comment\n"
               "\n"
               "   \n"
               "! a trace line\n"
               "[Mixed Case]\r\n"
               "Alpha = 1\r\n"
               "[ spaced ]\n"
               "b = 2\n"
               "[]\n"
               "c = 3\n"
               "[open\n"
               "d = 4\n"
               "[z]trailing\n"
               "e = 5\n"
               "[Mixed case]\n"
               "f = 6\n"
               "[]x\n"
               "g = 7\n");
    // The stamp is set before the load, because the load records it in the table.
    set_file_time("main.cfg", local_time(2021, 3, 9, 8, 5, 12));
    table = config_load(nullptr, "main.cfg");
    ASSERT_NE(table, nullptr);
    std::vector<std::string> expected = {"",           " spaced ",   " spaced :b",       ":c",
                                         "filedate",   "filename",   "filetime",         "mixed case",
                                         "mixed case:alpha", "mixed case:f", "mixed case:g", "open",
                                         "open:d",     "z",          "z:e"};
    EXPECT_EQ(keys(), expected);  // sorted, one symbol per section, "before" dropped
    // A section has a symbol of its own whose value is the empty string; this is how a section
    // without entries can still be found.
    EXPECT_STREQ(get("mixed case"), "");
    EXPECT_STREQ(get("mixed case:alpha"), "1");
    EXPECT_STREQ(get("filename"), "main.cfg");
    EXPECT_STREQ(get("filedate"), "20210309");
    // 8:05:12 is 8 * 1000000 + 5 * 10000 + 12 * 100 = 8051200: hours, minutes, seconds and
    // hundredths, with no leading zero.
    EXPECT_STREQ(get("filetime"), "8051200");
}

// The trace line carries %s, %d and %n, so passing it on as a printf format would read arguments
// nobody supplied. It must reach the log character for character, apart from the run of blanks
// after the exclamation mark.
TEST_F(Config, TraceLinesAreWrittenAsText) {
    write_file("trace.cfg", "!   look: %s %d %n\n[s]\nk = v\n");
    trace_on();
    ASSERT_NE(trace_set_file("trace.log", 'w'), nullptr);
    table = config_load(nullptr, "trace.cfg");
    trace_off();
    trace_set_file(nullptr, 'a');
    const std::string text = read_file("trace.log");
    EXPECT_NE(text.find(": look: %s %d %n\n"), std::string::npos) << text;
    EXPECT_STREQ(get("s:k"), "v");
}

TEST_F(Config, LongLinesAreReadInPiecesOf255) {
    struct Case {
        int line;
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries;  // name, value; "[" name for a section
    };
    // "a=" and 253 characters make exactly 255, one full piece. Whatever follows is then parsed as
    // if it began a new line: "b=..." becomes an entry of its own and "[next]" a section header.
    const std::string x253(253, 'x');
    const std::vector<Case> cases = {
        {__LINE__, "a=" + x253 + "b=" + std::string(43, 'y'), {{"a", x253}, {"b", std::string(43, 'y')}}},
        {__LINE__, "a=" + x253 + "\nb=1", {{"a", x253}, {"b", "1"}}},
        {__LINE__, "a=" + x253 + "z", {{"a", x253}}},  // "z" alone is no entry
        {__LINE__, "a=" + x253 + "[next]\nc=2", {{"a", x253}, {"[next", ""}, {"c", "2"}}},
        {__LINE__, "\tk\t=\t'v'", {{"k", "v"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_file("long.cfg", c.text);
        std::FILE* file = std::fopen("long.cfg", "rb");
        ASSERT_NE(file, nullptr);
        std::vector<std::pair<std::string, std::string>> got;
        // Both pointers start as non-null rubbish, so a reader that looked at their old contents,
        // or failed to set them, would be caught.
        char* name = reinterpret_cast<char*>(1);
        char* value = reinterpret_cast<char*>(1);
        // A call has three outcomes: true for an entry, false with a name for a section header,
        // and false with a null name at the end of the file. The name has to be tested before the
        // loop can stop, since false alone does not mean the end.
        for (;;) {
            if (config_read_entry(file, &name, &value)) {
                got.emplace_back(name, value);
                continue;
            }
            if (!name) break;
            EXPECT_EQ(value, nullptr);
            // The bracket in front keeps a section apart from an entry with an empty value.
            got.emplace_back(std::string("[") + name, "");
        }
        std::fclose(file);
        EXPECT_EQ(got, c.entries);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(value, nullptr);
    }
}

// Works on a hand-made symbol table instead of the process environment, so names here are matched
// exactly as stored: TEMP is found and temp is not.
TEST_F(Config, Expansion) {
    symbol_table* env = symtab_new();
    ASSERT_NE(env, nullptr);
    symtab_put(env, "TEMP", "C:/TMP");
    symtab_put(env, "A", "alpha");
    symtab_put(env, "B", "beta");
    symtab_put(env, "R", "$(A)");
    symtab_put(env, "EMPTY", "");
    struct Case {
        int line;
        const char* in;
        const char* out;
    };
    // An unknown name expands to nothing, and an expanded value is not scanned again, so $(R)
    // gives the text $(A). A name runs to the first closing parenthesis: in "x$(A$(B)z" it is
    // "A$(B", which is unknown, leaving "xz". A dollar right after another dollar starts no
    // reference, and a reference that is never closed is copied as it stands.
    constexpr Case cases[] = {
        {__LINE__, "$(TEMP)/logs", "C:/TMP/logs"},
        {__LINE__, "$(temp)/logs", "/logs"},
        {__LINE__, "$(NONE)x", "x"},
        {__LINE__, "$(EMPTY)x", "x"},
        {__LINE__, "$()x", "x"},
        {__LINE__, "pre $(A) mid $(B) post", "pre alpha mid beta post"},
        {__LINE__, "$(A)$(B)", "alphabeta"},
        {__LINE__, "$(R)", "$(A)"},
        {__LINE__, "$$(A)", "$$(A)"},
        {__LINE__, "$x$(A)", "$xalpha"},
        {__LINE__, "a$b", "a$b"},
        {__LINE__, "end$", "end$"},
        {__LINE__, "$(A", "$(A"},
        {__LINE__, "x$(A$(B)z", "xz"},
        {__LINE__, "no references", "no references"},
        {__LINE__, "", ""},
    };
    char out[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.in);
        // Filling the buffer with a visible character makes a missing terminating zero show up in
        // the comparison.
        std::memset(out, '#', sizeof out);
        int32_t length = config_expand(out, sizeof out, c.in, env);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(length, static_cast<int32_t>(std::strlen(c.out)));
    }
    // The result must fit, zero included; without an environment no reference expands.
    EXPECT_EQ(config_expand(out, 12, "$(TEMP)/logs", env), 11);
    // The result has 11 characters and needs 12 bytes with its zero, so a size of 11 is one too
    // small.
    EXPECT_EQ(config_expand(out, 11, "$(TEMP)/logs", env), -1);
    EXPECT_EQ(config_expand(out, 4, "abcd", env), -1);
    // Even an empty result needs a byte for the zero.
    EXPECT_EQ(config_expand(out, 0, "", env), -1);
    // Without a table a reference is an error, whereas an unknown name in a given table merely
    // expands to nothing. A lone dollar is no reference and passes through.
    EXPECT_EQ(config_expand(out, sizeof out, "$(A)", nullptr), -1);
    EXPECT_EQ(config_expand(out, sizeof out, "plain $ text", nullptr), 12);
    symtab_free(env);
}

// Variables are found under their upper-case name whatever their own spelling, while the reference
// is taken as written. So a lower-case variable answers to an upper-case reference, but a
// lower-case reference to an upper-case variable finds nothing.
TEST_F(Config, ValuesExpandFromTheProcessEnvironment) {
    ASSERT_EQ(setenv("ORVANE_CFG_TEMP", "C:/TMP", 1), 0);
    ASSERT_EQ(setenv("orvane_cfg_lower", "low", 1), 0);
    write_file("env.cfg",
               "[s]\n"
               "upper = $(ORVANE_CFG_TEMP)/logs\n"
               "lower = $(orvane_cfg_temp)/logs\n"
               "folded = $(ORVANE_CFG_LOWER)\n"
               "quoted = \"$(ORVANE_CFG_TEMP);x\"\n");
    table = config_load(nullptr, "env.cfg");
    // The variables are removed before the values are looked at, which shows that expansion
    // happens during the load. Doing it ahead of the assertion also keeps them out of later tests
    // if the load fails.
    unsetenv("ORVANE_CFG_TEMP");
    unsetenv("orvane_cfg_lower");
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(get("s:upper"), "C:/TMP/logs");
    EXPECT_STREQ(get("s:lower"), "/logs");
    EXPECT_STREQ(get("s:folded"), "low");
    EXPECT_STREQ(get("s:quoted"), "C:/TMP;x");
}

TEST_F(Config, LayeringAndMissingFiles) {
    write_file("a.cfg", "[s]\nk = 1\nsame = v\nonly-a = a\n");
    write_file("b.cfg", "[S]\nK = 2\nsame = v\nonly-b = b\n");
    table = config_load(nullptr, "a.cfg");
    ASSERT_NE(table, nullptr);
    // Remembers the address, not the text: the check after the second load compares pointers to
    // show that the value was not replaced.
    const char* same_before = get("s:same");
    // Loading into a given table returns that same table. [S] and K fold to the same key as [s]
    // and k, so the later file wins for s:k while keys found in one file only survive.
    EXPECT_EQ(config_load(table, "b.cfg"), table);
    EXPECT_STREQ(get("s:k"), "2");
    EXPECT_EQ(get("s:same"), same_before);  // an equal value is left in place
    EXPECT_STREQ(get("s:only-a"), "a");
    EXPECT_STREQ(get("s:only-b"), "b");
    EXPECT_STREQ(get("filename"), "b.cfg");

    // A missing file changes nothing in a given table.
    int32_t count = table->count;
    EXPECT_EQ(config_load(table, "missing.cfg"), table);
    EXPECT_EQ(table->count, count);
    EXPECT_STREQ(get("filename"), "b.cfg");
    // The member is about to take a new table, and `TearDown` would only free that one.
    symtab_free(table);

    // A new table for a missing file holds only the record.
    table = config_load(nullptr, "missing.cfg");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 3);
    EXPECT_STREQ(get("filename"), "missing.cfg");
    EXPECT_STREQ(get("filedate"), "0");
    EXPECT_STREQ(get("filetime"), "0");
    // With the file still absent there is nothing newer than the "0" stamp, so neither a change
    // nor a refresh is reported.
    EXPECT_FALSE(config_changed(table));
    EXPECT_FALSE(config_refresh(table));
}

TEST_F(Config, FileFoundAlongPathHasNoStamp) {
    ASSERT_EQ(mkdir("etc", 0755), 0);
    ASSERT_EQ(mkdir("run", 0755), 0);
    write_file("etc/found.cfg", "[s]\nk = v\n");
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    // The first directory does not exist, so the search has to carry on past it. The second goes
    // through `home_` because the change into run would make a plain "etc" point to the wrong
    // place.
    std::string path = "/nonexistent:" + home_ / "etc";
    ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
    ASSERT_EQ(chdir("run"), 0);
    table = config_load(nullptr, "found.cfg");
    // PATH is put back before the first check that can leave the test, so a failed load does not
    // upset later tests.
    ASSERT_EQ(setenv("PATH", saved.c_str(), 1), 0);
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(get("s:k"), "v");
    // The record keeps the name as it was asked for, not the place where the file was found.
    EXPECT_STREQ(get("filename"), "found.cfg");
    EXPECT_STREQ(get("filedate"), "0");
    EXPECT_STREQ(get("filetime"), "0");
    EXPECT_FALSE(config_changed(table));
}

// Only a later stamp counts as a change. The last row has an earlier day with a later hour, which
// fails if the time is compared without regard to the date.
TEST_F(Config, ChangedFollowsTheStamp) {
    struct Case {
        int line;
        int day, hour, minute, second;  // new stamp in March 2021
        bool changed;
    };
    constexpr Case cases[] = {
        {__LINE__, 9, 12, 0, 0, false},   // the same stamp
        {__LINE__, 9, 12, 0, 1, true},    // one second later
        {__LINE__, 10, 0, 0, 0, true},    // the next day
        {__LINE__, 9, 11, 59, 50, false}, // older
        {__LINE__, 8, 23, 0, 0, false},   // the day before, later in the day
    };
    write_file("c.cfg", "[s]\nk = 1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        set_file_time("c.cfg", local_time(2021, 3, 9, 12, 0, 0));
        table = config_load(nullptr, "c.cfg");
        ASSERT_NE(table, nullptr);
        set_file_time("c.cfg", local_time(2021, 3, c.day, c.hour, c.minute, c.second));
        EXPECT_EQ(config_changed(table), c.changed);
        symtab_free(table);
        table = nullptr;
    }
    // By now the file exists with the stamp of the last row; deleting it after the load must not
    // count as a change, and neither must a null table.
    table = config_load(nullptr, "c.cfg");
    ASSERT_EQ(unlink("c.cfg"), 0);
    EXPECT_FALSE(config_changed(table));
    EXPECT_FALSE(config_changed(nullptr));
}

TEST_F(Config, RefreshReloadsOnlyTheLastFile) {
    write_file("base.cfg", "[s]\nbase = 1\nk = base\n");
    write_file("top.cfg", "[s]\nk = top\nold = gone\n");
    set_file_time("top.cfg", local_time(2021, 3, 9, 12, 0, 0));
    table = config_load(nullptr, "base.cfg");
    ASSERT_NE(table, nullptr);
    (void)config_load(table, "top.cfg");
    // The stamp has not moved, so nothing is reloaded and the value from the base file is still
    // there.
    EXPECT_FALSE(config_refresh(table));
    EXPECT_STREQ(get("s:base"), "1");

    write_file("top.cfg", "[s]\nk = new\n");
    // An explicit stamp one minute on makes the file newer without waiting, whatever the time of
    // the rewrite itself was.
    set_file_time("top.cfg", local_time(2021, 3, 9, 12, 1, 0));
    EXPECT_TRUE(config_changed(table));
    EXPECT_TRUE(config_refresh(table));
    EXPECT_STREQ(get("s:k"), "new");
    EXPECT_EQ(get("s:old"), nullptr);
    EXPECT_EQ(get("s:base"), nullptr);  // earlier layers are lost by a refresh
    EXPECT_STREQ(get("filetime"), "12010000");
    EXPECT_FALSE(config_changed(table));
    EXPECT_FALSE(config_refresh(table));

    // Memory short for the copy of the name: nothing is touched, a later tick retries.
    set_file_time("top.cfg", local_time(2021, 3, 9, 12, 2, 0));
    heap_fail_once(0);
    EXPECT_FALSE(config_refresh(table));
    heap_fail_clear();
    EXPECT_STREQ(get("s:k"), "new");
    // The failed attempt left the old stamp in the table, so the file still counts as newer and
    // this call does the reload.
    EXPECT_TRUE(config_refresh(table));
}

// A null or empty key asks for the section itself, which gives "" if the section exists and the
// default if not. An entry that is present but empty also gives "", not the default.
TEST_F(Config, GetBuildsTheLowerCaseKey) {
    write_file("g.cfg", "[Server]\nWebPages = site\nempty = \"\"\n[virtual-hosts]\n");
    table = config_load(nullptr, "g.cfg");
    ASSERT_NE(table, nullptr);
    struct Case {
        int line;
        const char* section;
        const char* key;
        const char* expected;
    };
    // Must outlive `cases`, which holds only a pointer to its characters. The length is far beyond
    // any stored name, and the lookup has to end in the default.
    const std::string long_section(600, 's');
    const Case cases[] = {
        {__LINE__, "Server", "WebPages", "site"},
        {__LINE__, "SERVER", "webpages", "site"},
        {__LINE__, "server", "empty", ""},
        {__LINE__, "server", "absent", "dflt"},
        {__LINE__, "server", nullptr, ""},
        {__LINE__, "Virtual-Hosts", "", ""},
        {__LINE__, "nosuch", nullptr, "dflt"},
        {__LINE__, long_section.c_str(), "k", "dflt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_STREQ(config_get(table, c.section, c.key, "dflt"), c.expected);
    }
    EXPECT_STREQ(config_get(nullptr, "server", "webpages", "dflt"), "dflt");
}

// Fails allocations from the n-th on: the load may drop entries but never stores a
// null value, never keeps a half-made table and frees everything it took.
TEST_F(Config, MemoryShortWhileLoading) {
    ASSERT_EQ(setenv("ORVANE_CFG_DIR", "/srv", 1), 0);
    write_file("m.cfg", "[server]\nwebpages = $(ORVANE_CFG_DIR)/www\ntimeout = 30\n[cgi]\nenabled = 0\n");
    bool complete = false;
    int null_tables = 0;
    // Each round lets one more allocation succeed, until a load finishes with all five symbols.
    // The upper bound ends the loop if that never happens.
    for (uint32_t n = 0; !complete && n < 100000; ++n) {
        uint32_t before = heap_bytes_in_use();
        heap_fail_after(n);
        table = config_load(nullptr, "m.cfg");
        // Failures are switched off before the checks, so only the load itself runs short of
        // memory.
        heap_fail_clear();
        if (table) {
            for (symbol* s = table->symbols; s; s = s->next) EXPECT_NE(s->value, nullptr) << s->name;
            const char* webpages = get("server:webpages");
            if (webpages) {
                EXPECT_STREQ(webpages, "/srv/www");
            }
            // The two section symbols are required as well, since either can be lost on its own.
            complete = webpages && get("server:timeout") && get("cgi:enabled") && get("server") && get("cgi");
        } else {
            ++null_tables;  // only the new table itself makes the load fail
        }
        symtab_free(table);
        table = nullptr;
        EXPECT_EQ(heap_bytes_in_use(), before);
    }
    unsetenv("ORVANE_CFG_DIR");
    EXPECT_TRUE(complete);
    // With n = 0 not even the table can be allocated; from n = 1 on a table must come back,
    // however little is in it.
    EXPECT_EQ(null_tables, 1);
}

TEST_F(Config, MemoryShortWhileLayeringKeepsOldValues) {
    write_file("a.cfg", "[s]\nk1 = old-1\nk2 = old-2\nk3 = old-3\n");
    write_file("b.cfg", "[s]\nk1 = new-1\nk2 = new-2\nk3 = new-3\n");
    bool complete = false;
    for (uint32_t n = 0; !complete && n < 100000; ++n) {
        // The first layer is loaded with memory intact, so all three old values are known to be
        // there before the second load starts to fail.
        table = config_load(nullptr, "a.cfg");
        ASSERT_NE(table, nullptr);
        heap_fail_after(n);
        (void)config_load(table, "b.cfg");
        heap_fail_clear();
        int replaced = 0;
        for (const char* k : {"s:k1", "s:k2", "s:k3"}) {
            const char* v = get(k);
            ASSERT_NE(v, nullptr) << k;
            std::string text = v;
            // Each key must hold its whole old value or its whole new one. In "s:k1" the character
            // at index 3 is the digit, so the accepted texts are old-1 and new-1.
            EXPECT_TRUE(text == std::string("old-") + k[3] || text == std::string("new-") + k[3]) << text;
            replaced += text[0] == 'n';
        }
        complete = replaced == 3;
        symtab_free(table);
        table = nullptr;
    }
    EXPECT_TRUE(complete);
}

}  // namespace

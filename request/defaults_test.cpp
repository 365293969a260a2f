#include "request/defaults.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/console.h"
#include "tests/request_support.h"
#include "util/config.h"
#include "util/trace.h"

namespace {

// Each test runs in a fresh directory of its own, which is the current directory;
// the library is ended and every byte returned at the end.
class Defaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        // Marked once the directory exists and before the test body runs, so the comparison in
        // TearDown covers what the body and the library allocate.
        heap_.mark();
    }
    void TearDown() override {
        // The library has to end first: it frees and nulls a main_config it loaded itself, so a
        // pointer still set afterwards can only be the test's. The heap is compared last, when
        // both kinds are gone.
        http_library_term();
        console_set_capture(nullptr, 'a');
        if (main_config) {  // loaded by a test, not by the library
            symtab_free(main_config);
            main_config = nullptr;
        }
        heap_.expect_back();
    }
    // Every full key of the built-in list with its value, in list order.
    static std::vector<std::pair<std::string, std::string>> full_pairs() {
        // Rebuilds the keys from the list alone, without the library's lookup, so that the two can
        // be compared: after the opener "server:", the pair "timeout" becomes "server:timeout".
        std::vector<std::pair<std::string, std::string>> out;
        std::string prefix;
        for (const default_pair& pair : default_pairs()) {
            // Null is what marks a section opener. An empty string is still a value, so a key with
            // an empty default would be kept as an entry.
            if (!pair.value)
                prefix = pair.name;
            else
                out.emplace_back(prefix + pair.name, pair.value);
        }
        return out;
    }

    TempWorkDir home_{"defaults"};
    HeapMark heap_;
};

TEST_F(Defaults, ListSectionsInOrder) {
    std::vector<std::string> sections;
    for (const default_pair& pair : default_pairs())
        if (!pair.value) sections.emplace_back(pair.name);
    const std::vector<std::string> expected = {"server:",  "wsx:",   "cgi:",      "security:", "serverlog:",
                                               "accesslog:", "errorlog:", "console:", "ftp:",    "ftplog:",
                                               "ftperrlog:", "mime:",  "win32:",    "lrwp:",     "ssl-http:",
                                               "ovadmin:", "ovstatus:", "ovxlog:"};
    EXPECT_EQ(sections, expected);
    EXPECT_EQ(full_pairs().size(), 178u);
}

struct ValueCase {
    // Row of the case in this source, put into the failure trace so that a failing entry can be
    // found.
    int line;
    const char* key;
    const char* value;
};

// A sample across the sections, including keys that have no built-in default.
constexpr ValueCase builtin_cases[] = {
    {__LINE__, "server:advertize", "1"},
    {__LINE__, "server:defaults", "defaults.cfg"},
    {__LINE__, "server:keep-alive-max", "50"},
    {__LINE__, "server:log-dir", "logs"},
    {__LINE__, "server:text-413", "@errors/text-413.htm"},
    {__LINE__, "server:webpages", "webpages"},
    {__LINE__, "wsx:ovadmin", "/admin"},
    {__LINE__, "cgi:form-prefix", "FORM_"},
    {__LINE__, "cgi:workdir", "-"},
    {__LINE__, "security:superuser", ""},
    {__LINE__, "security:setuid-group", "nogroup"},
    {__LINE__, "serverlog:filename", "orvane.log"},
    {__LINE__, "serverlog:local", ""},
    {__LINE__, "accesslog:cycle-argument", "ac%yy%mm%dd.log"},
    {__LINE__, "errorlog:cycle-argument", "er%yy%mm%dd.log"},
    {__LINE__, "errorlog:format", "OCLF"},
    {__LINE__, "console:filename", "console.log"},
    {__LINE__, "ftp:login-text", "@ftplogin.txt"},
    {__LINE__, "ftperrlog:filename", "errors.log"},
    {__LINE__, "mime:jpeg", "image/jpeg"},
    {__LINE__, "mime:png", "image/png"},
    {__LINE__, "mime:svg", "image/svg+xml"},
    {__LINE__, "mime:woff2", "font/woff2"},
    {__LINE__, "mime:default", "application/octet-stream"},
    {__LINE__, "mime:tiff", ""},
    {__LINE__, "win32:service-text", "Orvane Web Server"},
    {__LINE__, "lrwp:webmask", "local"},
    {__LINE__, "ssl-http:config-file", "sslhttp.cfs"},
    {__LINE__, "ssl-http:hsts-max-age", "0"},
    {__LINE__, "server:hostname", ""},
    {__LINE__, "alias:/docs", ""},
    {__LINE__, "server:", ""},
    {__LINE__, "timeout", ""},
    {__LINE__, "", ""},
};

// The walk over the list (before init) and the defaults table (after) agree on every key.
TEST_F(Defaults, BuiltinValuesWithAndWithoutTheTable) {
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "defaults table" : "built-in list");
        if (pass) {
            EXPECT_TRUE(http_library_init());
            ASSERT_NE(defaults_table, nullptr);
            EXPECT_EQ(defaults_table->count, 178);
        }
        for (const auto& [key, value] : full_pairs()) EXPECT_EQ(config_value(nullptr, key.c_str()), value) << key;
        for (const ValueCase& c : builtin_cases) {
            SCOPED_TRACE(c.line);
            EXPECT_STREQ(config_value(nullptr, c.key), c.value);
        }
    }
}

// Covers the three steps of a lookup: an entry in the table, here even an empty timeout that hides
// the built-in "30"; the built-in "60" for the absent refresh; and "" for a key known to neither.
TEST_F(Defaults, TableValueWinsEvenWhenEmpty) {
    symbol_table* table = symtab_new();
    ASSERT_NE(table, nullptr);
    symtab_put(table, "server:timeout", "");
    symtab_put(table, "server:hostname", "example");
    const ValueCase cases[] = {
        {__LINE__, "server:timeout", ""},
        {__LINE__, "server:hostname", "example"},
        {__LINE__, "server:refresh", "60"},
        {__LINE__, "server:nosuch", ""},
    };
    for (int pass = 0; pass < 2; ++pass) {
        if (pass) {
            EXPECT_TRUE(http_library_init());
        }
        for (const ValueCase& c : cases) {
            SCOPED_TRACE(c.line);
            EXPECT_STREQ(config_value(table, c.key), c.value);
        }
    }
    // This table was never made main_config, so neither the library nor TearDown would free it.
    symtab_free(table);
}

TEST_F(Defaults, LogCycleMode) {
    struct Case {
        int line;
        const char* cycle;  // null: not in the table
        int at_startup;     // mode with the start-up flag
        int later;          // mode without it
    };
    // "startup" and "0" count only with the start-up flag and otherwise fall to 5, like an unknown
    // word. "Daily" gives 5 because the comparison respects case. The null row puts nothing into
    // the table, so the built-in cycle of accesslog answers with 2.
    constexpr Case cases[] = {
        {__LINE__, "startup", 0, 5}, {__LINE__, "0", 0, 5},      {__LINE__, "hourly", 1, 1},
        {__LINE__, "1", 1, 1},       {__LINE__, "daily", 2, 2},  {__LINE__, "2", 2, 2},
        {__LINE__, "weekly", 3, 3},  {__LINE__, "3", 3, 3},      {__LINE__, "monthly", 4, 4},
        {__LINE__, "4", 4, 4},       {__LINE__, "never", 5, 5},  {__LINE__, "", 5, 5},
        {__LINE__, "Daily", 5, 5},   {__LINE__, nullptr, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        symbol_table* table = symtab_new();
        ASSERT_NE(table, nullptr);
        if (c.cycle) symtab_put(table, "accesslog:cycle", c.cycle);
        EXPECT_EQ(log_cycle_mode(table, "accesslog", true), c.at_startup);
        EXPECT_EQ(log_cycle_mode(table, "accesslog", false), c.later);
        symtab_free(table);
    }
    EXPECT_EQ(log_cycle_mode(nullptr, "ftplog", false), 2);      // default of another section
    EXPECT_EQ(log_cycle_mode(nullptr, "nosuchlog", true), 5);    // no default at all
    // An overlong section name matches no key, so it must end in 5 just like the unknown one
    // above.
    EXPECT_EQ(log_cycle_mode(nullptr, std::string(400, 'x').c_str(), true), 5);
}

TEST_F(Defaults, PriorityLevels) {
    // The value is compared as a whole, so "22" is not taken for "2". It is not the level itself
    // either: "0" gives the normal level 1, and "2" gives level 0.
    const std::pair<const char*, int> cases[] = {{"2", 0}, {"3", 2}, {"1", 1}, {"0", 1},
                                                 {"", 1},  {"22", 1}, {"high", 1}, {nullptr, 1}};
    for (const auto& [value, level] : cases) {
        SCOPED_TRACE(value ? value : "(null)");
        EXPECT_EQ(process_priority_level(value), level);
    }
}

// Lowering the priority cannot be undone without privileges, so it is tried in a child.
TEST_F(Defaults, SetProcessPriorityLowersTheNiceValue) {
    // getpriority may return -1 as a genuine nice value, so errno, cleared beforehand, is the only
    // way to tell a failure.
    errno = 0;
    int nice_before = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // From a nice value above 10, going to 10 would raise the priority, which needs privileges.
    // Starting at exactly 10 still works, as nothing has to change.
    if (nice_before > 10) GTEST_SKIP() << "already running at nice " << nice_before;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child's copy of the memory only; the parent's main_config stays null for its
        // TearDown.
        main_config = symtab_new();
        symtab_put(main_config, "server:priority", "1");
        // The normal level is checked first, while the nice value is still the one inherited.
        // After the step to 10 there would be nothing left to compare it with.
        bool normal_kept = set_process_priority() == 1 && getpriority(PRIO_PROCESS, 0) == nice_before;
        symtab_put(main_config, "server:priority", "3");
        bool lowered = set_process_priority() == 2 && getpriority(PRIO_PROCESS, 0) == 10;
        // The result travels as the exit code because a failed expectation in the child would not
        // reach the parent. _exit also skips the exit handlers and the flushing of stdio buffers
        // copied from the parent.
        _exit(normal_kept && lowered ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only when the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// orvane.cfg, then the file it names in server:defaults, whose values win; the debug
// trace and the console capture are opened where the configuration says.
TEST_F(Defaults, InitLoadsTheMainConfigurationAndOpensItsFiles) {
    ASSERT_EQ(mkdir("dbg", 0755), 0);
    // "logs" is the built-in server:log-dir, which is why the configuration below names only the
    // capture file and no directory for it.
    ASSERT_EQ(mkdir("logs", 0755), 0);
    write_file("orvane.cfg",
               "[server]\n"
               "defaults = layer.cfg\n"
               "timeout = 10\n"
               "refresh = 5\n"
               "debug = 1\n"
               "debug-dir = dbg\n"
               "[console]\n"
               "filename = cap.log\n");
    write_file("layer.cfg", "[server]\ntimeout = 20\n[console]\nappend = 0\n");
    // Old content is put there so that the empty file read after init proves a rewrite and not
    // just a new file.
    write_file("logs/cap.log", "old lines\n");
    EXPECT_TRUE(http_library_init());
    ASSERT_NE(main_config, nullptr);
    // One key for each source: timeout is in both files and the layer's 20 replaces 10, refresh is
    // only in orvane.cfg and stays 5, and keep-alive is in neither and comes from the built-in
    // list.
    EXPECT_STREQ(config_value(main_config, "server:timeout"), "20");
    EXPECT_STREQ(config_value(main_config, "server:refresh"), "5");
    EXPECT_STREQ(config_value(main_config, "server:keep-alive"), "1");
    // The table stays orvane.cfg's, so that an edit of orvane.cfg is seen.
    EXPECT_STREQ(symtab_value(main_config, "filename", nullptr), "orvane.cfg");
    ASSERT_NE(wsx_table, nullptr);
    EXPECT_EQ(wsx_table->count, 0);
    EXPECT_NE(library_start_date, 0);
    EXPECT_TRUE(trace_enabled());
    EXPECT_NE(trace_file(), nullptr);
    EXPECT_TRUE(file_exists("dbg/debug.log"));
    EXPECT_EQ(read_file("logs/cap.log"), "");  // rewritten: console:append is "0"
    EXPECT_NE(console_capture, nullptr);

    // A second init keeps what exists.
    symbol_table* loaded = main_config;
    // The addresses are kept because a table built anew could hold equal values; only the same
    // pointer shows that the second init left it alone.
    symbol_table* defaults = defaults_table;
    EXPECT_TRUE(http_library_init());
    EXPECT_EQ(main_config, loaded);
    EXPECT_EQ(defaults_table, defaults);

    // Runs after two inits on purpose: the second one found main_config already loaded, yet the
    // library must still know that it owns the table and free it here.
    http_library_term();
    EXPECT_EQ(main_config, nullptr);  // the library loaded it, so it freed it
    EXPECT_EQ(defaults_table, nullptr);
    EXPECT_EQ(wsx_table, nullptr);
    EXPECT_FALSE(trace_enabled());
    EXPECT_EQ(trace_file(), nullptr);
}

// Lines heard through the console hook. It lives outside the test because the hook is a plain
// function with no object to write to, so the test clears it before each step that it counts or
// searches.
std::vector<std::string> console_said;
void note_console_line(const char* line) { console_said.emplace_back(line); }

// Values that are not whole numbers where numbers are expected are said with their file
// and line and replaced by the built-in default; a reload of a file that does not read as
// a configuration keeps the running one, says so once, and takes the next good file.
TEST_F(Defaults, NumbersAreCheckedAndAnUnreadableReloadKeepsTheRunningConfiguration) {
    console_said.clear();
    console_hook = note_console_line;
    // Echo is switched off while bad files are loaded on purpose; the hook still hears the lines.
    // The old value is put back at the end, since the setting outlives the test.
    int16_t echo = console_echo;
    console_echo = 0;
    // The row order matters, as the messages quote it: "timeout = 3O", with a letter O, is the
    // second row, and the timeout of [cgi] is the eighth, section rows included.
    write_file("orvane.cfg", "[server]\ntimeout = 3O\nkeep-alive-max = abc\nlimit = 12\nrefresh = -5\n"
                             "webpages = pages\n[cgi]\ntimeout = x\n");
    symbol_table* table = load_main_config(nullptr);
    ASSERT_NE(table, nullptr);
    // The expected value is what a lookup gives after loading. A sign is allowed, so "-5" stays,
    // and "pages" is not checked because the built-in webpages is no number itself.
    struct Case {
        const char* key;
        const char* value;
        const char* said;  // null: nothing said
    } cases[] = {
        {"server:timeout", "30", "orvane.cfg(2): '3O' is not a number for server:timeout: the built-in 30 is used"},
        {"server:keep-alive-max", "50", "orvane.cfg(3): 'abc' is not a number for server:keep-alive-max"},
        {"server:limit", "12", nullptr},
        {"server:refresh", "-5", nullptr},
        {"server:webpages", "pages", nullptr},
        {"cgi:timeout", "60", "orvane.cfg(8): 'x' is not a number for cgi:timeout"},
    };
    auto said = [](const char* text) {
        for (const std::string& line : console_said)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_STREQ(config_value(table, c.key), c.value);
        if (c.said) {
            EXPECT_TRUE(said(c.said));
        }
    }
    // One message for each bad number, so the accepted entries were passed over in silence.
    EXPECT_EQ(console_said.size(), 3u);
    // Three ways to be unreadable: a last line cut off in mid-word, binary bytes, and a NUL inside
    // otherwise good text. The first also holds a good "timeout = 7", but a refused file is
    // refused whole.
    for (const char* broken : {"[server]\ntimeout = 7\nlimi", "\x01\x02garbage\xff\n\n", "[server]\n\0timeout = 7\n"}) {
        SCOPED_TRACE(broken);
        console_said.clear();
        std::string text = broken;
        // Reading the third literal through a const char* stops at its NUL and leaves only the 9
        // characters of "[server]\n". The NUL and the rest are added back here; the size test
        // keeps the first case, which begins the same way, out of it.
        if (text.find("[server]\n") == 0 && text.size() == 9) text += std::string(1, '\0') + "timeout = 7\n";
        write_file("orvane.cfg", text);
        ASSERT_EQ(load_main_config(table), table);
        // The 12 from the first load shows that the table was not emptied before the file was
        // refused.
        EXPECT_STREQ(config_value(table, "server:limit"), "12");
        EXPECT_TRUE(said("the running configuration is kept"));
        EXPECT_FALSE(config_changed(table)) << "the refused file is not tried again";
    }
    write_file("orvane.cfg", "[server]\ntimeout = 7\n");
    ASSERT_EQ(load_main_config(table), table);
    EXPECT_STREQ(config_value(table, "server:timeout"), "7");
    // A reload that is accepted empties the table first, so the old 12 is gone and the built-in
    // "0" answers.
    EXPECT_STREQ(config_value(table, "server:limit"), "0");
    console_hook = nullptr;
    console_echo = echo;
    symtab_free(table);
}

TEST_F(Defaults, InitKeepsAConfigurationLoadedByTheCaller) {
    write_file("orvane.cfg", "[server]\ntimeout = 10\n[console]\ncapture = 0\n");
    main_config = config_load(nullptr, "other.cfg");
    ASSERT_NE(main_config, nullptr);
    // Capture is turned off in the caller's table itself, because the same setting in orvane.cfg
    // is not going to be read.
    symtab_put(main_config, "console:capture", "0");
    symbol_table* mine = main_config;
    EXPECT_TRUE(http_library_init());
    EXPECT_EQ(main_config, mine);
    // orvane.cfg says 10; the built-in 30 shows that init did not load it over the caller's table.
    EXPECT_STREQ(config_value(main_config, "server:timeout"), "30");
    EXPECT_FALSE(trace_enabled());
    http_library_term();
    EXPECT_EQ(main_config, mine);  // still the caller's; TearDown frees it
}

TEST_F(Defaults, ConsoleCaptureFollowsTheKeys) {
    ASSERT_EQ(mkdir("logs", 0755), 0);
    write_file("logs/console.log", "kept\n");
    main_config = symtab_new();
    ASSERT_NE(main_config, nullptr);
    symtab_put(main_config, "console:append", "1");
    // console:capture is not set in this table, so the opening of the file rests on its built-in
    // value being on.
    EXPECT_EQ(start_console_capture(), 0);
    int16_t echo = console_echo;
    console_echo = 0;
    console_print("line %d", 1);
    console_echo = echo;
    std::string text = read_file("logs/console.log");
    EXPECT_EQ(text.rfind("kept\n", 0), 0u) << text;  // appended to, not emptied
    // Searched for anywhere in the text, so the check does not depend on what the console may put
    // before a line; it does require the ending "\r\n".
    EXPECT_NE(text.find("line 1\r\n"), std::string::npos) << text;
    symtab_put(main_config, "console:capture", "0");
    symtab_put(main_config, "console:filename", "other.log");
    // Turning capture off closes the file that was open and returns 0 as well; the new file name
    // must not be created along the way.
    EXPECT_EQ(start_console_capture(), 0);
    EXPECT_EQ(console_capture, nullptr);
    EXPECT_FALSE(file_exists("logs/other.log"));
    symtab_put(main_config, "console:capture", "1");
    symtab_put(main_config, "server:log-dir", "no-such-dir");
    EXPECT_EQ(start_console_capture(), 0);
    EXPECT_TRUE(file_exists("other.log"));  // a missing directory puts it in the current one
    symtab_put(main_config, "console:capture", "0");
    EXPECT_EQ(start_console_capture(), 0);
}

// Memory short at any point of init: whatever could not be made stays null, every
// built-in value still reads right, and term frees what was made.
TEST_F(Defaults, MemoryShortWhileStarting) {
    write_file("orvane.cfg", "[server]\ntimeout = 10\n[console]\ncapture = 0\n");
    const auto pairs = full_pairs();
    bool complete = false;
    // Each round lets the shortage begin one step later, so every allocation of init gets its turn
    // to fail. The upper bound only ends the loop if no round ever completes, which the last
    // expectation then reports.
    for (uint32_t n = 0; !complete && n < 100000; ++n) {
        uint32_t before = heap_bytes_in_use();
        heap_fail_after(n);
        bool ok = http_library_init();
        // Lifted before the checks, so that the shortage hits init alone.
        heap_fail_clear();
        // Success speaks for main_config and wsx_table only; defaults_table may be null even when
        // init returns true.
        EXPECT_EQ(ok, main_config && wsx_table);
        for (const auto& [key, value] : pairs) {
            // orvane.cfg overrides these two keys, so their values depend on how far this round
            // got with loading the file.
            if (key == "server:timeout" || key == "console:capture") continue;
            ASSERT_EQ(config_value(main_config, key.c_str()), value) << key << " n=" << n;
        }
        // A true result is not enough to stop: the defaults table must exist, and the timeout of
        // 10 instead of the built-in 30 shows that the file was read.
        complete = ok && defaults_table && std::string(config_value(main_config, "server:timeout")) == "10";
        http_library_term();
        // Compared in each round, so a leak is reported at the very step that causes it.
        EXPECT_EQ(heap_bytes_in_use(), before);
    }
    EXPECT_TRUE(complete);
}

}  // namespace

// The extension agents through their events: ovxlog's OPEN, LOG, CYCLE, REOPEN and CLOSE; ovstatus
// and ovadmin answering WSX_REQUEST; and the rules they decide by (formats, origins, keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ext/admin.h"
#include "ext/ext.h"
#include "ext/status.h"
#include "ext/xlog.h"
#include "ext/xlognames.h"
#include "kernel/catalogue.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "kernel/operator.h"
#include "http/http.h"
#include "http/vhosts.h"
#include "request/defaults.h"
#include "tests/support.h"
#include "tests/waiting.h"
#include "util/symbols.h"

namespace {

// ---- Formats ----------------------------------------------------------------------------

const xlog_fields RECORD{"10.0.0.7", "10.0.0.1", "ann", "HTTP", "GET /a?b HTTP/1.0", "GET", "404",
                         120, 5120, 37, "http://ref.example/", "Probe/1.0", "webpages/a", "intranet"};
constexpr std::time_t MOMENT = 894290829;  // 1998-05-04 14:07:09 UTC

TEST(XlogFormat, NamedAndFieldFormats) {
    // The expected lines carry +0000 and local times equal to UTC, so the zone has to be pinned
    // before the first record is formatted; without it the result would follow the machine's own
    // zone.
    TimeZone zone{"UTC"};
    struct Case {
        // Either a format's name or a string of % fields: both go through xlog_format_named, which
        // hands a string that is no known name on as the format itself. In the last case %% gives
        // a single percent sign, and %q, which is no field, comes out unchanged.
        const char* format;
        const char* line;
    } cases[] = {
        {"common", "10.0.0.7 - ann [04/May/1998:14:07:09 +0000] \"GET /a?b HTTP/1.0\" 404 5120"},
        {"combined",
         "10.0.0.7 - ann [04/May/1998:14:07:09 +0000] \"GET /a?b HTTP/1.0\" 404 5120 \"http://ref.example/\" "
         "\"Probe/1.0\""},
        {"OCLF",  // the built-in default name: combined
         "10.0.0.7 - ann [04/May/1998:14:07:09 +0000] \"GET /a?b HTTP/1.0\" 404 5120 \"http://ref.example/\" "
         "\"Probe/1.0\""},
        {"%A %m %P %i %D %f %v %T %% %q", "10.0.0.1 GET HTTP 120 37 webpages/a intranet 1998-05-04T14:07:09+00:00 % %q"},
    };
    for (const Case& c : cases) {
        char line[512];
        std::size_t n = xlog_format_line(xlog_format_named(c.format), RECORD, MOMENT, line, sizeof line);
        // The text is compared by the returned length, so a wrong count fails here even if the
        // characters in the buffer are right.
        EXPECT_EQ(std::string(line, n), c.line) << c.format;
    }
}

// The times of a record in the zone's local time, with its offset from GMT either way.
TEST(XlogFormat, TimesCarryTheZonesOffset) {
    // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the
    // printed offset. EST5 turns 14:07 into 09:07 with -0500, and IST-5:30 turns it into 19:37
    // with +0530. The half hour also checks that minutes of the offset are not lost.
    struct Case {
        const char* zone;
        const char* line;
    } cases[] = {
        {"UTC", "[04/May/1998:14:07:09 +0000] 1998-05-04T14:07:09+00:00"},
        {"EST5", "[04/May/1998:09:07:09 -0500] 1998-05-04T09:07:09-05:00"},
        {"IST-5:30", "[04/May/1998:19:37:09 +0530] 1998-05-04T19:37:09+05:30"},
    };
    for (const Case& c : cases) {
        TimeZone zone{c.zone};
        char line[128];
        std::size_t n = xlog_format_line("%t %T", RECORD, MOMENT, line, sizeof line);
        EXPECT_EQ(std::string(line, n), c.line) << c.zone;
    }
}

TEST(XlogFormat, FieldsAreEscapedAndEmptyOnesDashed) {
    xlog_fields f = RECORD;
    f.user = "";
    // Four kinds of byte that could break or forge a log line: a double quote, a backslash, a
    // control character and a byte beyond ASCII. Each must come out as \x and two hex digits, so
    // the quotes around a field in the format stay the only bare ones in the line.
    f.request_line = "GET /\"x\\y\x01\xe9 HTTP/1.0";
    f.user_agent = "a\nb";
    char line[512];
    std::size_t n = xlog_format_line("%u \"%r\" \"%U\"", f, MOMENT, line, sizeof line);
    EXPECT_EQ(std::string(line, n), "- \"GET /\\x22x\\x5cy\\x01\\xe9 HTTP/1.0\" \"a\\x0ab\"");
    // A line is cut to the room given, never past it.
    n = xlog_format_line(xlog_format_named("combined"), f, MOMENT, line, 12);
    // With room for 12 the result is 11 characters, because one place is kept for the terminating
    // zero. The count returned is what was written, not what the whole line would have needed.
    EXPECT_EQ(n, 11u);
}

TEST(XlogFormat, JsonLines) {
    TimeZone zone{"UTC"};
    xlog_fields f = RECORD;
    f.user_agent = "q\"\\\x02\xff";
    char line[1024];
    std::size_t n = xlog_format_line(xlog_format_named("json"), f, MOMENT, line, sizeof line);
    EXPECT_EQ(std::string(line, n),
              "{\"time\":\"1998-05-04T14:07:09+00:00\",\"peer\":\"10.0.0.7\",\"local\":\"10.0.0.1\",\"user\":\"ann\","
              "\"method\":\"GET\",\"request\":\"GET /a?b HTTP/1.0\",\"status\":404,\"received\":120,\"sent\":5120,"
              "\"ms\":37,\"referer\":\"http://ref.example/\",\"agent\":\"q\\\"\\\\\\u0002\\u00ff\","
              "\"file\":\"webpages/a\",\"host\":\"intranet\"}");
}

// ---- Rules of the administration agent --------------------------------------------------

TEST(AdminRules, SameOrigin) {
    // The host and port must match as a whole, without regard to case or to http against https.
    // "here:8080.evil" and "here:80801" both begin with the right text and must still fail, and so
    // must a referer that has "here:8080" only in its path. A referer is looked at only when there
    // is no Origin.
    struct Case {
        const char* origin;
        const char* referer;
        bool same;
    } cases[] = {
        {nullptr, nullptr, true},  // neither: the token decides
        {"http://here:8080", nullptr, true},
        {"https://HERE:8080", nullptr, true},
        {"http://here:8080.evil", nullptr, false},
        {"http://evil", "http://here:8080/admin/", false},  // Origin wins over Referer
        {"null", nullptr, false},
        {nullptr, "http://here:8080/admin/", true},
        {nullptr, "http://here:80801/", false},
        {nullptr, "http://evil/here:8080/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(admin_same_origin(c.origin, c.referer, "here:8080"), c.same)
            << text_of(c.origin) << " " << text_of(c.referer);
    }
    // With an Origin but no Host to hold it against, nothing can be matched, so the answer is no.
    EXPECT_FALSE(admin_same_origin("http://here", nullptr, nullptr));
}

TEST(AdminRules, SecretsAreHidden) {
    // A key is hidden for its name or for its value. "server:anything" has a harmless name, but
    // its value has the shape of a password hash. "security:password-case" stays visible although
    // it contains the word password, so a plain search for that word would not do.
    EXPECT_TRUE(admin_key_hidden("security:superuser", "letmein"));
    EXPECT_TRUE(admin_key_hidden("ssl-http:private-key", "x"));
    EXPECT_TRUE(admin_key_hidden("intranet:db-password", "x"));
    EXPECT_TRUE(admin_key_hidden("server:anything", "$6$salt$hash"));
    EXPECT_FALSE(admin_key_hidden("security:password-case", "1"));
    EXPECT_FALSE(admin_key_hidden("server:timeout", "30"));
}

// ---- Agents through events --------------------------------------------------------------

// What the stand-ins for the HTTP agent's threads received.
struct received {
    std::string thread;
    std::string event;
    std::string text;     // the "s" of a text answer or of WSX_INSTALL's path
    // A code of the event's own and not the three digits of HTTP: the tests below expect 12 for
    // 403, 13 for 404 and 9 for 400.
    uint16_t status = 0;  // of WSX_ERROR
};
std::vector<received> inbox;

// Runs as a dialog module on the thread that received the event. The body has no description of
// its own, so the event's name decides which format it is decoded with; an event that fits none of
// the cases is still recorded, with empty text.
void record_event(Thread* thread) {
    const Event* e = thread->current_event;
    received r{thread->name, e->name, "", 0};
    if (std::strcmp(e->name, "WSX_ERROR") == 0) {
        (void)message_get_sized(e->body, e->body_size, "d", &r.status);
    } else if (std::strcmp(e->name, "WSX_INSTALL") == 0) {
        // All three strings have to be read because the format covers the whole body, though the
        // host is not kept. The decoded strings belong to the caller, and the frees below run
        // whether decoding worked or not, so the pointers must start at null.
        char* host = nullptr;
        char* path = nullptr;
        char* agent = nullptr;
        if (message_get_sized(e->body, e->body_size, "sss", &host, &path, &agent) == 0) r.text = std::string(agent) + " " + path;
        heap_free(host);
        heap_free(path);
        heap_free(agent);
    } else if (std::strcmp(e->name, "CLOCK") != 0) {
        // A body that does not decode, or decodes to no string, leaves the text empty; the test
        // for null is needed because a std::string cannot be assigned from a null pointer.
        char* text = nullptr;
        if (message_get_sized(e->body, e->body_size, "s", &text) == 0 && text) r.text = text;
        heap_free(text);
    }
    inbox.push_back(r);
}
void start_stand_in(Thread*) { next_event = 1; }

namespace stand_in {
enum class S : int16_t { waiting, count };
// any and S::waiting are both 0, the numbers SetUp gives to method_new, so each registered method
// leads to the row that records. Putting another value first would change where those events go.
enum class E : int16_t { any, start, count };
// The one list of modules, expanded once into the enum and once into the function table. Both take
// their order from here, so a number in M always picks its own function.
#define STAND_IN_MODULES(X) X(record_event)
enum class M : int16_t { STAND_IN_MODULES(DIALOG_MODULE_ENUM) count };
constexpr dialog_row<S, E, M> rows[] = {
    {S::waiting, E::any, S::waiting, {M::record_event}},
    {S::waiting, E::start, S::waiting, {}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows);
constexpr Module modules[] = {STAND_IN_MODULES(DIALOG_MODULE_FUNCTION)};
}  // namespace stand_in

// A kernel with stand-ins for the master thread ("arkhttp" "main"), the timer ("arktime")
// and a connection thread ("arkhttp" "client"), in a home directory of its own.
class Agents : public ::testing::Test {
protected:
    void SetUp() override {
        // Marked before anything is allocated and compared as the last step of TearDown, so each
        // test of this fixture is also a leak check: what a test takes from the heap must be given
        // back by the test itself or by the kernel's end.
        heap_.mark();
        inbox.clear();
        main_config = symtab_new();
        ASSERT_NE(main_config, nullptr);
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(operator_init(), 0);
        for (const char* name : {"arkhttp", "arktime"}) {
            Agent* agent = agent_new(name);
            ASSERT_NE(agent, nullptr);
            // The initialiser, the dialog and the methods are all in place before the threads are
            // made below, since a thread starts from what its agent holds.
            agent->initialiser = start_stand_in;
            dialog_install(agent, stand_in::tables, stand_in::modules);
            for (const char* method : {"WSX_INSTALL", "WSX_OK", "WSX_ERROR", "WSX_RESTART", "WSX_KILL", "CLOCK"})
                ASSERT_NE(method_new(agent, method, 0, 0), nullptr);
        }
        ASSERT_NE(thread_new("arkhttp", "main"), nullptr);
        ASSERT_NE(thread_new("arktime", ""), nullptr);
        // Kept because its queue is the reply address of request(). Its name is what separates an
        // answer from the events that reach "main" and the timer, which land in the same inbox.
        client = thread_new("arkhttp", "client");
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        // The clock belongs to the process and not to the fixture, so one set by a test would
        // otherwise carry over into the next.
        date_clock_set(nullptr);
        // The reverse of SetUp: the kernel ends while the configuration still exists, then the
        // table is freed and the global set to null so that it does not point to freed memory, and
        // only then is the heap compared.
        kernel_term();
        symtab_free(main_config);
        main_config = nullptr;
        heap_.expect_back();
    }
    // Must be called before the agent's init function if the key matters at start, as the path of
    // ovstatus does. A failed ASSERT here leaves only this helper; the test that called it goes
    // on.
    void set(const char* key, const char* value) { ASSERT_NE(symtab_put(main_config, key, value), nullptr); }

    // Sends WSX_REQUEST to the agent's thread "main" as a connection thread would, and runs.
    void request(const char* agent, const char* url, const char* query,
                 const std::vector<std::string>& variables, const char* body = nullptr) {
        // The variables travel as one block: each string ends with a zero and one more zero ends
        // the list. {"A=1"} becomes A, =, 1, 0, 0, five bytes, and an empty list is a single zero.
        // The size is sent as 16 bits, so a block must stay below 65536 bytes.
        std::string block;
        for (const std::string& v : variables) block += v + '\0';
        block += '\0';
        // Taken anew for each request, so a key set between two requests is seen by the second.
        block_descriptor* config = symtab_to_block(main_config);
        ASSERT_NE(config, nullptr);
        Thread* thread = thread_find(agent, "main");
        ASSERT_NE(thread, nullptr);
        wsx_request message{url, query, nullptr, "x", body, static_cast<uint16_t>(block.size()),
                            reinterpret_cast<const uint8_t*>(block.data()), config->size, config->data};
        EXPECT_EQ(send_wsx_request(thread->queue->id, client->queue->id, nullptr, nullptr, nullptr, 0, message), 0);
        // The block is released before the agent has run, so the queued message must not depend on
        // it. Sending only queues the request; it is run_until_idle that lets the agent handle it
        // and the client receive the answer.
        heap_free(config);
        run_until_idle(1000);
    }
    // The last answer the connection thread received.
    received answer() const {
        // Searched from the newest entry, since clock ticks and events for the master thread may
        // follow the answer. If the client has received nothing, the empty record returned makes a
        // comparison of its event fail instead of reading past the list.
        for (auto it = inbox.rbegin(); it != inbox.rend(); ++it)
            if (it->thread == "client") return *it;
        return {};
    }

    HeapMark heap_;
    TempWorkDir home_{"ext"};
    ConsoleCapture console_;
    Thread* client = nullptr;
};

TEST_F(Agents, ExtendedLogWritesCyclesAndReopens) {
    TimeZone zone{"UTC"};
    ASSERT_EQ(xlog_init(), 0);
    Thread* log = thread_new("ovxlog", "access.log");
    ASSERT_NE(log, nullptr);
    write_file("access.log", "old line\n");
    // The six empty strings are cycle-how, cycle-time, cycle-day, cycle-size, cycle-lines and
    // cycle-argument, in the order the later tests fill them; the last number is translate. Like
    // line below, this only queues an event, and nothing is written until run_until_idle.
    auto open = [&](const char* format, const char* cycle) {
        EXPECT_EQ(send_xlog_open(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0,
                                 {"logs", "access.log", format, cycle, "", "", "", "", "", "", 1}),
                  0);
    };
    auto line = [&](const char* status) {
        xlog_record r{"10.0.0.7", "10.0.0.1", "", "HTTP", "GET / HTTP/1.0", "GET", status,
                      10, 20, 1, "", "UA", "index.htm", "<any>"};
        EXPECT_EQ(send_xlog_record(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0, r), 0);
    };
    line("200");  // before OPEN: dropped
    // The file was written a moment ago, so the daily rule finds no day gone by and the old line
    // stays, with the new records after it.
    open("%h %s %b", "daily");
    line("200");
    line("404");
    run_until_idle();
    EXPECT_EQ(read_file("access.log"), "old line\n10.0.0.7 200 20\n10.0.0.7 404 20\n");

    // CYCLE renames the file at once and starts a new one.
    EXPECT_EQ(send_text_event(log->queue->id, "CYCLE", "%s", "access.log"), 0);
    // Queued behind CYCLE and so the first record of the new file; the three lines from before
    // must have gone with the renamed one.
    line("304");
    run_until_idle();
    EXPECT_EQ(read_file("access.log"), "10.0.0.7 304 20\n");

    // CLOSE, then OPEN again (a restart): the thread writes on, in the new format.
    EXPECT_EQ(send_text_event(log->queue->id, "CLOSE", "%s", ""), 0);
    line("500");  // closed: dropped
    open("json", "never");
    line("201");
    run_until_idle();
    std::string text = read_file("access.log");
    // rfind with position 0 succeeds only at the very start, which makes it a test for a prefix.
    // The 304 line must come first, as proof that a restart appends and does not begin a new file.
    EXPECT_EQ(text.rfind("10.0.0.7 304 20\n{\"time\":", 0), 0u) << text;
    EXPECT_NE(text.find("\"status\":201"), std::string::npos);
    EXPECT_EQ(text.find("500"), std::string::npos);

    // With cycle "startup" an OPEN renames the existing file first.
    EXPECT_EQ(send_text_event(log->queue->id, "CLOSE", "%s", ""), 0);
    open("common", "startup");
    line("200");
    run_until_idle();
    text = read_file("access.log");
    EXPECT_EQ(text.rfind("10.0.0.7 - - [", 0), 0u) << text;
    // One newline means one record: the 304 line and the JSON line left with the renamed file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// REOPEN opens the file afresh under its name (a rotation renamed it), after the records
// queued before it; a closed thread ignores it.
TEST_F(Agents, ExtendedLogReopensAfterARename) {
    ASSERT_EQ(xlog_init(), 0);
    Thread* log = thread_new("ovxlog", "access.log");
    ASSERT_NE(log, nullptr);
    auto line = [&](const char* status) {
        xlog_record r{"10.0.0.7", "", "", "HTTP", "GET / HTTP/1.0", "GET", status, 0, 0, 0, "", "", "", ""};
        EXPECT_EQ(send_xlog_record(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0, r), 0);
    };
    // A thread that was never opened has no file to reopen, and must not create an empty one under
    // its name.
    EXPECT_EQ(send_text_event(log->queue->id, "REOPEN", "%s", ""), 0);  // closed: nothing happens
    run_until_idle();
    EXPECT_FALSE(file_exists("access.log"));
    EXPECT_EQ(send_xlog_open(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0,
                             {"logs", "access.log", "%s", "never", "", "", "", "", "", "", 1}),
              0);
    line("200");
    run_until_idle();
    // Renaming does not disturb a file that is already open: the thread's handle follows it to
    // access.log.1. That is why 201 still lands there, and why only REOPEN brings access.log back
    // into being for 202.
    ASSERT_EQ(std::rename("access.log", "access.log.1"), 0);
    line("201");  // queued before REOPEN: still the renamed file
    EXPECT_EQ(send_text_event(log->queue->id, "REOPEN", "%s", ""), 0);
    line("202");
    run_until_idle();
    EXPECT_EQ(read_file("access.log.1"), "200\n201\n");
    EXPECT_EQ(read_file("access.log"), "202\n");
}

// cycle-size and cycle-lines cycle a file once it has reached them (the file a restart
// finds counts); cycle-how "truncate" empties it instead of renaming it.
TEST_F(Agents, ExtendedLogCyclesBySizeAndLines) {
    TimeZone zone{"UTC"};
    ASSERT_EQ(xlog_init(), 0);
    // A limit is tested before a record is written, not after. With two lines, "old" and 200 fill
    // the file, 201 starts the next and 203 the one after: two renamed, and the last stays though
    // it is full. With ten bytes, "old", 200 and 201 make 12, so 202 starts afresh. The mode is
    // "never" throughout, so size and lines work without a time rule, and "0" or an empty string
    // means no limit.
    const struct {
        const char* what;
        const char* how;
        const char* size;
        const char* lines;
        const char* kept;    // what the file holds after "old\n" and five records
        std::size_t cycled;  // the files renamed beside it
    } cases[] = {
        {"no limits", "rename", "0", "0", "old\n200\n201\n202\n203\n204\n", 0},
        {"two lines", "rename", "0", "2", "203\n204\n", 2},
        {"ten bytes", "rename", "10", "0", "202\n203\n204\n", 1},
        {"a size in K", "rename", "1k", "0", "old\n200\n201\n202\n203\n204\n", 0},
        {"two lines, emptied", "truncate", "0", "2", "203\n204\n", 0},
        {"a size, emptied", "TRUNCATE", "8", "", "203\n204\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)!std::system("rm -f *.log *.00*");
        write_file("access.log", "old\n");
        Thread* log = thread_new("ovxlog", "access.log");
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(send_xlog_open(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0,
                                 {"logs", "access.log", "%s", "never", c.how, "", "", c.size, c.lines, "", 1}),
                  0);
        for (const char* status : {"200", "201", "202", "203", "204"}) {
            xlog_record r{"", "", "", "HTTP", "GET / HTTP/1.0", "GET", status, 0, 0, 0, "", "", "", ""};
            EXPECT_EQ(send_xlog_record(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0, r), 0);
        }
        // The records must be written before SHUTDOWN is sent, because that event overtakes them
        // in the queue and they would be lost.
        run_until_idle();
        EXPECT_EQ(send_text_event(log->queue->id, "SHUTDOWN", "%s", ""), 0);  // goes before queued records
        run_until_idle();
        EXPECT_EQ(read_file("access.log"), c.kept);
        std::size_t files = 0;
        // The flag adds 1 for each regular file, so the total is the renamed files plus access.log
        // itself. A truncated log must leave nothing beside it.
        for (const auto& entry : std::filesystem::directory_iterator(".")) files += entry.is_regular_file();
        EXPECT_EQ(files, c.cycled + 1);
    }
    // An unknown cycle-how is said on the console; the file is renamed.
    Thread* log = thread_new("ovxlog", "access.log");
    // The last empty strings also show that size, lines and argument may be left out; only the
    // unknown word is complained of.
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(send_xlog_open(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0,
                             {"logs", "access.log", "%s", "never", "shred", "", "", "", "", "", 1}),
              0);
    run_until_idle();
    std::string console;
    for (const std::string& text : ConsoleCapture::lines()) console += text + "\n";
    EXPECT_NE(console.find("cycle-how shred of access.log is not known"), std::string::npos) << console;
}

// The time modes at OPEN under cycle-time and cycle-day, and the names cycle-argument
// gives: the files a log directory holds after an OPEN and one record.
TEST_F(Agents, ExtendedLogCycleSettings) {
    // Has to come before the table: local_time works out the moments below while the table is
    // being built, and the agent must later split them into days and hours in the same zone.
    TimeZone zone{"UTC"};
    ASSERT_EQ(xlog_init(), 0);
    // An OPEN cycles when a boundary lies between the last write and now, and the name is made
    // from the last write. With days starting at six, 23:00 on the 6th and 05:00 on the 7th belong
    // to one day, so the file is kept; 05:00 and 06:30 on the 7th do not, and the file becomes
    // ac941107.log. 7 November 1994 was a Monday, which is cycle-day 1 for weekly; for monthly the
    // same setting is a day of the month.
    const struct {
        const char* what;
        const char* cycle;
        const char* time;
        const char* day;
        const char* argument;
        std::time_t written;  // access.log ("old\n") was last written
        std::time_t now;
        // The whole directory by name and content, so a file too many fails as well as one
        // missing. The two cases with a warning show the fallbacks: a bad argument gives the
        // default name, and a bad time counts from midnight.
        std::map<std::string, std::string> files;
        const char* warning;  // said on the console, or null
    } cases[] = {
        {"daily, the next day", "daily", "00:00", "0", "", local_time(1994, 11, 6, 23, 0, 0),
         local_time(1994, 11, 7, 1, 0, 0), {{"ac941106.log", "old\n"}, {"access.log", "200\n"}}, nullptr},
        {"daily from six, before six", "daily", "06:00", "0", "ac%yy%mm%dd.log", local_time(1994, 11, 6, 23, 0, 0),
         local_time(1994, 11, 7, 5, 0, 0), {{"access.log", "old\n200\n"}}, nullptr},
        {"daily from six, after six", "daily", "06:00", "0", "ac%yy%mm%dd.log", local_time(1994, 11, 7, 5, 0, 0),
         local_time(1994, 11, 7, 6, 30, 0), {{"ac941107.log", "old\n"}, {"access.log", "200\n"}}, nullptr},
        {"hourly from half past, the hour in the name", "hourly", "00:30", "0", "ac%yy%mm%dd-%hh.log",
         local_time(1994, 11, 6, 8, 20, 0), local_time(1994, 11, 6, 8, 40, 0),
         {{"ac941106-08.log", "old\n"}, {"access.log", "200\n"}}, nullptr},
        {"weekly from Monday, on Monday", "weekly", "00:00", "1", "%yyyy-%mm-%dd.log", local_time(1994, 11, 6, 12, 0, 0),
         local_time(1994, 11, 7, 0, 10, 0), {{"1994-11-06.log", "old\n"}, {"access.log", "200\n"}}, nullptr},
        {"weekly from Monday, on Sunday", "weekly", "00:00", "1", "", local_time(1994, 11, 7, 12, 0, 0),
         local_time(1994, 11, 13, 12, 0, 0), {{"access.log", "old\n200\n"}}, nullptr},
        {"monthly from the 15th", "monthly", "00:00", "15", "ac%yy%mm.log", local_time(1994, 11, 10, 0, 0, 0),
         local_time(1994, 11, 15, 1, 0, 0), {{"ac9411.log", "old\n"}, {"access.log", "200\n"}}, nullptr},
        {"startup, whatever the time", "startup", "06:00", "0", "", local_time(1994, 11, 7, 5, 0, 0),
         local_time(1994, 11, 7, 5, 10, 0), {{"ac941107.log", "old\n"}, {"access.log", "200\n"}}, nullptr},
        {"an argument naming another place", "daily", "00:00", "0", "../x.log", local_time(1994, 11, 6, 23, 0, 0),
         local_time(1994, 11, 7, 1, 0, 0), {{"ac941106.log", "old\n"}, {"access.log", "200\n"}},
         "cycle-argument ../x.log of access.log does not name a file"},
        {"a time that cannot be read", "daily", "noon", "0", "", local_time(1994, 11, 6, 23, 0, 0),
         local_time(1994, 11, 7, 0, 30, 0), {{"ac941106.log", "old\n"}, {"access.log", "200\n"}},
         "cycle-time noon or cycle-day 0 of access.log cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)!std::system("rm -f ./*");
        // lines() hands out the capture's own list. Without clearing it, a warning of an earlier
        // case would be found again and spoil the test that a good setting says nothing.
        ConsoleCapture::lines().clear();
        write_file("access.log", "old\n");
        // Comes after write_file, since writing stamps the file with the real time, and before
        // OPEN, which compares this stamp with the faked clock.
        set_file_time("access.log", c.written);
        fake_clock_at(c.now);
        Thread* log = thread_new("ovxlog", "access.log");
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(send_xlog_open(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0,
                                 {"logs", "access.log", "%s", c.cycle, "rename", c.time, c.day, "0", "0", c.argument, 0}),
                  0);
        xlog_record r{"10.0.0.7", "", "", "HTTP", "GET / HTTP/1.0", "GET", "200", 0, 0, 0, "", "", "", ""};
        EXPECT_EQ(send_xlog_record(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0, r), 0);
        run_until_idle();
        EXPECT_EQ(send_text_event(log->queue->id, "SHUTDOWN", "%s", ""), 0);
        run_until_idle();
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            files[entry.path().filename().string()] = read_file(entry.path().string());
        EXPECT_EQ(files, c.files);
        std::string console;
        for (const std::string& text : ConsoleCapture::lines()) console += text + "\n";
        if (c.warning) {
            EXPECT_NE(console.find(c.warning), std::string::npos) << console;
        } else {
            EXPECT_EQ(console.find("ovxlog"), std::string::npos) << console;
        }
    }
}

// A cycle-argument left at its built-in default names the cycled file by the plain rule, so
// a log under its own name keeps the names it always had.
TEST_F(Agents, ExtendedLogDefaultArgumentKeepsThePlainNames) {
    TimeZone zone{"UTC"};
    ASSERT_EQ(xlog_init(), 0);
    (void)!std::system("rm -f ./*");
    // The log must not begin with "ac": for access.log the plain rule and the default pattern give
    // the same ac941106.log. For site.log the plain rule takes its first two letters and the date,
    // si941106.log, and the pattern would show itself as ac941106.log.
    write_file("site.log", "old\n");
    set_file_time("site.log", local_time(1994, 11, 6, 23, 0, 0));
    fake_clock_at(local_time(1994, 11, 7, 1, 0, 0));
    Thread* log = thread_new("ovxlog", "site.log");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(send_xlog_open(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0,
                             {"logs", "site.log", "%s", "daily", "rename", "00:00", "0", "0", "0", "ac%yy%mm%dd.log", 0}),
              0);
    // No record is sent, so the renaming seen here is the work of OPEN alone.
    run_until_idle();
    EXPECT_EQ(send_text_event(log->queue->id, "SHUTDOWN", "%s", ""), 0);
    run_until_idle();
    EXPECT_EQ(read_file("si941106.log"), "old\n");
    EXPECT_FALSE(std::filesystem::exists("ac941106.log"));
}

// translate on: a client's host name once the lookup has it, its address until then and
// when it has none; translate off: always the address.
bool fake_names(const char* address, char* name, std::size_t size) {
    // Only one address has a name. The false for others stands for a lookup that ends without a
    // result, after which the log must go on using the address.
    if (std::strcmp(address, "10.0.0.7") != 0) return false;
    std::snprintf(name, size, "seven.example");
    return true;
}

TEST_F(Agents, ExtendedLogTranslatesAddresses) {
    ASSERT_EQ(xlog_init(), 0);
    // Replaces the resolver for the whole process, so that no real name lookup takes place; the
    // null at the end of the test takes it out again.
    xlog_names_use(fake_names);
    // The round with translate comes first, so the name has already been looked up when the second
    // begins, and that log must still show the address.
    for (uint16_t translate : {1, 0}) {
        SCOPED_TRACE(translate ? "translate" : "no translate");
        Thread* log = thread_new("ovxlog", translate ? "on.log" : "off.log");
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(send_xlog_open(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0,
                                 {"logs", "x.log", "%h %s", "never", "", "", "", "", "", "", translate}),
                  0);
        auto line = [&](const char* peer, const char* status) {
            xlog_record r{peer, "", "", "HTTP", "GET / HTTP/1.0", "GET", status, 0, 0, 0, "", "", "", ""};
            EXPECT_EQ(send_xlog_record(log->queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0, r), 0);
            run_until_idle();
            // The lookup runs apart from the log thread, so the test waits for it after each
            // record. That makes the outcome certain: 200 is written while the name is unknown,
            // 202 when it has been found.
            EXPECT_TRUE(wait_until(xlog_names_idle));
        };
        line("10.0.0.7", "200");
        line("10.0.0.9", "201");
        line("10.0.0.7", "202");
        line("10.0.0.9", "203");
        // The file read is the one named after the thread, on.log or off.log; the "x.log" given in
        // OPEN does not decide where the records go.
        EXPECT_EQ(read_file(log->name), translate ? "10.0.0.7 200\n10.0.0.9 201\nseven.example 202\n10.0.0.9 203\n"
                                                  : "10.0.0.7 200\n10.0.0.9 201\n10.0.0.7 202\n10.0.0.9 203\n");
    }
    xlog_names_use(nullptr);
}

TEST_F(Agents, StatusInstallsSamplesAndAnswers) {
    set("ovstatus:path", "/server-status");
    ASSERT_EQ(status_init(), 0);
    run_until_idle();
    ASSERT_GE(inbox.size(), 2u);
    EXPECT_EQ(inbox[0].event, "WSX_INSTALL");
    EXPECT_EQ(inbox[0].text, "ovstatus /server-status");
    EXPECT_EQ(inbox[1].event, "CLOCK");  // one sample a second

    // The agent may already have sampled real counters while starting, and the figures expected
    // below are exact.
    status_clear_samples();
    // A sample holds running totals of requests, kilobytes and errors, and the connections open at
    // that moment. The series are differences between neighbours: 10, 15, 22 gives [5,7] and 100,
    // 160, 161 gives [60,1]. Connections are shown as they are, [3,1], and the first sample serves
    // only as a base. The rate per second is the last difference, 7.
    status_add_sample({10, 100, 1, 2});
    status_add_sample({15, 160, 1, 3});
    status_add_sample({22, 161, 3, 1});

    request("ovstatus", "/server-status", "json", {"REMOTE_ADDR=127.0.0.1"});
    received json = answer();
    EXPECT_EQ(json.event, "WSX_OK");
    EXPECT_EQ(json.text.rfind("Content-Type: application/json\r\n", 0), 0u);
    EXPECT_NE(json.text.find("\"requests_per_second\":7,"), std::string::npos) << json.text;
    EXPECT_NE(json.text.find("\"requests\":[5,7],\"kilobytes\":[60,1],\"errors\":[0,2],\"connections\":[3,1]"),
              std::string::npos)
        << json.text;

    request("ovstatus", "/server-status", "metrics", {"REMOTE_ADDR=127.0.0.5"});
    received metrics = answer();
    EXPECT_NE(metrics.text.find("# TYPE orvane_requests_total counter\norvane_requests_total "), std::string::npos);
    EXPECT_NE(metrics.text.find("\norvane_connections_open "), std::string::npos);

    request("ovstatus", "/server-status", nullptr, {"REMOTE_ADDR=127.0.0.1"});
    EXPECT_NE(answer().text.find("<svg id=\"chart\""), std::string::npos);

    // Not a local address, or no address at all: refused.
    for (std::vector<std::string> variables : {std::vector<std::string>{"REMOTE_ADDR=10.1.2.3"}, {}}) {
        request("ovstatus", "/server-status", "json", variables);
        EXPECT_EQ(answer().event, "WSX_ERROR");
        EXPECT_EQ(answer().status, 12);  // 403
    }
    // The ring keeps five minutes: the oldest sample gives way.
    for (uint32_t i = 0; i < STATUS_HISTORY + 10; ++i) status_add_sample({i, 0, 0, 0});
    std::string full = status_json();
    std::size_t from = full.find("\"requests\":[");
    std::string series = full.substr(from, full.find(']', from) - from);
    // One comma fewer than values: the series holds STATUS_HISTORY differences, although more
    // samples than that were added.
    EXPECT_EQ(std::count(series.begin(), series.end(), ','), STATUS_HISTORY - 1);
}

class Admin : public Agents {
protected:
    void SetUp() override {
        // Must run first, because it creates the configuration table that set() writes to. The
        // access file is written before any request, as the agent refuses to serve without a realm
        // for its path.
        Agents::SetUp();
        set("wsx:ovadmin", "/admin");
        set("security:filename", "orvane.aut");
        write_file("orvane.aut", "[/admin]\nrealm = Administration\nadmin = secret\n");
        ASSERT_EQ(admin_init(), 0);
        run_until_idle();
    }
    // A page as a signed-in browser asks for it; remembers the session's cookie and token.
    received get(const char* url, const char* query = nullptr) {
        std::vector<std::string> variables = {"REQUEST_METHOD=GET", "REMOTE_ADDR=127.0.0.1", "REMOTE_USER=admin",
                                              "HTTP_HOST=here:8080"};
        // A foreign cookie stands in front, so the agent has to find its own by name among
        // several.
        if (!cookie.empty()) variables.push_back("HTTP_COOKIE=theme=dark; ovadmin_session=" + cookie);
        request("ovadmin", url, query, variables);
        received page = answer();
        std::size_t at = page.text.find("ovadmin_session=");
        // 16 is the length of "ovadmin_session=" and 20 that of the text before the token; both
        // values are 32 characters long. A page without one of them leaves the remembered value
        // alone, which is how the session lasts over several calls.
        if (at != std::string::npos) cookie = page.text.substr(at + 16, 32);
        at = page.text.find("name=\"token\" value=\"");
        if (at != std::string::npos) token = page.text.substr(at + 20, 32);
        return page;
    }
    // The cookie is sent along, but the token is not: it has to be part of the body, so that a
    // test can leave it out or spoil it. extra adds headers such as HTTP_ORIGIN.
    received post(const std::string& body, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> variables = {"REQUEST_METHOD=POST", "REMOTE_ADDR=127.0.0.1", "REMOTE_USER=admin",
                                              "HTTP_HOST=here:8080", "HTTP_COOKIE=ovadmin_session=" + cookie};
        variables.insert(variables.end(), extra.begin(), extra.end());
        request("ovadmin", "/admin/action", nullptr, variables, body.c_str());
        return answer();
    }
    std::string cookie;
    std::string token;
};

TEST_F(Admin, InstallsAndServesPagesWithASession) {
    ASSERT_FALSE(inbox.empty());
    EXPECT_EQ(inbox[0].text, "ovadmin /admin");
    received page = get("/admin/");
    EXPECT_EQ(page.event, "WSX_OK");
    EXPECT_NE(page.text.find("Set-Cookie: ovadmin_session="), std::string::npos);
    EXPECT_NE(page.text.find("HttpOnly; SameSite=Strict"), std::string::npos);
    ASSERT_EQ(cookie.size(), 32u);
    ASSERT_EQ(token.size(), 32u);
    // The same session on the next page: no new cookie, the same token.
    std::string first = token;
    // Also shows that the path works without its closing slash.
    page = get("/admin");
    EXPECT_EQ(page.text.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(token, first);
    for (const char* url : {"/admin/hosts", "/admin/config", "/admin/logs"}) EXPECT_EQ(get(url).event, "WSX_OK") << url;
    std::string counters = get("/admin/", "part=counters").text;
    // The table follows directly on the blank line that ends the headers, so the part is a bare
    // fragment, fit to be put into a page that is already shown.
    EXPECT_NE(counters.find("\r\n\r\n<table id=\"counters\">"), std::string::npos) << counters;
    EXPECT_EQ(counters.find("<html"), std::string::npos);
    EXPECT_EQ(get("/admin/nothing").status, 13);  // 404
}

TEST_F(Admin, ActionsNeedPostTokenAndOrigin) {
    (void)get("/admin/");
    // Built after the first get(), because the bodies take in the token at this point. The two
    // cross-site cases carry a good token, so it must be the origin that gets them refused.
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> extra;
    } refused[] = {
        {"no token", "action=restart", {}},
        {"wrong token", "action=restart&token=00000000000000000000000000000000", {}},
        {"cross-site Origin", "action=restart&token=" + token, {"HTTP_ORIGIN=http://evil.example"}},
        {"cross-site Referer", "action=restart&token=" + token, {"HTTP_REFERER=http://evil.example/form"}},
    };
    for (const Case& c : refused) {
        received r = post(c.body, c.extra);
        EXPECT_EQ(r.event, "WSX_ERROR") << c.what;
        EXPECT_EQ(r.status, 12) << c.what;
    }
    // A GET of the action page with a good token does nothing.
    std::vector<std::string> variables = {"REQUEST_METHOD=GET", "REMOTE_ADDR=127.0.0.1", "HTTP_HOST=here:8080",
                                          "HTTP_COOKIE=ovadmin_session=" + cookie};
    request("ovadmin", "/admin/action", ("action=restart&token=" + token).c_str(), variables);
    EXPECT_EQ(answer().status, 12);
    // Another session's cookie does not carry this token.
    std::string mine = cookie;
    // The right length but not the session the token was given to: a token counts only together
    // with its own cookie. The real one is put back for the actions that follow.
    cookie = "ffffffffffffffffffffffffffffffff";
    EXPECT_EQ(post("action=restart&token=" + token).status, 12);
    cookie = mine;

    received restart = post("action=restart&token=" + token, {"HTTP_ORIGIN=http://here:8080"});
    EXPECT_EQ(restart.event, "WSX_RESTART");
    // Shutdown takes two steps: without confirm=yes the answer is a page with a form asking for
    // it, and nothing is stopped. The next post confirms, and its trailing newline must not become
    // part of the value.
    received confirm = post("token=" + token + "&action=shutdown", {"HTTP_REFERER=http://here:8080/admin/"});
    EXPECT_EQ(confirm.event, "WSX_OK");
    EXPECT_NE(confirm.text.find("name=\"confirm\" value=\"yes\""), std::string::npos);
    EXPECT_EQ(post("token=" + token + "&action=shutdown&confirm=yes\n").event, "WSX_KILL");
    EXPECT_EQ(post("token=" + token + "&action=cycle").event, "WSX_OK");
    EXPECT_EQ(post("token=" + token + "&action=dance").status, 9);  // 400
}

TEST_F(Admin, WithoutARealmEveryRequestIsRefused) {
    for (const char* aut : {"[/private]\nguest = x\n", "[/admin]\nall = *\n"}) {
        // Rewritten after admin_init, so the file must be consulted again at the request. The
        // first text has no section for /admin; the second has one, but it lets everyone in, which
        // counts as no protection.
        write_file("orvane.aut", aut);
        received page = get("/admin/");
        EXPECT_EQ(page.event, "WSX_OK");
        EXPECT_NE(page.text.find("Administration is not protected"), std::string::npos) << aut;
        // The refusal is a page of its own, so it travels as WSX_OK and carries its 403 in a
        // Status header, unlike the WSX_ERROR refusals above. It must hold no token, and for the
        // same reason a post is answered with this page and not with WSX_RESTART.
        EXPECT_EQ(page.text.rfind("Status: 403 Forbidden\r\n", 0), 0u);
        EXPECT_EQ(page.text.find("name=\"token\""), std::string::npos);
        EXPECT_EQ(post("action=restart&token=" + token).event, "WSX_OK") << "the action is not run";
    }
    bool logged = false;
    for (const std::string& line : ConsoleCapture::lines())
        logged = logged || line.find("ovadmin: refused: no realm protects /admin; add a section [/admin]") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(Admin, ConfigurationShowsFileValuesApartAndHidesSecrets) {
    set("server:timeout", "45");
    set("security:superuser", "letmein");
    set("intranet:motto", "<b>fast</b>");
    // One virtual host, as the HTTP agent holds it.
    http_state.virtual_hosts = symtab_new();
    ASSERT_NE(http_state.virtual_hosts, nullptr);
    char name[] = "<any>";
    // The entry only points to this object on the stack and to the shared main_config. The table
    // must therefore be taken down before the test returns, and before TearDown frees the
    // configuration.
    virtual_host host{};
    host.name = name;
    host.config = main_config;
    symbol* entry = symtab_put(http_state.virtual_hosts, name, "");
    ASSERT_NE(entry, nullptr);
    entry->data = &host;
    (void)get("/admin/");
    // %3Cany%3E has to be decoded to <any> to find the host entered above.
    std::string page = get("/admin/config", "host=%3Cany%3E").text;
    // Done before the checks, as the page has been copied by now. The global is set to null so
    // that later tests do not meet a freed table, and the heap comparison in TearDown finds it
    // gone.
    symtab_free(http_state.virtual_hosts);
    http_state.virtual_hosts = nullptr;
    // A key that was set is marked both on its row and by a tag; server:keep-alive was never set
    // here, so it shows its default with neither mark.
    EXPECT_NE(page.find("<tr class=\"file\"><th>server:timeout</th><td>45 <span class=\"tag\">file</span>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><th>server:keep-alive</th><td>1</td>"), std::string::npos) << "a built-in default";
    EXPECT_NE(page.find("<th>security:superuser</th><td><i>(hidden)</i>"), std::string::npos);
    EXPECT_EQ(page.find("letmein"), std::string::npos);
    EXPECT_NE(page.find("<th>intranet:motto</th><td>&lt;b&gt;fast&lt;/b&gt;"), std::string::npos)
        << "a key without a built-in default, escaped";
}

}  // namespace

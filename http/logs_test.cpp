// Log bindings and records: plain logs written by the real log agent into a temporary
// directory, and extended logs served by a stand-in "ovxlog" agent that keeps what it gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/logs.h"
#include "http/vhosts.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/logagent.h"
#include "kernel/message.h"
#include "request/response.h"
#include "tests/util_support.h"
#include "util/symbols.h"

namespace {

// The stand-in extended log agent: every OPEN and LOG body it receives, with the event name.
struct Received {
    std::string event;
    // Copied out of the event, so a test can still read the bytes after the kernel has finished
    // with the event.
    std::vector<uint8_t> body;
};
// Shared by all tests of the program and filled in order of arrival, so SetUp empties it; indexes
// such as received[1] rely on that.
std::vector<Received> received;

// Runs as the module of the "ovxlog" dialog for OPEN, LOG and CYCLE alike; the stored name is what
// tells them apart afterwards.
void keep_event(Thread* thread) {
    const Event* e = thread->current_event;
    received.push_back({e->name, std::vector<uint8_t>(e->body, e->body + e->body_size)});
}
// Does nothing, and serves as initialiser for both "ovxlog" and "probe". It leaves the thread
// context untouched, which is why SetUp clears the probe's context itself.
void start_xlog(Thread*) {}

namespace xlog {
enum class S : int16_t { ready, defaults, count };
// These values are the numbers declare_xlog registers for the method names, so they link an
// incoming name to its row in the table.
enum class E : int16_t { open, log, cycle, count };
// One list is expanded twice, into the enum M and into the array of functions, so that a module's
// number and its place in the array cannot drift apart.
#define XLOG_MODULES(X) X(keep_event)
enum class M : int16_t { XLOG_MODULES(DIALOG_MODULE_ENUM) count };
constexpr dialog_row<S, E, M> rows[] = {
    {S::ready, E::open, STAY, {M::keep_event}},
    {S::ready, E::log, STAY, {M::keep_event}},
    {S::ready, E::cycle, STAY, {M::keep_event}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {XLOG_MODULES(DIALOG_MODULE_FUNCTION)};
}  // namespace xlog

// Must run before a test opens an extended binding, because the OPEN message needs an agent of
// this name to receive it.
void declare_xlog() {
    Agent* agent = agent_new("ovxlog");
    ASSERT_NE(agent, nullptr);
    agent->initialiser = start_xlog;
    dialog_install(agent, xlog::tables, xlog::modules);
    method_new(agent, "OPEN", static_cast<int16_t>(xlog::E::open), 0);
    method_new(agent, "LOG", static_cast<int16_t>(xlog::E::log), 0);
    method_new(agent, "CYCLE", static_cast<int16_t>(xlog::E::cycle), 0);
}

// Delivers queued events until kernel_step reports nothing left to do. The limit of 1000 steps
// keeps events that go on producing events from hanging the test.
void run_until_idle() {
    for (int i = 0; i < 1000 && kernel_step(); ++i) {
    }
}

// The zero-terminated texts of a message body, in order.
std::vector<std::string> texts_of(const std::vector<uint8_t>& body) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < body.size()) {
        const char* text = reinterpret_cast<const char*>(body.data() + at);
        // The search stops at the end of the body, so a last piece without a zero is taken as it
        // is instead of being read past.
        std::size_t n = strnlen(text, body.size() - at);
        out.emplace_back(text, n);
        // Steps over the text and its zero. The bytes a 0 0 b 0 give "a", "" and "b": empty fields
        // keep their place, so the indexes match the field order. Binary numbers at the end are
        // cut up in the same way and should be read from the raw bytes.
        at += n + 1;
    }
    return out;
}

class LogsTest : public ::testing::Test {
protected:
    std::string dir;
    uint32_t before = 0;
    symbol_table* config = nullptr;
    Thread* thread = nullptr;

    void SetUp() override {
        before = heap_bytes_in_use();
        char tmpl[] = "/tmp/orvane-logs-XXXXXX";
        dir = mkdtemp(tmpl);
        received.clear();
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(log_init(), 0);
        config = symtab_new();
        symtab_put(config, "server:log-dir", (dir + "/logs").c_str());
        symtab_put(config, "accesslog:cycle", "never");
        symtab_put(config, "errorlog:cycle", "never");
        http_state.message_buffer = heap_descr_new(nullptr, nullptr, MESSAGE_BUFFER_SIZE);
        // A connection thread as write_log_records sees it: a thread with an http_thread context.
        Agent* probe = agent_new("probe");
        ASSERT_NE(probe, nullptr);
        probe->context_size = sizeof(http_thread);
        probe->initialiser = start_xlog;
        dialog_install(probe, xlog::tables, xlog::modules);
        thread = thread_new("probe", "");
        ASSERT_NE(thread, nullptr);
        std::memset(thread->context, 0, sizeof(http_thread));
        context()->config = config;
        context()->request.config = config;
        std::strcpy(context()->peer_text, "10.1.2.3");
    }
    void TearDown() override {
        request_reset(&context()->request);
        run_until_idle();
        kernel_term();
        heap_free_ptr(&http_state.message_buffer);
        symtab_free(config);
        (void)!system(("rm -rf '" + dir + "'").c_str());
        EXPECT_EQ(heap_bytes_in_use(), before);
    }
    http_thread* context() { return static_cast<http_thread*>(thread->context); }
    // Logs the answer: a file of 42 bytes for 200, else `reply` as the text built in the
    // buffer (status line, fields, empty line and the page).
    // `program_status` stands for the Status line of a program's or an extension's answer.
    // `fill` sets further texts of the request before it is logged.
    void answer(uint16_t status, const char* line, const std::string& reply = "", uint16_t method = METHOD_GET,
                const char* program_status = nullptr, const std::function<void(http_request*)>& fill = {}) {
        http_request* r = &context()->request;
        request_reset(r);
        r->config = config;
        r->settings = settings;
        if (program_status) r->cgi_status = heap_strdup(nullptr, program_status);
        r->status = status;
        r->method = method;
        r->send_body = method == METHOD_GET && status == STATUS_OK;
        r->request_line = heap_strdup(nullptr, line);
        r->host_name = heap_strdup(nullptr, "<any>");
        r->file_size = 42;
        if (fill) fill(r);
        reply_text = reply;
        context()->buffer = reply_text.data();
        write_log_records(thread);
        context()->buffer = nullptr;
        run_until_idle();
    }
    // Both logs of the context opened, and closed with what they hold written.
    void open_both(log_binding* access, log_binding* errors) {
        ASSERT_TRUE(open_log_binding(config, "accesslog", access));
        ASSERT_TRUE(open_log_binding(config, "errorlog", errors));
        context()->access_log = access;
        context()->error_log = errors;
    }
    void close_both(log_binding* access, log_binding* errors) {
        close_log_binding(access);
        close_log_binding(errors);
        run_until_idle();
    }
    std::string reply_text;
    const request_settings* settings = nullptr;  // the host's, given to each request answered
};

// The page "missing" is 7 bytes long, the size expected in the access log when the body is sent.
const std::string PAGE_404 = "HTTP/1.0 404 Not found\r\nContent-Length: 7\r\n\r\nmissing";

TEST_F(LogsTest, AccessAndErrorLinesByStatusAndOrigin) {
    log_binding access{}, errors{};
    ASSERT_TRUE(open_log_binding(config, "accesslog", &access));
    ASSERT_TRUE(open_log_binding(config, "errorlog", &errors));
    EXPECT_EQ(access.opened, 1);
    EXPECT_EQ(access.path, dir + "/logs/access.log");
    context()->access_log = &access;
    context()->error_log = &errors;

    answer(STATUS_OK, "GET /a HTTP/1.0");
    answer(STATUS_NOT_FOUND, "GET /b HTTP/1.0", PAGE_404);
    answer(STATUS_UNAUTHORIZED, "GET /c HTTP/1.0", "HTTP/1.0 401 Unauthorized\r\n\r\n<P>who?</P>");
    // The size is the body really sent: none for HEAD or 304, the page's for an error.
    answer(STATUS_OK, "HEAD /d HTTP/1.0", "", METHOD_HEAD);
    answer(STATUS_NOT_MODIFIED, "GET /e HTTP/1.0", "HTTP/1.0 304 Not modified\r\nContent-Length: 0\r\n\r\n");
    answer(STATUS_NOT_FOUND, "HEAD /f HTTP/1.0", "HTTP/1.0 404 Not found\r\nContent-Length: 7\r\n\r\n", METHOD_HEAD);
    symtab_put(config, "accesslog:local", "0");
    symtab_put(config, "errorlog:local", "0");
    std::strcpy(context()->peer_text, "127.0.0.1");
    answer(STATUS_NOT_FOUND, "GET /local HTTP/1.0");
    // A request with its host's settings is logged as they say, read from the same table.
    request_settings host{};
    request_settings_load(&host, config);
    settings = &host;
    answer(STATUS_NOT_FOUND, "GET /local-by-settings HTTP/1.0");
    symtab_put(config, "accesslog:local", "1");
    request_settings_load(&host, config);
    answer(STATUS_NOT_FOUND, "GET /local-accessed HTTP/1.0");
    settings = nullptr;

    close_both(&access, &errors);
    std::string a = read_file(dir + "/logs/access.log");
    std::string e = read_file(dir + "/logs/errors.log");
    EXPECT_NE(a.find("10.1.2.3 - - ["), std::string::npos) << a;
    EXPECT_NE(a.find("] \"GET /a HTTP/1.0\" 200 42 \"\" \"\"\n"), std::string::npos) << a;
    EXPECT_NE(a.find("\"GET /b HTTP/1.0\" 404 7 "), std::string::npos) << a;
    EXPECT_NE(a.find("\"GET /c HTTP/1.0\" 401 11 "), std::string::npos) << a;
    EXPECT_NE(a.find("\"HEAD /d HTTP/1.0\" 200 0 "), std::string::npos) << a;
    EXPECT_NE(a.find("\"GET /e HTTP/1.0\" 304 0 "), std::string::npos) << a;
    EXPECT_NE(a.find("\"HEAD /f HTTP/1.0\" 404 0 "), std::string::npos) << a;
    EXPECT_EQ(a.find("/local HTTP"), std::string::npos) << a;
    EXPECT_EQ(a.find("/local-by-settings"), std::string::npos) << a;
    EXPECT_NE(a.find("\"GET /local-accessed HTTP/1.0\" 404 "), std::string::npos) << a;
    EXPECT_NE(e.find("] 404 \"<any>::GET /b HTTP/1.0\" \"(None)\"\n"), std::string::npos) << e;
    EXPECT_EQ(e.find("GET /a"), std::string::npos) << e;
    EXPECT_EQ(e.find("GET /c"), std::string::npos) << e;
    EXPECT_EQ(e.find("/local"), std::string::npos) << e;
}

// A Status line sets the status the client gets, and so the logged one; what does not begin
// with three digits leaves the record's status.
TEST_F(LogsTest, AProgramsStatusLineIsTheStatusLogged) {
    log_binding access{}, errors{};
    open_both(&access, &errors);
    const struct {
        const char* status_line;
        const char* logged;
        bool error_line;
    } cases[] = {
        {"403 Forbidden", "403", true}, {"404", "404", true},      {"503 Busy", "503", true},
        {"201 Created", "201", false},  {"401 Who", "401", false}, {"OK", "200", false},
        {"2000 x", "200", false},       {"", "200", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string line = "GET /p" + std::to_string(n++) + " HTTP/1.0";
        answer(STATUS_OK, line.c_str(), "", METHOD_GET, c.status_line);
    }
    close_both(&access, &errors);
    std::string a = read_file(dir + "/logs/access.log");
    std::string e = read_file(dir + "/logs/errors.log");
    n = 0;
    for (const auto& c : cases) {
        std::string url = "/p" + std::to_string(n++) + " HTTP/1.0";
        EXPECT_NE(a.find(url + "\" " + c.logged + " 42 "), std::string::npos) << c.status_line << "\n" << a;
        EXPECT_EQ(e.find(url) != std::string::npos, c.error_line) << c.status_line << "\n" << e;
        if (c.error_line) {
            EXPECT_NE(e.find(std::string("] ") + c.logged + " \"<any>::GET " + url), std::string::npos) << e;
        }
    }
}

// What comes from the request cannot end a field or a line: quotes, backslashes and bytes
// below 0x20 or from 0x7f up are written as \xHH, in both logs.
TEST_F(LogsTest, RequestTextsAreEscaped) {
    log_binding access{}, errors{};
    open_both(&access, &errors);
    answer(STATUS_NOT_FOUND, "GET /a\n10.0.0.1 - - [x] \"GET /forged HTTP/1.0", PAGE_404, METHOD_GET, nullptr,
           [](http_request* r) {
               r->user = heap_strdup(nullptr, "u\"s\\r");
               r->referer = heap_strdup(nullptr, "http://r/\x7f\xc3\xa9");
               r->file_name = heap_strdup(nullptr, "webpages/a\r\nb");
               r->header_table = symtab_new();
               r->user_agent = heap_strdup(nullptr, "x\" 200 999 \"evil");
           });
    close_both(&access, &errors);
    std::string a = read_file(dir + "/logs/access.log");
    std::string e = read_file(dir + "/logs/errors.log");
    EXPECT_NE(a.find(" - u\\x22s\\x5cr [") , std::string::npos) << a;
    EXPECT_NE(a.find("] \"GET /a\\x0a10.0.0.1 - - [x] \\x22GET /forged HTTP/1.0\" 404 7 "
                     "\"http://r/\\x7f\\xc3\\xa9\" \"x\\x22 200 999 \\x22evil\"\n"),
              std::string::npos)
        << a;
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 1) << a;
    EXPECT_NE(e.find("::GET /a\\x0a10.0.0.1 - - [x] \\x22GET /forged HTTP/1.0\" \"webpages/a\\x0d\\x0ab\"\n"),
              std::string::npos)
        << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
}

// A line is kept to the log agent's length by cutting its long texts, not its end: the
// status, the size and the closing quotes stay, in both logs, however long the request.
TEST_F(LogsTest, LongLinesKeepTheirStatusSizeAndQuotes) {
    log_binding access{}, errors{};
    open_both(&access, &errors);
    const std::string path = "/" + std::string(250, 'p');
    const struct {
        std::string request_line, referer, agent;
    } cases[] = {
        {"GET " + path + " HTTP/1.0", "", ""},
        {"GET /short HTTP/1.0", "http://r/" + std::string(400, 'r'), "agent/" + std::string(400, 'a')},
        {"GET " + path + " HTTP/1.0", std::string(300, '"'), std::string(300, '\x01')},
    };
    for (const auto& c : cases) {
        answer(STATUS_NOT_FOUND, c.request_line.c_str(), PAGE_404, METHOD_GET, nullptr, [&](http_request* r) {
            r->referer = heap_strdup(nullptr, c.referer.c_str());
            r->user_agent = heap_strdup(nullptr, c.agent.c_str());
            r->file_name = heap_strdup(nullptr, ("webpages" + path).c_str());
            r->header_table = symtab_new();
        });
    }
    close_both(&access, &errors);
    // Access: ... "request" 404 7 "referer" "agent"; error: ... 404 "host::request" "file".
    const struct {
        const char* file;
        const char* status_part;
        long quotes;
    } logs[] = {{"access.log", "\" 404 7 \"", 6}, {"errors.log", "] 404 \"<any>::GET /", 4}};
    for (const auto& log : logs) {
        std::istringstream text(read_file(dir + "/logs/" + log.file));
        std::string line;
        int lines = 0;
        while (std::getline(text, line)) {
            SCOPED_TRACE(line);
            ++lines;
            EXPECT_LE(line.size(), 255u);
            EXPECT_NE(line.find(log.status_part), std::string::npos);
            EXPECT_EQ(std::count(line.begin(), line.end(), '"'), log.quotes);
            EXPECT_EQ(line.back(), '"');
        }
        EXPECT_EQ(lines, 3) << log.file;
    }
}

TEST_F(LogsTest, SharedPathHasOneOwnerAndDisabledLogsDropRecords) {
    log_binding first{}, second{}, off{};
    ASSERT_TRUE(open_log_binding(config, "accesslog", &first));
    // A second host in the table being built: the thread exists and is owned already.
    http_state.virtual_hosts = symtab_new();
    auto* host = static_cast<virtual_host*>(heap_alloc(nullptr, sizeof(virtual_host)));
    std::memset(host, 0, sizeof *host);
    // Makes the first binding findable through the host table, so that the second opening of the
    // same path shares its queue and reports opened as 0.
    host->access_log = first;
    symtab_add(http_state.virtual_hosts, "a", nullptr)->data = host;
    ASSERT_TRUE(open_log_binding(config, "accesslog", &second));
    EXPECT_EQ(second.opened, 0);
    EXPECT_TRUE(second.queue == first.queue);
    symtab_put(config, "errorlog:enabled", "0");
    ASSERT_TRUE(open_log_binding(config, "errorlog", &off));
    // A disabled log still opens successfully; its null queue is what marks that records have
    // nowhere to go.
    EXPECT_TRUE(queue_id_null(off.queue));
    symtab_free(http_state.virtual_hosts);
    http_state.virtual_hosts = nullptr;
    // Freed separately, as the table entry only points at the host. The three bindings are closed
    // afterwards, including the one that shares a queue and the one with none.
    heap_free(host);
    for (log_binding* b : {&first, &second, &off}) close_log_binding(b);
}

TEST_F(LogsTest, ExtendedLogAgentGetsOpenAndRecords) {
    declare_xlog();
    symtab_put(config, "accesslog:extended", "1");
    symtab_put(config, "accesslog:format", "OCLF");
    symtab_put(config, "accesslog:translate", "1");
    symtab_put(config, "accesslog:cycle-how", "truncate");
    symtab_put(config, "accesslog:cycle-size", "10M");
    symtab_put(config, "accesslog:cycle-lines", "5000");
    log_binding access{};
    ASSERT_TRUE(open_log_binding(config, "accesslog", &access));
    EXPECT_EQ(access.extended, 1);
    EXPECT_EQ(access.opened, 1);
    context()->access_log = &access;
    answer(STATUS_NOT_FOUND, "GET /x HTTP/1.0", PAGE_404);

    // Must hold before the elements are indexed below; a failure here ends the test.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].event, "OPEN");
    std::vector<std::string> open = texts_of(received[0].body);
    ASSERT_GE(open.size(), 10u);
    EXPECT_EQ(open[0], dir + "/logs");
    EXPECT_EQ(open[1], "access.log");
    EXPECT_EQ(open[2], "OCLF");
    EXPECT_EQ(open[3], "never");
    // cycle-how, cycle-time, cycle-day, cycle-size, cycle-lines (the built-in keys), cycle-argument.
    EXPECT_EQ(open[4], "truncate");
    // The test sets neither the time nor the day, so these two values come from the defaults.
    EXPECT_EQ(open[5], "00:00");
    EXPECT_EQ(open[6], "0");
    EXPECT_EQ(open[7], "10M");
    EXPECT_EQ(open[8], "5000");
    // The last field is the 16-bit translate flag.
    const std::vector<uint8_t>& ob = received[0].body;
    // Read from the raw bytes because texts_of would split it: the value 1 is sent high byte
    // first, as 0 and 1.
    EXPECT_EQ(ob[ob.size() - 2], 0);
    EXPECT_EQ(ob[ob.size() - 1], 1);

    EXPECT_EQ(received[1].event, "LOG");
    char* t[7] = {};
    uint32_t n[3] = {};
    char* u[4] = {};
    // Seven texts, three 32-bit numbers and four more texts, in the order of the arrays t, n and
    // u. The pointers and the format must agree one by one.
    ASSERT_EQ(message_get_sized(received[1].body.data(), static_cast<uint16_t>(received[1].body.size()),
                                "sssssssqqqssss", &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &n[0], &n[1],
                                &n[2], &u[0], &u[1], &u[2], &u[3]),
              0);
    EXPECT_STREQ(t[0], "10.1.2.3");
    EXPECT_STREQ(t[3], "HTTP");
    EXPECT_STREQ(t[4], "GET /x HTTP/1.0");
    EXPECT_STREQ(t[5], "GET");
    EXPECT_STREQ(t[6], "404");
    EXPECT_EQ(n[1], 7u);  // the page sent
    EXPECT_STREQ(u[3], "<any>");
    // The texts read from the message are heap copies owned by the test; left alone they would
    // fail the heap check in TearDown.
    for (char* p : t) heap_free(p);
    for (char* p : u) heap_free(p);
    close_log_binding(&access);
}

// The refresh ticks cycle an extended log under the same time modes as a plain one.
TEST_F(LogsTest, ExtendedLogsAreCycledByTheTimeModesOfPlainLogs) {
    declare_xlog();
    symtab_put(config, "accesslog:extended", "1");
    symtab_put(config, "accesslog:cycle", "daily");
    log_binding access{};
    ASSERT_TRUE(open_log_binding(config, "accesslog", &access));
    write_file(access.path, "old\n");
    cycle_host_logs(config, &access, nullptr);
    run_until_idle();
    ASSERT_EQ(received.size(), 1u);  // OPEN only: written today
    timeval two_days_ago[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(utimes(access.path, two_days_ago), 0);
    cycle_host_logs(config, &access, nullptr);
    run_until_idle();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].event, "CYCLE");
    close_log_binding(&access);
}

}  // namespace

namespace {

// On the refresh ticks an extended log's periods begin at its cycle-time; a plain log's at
// the calendar's, whatever cycle-time says.
TEST_F(LogsTest, RefreshTicksCycleAnExtendedLogAtItsCycleTime) {
    TimeZone zone{"UTC"};
    declare_xlog();
    symtab_put(config, "accesslog:cycle", "daily");
    symtab_put(config, "accesslog:cycle-time", "06:00");
    const struct {
        int line;
        const char* extended;
        std::time_t now;  // the file was last written on 6 November 1994 at 23:00
        bool cycled;
    } cases[] = {
        {__LINE__, "1", local_time(1994, 11, 7, 0, 30, 0), false},
        {__LINE__, "1", local_time(1994, 11, 7, 6, 0, 0), true},
        {__LINE__, "0", local_time(1994, 11, 7, 0, 30, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        symtab_put(config, "accesslog:extended", c.extended);
        log_binding access{};
        ASSERT_TRUE(open_log_binding(config, "accesslog", &access));
        run_until_idle();
        write_file(access.path, "old\n");
        set_file_time(access.path, local_time(1994, 11, 6, 23, 0, 0));
        fake_clock_at(c.now);
        received.clear();
        cycle_host_logs(config, &access, nullptr);
        run_until_idle();
        date_clock_set(nullptr);
        std::string cycled_name = dir + "/logs/ac941106.log";
        if (*c.extended == '1') {
            EXPECT_EQ(received.size() == 1 && received[0].event == "CYCLE", c.cycled);
        } else {
            EXPECT_EQ(read_file(cycled_name), c.cycled ? "old\n" : "<missing>");
        }
        close_log_binding(&access);
        run_until_idle();
        std::remove(cycled_name.c_str());
    }
}

}  // namespace

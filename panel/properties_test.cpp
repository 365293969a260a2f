// The properties dialog without a terminal: enabling rules, fields and their saving,
// Defaults, Reset, the statistics texts, Browse and the suspend and start cycle, with
// fake server operations in place of the kernel.
#include "panel/properties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "http/http.h"
#include "net/socklayer.h"
#include "request/publish.h"
#include "request/response.h"
#include "util/memory.h"

namespace {

// Stands in for the server behind the dialog: each call bumps a counter, and a start also keeps
// the two directories it was given. The tests drive the dialog through commands and typed fields,
// the dialog reaches this one global object through the plain function pointers of
// fake_operations, and the tests then compare the counters with the result of the command, the
// settings in memory and the settings file. SetUp replaces the object before each test, so counts
// never carry over.
struct fake_server {
    int starts = 0;
    int shutdowns = 0;
    int stops = 0;
    int start_result = 0;
    std::string webpages, cgi;
};
fake_server fake;

// The strings are copied, so a test may compare them later whatever becomes of the buffers behind
// the pointers. Nothing is really started here, so server_running can only change through the code
// under test or the test itself.
int fake_start(const char* webpages, const char* cgi) {
    ++fake.starts;
    fake.webpages = webpages;
    fake.cgi = cgi;
    return fake.start_result;
}
void fake_shutdown() { ++fake.shutdowns; }
void fake_stop() { ++fake.stops; }
// The order matters: shutdown and stop have the same signature, so swapping them would still
// compile, and Suspend and Terminate would be counted the wrong way round.
constexpr server_operations fake_operations = {fake_start, fake_shutdown, fake_stop};

// Each test gets its own temporary directory as the current directory and a reset of the
// process-wide server state. A global that a new test changes has to be reset here too, or its
// value reaches the next test.
class PropertiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/orvane-properties-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ini_ = dir_ + "/ovwin.ini";
        // With a null buffer getcwd allocates the result with malloc, so it is released with free
        // once copied.
        char* here = getcwd(nullptr, 0);
        old_cwd_ = here;
        std::free(here);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        fake = fake_server{};
        // Tests begin with a running server. Those that press Start, Defaults or a Browse button
        // set this to 0 first, because these controls are disabled while it runs.
        server_running = 1;
        suspend_notified = 0;
        server_error_text[0] = 0;
        http_state.connections_total = 0;
        http_state.connections_current = 0;
        http_state.connections_max = 0;
        transferred.kilobytes = 0;
        error_count = 0;
        port_base = 0;
        settings_ = panel_settings{};
        // Taken after all other preparation, so that the comparison in TearDown covers just what
        // the test body allocated and did not give back.
        bytes_ = heap_bytes_in_use();
    }
    void TearDown() override {
        // Ends an injected allocation failure even if the test left one in force; otherwise it
        // would reach the tests after this one.
        heap_fail_clear();
        EXPECT_EQ(heap_bytes_in_use(), bytes_);
        // The process returns to its old directory before the temporary one is removed, so the
        // next test does not start in a directory that is gone.
        EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        server_running = 0;
        port_base = 0;
    }
    // Values that the dialog should show at opening must be in settings_ and the globals before
    // this call. It may be called again on the same dialog, as the tests with loops do.
    void open_dialog() { properties_init(&dialog_, &settings_, ini_.c_str(), &fake_operations); }
    std::string ini() const {
        std::ifstream in(ini_, std::ios::binary);
        // A text no settings file would hold, so that a test can tell "never saved" from "saved
        // empty".
        if (!in) return "<missing>";
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Imitates an edit: the text goes straight into the field's buffer and the dialog is told
    // afterwards. It does not ask whether the field is enabled, so it works with a running server
    // too. The copy is unbounded; the text must fit the field.
    void type(int16_t field, const char* text) {
        std::strcpy(properties_field(&dialog_, field), text);
        properties_field_changed(&dialog_, field);
    }
    std::string dir_, ini_, old_cwd_;
    panel_settings settings_;
    properties_dialog dialog_{};
    uint32_t bytes_ = 0;
};

TEST_F(PropertiesTest, EnablingFollowsTheServerState) {
    // The two flags are the expected enabling in each state: {ID_SUSPEND, true, false} means that
    // Suspend can be pressed while the server runs and not once it is suspended.
    struct Case {
        int16_t id;
        bool running, suspended;
    };
    const Case cases[] = {
        {ID_START, false, true},       {ID_SUSPEND, true, false},      {ID_TERMINATE, true, true},
        {ID_PORT, false, true},        {ID_WEBPAGES, false, true},     {ID_CGI, false, true},
        {ID_DEFAULTS, false, true},    {ID_BROWSE_WEBPAGES, false, true}, {ID_BROWSE_CGI, false, true},
        {ID_OK, true, true},           {ID_CANCEL, true, true},        {ID_ABOUT, true, true},
        {ID_RESET, true, true},        {ID_ADDRESS, false, false},     {ID_STATE, false, false},
    };
    open_dialog();
    EXPECT_STREQ(dialog_.state_text, "Running");
    EXPECT_EQ(dialog_.picture, BITMAP_RUNNING);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(properties_enabled(&dialog_, c.id), c.running);
    }
    // The same dialog is kept and just the flag changes, so the second round shows that
    // controls_update brings an open dialog up to date.
    server_running = 0;
    controls_update(&dialog_);
    EXPECT_STREQ(dialog_.state_text, "Suspended");
    EXPECT_EQ(dialog_.picture, BITMAP_SUSPENDED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(properties_enabled(&dialog_, c.id), c.suspended);
    }
}

TEST_F(PropertiesTest, ShortcutsAreTheUnderlinedLetters) {
    // Case does not matter, as 'o' and 'O' show. Suspend answers to 'u' because 's' belongs to
    // Start. A result of 0 means no control: Cancel, Defaults and Browse have no shortcut by their
    // first letter.
    const std::pair<char, int16_t> cases[] = {
        {'o', ID_OK},        {'O', ID_OK},     {'u', ID_SUSPEND}, {'t', ID_TERMINATE}, {'S', ID_START},
        {'a', ID_ABOUT},     {'r', ID_RESET},  {'c', 0},          {'d', 0},            {'b', 0}, {'&', 0},
    };
    for (const auto& [letter, id] : cases) {
        SCOPED_TRACE(letter);
        EXPECT_EQ(properties_shortcut(letter), id);
    }
}

TEST_F(PropertiesTest, FieldsAndStatisticsAtInitialisation) {
    settings_.http_port = 8081;
    std::strcpy(settings_.webpages_setting, "/srv/www");
    std::strcpy(settings_.cgi_setting, "/srv/cgi");
    // The largest 32-bit unsigned value; formatted as a signed number it would come out as -1.
    http_state.connections_total = 4294967295u;
    http_state.connections_current = 2;
    http_state.connections_max = 7;
    transferred.kilobytes = 1025;
    error_count = 3;
    open_dialog();
    EXPECT_STREQ(dialog_.port_field, "8081");
    EXPECT_STREQ(dialog_.webpages_field, "/srv/www");
    EXPECT_STREQ(dialog_.cgi_field, "/srv/cgi");
    EXPECT_EQ(std::string(dialog_.address), std::string("http://") + host_name() + ":8081/");
    EXPECT_STREQ(dialog_.counters[COUNTER_TOTAL], "4294967295");
    EXPECT_STREQ(dialog_.counters[COUNTER_CURRENT], "2");
    EXPECT_STREQ(dialog_.counters[COUNTER_MAX], "7");
    EXPECT_STREQ(dialog_.counters[COUNTER_KILOBYTES], "1025");
    EXPECT_STREQ(dialog_.counters[COUNTER_ERRORS], "3");

    // The address follows the stored port, not the text being typed.
    type(ID_PORT, "9000");
    EXPECT_EQ(std::string(dialog_.address), std::string("http://") + host_name() + ":8081/");
    // Port 80 is the default of http, so the address is then shown without a port, whereas 8081
    // appears as ":8081".
    settings_.http_port = 80;
    statistics_show(&dialog_);
    EXPECT_EQ(std::string(dialog_.address), std::string("http://") + host_name() + "/");
}

TEST_F(PropertiesTest, DefaultsThenCancelStoresNothing) {
    settings_.http_port = 8081;
    std::strcpy(settings_.webpages_setting, "pages");
    // Defaults is disabled while the server runs, and the press below would change nothing.
    server_running = 0;
    open_dialog();
    EXPECT_EQ(properties_command(&dialog_, ID_DEFAULTS), properties_result::none);
    EXPECT_STREQ(dialog_.port_field, "80");
    EXPECT_STREQ(dialog_.webpages_field, "webpages");
    EXPECT_STREQ(dialog_.cgi_field, "cgi-bin");
    // Defaults has filled the text fields only. Cancel leaves the settings at 8081 and "pages" and
    // creates no file.
    EXPECT_EQ(properties_command(&dialog_, ID_CANCEL), properties_result::minimise);
    EXPECT_EQ(ini(), "<missing>");
    EXPECT_EQ(settings_.http_port, 8081);
    EXPECT_STREQ(settings_.webpages_setting, "pages");
}

TEST_F(PropertiesTest, DefaultsThenOkStoresTheDefaults) {
    settings_.http_port = 8081;
    std::strcpy(settings_.cgi_setting, "scripts");
    // 8001 is 8081 - 80, the base that belongs to the old port. Ok has to work it out again, and
    // for port 80 that gives 0.
    port_base = 8001;
    server_running = 0;
    open_dialog();
    (void)properties_command(&dialog_, ID_DEFAULTS);
    EXPECT_EQ(properties_command(&dialog_, ID_OK), properties_result::minimise);
    EXPECT_EQ(ini(), "[PORT]\nVALUE=80\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n");
    EXPECT_EQ(settings_.http_port, 80);
    EXPECT_EQ(port_base, 0);
    EXPECT_STREQ(settings_.cgi_setting, "cgi-bin");
}

TEST_F(PropertiesTest, OkTurnsBackslashesAndSavesANonNumberPortAsZero) {
    server_running = 0;
    open_dialog();
    type(ID_PORT, "eighty");
    type(ID_WEBPAGES, "C:\\WEB\\PAGES");
    type(ID_CGI, "..\\cgi");
    EXPECT_EQ(properties_command(&dialog_, ID_OK), properties_result::minimise);
    EXPECT_EQ(ini(), "[PORT]\nVALUE=0\n[ROOT]\nVALUE=C:/WEB/PAGES\n[CGIDIR]\nVALUE=../cgi\n");
    EXPECT_EQ(settings_.http_port, 0);
    // The base is the port less 80, so the 0 read from "eighty" gives -80.
    EXPECT_EQ(port_base, -80);
    EXPECT_STREQ(settings_.webpages_setting, "C:/WEB/PAGES");
    // The turned slashes are shown in the fields as well, so the dialog agrees with what was
    // stored.
    EXPECT_STREQ(dialog_.webpages_field, "C:/WEB/PAGES");
    EXPECT_STREQ(dialog_.cgi_field, "../cgi");
}

TEST_F(PropertiesTest, OkReportsASettingsFileThatCannotBeWritten) {
    // The directory "missing" is never created, so opening the file fails even for root, which a
    // test based on permissions could not rely on.
    const std::string unwritable = dir_ + "/missing/ovwin.ini";  // the dialog borrows the name
    properties_init(&dialog_, &settings_, unwritable.c_str(), &fake_operations);
    type(ID_PORT, "81");
    EXPECT_EQ(properties_command(&dialog_, ID_OK), properties_result::save_failed);
    EXPECT_EQ(settings_.http_port, 81);  // kept in memory all the same
}

TEST_F(PropertiesTest, ResetClearsTotalsButNotConnections) {
    http_state.connections_total = 10;
    http_state.connections_current = 2;
    http_state.connections_max = 5;
    transferred.kilobytes = 300;
    error_count = 4;
    open_dialog();
    EXPECT_EQ(properties_command(&dialog_, ID_RESET), properties_result::none);
    EXPECT_EQ(http_state.connections_total, 0u);
    EXPECT_EQ(transferred.kilobytes, 0u);
    EXPECT_EQ(error_count, 0u);
    // The current and highest connection counts keep their values, 2 and 5, while the total, the
    // kilobytes and the errors drop to 0. The counter texts below must follow without a separate
    // refresh.
    EXPECT_EQ(http_state.connections_current, 2u);
    EXPECT_EQ(http_state.connections_max, 5u);
    EXPECT_STREQ(dialog_.counters[COUNTER_TOTAL], "0");
    EXPECT_STREQ(dialog_.counters[COUNTER_KILOBYTES], "0");
    EXPECT_STREQ(dialog_.counters[COUNTER_ERRORS], "0");
    EXPECT_STREQ(dialog_.counters[COUNTER_CURRENT], "2");
    EXPECT_STREQ(dialog_.counters[COUNTER_MAX], "5");
}

TEST_F(PropertiesTest, DisabledControlsDoNothing) {
    open_dialog();  // running
    // A mark in the field: had the disabled Defaults button acted, the port would read "80"
    // afterwards.
    type(ID_PORT, "81");
    EXPECT_EQ(properties_command(&dialog_, ID_DEFAULTS), properties_result::none);
    EXPECT_STREQ(dialog_.port_field, "81");
    EXPECT_EQ(properties_command(&dialog_, ID_START), properties_result::none);
    EXPECT_EQ(properties_command(&dialog_, ID_BROWSE_WEBPAGES), properties_result::none);
    EXPECT_EQ(properties_command(&dialog_, ID_PORT), properties_result::none);  // not a button
    EXPECT_EQ(properties_command(&dialog_, 4242), properties_result::none);
    EXPECT_EQ(fake.starts, 0);
    server_running = 0;
    controls_update(&dialog_);
    EXPECT_EQ(properties_command(&dialog_, ID_SUSPEND), properties_result::none);
    EXPECT_EQ(fake.shutdowns, 0);
    EXPECT_EQ(ini(), "<missing>");
}

TEST_F(PropertiesTest, SuspendThenStartRunsWithTheFieldsOfThatMoment) {
    settings_.http_port = 8081;
    open_dialog();
    // Suspend only asks for the shutdown. The fake merely counts the call, so the test has to play
    // the end of the run itself by clearing server_running.
    EXPECT_EQ(properties_command(&dialog_, ID_SUSPEND), properties_result::none);
    EXPECT_EQ(fake.shutdowns, 1);
    EXPECT_EQ(suspend_notified, 1);  // no report when this run ends

    // The main loop finds the kernel out of threads and marks the server suspended.
    server_running = 0;
    controls_update(&dialog_);
    ASSERT_TRUE(properties_enabled(&dialog_, ID_START));
    // These texts are typed after the suspension and never confirmed with Ok, so Start itself must
    // take them over, save them and hand them to the server.
    type(ID_PORT, "8123");
    type(ID_WEBPAGES, "site\\pages");
    type(ID_CGI, "bin");
    // A message left from an earlier run, which Start has to clear.
    std::strcpy(server_error_text, "arkhttp: an old error");

    EXPECT_EQ(properties_command(&dialog_, ID_START), properties_result::none);
    EXPECT_EQ(fake.starts, 1);
    EXPECT_EQ(fake.webpages, "site/pages");
    EXPECT_EQ(fake.cgi, "bin");
    EXPECT_EQ(server_running, 1);
    EXPECT_EQ(suspend_notified, 0);  // this run's end is reported again
    EXPECT_STREQ(server_error_text, "");
    EXPECT_EQ(settings_.http_port, 8123);
    // 8123 - 80 = 8043.
    EXPECT_EQ(port_base, 8043);
    EXPECT_EQ(ini(), "[PORT]\nVALUE=8123\n[ROOT]\nVALUE=site/pages\n[CGIDIR]\nVALUE=bin\n");
    EXPECT_STREQ(dialog_.state_text, "Running");
    EXPECT_EQ(std::string(dialog_.address), std::string("http://") + host_name() + ":8123/");
    EXPECT_FALSE(properties_enabled(&dialog_, ID_START));
    EXPECT_FALSE(properties_enabled(&dialog_, ID_PORT));
    EXPECT_TRUE(properties_enabled(&dialog_, ID_SUSPEND));

    // A second Start while running is not possible.
    EXPECT_EQ(properties_command(&dialog_, ID_START), properties_result::none);
    EXPECT_EQ(fake.starts, 1);
}

TEST_F(PropertiesTest, StartStillRunsWhenTheSettingsCannotBeSaved) {
    server_running = 0;
    const std::string unwritable = dir_ + "/missing/ovwin.ini";
    properties_init(&dialog_, &settings_, unwritable.c_str(), &fake_operations);
    // The failed save is reported, but it does not keep the server from starting: the fake was
    // called once and the server counts as running.
    EXPECT_EQ(properties_command(&dialog_, ID_START), properties_result::save_failed);
    EXPECT_EQ(fake.starts, 1);
    EXPECT_EQ(server_running, 1);
}

TEST_F(PropertiesTest, TerminateAlwaysStops) {
    // The fake is not reset between the rounds, so one stop in each state adds up to the 2 checked
    // below. No shutdown may be counted, since that belongs to Suspend.
    for (int16_t running : {1, 0}) {
        SCOPED_TRACE(running);
        server_running = running;
        open_dialog();
        EXPECT_EQ(properties_command(&dialog_, ID_TERMINATE), properties_result::ended);
    }
    EXPECT_EQ(fake.stops, 2);
    EXPECT_EQ(fake.shutdowns, 0);
}

TEST_F(PropertiesTest, ButtonsThatOpenBoxes) {
    // Both Browse buttons are enabled only while the server is suspended.
    server_running = 0;
    open_dialog();
    EXPECT_EQ(properties_command(&dialog_, ID_ABOUT), properties_result::about);
    EXPECT_EQ(properties_command(&dialog_, ID_BROWSE_WEBPAGES), properties_result::browse_webpages);
    EXPECT_EQ(properties_command(&dialog_, ID_BROWSE_CGI), properties_result::browse_cgi);
}

TEST_F(PropertiesTest, BrowseKeepsTheDirectoryOfTheChosenPath) {
    ASSERT_EQ(mkdir("pages", 0755), 0);
    ASSERT_EQ(mkdir("pages/docs", 0755), 0);
    // getcwd returns a path with symbolic links resolved, so the expected name is resolved too;
    // the two would differ where /tmp is a link. It must be final before the table below, which
    // keeps a pointer into it.
    std::string here = dir_;
    {
        char* real = realpath(dir_.c_str(), nullptr);
        here = real;
        std::free(real);
    }
    const std::string absolute_file = dir_ + "/pages/a.exe", absolute_dir = dir_ + "/pages";
    struct Case {
        int line;
        int16_t browse;
        const char* chosen;
        int result;
        const char* setting;  // the setting afterwards
    };
    // An existing directory is taken whole, less a trailing slash; otherwise the last part is cut
    // off and the rest must be a directory. So "pages/docs" stays, while "pages/index.htm" gives
    // "pages" although no such file exists. For "/x.exe" the root slash itself remains.
    const Case cases[] = {
        {__LINE__, ID_BROWSE_WEBPAGES, "pages/index.htm", 0, "pages"},
        {__LINE__, ID_BROWSE_WEBPAGES, "pages/*.htm", 0, "pages"},
        {__LINE__, ID_BROWSE_WEBPAGES, "pages/docs", 0, "pages/docs"},
        {__LINE__, ID_BROWSE_WEBPAGES, "pages/docs/", 0, "pages/docs"},
        {__LINE__, ID_BROWSE_WEBPAGES, "pages\\docs\\a.htm", 0, "pages/docs"},
        {__LINE__, ID_BROWSE_CGI, "Pages/x.exe", -1, "cgi-bin"},  // names keep their case
        {__LINE__, ID_BROWSE_CGI, "nosuch/x.exe", -1, "cgi-bin"},
        {__LINE__, ID_BROWSE_CGI, "", -1, "cgi-bin"},
        {__LINE__, ID_BROWSE_CGI, "/x.exe", 0, "/"},
        {__LINE__, ID_BROWSE_CGI, "x.exe", 0, here.c_str()},  // a bare name: the current directory
        {__LINE__, ID_BROWSE_CGI, absolute_file.c_str(), 0, absolute_dir.c_str()},
    };
    server_running = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Fresh settings for each case, so a refused choice must leave the default "cgi-bin" and
        // not the result of the case before.
        settings_ = panel_settings{};
        open_dialog();
        EXPECT_EQ(browse_directory(&dialog_, c.browse, c.chosen), c.result);
        const char* setting = c.browse == ID_BROWSE_CGI ? settings_.cgi_setting : settings_.webpages_setting;
        const char* field = c.browse == ID_BROWSE_CGI ? dialog_.cgi_field : dialog_.webpages_field;
        EXPECT_STREQ(setting, c.setting);
        EXPECT_STREQ(field, c.setting);
    }
    char* cwd = getcwd(nullptr, 0);
    // Looking up directories must not move the process, because relative settings and later
    // relative choices depend on the current directory.
    EXPECT_EQ(std::string(cwd), here);
    std::free(cwd);
    EXPECT_EQ(ini(), "<missing>");  // nothing is stored before Ok or Start
}

TEST_F(PropertiesTest, BrowseOfABareNameWithoutMemoryLeavesTheSetting) {
    open_dialog();
    // Set after the dialog is open, so that the failure hits the lookup of the current directory,
    // which a bare name needs, and not the initialisation.
    heap_fail_after(0);
    EXPECT_EQ(browse_directory(&dialog_, ID_BROWSE_WEBPAGES, "x.htm"), -1);
    heap_fail_clear();
    EXPECT_STREQ(settings_.webpages_setting, "webpages");
}

TEST_F(PropertiesTest, BrowsePromptStartsInTheCurrentSetting) {
    // The trailing slash must not be doubled when the pattern is joined on.
    std::strcpy(settings_.webpages_setting, "pages/");
    std::strcpy(settings_.cgi_setting, "cgi-bin");
    open_dialog();
    char text[300];
    browse_initial_text(&dialog_, ID_BROWSE_WEBPAGES, text, sizeof text);
    EXPECT_STREQ(text, "pages/*.htm");
    browse_initial_text(&dialog_, ID_BROWSE_CGI, text, sizeof text);
    EXPECT_STREQ(text, "cgi-bin/*.exe");
    // An empty setting gives the bare pattern; a slash put before it would point at the root
    // directory.
    settings_.cgi_setting[0] = 0;
    browse_initial_text(&dialog_, ID_BROWSE_CGI, text, sizeof text);
    EXPECT_STREQ(text, "*.exe");
}

}  // namespace

// Profile files: reading with defaults, writing that changes one line and keeps the rest.
#include "util/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/util_support.h"
#include "util/memory.h"

namespace {

// Runs the profile functions on real files, with one ini file in a temporary directory for each
// test. A test puts exact bytes with put, calls the function, then compares the value through read
// or the whole file through get, so that a change to unrelated bytes shows as well. files_in_dir
// adds a check that no temporary file stays behind. The base class supplies the heap set-up that
// the simulated memory shortage relies on.
class ProfileTest : public HeapTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        HeapTest::SetUp();
    }
    void put(const std::string& content) const { write_file(ini_, content); }
    std::string get() const { return read_file(ini_); }
    std::string read(const char* section, const char* key, const char* fallback = "<default>") const {
        char out[64];
        // Filled with a visible character, so a terminator put in the wrong place differs from the
        // returned length.
        std::memset(out, '#', sizeof out);
        std::size_t n = profile_read(ini_.c_str(), section, key, fallback, out, sizeof out);
        EXPECT_EQ(n, std::strlen(out));
        return out;
    }
    int files_in_dir() const {
        // Counts hidden entries too. The result is 1 for exactly one entry and 0 for any other
        // number, not a real count.
        std::string command = "test $(ls -A '" + dir_.path() + "' | wc -l) -eq 1";
        return std::system(command.c_str()) == 0 ? 1 : 0;
    }
    // Declared before ini_, which is built from it; members are initialized in this order.
    TempDir dir_{"profile"};
    const std::string ini_ = dir_ / "ovwin.ini";
};

// The text mixes CRLF and LF, blanks around names and values, a commented key, an empty section, a
// repeated section and a last line without a line end.
TEST_F(ProfileTest, Read) {
    put("; settings\r\n"
        "[PORT]\r\n"
        "VALUE=8080\r\n"
        "\r\n"
        "  [ Root ]  \r\n"
        "  value =  /srv/www pages  \r\n"
        "other=1\r\n"
        "[CGIDIR]\n"
        "; VALUE=commented\n"
        "VALUE=\n"
        "[EMPTY]\n"
        "[PORT]\n"
        "EXTRA=late\n"
        "VALUE=ignored\n"
        "[LAST]\n"
        "VALUE=no line end");
    struct Case {
        // Shown by SCOPED_TRACE, so a failure names its row in the table.
        int line;
        const char* section;
        const char* key;
        std::string value;
    };
    // Three rows need care. CGIDIR has an empty value, which is found and must not become the
    // default. EMPTY must not pick up the VALUE of the section after it. EXTRA stands only in the
    // second [PORT], while VALUE comes from the first, so "ignored" is never returned.
    const Case cases[] = {
        {__LINE__, "PORT", "VALUE", "8080"},
        {__LINE__, "port", "value", "8080"},
        {__LINE__, "ROOT", "VALUE", "/srv/www pages"},
        {__LINE__, "root", "OTHER", "1"},
        {__LINE__, "CGIDIR", "VALUE", ""},
        {__LINE__, "EMPTY", "VALUE", "<default>"},
        {__LINE__, "PORT", "EXTRA", "late"},
        {__LINE__, "LAST", "VALUE", "no line end"},
        {__LINE__, "MISSING", "VALUE", "<default>"},
        {__LINE__, "PORT", "MISSING", "<default>"},
        {__LINE__, "PORT", "VALU", "<default>"},
        {__LINE__, "POR", "VALUE", "<default>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        EXPECT_EQ(read(c.section, c.key), c.value);
    }
    EXPECT_EQ(read("MISSING", "VALUE", nullptr), "");

    // Values are cut to the buffer; nothing is written beyond it.
    char small[5];
    std::memset(small, '#', sizeof small);
    // The buffer has 5 bytes but the call is told 4: three characters and the terminator fit, and
    // the fifth byte must keep its '#'.
    EXPECT_EQ(profile_read(ini_.c_str(), "ROOT", "VALUE", "", small, 4), 3u);
    EXPECT_STREQ(small, "/sr");
    EXPECT_EQ(small[4], '#');
    EXPECT_EQ(profile_read(ini_.c_str(), "ROOT", "VALUE", "", small, 0), 0u);
    // Still the '/' of the call before, as a size of 0 writes not even a terminator.
    EXPECT_EQ(small[0], '/');

    struct Number {
        const char* value;
        int32_t number;
    };
    // " -12x" stops at the 'x' and gives -12. The empty, non-numeric and too large values give 99,
    // a default that no valid row uses.
    const Number numbers[] = {{"80", 80},  {" -12x", -12},       {"+7", 7},  {"", 99},
                              {"abc", 99}, {"99999999999", 99}, {"0", 0}};
    for (const Number& n : numbers) {
        SCOPED_TRACE(n.value);
        put(std::string("[PORT]\nVALUE=") + n.value + "\n");
        EXPECT_EQ(profile_read_number(ini_.c_str(), "PORT", "VALUE", 99), n.number);
    }
    EXPECT_EQ(profile_read_number((dir_ / "missing.ini").c_str(), "PORT", "VALUE", 80), 80);
}

// Compares the whole file after each write, so spelling, spacing, comments and line ends outside
// the change are checked too.
TEST_F(ProfileTest, Write) {
    struct Case {
        int line;
        const char* before;  // null: no file
        const char* section;
        const char* key;
        // Null removes the key's line, while "" keeps the key with an empty value.
        const char* value;
        const char* after;
    };
    // In the row with "A=1", a blank line and [CGIDIR], the new key goes above the blank line. In
    // the rows where [A] appears twice, X is changed in the second section, where it stands, but
    // the missing Y is added to the first.
    const Case cases[] = {
        {__LINE__, nullptr, "PORT", "VALUE", "80", "[PORT]\nVALUE=80\n"},
        {__LINE__, "", "PORT", "VALUE", "80", "[PORT]\nVALUE=80\n"},
        {__LINE__, "[PORT]\r\nVALUE=80\r\n[ROOT]\r\nVALUE=webpages\r\n", "port", "value", "8080",
         "[PORT]\r\nVALUE=8080\r\n[ROOT]\r\nVALUE=webpages\r\n"},
        {__LINE__, "[port]\nvalue =\n", "PORT", "VALUE", "1", "[port]\nvalue =1\n"},
        {__LINE__, "; keep me\n[ROOT]\n  Value = old  \n\n[CGIDIR]\nVALUE=cgi-bin\n", "ROOT", "VALUE", "new dir",
         "; keep me\n[ROOT]\n  Value = new dir\n\n[CGIDIR]\nVALUE=cgi-bin\n"},
        {__LINE__, "[ROOT]\nA=1\n\n[CGIDIR]\nVALUE=cgi-bin\n", "ROOT", "VALUE", "w",
         "[ROOT]\nA=1\nVALUE=w\n\n[CGIDIR]\nVALUE=cgi-bin\n"},
        {__LINE__, "[ROOT]\nA=1", "ROOT", "VALUE", "w", "[ROOT]\nA=1\nVALUE=w\n"},
        {__LINE__, "[ROOT]\r\nA=1\r\n", "PORT", "VALUE", "81", "[ROOT]\r\nA=1\r\n[PORT]\r\nVALUE=81\r\n"},
        {__LINE__, "[ROOT]\nA=1", "PORT", "VALUE", "81", "[ROOT]\nA=1\n[PORT]\nVALUE=81\n"},
        {__LINE__, "[ROOT]\nVALUE=x\nB=2\n", "ROOT", "VALUE", nullptr, "[ROOT]\nB=2\n"},
        {__LINE__, "[ROOT]\nB=2\n", "ROOT", "VALUE", nullptr, "[ROOT]\nB=2\n"},
        {__LINE__, "[ROOT]\nVALUE=last", "ROOT", "VALUE", "", "[ROOT]\nVALUE="},
        {__LINE__, "[A]\nK=1\n[B]\n[A]\nX=2\n", "A", "X", "3", "[A]\nK=1\n[B]\n[A]\nX=3\n"},
        {__LINE__, "[A]\nK=1\n[B]\n[A]\nX=2\n", "A", "Y", "4", "[A]\nK=1\nY=4\n[B]\n[A]\nX=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        // Clears the file of the row before, so a row with a null `before` really starts without
        // one.
        std::remove(ini_.c_str());
        if (c.before) put(c.before);
        EXPECT_TRUE(profile_write(ini_.c_str(), c.section, c.key, c.value));
        EXPECT_EQ(get(), c.after);
        EXPECT_EQ(files_in_dir(), 1) << "a temporary file was left behind";
        if (c.value) {
            EXPECT_EQ(read(c.section, c.key), c.value);
        }
    }
}

TEST_F(ProfileTest, WriteKeepsModeAndRefusesQuietly) {
    put("[PORT]\nVALUE=80\n");
    // 0640 differs from the 0600 that mkstemp gives, so the check fails if the mode is not carried
    // over to the new file.
    chmod(ini_.c_str(), 0640);
    ASSERT_TRUE(profile_write(ini_.c_str(), "PORT", "VALUE", "81"));
    struct stat st;
    ASSERT_EQ(stat(ini_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Bad arguments change nothing.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    // Each row breaks one rule: an empty name, a ']' in the section, a '=' in the key, a line end,
    // or a null pointer.
    const Case cases[] = {{"", "VALUE", "1"},       {"PORT", "", "1"},         {"PO]RT", "VALUE", "1"},
                          {"PORT", "VA=LUE", "1"},  {"PORT", "VALUE", "1\n2"}, {"PORT\n", "VALUE", "1"},
                          {nullptr, "VALUE", "1"},  {"PORT", nullptr, "1"}};
    for (const Case& c : cases) EXPECT_FALSE(profile_write(ini_.c_str(), c.section, c.key, c.value));
    EXPECT_FALSE(profile_write(nullptr, "PORT", "VALUE", "1"));
    EXPECT_EQ(get(), "[PORT]\nVALUE=81\n");

    // Memory short: false, file as it was.
    heap_fail_after(0);
    EXPECT_FALSE(profile_write(ini_.c_str(), "PORT", "VALUE", "82"));
    // Allocation must work again before the later calls, which load the file.
    heap_fail_clear();
    EXPECT_EQ(get(), "[PORT]\nVALUE=81\n");
    EXPECT_EQ(files_in_dir(), 1);

    // A directory that cannot be written: false, file as it was.
    if (geteuid() != 0) {
        // The file can still be read, but no temporary file can be created beside it. Root is left
        // out because these permission bits do not stop it.
        chmod(dir_.path().c_str(), 0500);
        EXPECT_FALSE(profile_write(ini_.c_str(), "PORT", "VALUE", "83"));
        // Restored at once, so that the directory can be changed again, also when it is cleaned
        // up.
        chmod(dir_.path().c_str(), 0700);
        EXPECT_EQ(get(), "[PORT]\nVALUE=81\n");
    }
    // The absent file counts as empty when loaded, so the failure comes from creating the
    // temporary file in a directory that does not exist.
    EXPECT_FALSE(profile_write((dir_ / "missing/ovwin.ini").c_str(), "PORT", "VALUE", "1"));

    // Too large a file is neither read nor rewritten.
    std::string big = "[PORT]\nVALUE=80\n" + std::string(PROFILE_FILE_MAX, ';');
    // The 16 bytes before the padding bring the file to 60016 bytes, over the limit of 60000. The
    // key stands at the very top, yet reading gives the default, because the size is judged before
    // any line is looked at.
    put(big);
    EXPECT_EQ(read("PORT", "VALUE"), "<default>");
    EXPECT_FALSE(profile_write(ini_.c_str(), "PORT", "VALUE", "1"));
    EXPECT_EQ(get(), big);
}

}  // namespace

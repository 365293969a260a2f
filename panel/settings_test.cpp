// The panel's settings file, the port field's number and the address text.
#include "panel/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "net/socklayer.h"
#include "util/memory.h"

namespace {

// Tests the settings file functions on real files in a fresh temporary directory, and the text
// functions without the fixture. SetUp makes the directory, records the heap use and puts the
// marker 1234 into port_base. TearDown resets that shared variable, expects the heap use to be
// back at the recorded value and removes the directory. Tests prepare the ini file with put and
// compare its bytes through get.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array.
        char pattern[] = "/tmp/orvane-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ini_ = dir_ + "/ovwin.ini";
        bytes_ = heap_bytes_in_use();
        port_base = 1234;
    }
    void TearDown() override {
        port_base = 0;
        EXPECT_EQ(heap_bytes_in_use(), bytes_);
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the tested code opens it.
    void put(const std::string& content) const { std::ofstream(ini_, std::ios::binary) << content; }
    std::string get() const {
        std::ifstream in(ini_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    std::string dir_, ini_;
    uint32_t bytes_ = 0;
};

TEST_F(SettingsTest, ReadGivesValuesDefaultsAndThePortBase) {
    struct Case {
        int line;
        const char* file;  // null: no file at all
        uint16_t port;
        int16_t base;
        const char* webpages;
        const char* cgi;
    };
    // The port cases lie on both sides of the limits: 0 and 65535 are taken, while -5 and 65536
    // fall back to 80. The last case shows that an empty VALUE stays an empty directory, whereas a
    // section without the key gives the default.
    const Case cases[] = {
        {__LINE__, nullptr, 80, 0, "webpages", "cgi-bin"},
        {__LINE__, "", 80, 0, "webpages", "cgi-bin"},
        {__LINE__, "[PORT]\nVALUE=8080\n[ROOT]\nVALUE=/srv/www\n[CGIDIR]\nVALUE=/srv/cgi\n", 8080, 8000, "/srv/www",
         "/srv/cgi"},
        {__LINE__, "[PORT]\nVALUE=81\n", 81, 1, "webpages", "cgi-bin"},
        {__LINE__, "[PORT]\nVALUE=79\n", 79, -1, "webpages", "cgi-bin"},
        {__LINE__, "[PORT]\nVALUE=0\n", 0, -80, "webpages", "cgi-bin"},  // what a non-number field saves
        {__LINE__, "[PORT]\nVALUE=65535\n", 65535, -81, "webpages", "cgi-bin"},  // 80 + base wraps to 65535
        {__LINE__, "[PORT]\nVALUE=65536\n", 80, 0, "webpages", "cgi-bin"},
        {__LINE__, "[PORT]\nVALUE=-5\n", 80, 0, "webpages", "cgi-bin"},
        {__LINE__, "[PORT]\nVALUE=port\n", 80, 0, "webpages", "cgi-bin"},
        {__LINE__, "[ROOT]\nVALUE=\n[CGIDIR]\nOTHER=x\n", 80, 0, "", "cgi-bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Removes the file of the previous case, so that the null case runs without any file.
        std::remove(ini_.c_str());
        if (c.file) put(c.file);
        panel_settings s;
        // The "#" texts, port 1 and base 1234 are values that no case expects, so anything
        // settings_read leaves untouched fails its check.
        std::strcpy(s.webpages_setting, "#");
        std::strcpy(s.cgi_setting, "#");
        s.http_port = 1;
        port_base = 1234;
        settings_read(ini_.c_str(), &s);
        EXPECT_EQ(s.http_port, c.port);
        EXPECT_EQ(port_base, c.base);
        EXPECT_STREQ(s.webpages_setting, c.webpages);
        EXPECT_STREQ(s.cgi_setting, c.cgi);
    }
}

TEST_F(SettingsTest, LongDirectoriesAreCutTo255Characters) {
    std::string long_path(400, 'd');
    put("[ROOT]\nVALUE=" + long_path + "\n");
    panel_settings s;
    settings_read(ini_.c_str(), &s);
    EXPECT_EQ(std::strlen(s.webpages_setting), 255u);

    char copy[256];
    // The fill leaves no zero byte by chance, so a length of 255 also proves that the end was
    // written at copy[255].
    std::memset(copy, '#', sizeof copy);
    EXPECT_EQ(std::strlen(settings_copy_path(copy, long_path.c_str())), 255u);
}

TEST_F(SettingsTest, WriteKeepsTheRestOfTheFileAndReadsBack) {
    // The port is replaced in its line while the comment, NOTE and OTHER stay. The two absent
    // sections are added at the end with the same CRLF line ends as the rest.
    put("; mine\r\n[PORT]\r\nVALUE=80\r\nNOTE=keep\r\n[OTHER]\r\nX=1\r\n");
    panel_settings s;
    s.http_port = 8081;
    std::strcpy(s.webpages_setting, "C:/WEB/PAGES");
    std::strcpy(s.cgi_setting, "scripts");
    ASSERT_TRUE(settings_write(ini_.c_str(), &s));
    EXPECT_EQ(get(),
              "; mine\r\n[PORT]\r\nVALUE=8081\r\nNOTE=keep\r\n[OTHER]\r\nX=1\r\n"
              "[ROOT]\r\nVALUE=C:/WEB/PAGES\r\n[CGIDIR]\r\nVALUE=scripts\r\n");
    panel_settings back;
    settings_read(ini_.c_str(), &back);
    EXPECT_EQ(back.http_port, 8081);
    EXPECT_EQ(port_base, 8001);
    EXPECT_STREQ(back.webpages_setting, "C:/WEB/PAGES");
    EXPECT_STREQ(back.cgi_setting, "scripts");
}

TEST_F(SettingsTest, WriteReportsAFileThatCannotBeWritten) {
    panel_settings s;
    // The directory "missing" is not created, so the file cannot be opened for writing.
    EXPECT_FALSE(settings_write((dir_ + "/missing/ovwin.ini").c_str(), &s));
}

TEST(SettingsPort, FieldTexts) {
    struct Case {
        const char* text;
        uint16_t port;
    };
    // "8 0" gives 0 because a digit is left after the blanks that follow the number, and the
    // twenty nines give 0 at the digit that passes 65535.
    const Case cases[] = {
        {"80", 80},   {" 8080 ", 8080}, {"0", 0},       {"65535", 65535}, {"65536", 0},
        {"", 0},      {"   ", 0},       {"abc", 0},     {"80x", 0},       {"8 0", 0},
        {"-81", 0},   {"+81", 0},       {"00081", 81},  {"99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(settings_port_value(c.text), c.port);
    }
}

TEST(SettingsPath, BackslashesBecomeSlashes) {
    char out[256];
    EXPECT_STREQ(settings_copy_path(out, "C:\\WEB\\PAGES"), "C:/WEB/PAGES");
    EXPECT_STREQ(settings_copy_path(out, "/srv/www"), "/srv/www");
    std::strcpy(out, "a\\b");
    EXPECT_STREQ(settings_copy_path(out, out), "a/b");  // in place
}

TEST(StatisticsAddress, PortPartOnlyWhenNot80) {
    std::string host = host_name();
    ASSERT_FALSE(host.empty());
    char out[300];
    EXPECT_EQ(std::string(statistics_address(80, out, sizeof out)), "http://" + host + "/");
    EXPECT_EQ(std::string(statistics_address(81, out, sizeof out)), "http://" + host + ":81/");
    EXPECT_EQ(std::string(statistics_address(0, out, sizeof out)), "http://" + host + ":0/");
    char small[10];
    EXPECT_EQ(std::string(statistics_address(81, small, sizeof small)), ("http://" + host + ":81/").substr(0, 9));
}

}  // namespace

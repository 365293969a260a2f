// orvane.cfg(5) as generated at build time: every section and key of the built-in
// defaults with its default value; both pages are clean roff.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "request/defaults.h"
#include "tests/util_support.h"

namespace {

// Checks the built orvane.cfg page against the compiled-in defaults and has groff format both
// manual pages. The first test escapes names and values as the page does, so cgi-bin is searched
// as cgi\-bin, and walks the defaults in order: a section entry sets the search bounds that the
// keys after it use. The second test treats any groff output as a failure.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '-')
            out += "\\-";
        else if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    return out;
}

TEST(ConfigManualPage, ListsEverySectionAndKeyWithItsDefault) {
    ASSERT_TRUE(file_exists(ORVANE_CFG_PAGE)) << ORVANE_CFG_PAGE;
    const std::string page = read_file(ORVANE_CFG_PAGE);
    ASSERT_FALSE(page.empty()) << ORVANE_CFG_PAGE;
    EXPECT_EQ(page.find("@KEYS@"), std::string::npos);
    std::size_t section_at = std::string::npos, section_end = std::string::npos;
    std::string section;
    for (const default_pair& pair : default_pairs()) {
        if (!pair.value) {
            // An entry without a value opens a section. Its name loses its last character before
            // it goes between the brackets.
            section = std::string(pair.name, std::string(pair.name).size() - 1);
            section_at = page.find(".SS [" + roff(section) + "]\n");
            ASSERT_NE(section_at, std::string::npos) << section;
            section_end = page.find(".SS ", section_at + 1);
            // The last subsection has no .SS after it, so it ends at the next .SH.
            if (section_end == std::string::npos) section_end = page.find(".SH ", section_at);
            continue;
        }
        const std::string entry = ".TP\n.B " + roff(pair.name) + "\n";
        std::size_t at = page.find(entry, section_at);
        // The upper bound stops a key missing here from matching the same key in a later section.
        ASSERT_TRUE(at != std::string::npos && at < section_end) << section << ":" << pair.name;
        const std::string value = *pair.value ? "Default: \\(dq" + roff(pair.value) + "\\(dq.\n" : "Default: empty.\n";
        EXPECT_EQ(page.compare(at + entry.size(), value.size(), value), 0) << section << ":" << pair.name;
    }
}

TEST(ConfigManualPage, BothPagesFormatWithoutWarnings) {
    if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    for (const std::string& page : {std::string(ORVANE_CFG_PAGE), std::string(ORVANE_SOURCE_DIR) + "/packaging/man/orvane.8"}) {
        SCOPED_TRACE(page);
        const std::string command = "groff -man -ww -Tutf8 -z '" + page + "' 2>&1";
        std::FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string output;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) output += buffer;
        // With -z groff prints no formatted page, so whatever arrives through 2>&1 is a
        // diagnostic.
        EXPECT_EQ(pclose(p), 0);
        EXPECT_EQ(output, "");
    }
}

}  // namespace

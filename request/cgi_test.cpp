#include "request/cgi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support.h"
#include "util/memory.h"

namespace {

class Fallbacks : public RequestTest {};

TEST_F(Fallbacks, AnswersOfThisBuild) {
    EXPECT_EQ(cgi_start(&request), -1);
    EXPECT_EQ(request.cgi_error, 4);
    request.cgi_error = 0;
    EXPECT_EQ(filter_start(&request), -1);
    EXPECT_EQ(request.cgi_error, 4);
    EXPECT_EQ(request.process, 0u);
}

TEST_F(Fallbacks, TemporaryFileNames) {
    const TempDir dir("cgi");
    ASSERT_TRUE(dir.ok());
    const std::string& temp = dir.path();
    symtab_put(config, "server:temp-dir", temp.c_str());
    char* first = temp_file_name(&request, "cgi");
    ASSERT_NE(first, nullptr);
    std::string name = first;
    heap_free(first);
    ASSERT_EQ(name.compare(0, temp.size() + 5, temp + "/pipe"), 0) << name;
    int number = std::atoi(name.c_str() + temp.size() + 5);
    char expected[4200];
    std::snprintf(expected, sizeof expected, "%s/pipe%04d.cgi", temp.c_str(), number);
    EXPECT_EQ(name, expected);
    // The counter runs to 10000 and starts again at 1.
    bool wrapped = false;
    int previous = number;
    for (int i = 0; i < 10001 && !wrapped; ++i) {
        char* next = temp_file_name(&request, "flt");
        ASSERT_NE(next, nullptr);
        int n = std::atoi(next + temp.size() + 5);
        heap_free(next);
        if (n < previous) {
            EXPECT_EQ(previous, 10000);
            EXPECT_EQ(n, 1);
            wrapped = true;
        }
        previous = n;
    }
    EXPECT_TRUE(wrapped);
    // Without such a directory the name is in the current one.
    symtab_put(config, "server:temp-dir", (temp + "/none").c_str());
    char* here = temp_file_name(&request, "cgi");
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(std::strncmp(here, "pipe", 4), 0) << here;
    heap_free(here);
}

}  // namespace

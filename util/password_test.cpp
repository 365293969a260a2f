/*
 * Checks that password hashes verify through crypt itself, and that the command prints either one
 * such hash or nothing. The salt is random, so no fixed hash can be expected; the tests hash the
 * password again and compare. The command runs on memory streams in place of standard input and
 * output.
 */
#include "util/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool verifies(const char* hash, const char* password) {
    crypt_data data{};
    // The stored hash serves as the setting: crypt takes method and salt from its front, so the
    // right password reproduces the whole string.
    const char* again = crypt_rn(password, hash, &data, sizeof data);
    return again && std::strcmp(again, hash) == 0;
}

std::string run_command(const std::string& input, int* result) {
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    *result = password_hash_command(in, out);
    std::fclose(in);
    // Closing flushes the stream and settles text and length, so it must precede their use; the
    // buffer is then ours to free.
    std::fclose(out);
    std::string printed(text, length);
    free(text);
    return printed;
}

}  // namespace

TEST(Password, HashIsSaltedAndVerifies) {
    char first[CRYPT_OUTPUT_SIZE], second[CRYPT_OUTPUT_SIZE];
    ASSERT_EQ(password_hash("orchid", first, sizeof first), 0);
    ASSERT_EQ(password_hash("orchid", second, sizeof second), 0);
    EXPECT_EQ(std::strncmp(first, "$6$", 3), 0);
    EXPECT_STRNE(first, second);  // a fresh salt each time
    EXPECT_TRUE(verifies(first, "orchid"));
    EXPECT_FALSE(verifies(first, "Orchid"));
}

TEST(Password, HashThatDoesNotFitIsRefused) {
    char small[10];
    EXPECT_EQ(password_hash("orchid", small, sizeof small), -1);
}

TEST(Password, CommandReadsOneLine) {
    struct Case {
        const char* what;
        std::string input;
        int result;
        const char* password;
    };
    // A null password marks input that must be refused. Of the 300 characters fgets takes 257,
    // with no line end among them, which is over 255.
    const Case cases[] = {
        {"line feed", "orchid\n", 0, "orchid"},
        {"carriage return", "orchid\r\n", 0, "orchid"},
        {"no line end", "orchid", 0, "orchid"},
        {"blank inside", "two words\n", 0, "two words"},
        {"nothing", "", -1, nullptr},
        {"too long", std::string(300, 'x') + "\n", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int result = 0;
        std::string printed = run_command(c.input, &result);
        EXPECT_EQ(result, c.result);
        if (c.password) {
            ASSERT_FALSE(printed.empty());
            EXPECT_EQ(printed.back(), '\n');
            // The comparison covers the whole string, so the line end must go first.
            printed.pop_back();
            EXPECT_TRUE(verifies(printed.c_str(), c.password));
        } else {
            EXPECT_TRUE(printed.empty());
        }
    }
}

// Password hashes for the password file: crypt(3) with a random salt.
#include "util/password.h"

#include <crypt.h>

#include <cstring>

namespace {

crypt_data work;  // tens of KiB: kept off the stack; cleared after every use

void clear_work() { std::memset(&work, 0, sizeof work); }

}  // namespace

int password_hash(const char* password, char* out, std::size_t out_size) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null random source makes crypt draw the salt from the system's generator.
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) return -1;
    const char* hash = crypt_rn(password, salt, &work, sizeof work);
    int result = -1;
    if (hash && hash[0] == '$' && std::strlen(hash) < out_size) {
        std::memcpy(out, hash, std::strlen(hash) + 1);
        result = 0;
    }
    clear_work();
    return result;
}

int password_hash_command(std::FILE* in, std::FILE* out) {
    char line[258];
    if (!std::fgets(line, sizeof line, in)) {
        std::fputs("orvane: no password given on standard input\n", stderr);
        return -1;
    }
    std::size_t length = std::strcspn(line, "\r\n");
    if (line[length] == '\0' && length > 255) {
        std::fputs("orvane: the password is longer than 255 characters\n", stderr);
        std::memset(line, 0, sizeof line);
        return -1;
    }
    line[length] = '\0';
    char hash[CRYPT_OUTPUT_SIZE];
    int result = password_hash(line, hash, sizeof hash);
    std::memset(line, 0, sizeof line);
    if (result != 0) {
        std::fputs("orvane: the password could not be hashed\n", stderr);
        return -1;
    }
    std::fprintf(out, "%s\n", hash);
    return 0;
}

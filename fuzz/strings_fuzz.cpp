// Token splitting, packing and the two quick searches under arbitrary bytes. The searches
// are held against a plain search; the input is split at its first zero byte into a text
// and a pattern, each in an exact-size buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/strings.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const char* plain_find(const char* area, std::size_t n, const char* pattern, std::size_t m, bool fold) {
    if (n < m) return nullptr;
    for (std::size_t i = 0; i + m <= n; ++i) {
        std::size_t j = 0;
        while (j < m && (fold ? char_lower(area[i + j]) == char_lower(pattern[j]) : area[i + j] == pattern[j])) ++j;
        if (j == m) return area + i;
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* zero = std::memchr(bytes, 0, size);
    std::size_t text_length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : size;
    std::vector<char> text(bytes, bytes + text_length);
    text.push_back('\0');
    std::size_t rest = zero ? size - text_length - 1 : 0;
    std::vector<char> pattern(bytes + size - rest, bytes + size);
    std::vector<char> pattern_text(pattern);
    pattern_text.push_back('\0');
    uint32_t before = heap_bytes_in_use();

    // Raw bytes: the whole input as area, the part after the zero as pattern.
    const char* raw_pattern = pattern.empty() ? "" : pattern.data();  // an empty vector has no data
    check(bytes_find(static_cast<const void*>(bytes), size, raw_pattern, pattern.size()) ==
          plain_find(bytes, size, raw_pattern, pattern.size(), false));
    std::size_t pattern_length = std::strlen(pattern_text.data());
    check(text_find_nocase(text.data(), pattern_text.data()) ==
          plain_find(text.data(), text_length, pattern_text.data(), pattern_length, true));

    char** tokens = tokens_split(text.data());
    if (tokens) {
        std::size_t total = 0, count = 0;
        for (char** t = tokens; *t; ++t, ++count) {
            check(**t != '\0');
            for (const char* c = *t; *c; ++c) check(!char_is_blank(*c));
            total += std::strlen(*t);
        }
        std::size_t non_blank = 0;
        for (std::size_t i = 0; i < text_length; ++i) non_blank += !char_is_blank(text[i]);
        check(total == non_blank);
        std::vector<const char*> list(tokens, tokens + count);
        list.push_back(nullptr);
        block_descriptor* block = strings_to_block(list.data());
        if (block) {
            check(block->size == total + count + 1);
            check(block->data[block->size - 1] == 0);
            heap_free(block);
        }
        tokens_free(tokens);
    }

    std::vector<char> edit(text);
    string_trim_end(edit.data());
    check(std::strlen(edit.data()) <= text_length);
    string_lower(edit.data());
    check(string_compare_nocase(edit.data(), text.data()) == 0 ||
          std::strlen(edit.data()) != text_length);
    check(heap_bytes_in_use() == before);
    return 0;
}

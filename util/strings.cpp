// String helpers on zero-terminated bytes; see util/strings.h.
#include "util/strings.h"

#include <cstring>

namespace {


// Works on unsigned bytes so that the result can index a table; a plain char may be negative from
// 128 up.
inline unsigned char lower_byte(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Sunday's quick search: for each byte, how far the window moves when that byte is the one
// just after the window. Bytes not in the pattern move it past themselves.
template <bool Fold>
const unsigned char* quick_search(const unsigned char* area, std::size_t area_length,
                                  const unsigned char* pattern, std::size_t pattern_length) {
    std::size_t shift[256];
    for (std::size_t& s : shift) s = pattern_length + 1;
    // Later positions overwrite earlier ones, so a repeated byte keeps the shift of its rightmost
    // place; a larger one could jump over a match. For "aab" the table ends with 2 for 'a', 1 for
    // 'b' and 4 for other bytes.
    for (std::size_t i = 0; i < pattern_length; ++i)
        shift[Fold ? lower_byte(pattern[i]) : pattern[i]] = pattern_length - i;

    // Both callers turn away an area shorter than the pattern; without that this unsigned
    // subtraction would wrap to a huge offset.
    const std::size_t last = area_length - pattern_length;  // last window that still fits
    std::size_t pos = 0;
    for (;;) {
        const unsigned char* window = area + pos;
        std::size_t i = 0;
        if constexpr (Fold) {
            while (i < pattern_length && lower_byte(window[i]) == lower_byte(pattern[i])) ++i;
        } else {
            while (i < pattern_length && window[i] == pattern[i]) ++i;
        }
        if (i == pattern_length) return window;
        if (pos == last) return nullptr;  // no byte after this window to look at
        // pos is below last here, so this byte still lies in the area. With "aab" in "aaaab" the
        // first window fails, the byte after it is 'a', and the shift of 2 lands on the match.
        unsigned char next = window[pattern_length];
        pos += shift[Fold ? lower_byte(next) : next];
        // A shift can be as large as pattern_length + 1, so the jump may pass the last window;
        // leaving here keeps the next comparison inside the area.
        if (pos > last) return nullptr;
    }
}

}  // namespace

char* string_lower(char* string) {
    if (string)
        for (char* p = string; *p; ++p) *p = char_lower(*p);
    return string;
}

char* string_upper(char* string) {
    if (string)
        for (char* p = string; *p; ++p) *p = char_upper(*p);
    return string;
}

char* string_trim_end(char* string) {
    if (!string) return nullptr;
    char* end = string + std::strlen(string);
    while (end > string && char_is_blank(end[-1])) --end;
    *end = '\0';
    return string;
}

char* string_pad(char* string, char fill, uint16_t width) {
    if (!string) return nullptr;
    std::size_t length = std::strlen(string);
    if (length >= width) return string;
    // The test above keeps this subtraction from going below zero. Padding "ab" to 5 writes 3
    // bytes from index 2 over the old terminator, so a new one goes to index 5.
    std::memset(string + length, fill, width - length);
    string[width] = '\0';
    return string;
}

char* string_replace_char(char* string, char from, char to) {
    // A zero `to` is accepted: the loop steps past each replaced byte and so still runs to the old
    // end, but the string then ends at the first replacement.
    if (string && from != '\0')
        for (char* p = string; *p; ++p)
            if (*p == from) *p = to;
    return string;
}

const char* string_skip_spaces(const char* string) {
    if (!string) return nullptr;
    while (*string == ' ') ++string;
    return string;
}

bool string_has_prefix(const char* string, const char* prefix) {
    // Comparing the first bytes is what makes an empty prefix fail on a non-empty string; strncmp
    // over 0 bytes would report equality.
    if (!string || !prefix || *string != *prefix) return false;
    if (*prefix == '\0') return true;  // both empty
    return std::strncmp(string, prefix, std::strlen(prefix)) == 0;
}

int string_compare_nocase(const char* a, const char* b) {
    // Null compares as an empty string.
    auto* p = reinterpret_cast<const unsigned char*>(a ? a : "");
    auto* q = reinterpret_cast<const unsigned char*>(b ? b : "");
    int ca, cb;
    // Equal zeros mean both strings ended, and a lone zero differs from the other byte, so neither
    // pointer is read past its terminator. "ab" against "abc" gives 0 - 99 = -99.
    do {
        ca = lower_byte(*p++);
        cb = lower_byte(*q++);
    } while (ca == cb && ca != 0);
    return ca - cb;
}

int string_compare_nocase_n(const char* a, const char* b, std::size_t n) {
    auto* p = reinterpret_cast<const unsigned char*>(a ? a : "");
    auto* q = reinterpret_cast<const unsigned char*>(b ? b : "");
    int ca = 0, cb = 0;
    while (n-- > 0) {
        ca = lower_byte(*p++);
        cb = lower_byte(*q++);
        if (ca != cb || ca == 0) break;
    }
    return ca - cb;
}

int32_t string_count_char(const char* string, char c) {
    // strchr finds the terminator when asked for zero, and the loop would then step past the end
    // of the string.
    if (!string || c == '\0') return 0;
    int32_t count = 0;
    for (const char* p = string; (p = std::strchr(p, c)) != nullptr; ++p) ++count;
    return count;
}

char* string_append_array(char* destination, const char* const* texts, std::size_t count) {
    if (!destination) return nullptr;
    char* end = destination + std::strlen(destination);
    for (std::size_t i = 0; i < count && texts[i]; ++i) {
        std::size_t length = std::strlen(texts[i]);
        std::memmove(end, texts[i], length);
        end += length;
    }
    *end = '\0';
    return destination;
}

char* string_concat_array(char* destination, const char* const* texts, std::size_t count) {
    std::size_t used = 0;
    while (used < count && texts[used]) ++used;
    if (!destination) {
        std::size_t total = 1;
        for (std::size_t i = 0; i < used; ++i) {
            total += std::strlen(texts[i]);
            if (total > HEAP_BLOCK_MAX) return nullptr;  // no need to count further
        }
        destination = static_cast<char*>(heap_alloc(nullptr, total));
        if (!destination) return nullptr;
    }
    // string_append_array looks for the end of the destination first, so a new block needs a
    // terminator before the call.
    destination[0] = '\0';
    return string_append_array(destination, texts, used);
}

block_descriptor* strings_to_block(const char* const* strings) {
    std::size_t total = 1;  // the closing zero byte
    if (strings)
        for (const char* const* s = strings; *s; ++s) {
            total += std::strlen(*s) + 1;
            if (total > HEAP_BLOCK_MAX) return nullptr;  // no need to count further
        }
    // The first pass gave the exact size, which the second pass fills: "a=1" and "b=22" take 4 + 5
    // + 1 = 10 bytes.
    block_descriptor* block = heap_descr_new(nullptr, nullptr, total);
    if (!block) return nullptr;
    uint8_t* out = block->data;
    if (strings)
        for (const char* const* s = strings; *s; ++s) {
            std::size_t length = std::strlen(*s) + 1;
            std::memcpy(out, *s, length);
            out += length;
        }
    *out = 0;
    return block;
}

void strings_free(char** strings) {
    if (!strings) return;
    for (char** s = strings; *s; ++s) heap_free(*s);
    heap_free(strings);
}

char** tokens_split(const char* string) {
    if (!string) string = "";
    std::size_t length = std::strlen(string);
    auto* words = static_cast<char*>(heap_alloc(nullptr, length + 1));
    if (!words) return nullptr;

    // Copy word by word; the first blank after a word becomes its zero byte, so the words
    // lie one after the other, each with one terminator, and never take more than the text.
    std::size_t out = 0, count = 0;
    bool in_word = false;
    for (const char* p = string; *p; ++p) {
        if (char_is_blank(*p)) {
            // Leading and repeated blanks write nothing: "  alpha\tbeta " becomes "alpha", zero,
            // "beta", zero.
            if (in_word) words[out++] = '\0';
            in_word = false;
        } else {
            if (!in_word) ++count;
            in_word = true;
            words[out++] = *p;
        }
    }
    // Ends a last word that no blank follows. At most `length` bytes came before, so this one fits
    // the allocation.
    words[out] = '\0';

    // Slot 0 keeps the word buffer for tokens_free; the caller sees slots 1 and up.
    std::size_t slots = count + 2;
    // One slot for the buffer, one per word and one for the closing null. With 8-byte pointers
    // 8189 words need 8191 * 8 = 65528 bytes, just under 64 KiB.
    auto* array = static_cast<char**>(heap_alloc(nullptr, slots * sizeof(char*)));
    if (!array) {
        heap_free(words);
        return nullptr;
    }
    array[0] = words;
    char* word = words;
    for (std::size_t i = 1; i <= count; ++i) {
        array[i] = word;
        word += std::strlen(word) + 1;
    }
    array[count + 1] = nullptr;
    return array + 1;
}

void tokens_free(char** tokens) {
    if (!tokens) return;
    // The buffer's address lies in slot 0 of the array, so it must be read before the array goes.
    heap_free(tokens[-1]);
    heap_free(tokens - 1);
}

const char* bytes_find(const void* area, std::size_t area_length, const void* pattern,
                       std::size_t pattern_length) {
    if (!area || !pattern || area_length < pattern_length) return nullptr;
    auto* a = static_cast<const unsigned char*>(area);
    auto* p = static_cast<const unsigned char*>(pattern);
    if (pattern_length == 0) return reinterpret_cast<const char*>(a);
    if (pattern_length == 1) return static_cast<const char*>(std::memchr(a, p[0], area_length));
    return reinterpret_cast<const char*>(quick_search<false>(a, area_length, p, pattern_length));
}

const char* text_find_nocase(const char* text, const char* pattern) {
    if (!text || !pattern) return nullptr;
    std::size_t pattern_length = std::strlen(pattern);
    if (pattern_length == 0) return text;
    std::size_t text_length = std::strlen(text);
    if (text_length < pattern_length) return nullptr;
    return reinterpret_cast<const char*>(quick_search<true>(reinterpret_cast<const unsigned char*>(text),
                                                            text_length,
                                                            reinterpret_cast<const unsigned char*>(pattern),
                                                            pattern_length));
}

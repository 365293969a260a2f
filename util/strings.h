/* util/strings.h - helpers on zero-terminated byte strings: case folding and
 * case-insensitive comparison (only A to Z and a to z change case), trimming
 * and padding, prefix tests, concatenation, blank-separated tokens, packing
 * string arrays into one block and fast pattern searches. In-place editors
 * return the string they were given. Arrays and blocks made here belong to the
 * caller: strings_free, tokens_free and heap_free release them. */
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "util/memory.h"

// A 32-bit FNV-1a hash of `length` bytes, for tables keyed by names.
constexpr uint32_t text_hash(const char* text, std::size_t length) {
    uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 16777619u;
    return hash;
}

// Character classes of the ASCII range; bytes from 128 up belong to none of them.
constexpr bool char_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool char_is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool char_is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char char_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char char_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// In-place editing. Each returns `string`; a null string is returned as null.
char* string_lower(char* string);        // A to Z become a to z
char* string_upper(char* string);        // a to z become A to Z
char* string_trim_end(char* string);     // drops trailing blanks (space, tab, LF, VT, FF, CR)
// Appends `fill` until the string is `width` characters long; nothing when it already is that
// long or longer. The buffer must hold width + 1 bytes.
char* string_pad(char* string, char fill, uint16_t width);
char* string_replace_char(char* string, char from, char to);  // every `from` becomes `to`

// The first character that is not a space (only ' ' is skipped). Null gives null.
[[nodiscard]] const char* string_skip_spaces(const char* string);
[[nodiscard]] inline char* string_skip_spaces(char* string) {
    return const_cast<char*>(string_skip_spaces(static_cast<const char*>(string)));
}
// True when `string` begins with `prefix`. An empty prefix matches only an empty string;
// null for either gives false.
[[nodiscard]] bool string_has_prefix(const char* string, const char* prefix);
// Compares after folding A to Z to lower case, stopping after the first difference or at the
// end of either string: the difference of the last two folded characters as unsigned bytes,
// 0 when equal, negative when `a` sorts first.
[[nodiscard]] int string_compare_nocase(const char* a, const char* b);
// The same over at most `n` characters (0 when n is 0).
[[nodiscard]] int string_compare_nocase_n(const char* a, const char* b, std::size_t n);
// The number of occurrences of `c` (0 for a null string or for c == '\0').
[[nodiscard]] int32_t string_count_char(const char* string, char c);

// Building strings. The variadic forms take const char* texts; the list usually ends with a null
// pointer, and texts after a null are ignored.
// Appends each text in turn; the destination must be large enough. Returns the destination.
char* string_append_array(char* destination, const char* const* texts, std::size_t count);
// With a null destination allocates one block of the total length plus one (null when memory
// is exhausted or the total reaches 64 KiB); then empties the destination and appends each
// text. The texts must not overlap a given destination. Returns the destination.
char* string_concat_array(char* destination, const char* const* texts, std::size_t count);

template <typename... Texts>
char* string_append_all(char* destination, Texts... texts) {
    static_assert((std::is_convertible_v<Texts, const char*> && ...), "texts are const char*");
    const char* list[] = {static_cast<const char*>(texts)..., nullptr};
    return string_append_array(destination, list, sizeof...(Texts));
}
template <typename... Texts>
char* string_concat_new(char* destination, Texts... texts) {
    static_assert((std::is_convertible_v<Texts, const char*> && ...), "texts are const char*");
    const char* list[] = {static_cast<const char*>(texts)..., nullptr};
    return string_concat_array(destination, list, sizeof...(Texts));
}

// A new descriptor holding each string with its zero byte, one after the other, then one more
// zero byte; `size` counts all of them. A null array packs as the single closing zero. Null
// when memory is exhausted or the packed strings would not fit one block.
[[nodiscard]] block_descriptor* strings_to_block(const char* const* strings);
// Frees every string of a null-terminated array made of separate blocks, then the array.
// Null allowed. Not for token arrays (tokens_free).
void strings_free(char** strings);

// A new null-terminated array of the blank-separated words of `string` (a null string gives an
// empty array). Null when memory is exhausted, or when the string or its word count is too
// large for one block (string of 64 KiB or more, more than 8189 words). Free with tokens_free.
[[nodiscard]] char** tokens_split(const char* string);
void tokens_free(char** tokens);  // null allowed

// The first occurrence of the pattern bytes in the area; the area itself when the pattern is
// empty; null when not found, when either pointer is null or the area is shorter.
[[nodiscard]] const char* bytes_find(const void* area, std::size_t area_length, const void* pattern,
                                     std::size_t pattern_length);
[[nodiscard]] inline char* bytes_find(char* area, std::size_t area_length, const void* pattern,
                                      std::size_t pattern_length) {
    return const_cast<char*>(bytes_find(static_cast<const void*>(area), area_length, pattern, pattern_length));
}
// The first occurrence of `pattern` in `text`, folding A to Z; the text itself when the pattern
// is empty; null when not found, when either is null or the text is shorter.
[[nodiscard]] const char* text_find_nocase(const char* text, const char* pattern);
[[nodiscard]] inline char* text_find_nocase(char* text, const char* pattern) {
    return const_cast<char*>(text_find_nocase(static_cast<const char*>(text), pattern));
}

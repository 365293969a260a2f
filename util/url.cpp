// URL escapes, queries, references, Base64 and mask lists; see util/url.h.
#include "util/url.h"

#include <array>
#include <cstring>

#include "util/strings.h"

namespace {


// Anything that is no hex digit counts as 0, so "%zz" comes to 0 and decode keeps it as written.
constexpr unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return 0;
}

// Decodes from `in` until at_end(position) into `out` (which may be `in`: the output never
// runs ahead of the input); '+' is a blank only when `plus_is_blank` (query and form text).
// Returns the end of the output; does not terminate it.
template <typename AtEnd>
char* decode(const char* in, AtEnd at_end, char* out, bool plus_is_blank = true) {
    while (!at_end(in)) {
        char c = *in;
        // Both digits must lie before the end, tested in order so that nothing past it is read; a
        // cut-off "%4" is copied as it stands.
        if (c == '%' && !at_end(in + 1) && !at_end(in + 2)) {
            char high = in[1], low = in[2];
            // "%41" gives 4 * 16 + 1 = 65, 'A'. A carriage return is dropped, so "%0D%0A" leaves
            // only the line feed.
            unsigned value = hex_value(high) * 16 + hex_value(low);
            in += 3;
            if (value == 0) {  // a zero byte would end the text early: keep the escape
                *out++ = '%';
                *out++ = high;
                *out++ = low;
            } else if (value != '\r') {
                *out++ = static_cast<char>(value);
            }
        } else {
            *out++ = c == '+' && plus_is_blank ? ' ' : c;
            ++in;
        }
    }
    return out;
}

// output may be text itself: decoding never lengthens, so the terminator lands at or before the
// old one.
char* decode_text(const char* text, char* output) {
    char* end = decode(text, [](const char* p) { return *p == '\0'; }, output);
    *end = '\0';
    return output;
}

// Decodes [begin, end) into out and terminates it; returns the decoded length.
std::size_t decode_span(const char* begin, const char* end, char* out) {
    // out needs room for end - begin + 1 bytes, the case where nothing shrinks.
    char* stop = decode(begin, [end](const char* p) { return p == end; }, out);
    *stop = '\0';
    return static_cast<std::size_t>(stop - out);
}

constexpr bool is_separator(char c) { return c == '&' || c == ';'; }

const char* piece_end(const char* p) {
    while (*p && !is_separator(*p)) ++p;
    return p;
}

constexpr bool is_scheme_char(char c) {
    return char_is_alpha(c) || char_is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Characters outside the alphabet keep the value 0, the same as 'A'; that includes the '=' used as
// padding.
constexpr std::array<uint8_t, 256> base64_values = [] {
    std::array<uint8_t, 256> t{};
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}();

constexpr bool is_mask_separator(char c) { return c == ',' || char_is_blank(c); }

}  // namespace

char* url_unescape(char* text, char* output) {
    if (!text) return nullptr;
    return decode_text(text, output ? output : text);
}

// Constant text cannot be decoded in place, so here a null output gives null.
char* url_unescape(const char* text, char* output) {
    if (!text || !output) return nullptr;
    return decode_text(text, output);
}

// In a path '+' stands for itself: "a+b%20c" becomes "a+b c".
char* url_path_unescape(char* text) {
    if (!text) return nullptr;
    *decode(text, [](const char* p) { return *p == '\0'; }, text, false) = '\0';
    return text;
}

// Splits first and decodes afterwards, so an escaped "%26" stays inside its piece. "a=1&b=2" gives
// two strings and the closing null. Empty text gives one empty string, null text an array holding
// only the null.
char** query_split(const char* text) {
    if (!text) {
        auto* empty = static_cast<char**>(heap_alloc(nullptr, sizeof(char*)));
        if (empty) empty[0] = nullptr;
        return empty;
    }
    const char* start = text[0] == '&' ? text + 1 : text;
    std::size_t pieces = 1;
    for (const char* p = start; *p; ++p)
        if (is_separator(*p)) ++pieces;

    auto* array = static_cast<char**>(heap_alloc(nullptr, (pieces + 1) * sizeof(char*)));
    if (!array) return nullptr;
    const char* p = start;
    for (std::size_t i = 0; i < pieces; ++i) {
        const char* end = piece_end(p);
        std::size_t length = static_cast<std::size_t>(end - p);
        auto* piece = static_cast<char*>(heap_alloc(nullptr, length + 1));
        if (!piece) {
            // Ends the array at the failed slot, so strings_free releases just the pieces made so
            // far.
            array[i] = nullptr;
            strings_free(array);
            return nullptr;
        }
        decode_span(p, end, piece);
        array[i] = piece;
        // The last piece leaves p on the terminator instead of stepping past it.
        p = *end ? end + 1 : end;
    }
    array[pieces] = nullptr;
    return array;
}

// Stores the pieces that contain '=' and skips the others. The result counts successful puts, not
// distinct names: "a=1&a=2" returns 2 for one symbol. It is also 0 when the scratch buffer cannot
// be had.
int32_t query_to_symbols(symbol_table* table, const char* text, const char* prefix) {
    if (!table || !text) return 0;
    const char* start = text[0] == '&' ? text + 1 : text;
    std::size_t prefix_length = prefix ? std::strlen(prefix) : 0;

    // Each piece is decoded, after the prefix, into one scratch buffer reused for every piece.
    std::size_t longest = 0;
    // Measures the raw pieces, which bounds the decoded ones, so one buffer is enough for the
    // second pass.
    for (const char* p = start;;) {
        const char* end = piece_end(p);
        if (static_cast<std::size_t>(end - p) > longest) longest = static_cast<std::size_t>(end - p);
        if (!*end) break;
        p = end + 1;
    }
    std::size_t needed = prefix_length + longest + 1;
    char local[1024];
    char* scratch = local;
    if (needed > sizeof local) {
        scratch = static_cast<char*>(heap_alloc(nullptr, needed));
        if (!scratch) return 0;
    }
    // Written once: each piece is decoded behind it, so scratch always begins with the prefix and
    // reads as the full name.
    if (prefix_length) std::memcpy(scratch, prefix, prefix_length);

    int32_t count = 0;
    for (const char* p = start;;) {
        const char* end = piece_end(p);
        char* piece = scratch + prefix_length;
        std::size_t length = decode_span(p, end, piece);
        // The first '=' divides name from value, so "a=b=c" stores "b=c" under "a".
        if (auto* equals = static_cast<char*>(std::memchr(piece, '=', length))) {
            *equals = '\0';
            // The table keeps its own copies, which is why scratch can be overwritten by the next
            // piece.
            if (symtab_put(table, scratch, equals + 1)) ++count;
        }
        if (!*end) break;
        p = end + 1;
    }
    if (scratch != local) heap_free(scratch);
    return count;
}

bool url_has_scheme(const char* text) {
    if (!text) return false;
    const char* p = text;
    while (is_scheme_char(*p)) ++p;
    // At least one character must precede the colon, so ":x" has no scheme; in "a/b:c" the slash
    // ends the scan first.
    return *p == ':' && p != text;
}

// Replaces what follows the last slash of base: "/docs/a.html" with "b.html" keeps 6 characters
// and gives "/docs/b.html". A base that is null or has no slash counts as "/". The caller owns the
// result, also when it is a plain copy of the reference.
char* url_make_absolute(const char* reference, const char* base) {
    if (!reference) return nullptr;
    if (reference[0] == '/' || url_has_scheme(reference)) return heap_strdup(nullptr, reference);
    const char* slash = base ? std::strrchr(base, '/') : nullptr;
    const char* head = slash ? base : "/";
    std::size_t head_length = slash ? static_cast<std::size_t>(slash - base) + 1 : 1;
    std::size_t reference_length = std::strlen(reference);
    std::size_t total = head_length + reference_length + 1;
    auto* result = static_cast<char*>(heap_alloc(nullptr, total));
    if (!result) return nullptr;
    std::memcpy(result, head, head_length);
    std::memcpy(result + head_length, reference, reference_length + 1);
    return result;
}

// length limits the characters read from text, not the output, which needs three bytes per group
// of four and one for the terminator. One to three characters left over are ignored.
uint16_t base64_decode(const char* text, char* output, uint16_t length) {
    if (!text || !output || length == 0) return 0;
    std::size_t groups = strnlen(text, length) / 4;
    auto* in = reinterpret_cast<const unsigned char*>(text);
    auto* out = reinterpret_cast<unsigned char*>(output);
    for (std::size_t g = 0; g < groups; ++g, in += 4, out += 3) {
        unsigned a = base64_values[in[0]], b = base64_values[in[1]];
        unsigned c = base64_values[in[2]], d = base64_values[in[3]];
        // "TWFu" has the values 19, 22, 5 and 46: 19 * 4 + 1 = 77, 6 * 16 + 1 = 97 and 1 * 64 + 46
        // = 110, which is "Man".
        out[0] = static_cast<unsigned char>(a * 4 + b / 16);
        out[1] = static_cast<unsigned char>((b % 16) * 16 + c / 4);
        out[2] = static_cast<unsigned char>((c % 4) * 64 + d);
    }
    *out = '\0';
    return static_cast<uint16_t>(groups * 3);
}

// Items are tried from left to right and the first match decides, so exceptions go in front:
// "!host1,*" refuses "host1" and accepts "host2". Letter case counts, and an empty list matches
// nothing.
bool mask_list_match(const char* name, const char* mask_list) {
    if (!name || !mask_list) return false;
    const char* p = mask_list;
    for (;;) {
        while (is_mask_separator(*p)) ++p;
        if (*p == '\0') return false;
        bool negated = *p == '!';
        if (negated) ++p;
        const char* n = name;
        while (*n) {
            // A '*' takes the rest of the name, so "ab*" matches "abc".
            if (*p == '*') return !negated;
            if (*p == '\0') return negated;  // the list ends inside the name
            if (is_mask_separator(*p) || *p != *n) break;
            ++p;
            ++n;
        }
        if (*n == '\0' && (*p == '\0' || is_mask_separator(*p))) return !negated;
        while (*p && !is_mask_separator(*p)) ++p;  // on to the next item
    }
}

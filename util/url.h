/* util/url.h - helpers for request data: URL escapes, query and form splitting,
 * absolute and relative references, Base64 of Basic credentials and access
 * mask lists. Decoders write into the caller's buffer (never longer than the
 * input); query_split and url_make_absolute hand new blocks to the caller
 * (strings_free / heap_free); query_to_symbols leaves copies in the table. */
#pragma once
#include <cstdint>

#include "util/symbols.h"

// Decodes `text` into `output` (at least strlen(text) + 1 bytes), or in place when output is
// null: "%XY" becomes the byte 16 * X + Y (0-9, A-F, a-f; any other character counts as 0),
// an escaped CR is dropped, '+' becomes a space, everything else is copied. An escape that
// would give a zero byte, and a '%' without two more characters, stay as they are, so the
// result holds no embedded zero. Returns the output (or the text); null for a null text.
char* url_unescape(char* text, char* output);
// The same for a read-only text: `output` is required (null gives null, nothing written).
char* url_unescape(const char* text, char* output);
// The same for a URL path, in place: a '+' stays a '+' there (only a query reads it as a
// blank), so that "/c++.htm" names the file c++.htm.
char* url_path_unescape(char* text);

// A new null-terminated array of new decoded strings, one per piece of the query (separators
// '&' and ';' before decoding, one leading '&' skipped, empty pieces kept). A null text gives
// an empty array. Null when memory is exhausted. Free with strings_free.
[[nodiscard]] char** query_split(const char* text);
// Puts every "name=value" piece of the query into the table (name prefixed by `prefix` when it
// is neither null nor empty); pieces without '=' are skipped. The number of variables put; 0
// when memory is exhausted before any was put.
int32_t query_to_symbols(symbol_table* table, const char* text, const char* prefix);

// True when the text begins with a scheme (letters, digits, '+', '-', '.') and a colon that is
// not its first character.
[[nodiscard]] bool url_has_scheme(const char* text);
// A new string: a reference with a scheme or a leading '/' as it is, otherwise the reference
// after the base's text up to its last '/' (or after "/" when the base holds none). Null when
// the reference is null or memory is exhausted. Caller frees with heap_free.
[[nodiscard]] char* url_make_absolute(const char* reference, const char* base);

// Decodes length / 4 whole groups of MIME Base64 (a trailing partial group is ignored;
// characters outside the alphabet, '=' included, count as 0) into `output`, which must hold
// length / 4 * 3 + 1 bytes, and terminates it. Reading stops at a zero byte of the text when
// it comes before `length`. Returns the number of bytes produced; a length of 0 (or fewer than
// four characters) produces nothing, and length 0 writes nothing at all.
uint16_t base64_decode(const char* text, char* output, uint16_t length);

// Matches a name against a list of items separated by blanks and/or commas; an item is a
// literal, optionally preceded by '!' (negated) and optionally ending in '*' (any remainder).
// The first item that decides gives the result: a plain match is true, a negated one false.
// Null name or list gives false.
[[nodiscard]] bool mask_list_match(const char* name, const char* mask_list);

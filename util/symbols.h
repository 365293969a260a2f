/* util/symbols.h - symbol tables: buckets on a one-byte hash plus a list of all
 * symbols. A table starts with 16 buckets in its own record and takes 256 once it holds
 * more than 32 symbols, so that the many small tables (one per connection) stay small
 * and a lookup touches few cache lines. The table owns each symbol, its name (stored in the symbol's own
 * block) and its copied value; the caller's `data` pointer is borrowed and never
 * freed here. Names compare byte for byte. */
#pragma once
#include <cstdint>

#include "util/memory.h"

struct symbol {
    symbol* next;       // table list (null at the ends)
    symbol* prev;
    symbol* hash_next;  // bucket chain (null at the ends)
    symbol* hash_prev;
    char* name;         // points into this block
    char* value;        // owned copy, or null
    void* data;         // the caller's, never freed here
    uint8_t hash;
    uint8_t value_apart;  // the value is a block of its own (else in this block, or null)
};

constexpr uint16_t SYMTAB_FIRST_BUCKETS = 16;
constexpr uint16_t SYMTAB_BUCKETS = 256;

struct symbol_table {
    symbol* symbols;       // first of the list of all symbols, or null
    symbol** chains;       // bucket_count chain heads, newest first (first_buckets or a block of 256)
    uint16_t bucket_count; // SYMTAB_FIRST_BUCKETS or SYMTAB_BUCKETS; a symbol's bucket is hash & (count - 1)
    int32_t count;  // 32 bits: a table may hold tens of thousands of symbols
    symbol* first_buckets[SYMTAB_FIRST_BUCKETS];
};

using symbol_compare = int (*)(const void* a, const void* b);  // receives symbol** each

[[nodiscard]] symbol_table* symtab_new();  // null when memory is exhausted
void symtab_free(symbol_table* table);      // null allowed
void symtab_clear(symbol_table* table);     // null allowed; the table stays, empty
// The chain of symbols whose symtab_hash is `hash`, newest first (null when empty).
inline symbol* symtab_chain(const symbol_table* table, uint8_t hash) {
    return table->chains[hash & (table->bucket_count - 1)];
}
// The newest symbol of that name, or null.
symbol* symtab_find(const symbol_table* table, const char* name);
// Always a new symbol (duplicates allowed), or null when memory is exhausted.
symbol* symtab_add(symbol_table* table, const char* name, const char* value);
// The existing symbol (a differing non-null value replaced) or a new one; null when memory is short.
symbol* symtab_put(symbol_table* table, const char* name, const char* value);
// Unlinks and frees; returns the next symbol down the same chain with the same name, or null.
symbol* symtab_remove(symbol_table* table, symbol* sym);
// Replaces the value with a copy (null when the copy fails).
void symtab_set_value(symbol* sym, const char* value);
// Replaces the value with a copy; false, the old value kept, when the copy cannot be made.
[[nodiscard]] bool symtab_replace_value(symbol* sym, const char* value);
// The value (possibly null) when the name is found, else the default.
const char* symtab_value(const symbol_table* table, const char* name, const char* default_value);
// The value read as a decimal number when found with a value, else the default.
int32_t symtab_number(const symbol_table* table, const char* name, int32_t default_value);
// Reorders the table list (buckets unchanged); null comparison sorts by name ascending.
void symtab_sort(symbol_table* table, symbol_compare compare);
uint8_t symtab_hash(const char* name);
// New null-terminated array of new "name=value" strings (strings_free releases it); null
// when memory is exhausted.
[[nodiscard]] char** symtab_to_strings(const symbol_table* table);
// A new packed block of "name=value" strings ending with an empty string; null when short.
[[nodiscard]] block_descriptor* symtab_to_block(const symbol_table* table);
// New array of "NAME=value" with names normalised (non-alphanumerics to '_', upper-cased).
[[nodiscard]] char** symtab_to_env(const symbol_table* table);
// A new table holding the process environment, names upper-cased.
[[nodiscard]] symbol_table* symtab_from_environment();

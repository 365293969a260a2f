// Symbol tables: buckets on a byte-sum hash (16, then 256) and one list of all symbols.
#include "util/symbols.h"

#include "util/strings.h"

#include <cstdlib>
#include <cstring>

// Keeps named values that can be looked up quickly, walked as a list, and exported as NAME=value
// text or built from the process environment. Adding a symbol links it at the head of both the
// table list and one bucket chain, so lookups meet the newest duplicate first, and removal has to
// undo both links. Lookups and removal work on the chains, while clearing, sorting and the exports
// walk the list. The exports build their pairs through one shared helper. There is no locking
// here, so callers must serialise access to a table.
extern char** environ;

namespace {

// qsort passes pointers to the array elements, which are themselves symbol pointers, hence the
// double indirection.
int compare_names(const void* a, const void* b) {
    const symbol* left = *static_cast<symbol* const*>(a);
    const symbol* right = *static_cast<symbol* const*>(b);
    return std::strcmp(left->name, right->name);
}

// A value stored in the symbol's own block goes with that block; freeing it separately would hand
// heap_free a pointer into the middle of a block.
void free_symbol(symbol* sym) {
    if (sym->value_apart) heap_free(sym->value);
    heap_free(sym);
}

// A null value is written as empty text. The two extra bytes are for '=' and the closing zero:
// name "A" with value "bc" takes 1 + 2 + 2 = 5 bytes.
char* make_pair(memory_transaction* txn, const symbol* sym) {
    std::size_t name_length = std::strlen(sym->name);
    const char* value = sym->value ? sym->value : "";
    std::size_t value_length = std::strlen(value);
    std::size_t total = name_length + value_length + 2;
    auto* text = static_cast<char*>(heap_alloc(txn, total));
    if (!text) return nullptr;
    std::memcpy(text, sym->name, name_length);
    text[name_length] = '=';
    std::memcpy(text + name_length + 1, value, value_length + 1);
    return text;
}

// One slot more than there are symbols, for the closing null pointer.
char** new_array(memory_transaction* txn, const symbol_table* table) {
    std::size_t bytes = (static_cast<std::size_t>(table->count) + 1) * sizeof(char*);
    return static_cast<char**>(heap_alloc(txn, bytes));
}

// Returns to the buckets inside the record. From then on chains points into the table itself, so a
// table must not be copied or moved bytewise.
void reset_buckets(symbol_table* table) {
    if (table->chains != table->first_buckets) heap_free(table->chains);
    std::memset(table->first_buckets, 0, sizeof table->first_buckets);
    table->chains = table->first_buckets;
    table->bucket_count = SYMTAB_FIRST_BUCKETS;
}

// Returns a reference so that callers can replace the chain head. The mask works as a remainder
// because both bucket counts are powers of two.
symbol*& bucket_of(symbol_table* table, uint8_t hash) { return table->chains[hash & (table->bucket_count - 1)]; }

// Moves the chains to 256 buckets. Each small chain is taken from its oldest symbol on
// and every symbol pushed on the head of its new chain, so that symbols of one name stay
// newest first. Without memory the table keeps its 16 buckets and only gets slower.
void grow_buckets(symbol_table* table) {
    auto** grown = static_cast<symbol**>(heap_alloc(nullptr, SYMTAB_BUCKETS * sizeof(symbol*)));
    if (!grown) return;
    std::memset(grown, 0, SYMTAB_BUCKETS * sizeof(symbol*));
    for (uint16_t i = 0; i < table->bucket_count; ++i) {
        symbol* oldest = table->chains[i];
        while (oldest && oldest->hash_next) oldest = oldest->hash_next;
        for (symbol* sym = oldest; sym;) {
            symbol* newer = sym->hash_prev;
            // With 256 buckets the one-byte hash is the index itself, so no mask is needed. Hashes
            // 3 and 195 share bucket 3 of 16 but part here.
            symbol*& head = grown[sym->hash];
            sym->hash_prev = nullptr;
            sym->hash_next = head;
            if (head) head->hash_prev = sym;
            head = sym;
            sym = newer;
        }
    }
    table->chains = grown;
    table->bucket_count = SYMTAB_BUCKETS;
}

}  // namespace

// Bytes are summed as unsigned, modulo 256. Order does not count: "ab" and "ba" both give 97 + 98
// = 195 and so share a chain.
uint8_t symtab_hash(const char* name) {
    unsigned sum = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) sum += *p;
    return static_cast<uint8_t>(sum & 0xFF);
}

symbol_table* symtab_new() {
    auto* table = static_cast<symbol_table*>(heap_alloc(nullptr, sizeof(symbol_table)));
    if (!table) return nullptr;
    // Must come before reset_buckets, which compares chains and may free it; uninitialised memory
    // would give it a stray pointer.
    std::memset(table, 0, sizeof(symbol_table));
    reset_buckets(table);
    return table;
}

void symtab_clear(symbol_table* table) {
    if (!table) return;
    symbol* sym = table->symbols;
    while (sym) {
        symbol* next = sym->next;
        free_symbol(sym);
        sym = next;
    }
    table->symbols = nullptr;
    table->count = 0;
    // Also gives up a grown bucket block, so a cleared table starts again with 16 buckets.
    reset_buckets(table);
}

void symtab_free(symbol_table* table) {
    if (!table) return;
    symtab_clear(table);
    heap_free(table);
}

// The hash merely picks the chain. Names with other hashes can share it, so the full comparison
// decides.
symbol* symtab_find(const symbol_table* table, const char* name) {
    for (symbol* sym = symtab_chain(table, symtab_hash(name)); sym; sym = sym->hash_next)
        if (std::strcmp(sym->name, name) == 0) return sym;
    return nullptr;
}

symbol* symtab_add(symbol_table* table, const char* name, const char* value) {
    // One block for the record, the name and the value: a symbol costs one allocation.
    std::size_t name_length = std::strlen(name);
    // An empty value still takes one byte, which keeps it distinct from a null value, which takes
    // none.
    std::size_t value_size = value ? std::strlen(value) + 1 : 0;
    auto* sym = static_cast<symbol*>(heap_alloc(nullptr, sizeof(symbol) + name_length + 1 + value_size));
    if (!sym) return nullptr;
    sym->name = reinterpret_cast<char*>(sym + 1);
    std::memcpy(sym->name, name, name_length + 1);
    sym->value = value ? sym->name + name_length + 1 : nullptr;
    if (value) std::memcpy(sym->value, value, value_size);
    sym->value_apart = 0;
    sym->data = nullptr;
    sym->hash = symtab_hash(name);
    sym->prev = nullptr;
    sym->next = table->symbols;
    if (sym->next) sym->next->prev = sym;
    table->symbols = sym;
    sym->hash_prev = nullptr;
    symbol*& head = bucket_of(table, sym->hash);
    sym->hash_next = head;
    if (sym->hash_next) sym->hash_next->hash_prev = sym;
    head = sym;
    ++table->count;
    // Runs after the new symbol is linked and counted, so it moves with the rest. The 33rd symbol
    // triggers it; if growing fails, the next add tries again.
    if (table->bucket_count < SYMTAB_BUCKETS && table->count > 2 * SYMTAB_FIRST_BUCKETS) grow_buckets(table);
    return sym;
}

// An existing symbol keeps its place in the list and chain. Among duplicates only the newest is
// considered, and an equal value costs no allocation.
symbol* symtab_put(symbol_table* table, const char* name, const char* value) {
    symbol* sym = symtab_find(table, name);
    if (!sym) return symtab_add(table, name, value);
    if (sym->value && value && std::strcmp(sym->value, value) != 0) symtab_set_value(sym, value);
    return sym;
}

symbol* symtab_remove(symbol_table* table, symbol* sym) {
    // Looked up before the symbol is unlinked and freed. Since the search goes down the chain,
    // starting from symtab_find and repeating with the result removes every duplicate.
    symbol* same = sym->hash_next;
    while (same && std::strcmp(same->name, sym->name) != 0) same = same->hash_next;
    if (sym->prev)
        sym->prev->next = sym->next;
    else
        table->symbols = sym->next;
    if (sym->next) sym->next->prev = sym->prev;
    // No predecessor in the chain means the symbol is the bucket's head, so the bucket itself must
    // be updated.
    if (sym->hash_prev)
        sym->hash_prev->hash_next = sym->hash_next;
    else
        bucket_of(table, sym->hash) = sym->hash_next;
    if (sym->hash_next) sym->hash_next->hash_prev = sym->hash_prev;
    --table->count;
    free_symbol(sym);
    return same;
}

void symtab_set_value(symbol* sym, const char* value) {
    if (sym->value_apart) heap_free(sym->value);
    sym->value = heap_strdup(nullptr, value);
    // Cleared when the copy failed, so that value and flag agree. A former value inside the
    // symbol's block stays there unused until the symbol is freed.
    sym->value_apart = sym->value != nullptr;
}

bool symtab_replace_value(symbol* sym, const char* value) {
    // Copying before freeing keeps the old value on failure and lets the argument point into the
    // old value.
    char* copy = heap_strdup(nullptr, value);
    if (!copy) return false;
    if (sym->value_apart) heap_free(sym->value);
    sym->value = copy;
    sym->value_apart = 1;
    return true;
}

const char* symtab_value(const symbol_table* table, const char* name, const char* default_value) {
    const symbol* sym = symtab_find(table, name);
    return sym ? sym->value : default_value;
}

int32_t symtab_number(const symbol_table* table, const char* name, int32_t default_value) {
    const symbol* sym = symtab_find(table, name);
    if (!sym || !sym->value) return default_value;
    // Parsing stops at the first character that does not fit: "12abc" gives 12, and text without a
    // leading number gives 0, not the default.
    return static_cast<int32_t>(std::strtol(sym->value, nullptr, 10));
}

// Sorts an array of pointers and relinks the list from it; without memory for the array the order
// stays as it was. Symbols added later go to the front again, and the order of symbols that
// compare equal is unspecified.
void symtab_sort(symbol_table* table, symbol_compare compare) {
    if (table->count == 0) return;
    std::size_t bytes = static_cast<std::size_t>(table->count) * sizeof(symbol*);
    auto** array = static_cast<symbol**>(heap_alloc(nullptr, bytes));
    if (!array) return;
    std::size_t n = 0;
    for (symbol* sym = table->symbols; sym; sym = sym->next) array[n++] = sym;
    std::qsort(array, n, sizeof(symbol*), compare ? compare : compare_names);
    for (std::size_t i = 0; i < n; ++i) {
        array[i]->prev = i ? array[i - 1] : nullptr;
        array[i]->next = i + 1 < n ? array[i + 1] : nullptr;
    }
    table->symbols = array[0];
    heap_free(array);
}

char** symtab_to_strings(const symbol_table* table) {
    char** array = new_array(nullptr, table);
    if (!array) return nullptr;
    std::size_t n = 0;
    for (const symbol* sym = table->symbols; sym; sym = sym->next) {
        array[n] = make_pair(nullptr, sym);
        if (!array[n]) break;  // a null slot ends the array early
        ++n;
    }
    array[n] = nullptr;
    return array;
}

block_descriptor* symtab_to_block(const symbol_table* table) {
    char** strings = symtab_to_strings(table);
    if (!strings) return nullptr;
    // Starts at 1 for the closing zero: "A=1" and "B=2" need 4 + 4 + 1 = 9 bytes.
    std::size_t total = 1;
    for (char** p = strings; *p; ++p) total += std::strlen(*p) + 1;
    block_descriptor* block = heap_descr_new(nullptr, nullptr, total);
    if (block) {
        uint8_t* out = block->data;
        for (char** p = strings; *p; ++p) {
            std::size_t length = std::strlen(*p) + 1;
            std::memcpy(out, *p, length);
            out += length;
        }
        *out = 0;
    }
    strings_free(strings);
    return block;
}

// The array and its strings are allocated under one transaction, so a failure midway needs just
// the rollback, and the commit comes once the array is complete.
char** symtab_to_env(const symbol_table* table) {
    memory_transaction* txn = heap_txn_new();
    if (!txn) return nullptr;
    char** array = new_array(txn, table);
    if (!array) {
        heap_txn_rollback(txn);
        return nullptr;
    }
    std::size_t n = 0;
    for (const symbol* sym = table->symbols; sym; sym = sym->next) {
        char* text = make_pair(txn, sym);
        if (!text) {
            heap_txn_rollback(txn);
            return nullptr;
        }
        // Edits the name part in place and stops at the first '=', leaving the value alone:
        // "http-host=x" becomes "HTTP_HOST=x".
        for (char* p = text; *p != '='; ++p) {
            char c = *p;
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum)
                *p = '_';
            else if (c >= 'a' && c <= 'z')
                *p = static_cast<char>(c - 'a' + 'A');
        }
        array[n++] = text;
    }
    array[n] = nullptr;
    heap_txn_commit(txn);
    return array;
}

symbol_table* symtab_from_environment() {
    symbol_table* table = symtab_new();
    if (!table) return nullptr;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!equals) continue;
        std::size_t name_length = static_cast<std::size_t>(equals - *entry);
        char* name = heap_strndup(nullptr, *entry, name_length);
        // A variable whose name cannot be copied is left out, and the rest are still read.
        if (!name) continue;
        for (char* p = name; *p; ++p)
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        // Names differing only in case meet in one symbol, and the later entry's value wins:
        // "Path=a" then "PATH=b" leaves PATH with "b". The table copies both texts, so the
        // temporary name can be freed.
        symtab_put(table, name, equals + 1);
        heap_free(name);
    }
    return table;
}

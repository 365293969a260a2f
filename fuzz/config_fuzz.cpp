// Configuration reader under arbitrary file contents: every load must free what it
// took, store no null value, and the $(NAME) expansion must stay inside its buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/config.h"

namespace {

const std::string& scratch_name() {
    static const std::string name = "/tmp/orvane-config-fuzz-" + std::to_string(getpid()) + ".cfg";
    return name;
}

symbol_table* environment() {
    static symbol_table* table = [] {
        symbol_table* t = symtab_new();
        symtab_put(t, "A", "alpha");
        symtab_put(t, "LONG", std::string(300, 'L').c_str());
        symtab_put(t, "LOOP", "$(LOOP)");
        return t;
    }();
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t before = heap_bytes_in_use();
    std::FILE* file = std::fopen(scratch_name().c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    symbol_table* table = config_load(nullptr, scratch_name().c_str());
    if (!table) std::abort();
    for (symbol* sym = table->symbols; sym; sym = sym->next) {
        if (!sym->value) std::abort();
        if (sym->next && std::strcmp(sym->name, sym->next->name) > 0) std::abort();  // sorted
        if (std::strlen(sym->name) > 2 * CONFIG_LINE_MAX + 1) std::abort();
    }
    (void)config_get(table, "Server", "Key", "");
    symtab_free(table);
    if (heap_bytes_in_use() != before) std::abort();

    // Expansion straight from the bytes, into a tight buffer.
    std::string value(reinterpret_cast<const char*>(data), size);
    char out[64];
    int32_t length = config_expand(out, sizeof out, value.c_str(), environment());
    if (length >= static_cast<int32_t>(sizeof out)) std::abort();
    if (length >= 0 && std::strlen(out) != static_cast<size_t>(length)) std::abort();
    return 0;
}

// Request data helpers under arbitrary bytes: URL decoding, query splitting, Base64 of Basic
// credentials, access mask lists and reference resolution. The first byte chooses the
// operation; texts are copied into exact-size buffers so that any read or write past them
// is caught. Every operation must give its memory back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/strings.h"
#include "util/url.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::vector<char> text_of(const uint8_t* data, std::size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    return text;
}

void unescape(const std::vector<char>& text) {
    std::size_t length = std::strlen(text.data());
    std::vector<char> output(length + 1);
    url_unescape(static_cast<const char*>(text.data()), output.data());
    std::vector<char> in_place(text);
    url_unescape(in_place.data(), nullptr);
    check(std::strcmp(output.data(), in_place.data()) == 0);
    check(std::strlen(output.data()) <= length);
    check(std::strchr(output.data(), '\r') == nullptr || std::strchr(text.data(), '\r') != nullptr);
    // A path decodes the same but for '+', which stays.
    std::vector<char> path(text);
    url_path_unescape(path.data());
    check(std::strlen(path.data()) == std::strlen(output.data()));
    for (std::size_t i = 0; path[i]; ++i) check(path[i] == output[i] || (path[i] == '+' && output[i] == ' '));
}

void query(const std::vector<char>& text) {
    uint32_t before = heap_bytes_in_use();
    char** pieces = query_split(text.data());
    int32_t with_equals = 0;
    if (pieces) {
        for (char** p = pieces; *p; ++p)
            if (std::strchr(*p, '=')) ++with_equals;
        strings_free(pieces);
    }
    symbol_table* table = symtab_new();
    check(table != nullptr);
    int32_t put = query_to_symbols(table, text.data(), "form-");
    if (pieces) check(put == with_equals);
    for (symbol* s = table->symbols; s; s = s->next) check(std::strncmp(s->name, "form-", 5) == 0);
    symtab_clear(table);
    query_to_symbols(table, text.data(), nullptr);
    symtab_free(table);
    check(heap_bytes_in_use() == before);
}

void base64(const uint8_t* data, std::size_t size) {
    uint16_t length = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
    std::vector<char> text(data, data + length);  // deliberately not zero-terminated
    if (length == 0) return;
    std::vector<char> output(length / 4 * 3 + 1);
    uint16_t produced = base64_decode(text.data(), output.data(), length);
    check(produced == strnlen(text.data(), length) / 4 * 3);
    check(output[produced] == '\0');
}

// name NUL list: the part before the first zero byte is the name, the rest the list.
void masks(const std::vector<char>& text, std::size_t size) {
    const char* name = text.data();
    std::size_t name_length = std::strlen(name);
    const char* list = name_length < size ? name + name_length + 1 : "";
    bool plain = mask_list_match(name, list);
    // A list that ends in a catch-all admits every non-empty name the items before it did not refuse.
    std::string extended = std::string(list) + ",*";
    if (plain && *name) check(mask_list_match(name, extended.c_str()));
}

void references(const std::vector<char>& text, std::size_t size) {
    const char* reference = text.data();
    std::size_t reference_length = std::strlen(reference);
    const char* base = reference_length < size ? reference + reference_length + 1 : nullptr;
    uint32_t before = heap_bytes_in_use();
    char* absolute = url_make_absolute(reference, base);
    if (absolute) {
        check(std::strlen(absolute) >= reference_length);
        check(std::strcmp(absolute + std::strlen(absolute) - reference_length, reference) == 0);
        check(absolute[0] == '/' || url_has_scheme(absolute) || (base && absolute[0] == base[0]));
        heap_free(absolute);
    }
    check(heap_bytes_in_use() == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    uint8_t which = data[0];
    ++data;
    --size;
    std::vector<char> text = text_of(data, size);
    switch (which % 5) {
        case 0: unescape(text); break;
        case 1: query(text); break;
        case 2: base64(data, size); break;
        case 3: masks(text, size); break;
        default: references(text, size); break;
    }
    return 0;
}

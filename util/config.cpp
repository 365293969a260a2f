// Configuration tables: the file scanner, $(NAME) expansion, loading, layering and refresh.
#include "util/config.h"

#include <cstring>

#include "util/dates.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/trace.h"

namespace {

// Room for a full key: a section and a key from lines of at most 255 characters each.
constexpr std::size_t KEY_SIZE = 2 * (CONFIG_LINE_MAX + 1) + 1;
// A value must fit one allocator block.
constexpr std::size_t EXPANDED_MAX = 0xFFFF;

char line_buffer[CONFIG_LINE_MAX + 1];   // the line being scanned
char name_buffer[CONFIG_LINE_MAX + 1];   // entry or section name handed out
char value_buffer[CONFIG_LINE_MAX + 1];  // entry value handed out
char expanded[EXPANDED_MAX];             // the value after $(NAME) expansion

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Copies [begin, end) into out without trailing blanks; out holds CONFIG_LINE_MAX + 1.
void copy_trimmed(char* out, const char* begin, const char* end) {
    while (end > begin && is_blank(end[-1])) --end;
    std::size_t length = static_cast<std::size_t>(end - begin);
    std::memcpy(out, begin, length);
    out[length] = 0;
}

// A section header at `p` (leading spaces gone): true with the lower-cased name in
// name_buffer.
bool scan_section(const char* p) {
    if (p[0] != '[') return false;
    if (p[1] != 0 && p[1] != ']') {
        const char* end = std::strchr(p + 1, ']');
        if (!end) end = p + std::strlen(p);
        std::size_t length = static_cast<std::size_t>(end - (p + 1));
        std::memcpy(name_buffer, p + 1, length);
        name_buffer[length] = 0;
        string_lower(name_buffer);
        return true;
    }
    if (std::strcmp(p, "[]") == 0) {
        name_buffer[0] = 0;
        return true;
    }
    return false;
}

// The value of a quoted form: one or more characters between the quote at `p` and the
// next equal quote. Null when the form does not match.
const char* scan_quoted(const char* p, const char** end) {
    char quote = *p;
    if (quote != '"' && quote != '\'') return nullptr;
    const char* close = std::strchr(p + 1, quote);
    if (!close || close == p + 1) return nullptr;
    *end = close;
    return p + 1;
}

// An entry at `p` (leading spaces gone): true with name_buffer and value_buffer set.
bool scan_entry(const char* p) {
    const char* equals = std::strchr(p, '=');
    if (!equals || equals == p) return false;
    const char* value = equals + 1;
    while (is_blank(*value)) ++value;
    const char* end = nullptr;
    const char* begin = scan_quoted(value, &end);
    if (!begin) {  // bare: up to the first ';' or '#'
        if (*value == 0 || *value == ';' || *value == '#') return false;
        begin = value;
        end = value + std::strcspn(value, ";#");
    }
    copy_trimmed(name_buffer, p, equals);
    string_lower(name_buffer);
    copy_trimmed(value_buffer, begin, end);
    if (std::strcmp(value_buffer, "\"\"") == 0 || std::strcmp(value_buffer, "''") == 0) value_buffer[0] = 0;
    return true;
}

// Puts name = value, keeping any old value when the new copy cannot be made.
bool put_value(symbol_table* table, const char* name, const char* value) {
    symbol* sym = symtab_find(table, name);
    if (!sym) return symtab_add(table, name, value) != nullptr;
    if (sym->value && std::strcmp(sym->value, value) == 0) return true;
    return symtab_replace_value(sym, value);
}

void put_number(symbol_table* table, const char* name, int32_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(number));
    put_value(table, name, text);
}

// Records the file a table was loaded from, with its modification stamp.
void record_file(symbol_table* table, const char* filename) {
    auto timer = file_modified_timer(filename);
    int32_t date = timer ? timer_to_local_date(timer) : 0;
    int32_t time = timer ? timer_to_local_time(timer) : 0;
    put_value(table, "filename", filename);
    put_number(table, "filedate", date);
    put_number(table, "filetime", time);
}

// Reads every entry of an open file into the table.
void read_entries(symbol_table* table, std::FILE* file) {
    symbol_table* environment = symtab_from_environment();
    char section[CONFIG_LINE_MAX + 1];
    bool have_section = false;
    char key[KEY_SIZE];
    for (;;) {
        char* name = nullptr;
        char* value = nullptr;
        if (!config_read_entry(file, &name, &value)) {
            if (!name) break;
            std::strcpy(section, name);
            have_section = true;
            put_value(table, section, "");
            continue;
        }
        if (!have_section) continue;
        std::snprintf(key, sizeof key, "%s:%s", section, name);
        if (config_expand(expanded, sizeof expanded, value, environment) < 0) continue;
        put_value(table, key, expanded);
    }
    symtab_free(environment);
}

// What the line in line_buffer is; a section or an entry leaves its texts in name_buffer
// and value_buffer, a "!" line points *text at its message.
config_line classify_line(const char** text) {
    const char* p = string_skip_spaces(line_buffer);
    *text = nullptr;
    if (*p == 0 || *p == ';' || *p == '#') return config_line::comment;
    if (*p == '!') {
        *text = string_skip_spaces(p + 1);
        return config_line::trace;
    }
    if (scan_section(p)) return config_line::section;
    if (scan_entry(p)) return config_line::entry;
    return config_line::malformed;
}

// Why scan_entry refused the line at p.
const char* malformed_reason(const char* p) {
    const char* equals = std::strchr(p, '=');
    if (!equals) return "neither a section header nor an entry (no '=')";
    if (equals == p) return "an entry without a name";
    return "no value after '=' (the line is ignored; write \"\" for an empty value)";
}

}  // namespace

bool config_read_entry(std::FILE* file, char** name, char** value) {
    while (file_read_line(file, line_buffer)) {
        const char* text = nullptr;
        switch (classify_line(&text)) {
        case config_line::trace: trace("%s", text); break;
        case config_line::section:
            *name = name_buffer;
            *value = nullptr;
            return false;
        case config_line::entry:
            *name = name_buffer;
            *value = value_buffer;
            return true;
        default: break;
        }
    }
    *name = nullptr;
    *value = nullptr;
    return false;
}

int config_scan_file(const char* path, config_scan_function visit, void* data) {
    std::FILE* file = path ? file_open_mode(path, 'r') : nullptr;
    if (!file) return -1;
    bool have_section = false;
    int32_t number = 0;
    bool continued = false;  // the last piece filled the line buffer: this one is more of that line
    while (file_read_line(file, line_buffer)) {
        if (!continued) ++number;
        bool full = std::strlen(line_buffer) >= static_cast<std::size_t>(CONFIG_LINE_MAX);
        bool long_line = false;
        if (full) {  // a line end right behind the full buffer comes back as an empty line
            int next = std::getc(file);
            if (next == '\r') next = std::getc(file);
            long_line = next != '\n' && next != EOF && next != 0x1A;
            if (next == EOF) std::clearerr(file);
            else if (next != '\n') std::ungetc(next, file);
        }
        config_scan_item item{number, config_line::comment, nullptr, nullptr, long_line};
        const char* text = nullptr;
        item.kind = classify_line(&text);
        switch (item.kind) {
        case config_line::trace: item.name = text; break;
        case config_line::section:
            item.name = name_buffer;
            have_section = true;
            break;
        case config_line::entry:
            if (!have_section) item.kind = config_line::outside;
            item.name = name_buffer;
            item.value = value_buffer;
            break;
        case config_line::malformed: item.name = malformed_reason(string_skip_spaces(line_buffer)); break;
        default: break;
        }
        if (item.kind != config_line::comment || long_line) visit(data, item);
        continued = long_line;
    }
    file_close(file);
    return 0;
}

int32_t config_expand(char* out, std::size_t size, const char* value, const symbol_table* environment) {
    std::size_t length = 0;
    auto append = [&](const char* text, std::size_t count) {
        if (count >= size - length) return false;
        std::memcpy(out + length, text, count);
        length += count;
        return true;
    };
    if (size == 0) return -1;
    const char* p = value;
    while (*p) {
        const char* dollar = std::strchr(p, '$');
        if (!dollar) {
            if (!append(p, std::strlen(p))) return -1;
            break;
        }
        if (!append(p, static_cast<std::size_t>(dollar - p))) return -1;
        const char* close = dollar[1] == '(' ? std::strchr(dollar + 2, ')') : nullptr;
        if (!close) {  // kept as it is, with the character after it
            std::size_t kept = dollar[1] ? 2 : 1;
            if (!append(dollar, kept)) return -1;
            p = dollar + kept;
            continue;
        }
        if (!environment) return -1;
        // The name is copied to be zero-terminated: on the stack when it is short.
        char small[CONFIG_LINE_MAX + 1];
        std::size_t name_length = static_cast<std::size_t>(close - (dollar + 2));
        char* name = name_length < sizeof small ? small : heap_strndup(nullptr, dollar + 2, name_length);
        if (!name) return -1;
        if (name == small) {
            std::memcpy(small, dollar + 2, name_length);
            small[name_length] = 0;
        }
        const char* text = symtab_value(environment, name, nullptr);
        if (name != small) heap_free(name);
        if (text && !append(text, std::strlen(text))) return -1;
        p = close + 1;
    }
    out[length] = 0;
    return static_cast<int32_t>(length);
}

symbol_table* config_load(symbol_table* table, const char* filename) {
    const char* found = filename ? path_search_file('r', "PATH", filename, "") : nullptr;
    bool created = false;
    if (!table) {
        table = symtab_new();
        if (!table) return nullptr;
        created = true;
    }
    // The found name lives in a static buffer that the stamp lookup may reuse.
    char path[FILENAME_MAX];
    bool have_file = found && std::strlen(found) < sizeof path;
    if (have_file) std::strcpy(path, found);
    if (have_file || created) record_file(table, filename ? filename : "");
    if (!have_file) return table;
    std::FILE* file = file_open_mode(path, 'r');
    if (!file) return table;
    read_entries(table, file);
    file_close(file);
    symtab_sort(table, nullptr);
    return table;
}

const char* config_get(const symbol_table* table, const char* section, const char* key,
                       const char* default_value) {
    if (!table || !section) return default_value;
    char full[KEY_SIZE];
    int length = key && *key ? std::snprintf(full, sizeof full, "%s:%s", section, key)
                             : std::snprintf(full, sizeof full, "%s", section);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof full) return default_value;
    string_lower(full);
    const symbol* sym = symtab_find(table, full);
    return sym && sym->value ? sym->value : default_value;
}

void config_take_stamp(symbol_table* table, const char* filename) {
    if (table && filename) record_file(table, filename);
}

bool config_changed(const symbol_table* table) {
    if (!table) return false;
    const char* filename = symtab_value(table, "filename", nullptr);
    if (!filename) return false;
    int32_t date = symtab_number(table, "filedate", 0);
    int32_t time = symtab_number(table, "filetime", 0);
    return file_newer_than(filename, date, time);
}

bool config_refresh(symbol_table* table) {
    if (!config_changed(table)) return false;
    char* filename = heap_strdup(nullptr, symtab_value(table, "filename", nullptr));
    if (!filename) return false;
    symtab_clear(table);
    (void)config_load(table, filename);
    heap_free(filename);
    return true;
}

// The built-in defaults, key lookup with fall-back, and the HTTP request library's start and end.
#include "request/defaults.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "kernel/console.h"
#include "util/config.h"
#include "util/dates.h"
#include "util/files.h"
#include "util/process.h"
#include "util/trace.h"

// Settings are looked up in layers: the caller's table first, then the built-in defaults, and last
// the empty string, so a lookup never yields null. http_library_init loads the main table, builds
// the hashed defaults and then starts tracing and console capture from them; http_library_term
// undoes this. Each loaded file gets a second scan that puts the built-in number back where the
// file gives something that is not one. On a reload the file is checked before the running table
// is cleared. The tables are globals without a lock here.
symbol_table* main_config = nullptr;
symbol_table* defaults_table = nullptr;
symbol_table* wsx_table = nullptr;
int32_t library_start_date = 0;
int32_t library_start_time = 0;

namespace {

// A row with a null value opens a section, and the rows after it belong to that section until the
// next one. The full key is both names joined: "server:" and "timeout" make "server:timeout" with
// the value "30". The same short name may therefore stand in several sections. The null pair at
// the end must stay last.
constexpr default_pair default_list[] = {
    {"server:", nullptr},
    {"advertize", "1"},
    {"autostart", "0"},
    {"background", "0"},
    {"base-host", "basehost.cfg"},
    {"body-max", "1073741824"},
    {"body-rate", "1024"},
    {"cache-defaults", "1"},
    {"cgi-bin", "cgi-bin"},
    {"cgi-url", "/cgi-bin"},
    {"defaults", "defaults.cfg"},
    {"debug", "0"},
    {"debug-dir", "debug"},
    {"default1", "index.htm"},
    {"default2", "default.htm"},
    {"dirsort", "n"},
    {"error-footer", "@errors/footer.htm"},
    {"error-header", "@errors/header.htm"},
    {"header-timeout", "20"},
    {"ipaddress", "*"},
    {"keep-alive", "1"},
    {"keep-alive-max", "50"},
    {"log-dir", "logs"},
    {"limit", "0"},
    {"portbase", "0"},
    {"priority", "1"},
    {"refresh", "60"},
    {"text-400", "@errors/text-400.htm"},
    {"text-401", "@errors/text-401.htm"},
    {"text-402", "@errors/text-402.htm"},
    {"text-403", "@errors/text-403.htm"},
    {"text-404", "@errors/text-404.htm"},
    {"text-412", "@errors/text-412.htm"},
    {"text-413", "@errors/text-413.htm"},
    {"text-500", "@errors/text-500.htm"},
    {"text-501", "@errors/text-501.htm"},
    {"text-502", "@errors/text-502.htm"},
    {"spool-max", "4294967296"},
    {"temp-dir", "temp"},
    {"timeout", "30"},
    {"translate", "1"},
    {"webpages", "webpages"},

    {"wsx:", nullptr},
    {"ovadmin", "/admin"},

    {"cgi:", nullptr},
    {"debug", "0"},
    {"dirlist", "0"},
    {"enabled", "1"},
    {"environment", "1"},
    {"errlog", "cgierr.log"},
    {"form-fields", "1"},
    {"form-prefix", "FORM_"},
    {"form-query", "0"},
    {"http-fields", "1"},
    {"http-prefix", "HTTP_"},
    {"mixed-url", "1"},
    {"monitor", "200"},
    {"msdos-style", "0"},
    {"stdio", "1"},
    {"timeout", "60"},
    {"wildcard", "0"},
    {"workdir", "-"},

    {"security:", nullptr},
    {"dirlist", "1"},
    {"encrypt", "0"},
    {"filename", "orvane.aut"},
    {"password-case", "1"},
    {"safepaths", "1"},
    {"superuser", ""},
    {"webmask", "*"},
    {"admin", "1"},
    {"setuid", "0"},
    {"setuid-user", "nobody"},
    {"setuid-group", "nogroup"},

    {"serverlog:", nullptr},
    {"cycle", "daily"},
    {"enabled", "1"},
    {"filename", "orvane.log"},

    {"accesslog:", nullptr},
    {"cycle", "daily"},
    {"enabled", "1"},
    {"filename", "access.log"},
    {"local", "1"},
    {"extended", "1"},
    {"format", "OCLF"},
    {"cycle-how", "rename"},
    {"cycle-time", "00:00"},
    {"cycle-day", "0"},
    {"cycle-size", "0"},
    {"cycle-lines", "0"},
    {"cycle-argument", "ac%yy%mm%dd.log"},
    {"translate", "1"},

    {"errorlog:", nullptr},
    {"cycle", "daily"},
    {"enabled", "1"},
    {"filename", "errors.log"},
    {"local", "1"},
    {"extended", "1"},
    {"format", "OCLF"},
    {"cycle-how", "rename"},
    {"cycle-time", "00:00"},
    {"cycle-day", "0"},
    {"cycle-size", "0"},
    {"cycle-lines", "0"},
    {"cycle-argument", "er%yy%mm%dd.log"},
    {"translate", "1"},

    {"console:", nullptr},
    {"append", "0"},
    {"capture", "1"},
    {"filename", "console.log"},
    {"rate", "10"},
    {"refresh", "0"},
    {"startup", "1"},
    {"javascript", "1"},

    {"ftp:", nullptr},
    {"email-check", "0"},
    {"data-port", "200"},
    {"enabled", "1"},
    {"force-ip", "0"},
    {"http-aliases", "0"},
    {"ipaddress", "*"},
    {"limit", "25"},
    {"port", "21"},
    {"root", "ftproot"},
    {"signoff", "@ftpadios.txt"},
    {"timeout", "300"},
    {"user-file", "ftpusers.aut"},
    {"directory-file", "ftpdirs.aut"},
    {"dirsort", "n"},
    {"password-case", "1"},
    {"webmask", "*"},
    {"welcome", "@ftphello.txt"},
    {"login-text", "@ftplogin.txt"},

    {"ftplog:", nullptr},
    {"enabled", "1"},
    {"filename", "access.log"},
    {"cycle", "daily"},
    {"local", "1"},

    {"ftperrlog:", nullptr},
    {"enabled", "1"},
    {"filename", "errors.log"},
    {"cycle", "daily"},
    {"local", "1"},

    {"mime:", nullptr},
    {"default", "application/octet-stream"},
    {"doc", "text/plain"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"pdf", "application/pdf"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wasm", "application/wasm"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},

    {"win32:", nullptr},
    {"16bit-cgi", "1"},
    {"secure", "0"},
    {"service-name", "Orvane"},
    {"service-text", "Orvane Web Server"},

    {"lrwp:", nullptr},
    {"enabled", "1"},
    {"port", "81"},
    {"webmask", "local"},

    {"ssl-http:", nullptr},
    {"enabled", "0"},
    {"config-file", "sslhttp.cfs"},
    {"hsts-max-age", "0"},

    // The extension agents that come with the server (ext/); each is off until switched on.
    {"ovadmin:", nullptr},
    {"enabled", "0"},

    {"ovstatus:", nullptr},
    {"enabled", "0"},
    {"path", "/server-status"},
    {"webmask", "127.*"},

    {"ovxlog:", nullptr},
    {"enabled", "0"},

    {nullptr, nullptr},
};

// The final null pair is not counted, so loops up to LIST_SIZE never build a string from a null
// name.
constexpr std::size_t LIST_SIZE = sizeof default_list / sizeof default_list[0] - 1;

// Longest full key of the list, and a full key assembled at compile time.
constexpr std::size_t FULL_NAME_MAX = 64;

constexpr std::size_t count_sections() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < LIST_SIZE; ++i)
        if (!default_list[i].value) ++n;
    return n;
}

// The first colon of a section name must also be its last character, so "a:b:" fails: the colon is
// found at 1, not at 3. Index LIST_SIZE is read on purpose, to prove that the terminator is there.
constexpr bool well_formed() {
    if (default_list[0].value) return false;  // the list opens with a section
    for (std::size_t i = 0; i < LIST_SIZE; ++i) {
        std::string_view name = default_list[i].name;
        bool section = default_list[i].value == nullptr;
        if (name.empty() || (name.back() == ':') != section || name.find(':') != (section ? name.size() - 1
                                                                                           : std::string_view::npos))
            return false;
    }
    return default_list[LIST_SIZE].name == nullptr;
}

// True when no full key occurs twice.
constexpr bool keys_unique() {
    std::string_view prefix_i, prefix_j;
    for (std::size_t i = 0; i < LIST_SIZE; ++i) {
        if (!default_list[i].value) {
            prefix_i = default_list[i].name;
            continue;
        }
        // The inner walk starts inside the section of row i, so it takes over that prefix and
        // changes it at each later section row. Comparing prefixes by text also catches a section
        // that is opened twice with the same key in both places.
        prefix_j = prefix_i;
        for (std::size_t j = i + 1; j < LIST_SIZE; ++j) {
            if (!default_list[j].value) {
                prefix_j = default_list[j].name;
                continue;
            }
            if (prefix_i == prefix_j && std::string_view(default_list[i].name) == default_list[j].name)
                return false;
        }
    }
    return true;
}

// Using >= keeps one byte for the terminating NUL: prefix and name together may have 63
// characters. build_defaults relies on this, as its snprintf result is not checked for truncation.
constexpr bool names_fit() {
    std::size_t prefix = 0;
    for (std::size_t i = 0; i < LIST_SIZE; ++i) {
        std::size_t length = std::string_view(default_list[i].name).size();
        if (!default_list[i].value)
            prefix = length;
        else if (prefix + length >= FULL_NAME_MAX)
            return false;
    }
    return true;
}

static_assert(well_formed(), "every section ends with ':' and no key holds one");
static_assert(keys_unique(), "a full key occurs twice in the defaults");
static_assert(names_fit());
// Adding or removing a row stops the build until the matching count here is changed too.
static_assert(count_sections() == 18);
static_assert(LIST_SIZE - count_sections() == 178);

// Set only when http_library_init loaded the table itself. A table that was already in main_config
// belongs to someone else and outlives http_library_term.
bool owns_main_config = false;

// The built-in default of a full key by a walk over the list (used while no
// defaults table exists), or null.
const char* list_value(const char* name) {
    std::size_t name_length = std::strlen(name);
    std::string_view prefix;
    for (std::size_t i = 0; i < LIST_SIZE; ++i) {
        const default_pair& pair = default_list[i];
        if (!pair.value) {
            prefix = pair.name;
            continue;
        }
        // The length test must come first, since it keeps memcmp from reading past the end of a
        // short name. For "cgi:debug", the prefix "server:" fails in memcmp; under "cgi:" the
        // rest, "debug", matches and gives "0". No full key has to be assembled.
        if (name_length > prefix.size() && std::memcmp(name, prefix.data(), prefix.size()) == 0 &&
            std::strcmp(name + prefix.size(), pair.name) == 0)
            return pair.value;
    }
    return nullptr;
}

// The value of the newest symbol of the name in the bucket chain, or null.
inline const char* chain_value(const symbol_table* table, uint8_t hash, const char* name) {
    // Different names can share an 8-bit hash, so the full comparison decides. The hash must come
    // from symtab_hash of the same name; it is passed in so that one computation serves two
    // tables.
    for (const symbol* sym = symtab_chain(table, hash); sym; sym = sym->hash_next)
        if (std::strcmp(sym->name, name) == 0) return sym->value;
    return nullptr;
}

// A table of every full key; null when memory is short for any of them.
symbol_table* build_defaults() {
    symbol_table* table = symtab_new();
    if (!table) return nullptr;
    char full[FULL_NAME_MAX];
    const char* prefix = "";
    for (std::size_t i = 0; i < LIST_SIZE; ++i) {
        const default_pair& pair = default_list[i];
        if (!pair.value) {
            prefix = pair.name;
            continue;
        }
        std::snprintf(full, sizeof full, "%s%s", prefix, pair.name);
        // The table is built whole or not at all. Once defaults_table exists, config_value no
        // longer walks the list, so a key missing from a partial table would read as empty instead
        // of its default.
        if (!symtab_add(table, full, pair.value)) {
            symtab_free(table);
            return nullptr;
        }
    }
    return table;
}

}  // namespace

// The terminator is left out but the section rows are included, so callers must expect pairs with
// a null value.
std::span<const default_pair> default_pairs() { return {default_list, LIST_SIZE}; }

// A symbol that holds an empty string counts as found and hides the default; only a missing symbol
// or a null value falls through. With a null table the result is the built-in default alone. The
// pointer is handed on without a copy, so copy the text before changing the table it came from.
const char* config_value(const symbol_table* table, const char* name) {
    uint8_t hash = symtab_hash(name);
    const char* value = table ? chain_value(table, hash, name) : nullptr;
    if (value) return value;
    value = defaults_table ? chain_value(defaults_table, hash, name) : list_value(name);
    return value ? value : "";
}

// Only the first character counts: "1" and "10" are true, while "yes", "true" and an empty value
// are false.
bool config_flag(const symbol_table* table, const char* name) { return config_value(table, name)[0] == '1'; }

int log_cycle_mode(const symbol_table* table, const char* section, bool at_startup) {
    char key[CONFIG_LINE_MAX + 8];
    int length = std::snprintf(key, sizeof key, "%s:cycle", section);
    // snprintf returns the length the whole key would have had, so a cut key shows up here. It is
    // then treated as an empty value, which gives mode 5, rather than looked up under a wrong
    // name.
    const char* value = length > 0 && static_cast<std::size_t>(length) < sizeof key ? config_value(table, key) : "";
    return cycle_mode_of(value, at_startup);
}

// Words and their digits are equal, so "weekly" and "3" both give 3. "startup" and "0" give 0 only
// while at_startup is true; later the same value falls through to 5, as do null, empty and unknown
// text. The comparison is case-sensitive.
int cycle_mode_of(const char* value, bool at_startup) {
    std::string_view mode = value ? value : "";
    if (at_startup && (mode == "startup" || mode == "0")) return 0;
    if (mode == "hourly" || mode == "1") return 1;
    if (mode == "daily" || mode == "2") return 2;
    if (mode == "weekly" || mode == "3") return 3;
    if (mode == "monthly" || mode == "4") return 4;
    return 5;
}

// The results do not follow the order of the settings: "2" gives 0, "3" gives 2, and everything
// else, including null and the default "1", gives 1.
int process_priority_level(const char* value) {
    std::string_view text = value ? value : "";
    if (text == "2") return 0;
    if (text == "3") return 2;
    return 1;
}

int set_process_priority() {
    return process_set_priority(process_priority_level(config_value(main_config, "server:priority")));
}

// Switched off by the flag, capture is explicitly cleared and 0 is returned, so an earlier capture
// file does not stay in use.
int start_console_capture() {
    if (!config_flag(main_config, "console:capture")) {
        console_set_capture(nullptr, 'a');
        return 0;
    }
    const char* name =
        path_search_file('s', config_value(main_config, "server:log-dir"),
                         config_value(main_config, "console:filename"), "");
    if (!name) {  // a name too long to be located: no capture rather than a stale one
        console_set_capture(nullptr, 'a');
        return -1;
    }
    // The built-in console:append is "0", so a start uses 'w' unless the configuration asks for
    // appending.
    return console_set_capture(name, config_flag(main_config, "console:append") ? 'a' : 'w');
}

namespace {

const char* trace_file_path() {
    return path_search_file('s', config_value(main_config, "server:debug-dir"), "debug.log", "");
}

}  // namespace

// Only what is in use is opened again; this never switches capture or tracing on. The mode is 'a'
// whatever console:append says, because 'w' would empty a file already being written in this run.
void reopen_library_files() {
    if (console_capture) {
        const char* name = path_search_file('s', config_value(main_config, "server:log-dir"),
                                            config_value(main_config, "console:filename"), "");
        // Unlike at the start, a path that cannot be built leaves the current capture as it is.
        if (name) (void)console_set_capture(name, 'a');
    }
    if (trace_file()) (void)trace_set_file(trace_file_path(), 'a');
}

namespace {

// Blanks around the text and one leading sign are allowed, so " -15 " passes, while "", "-", "1.5"
// and "12 34" do not. The size of the number is not checked.
bool whole_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// State carried through the scan's void pointer. The section name is kept because entries arrive
// one by one without it; it is empty until the first section line.
struct number_scan {
    symbol_table* table;
    const char* file;
    bool say;
    char section[CONFIG_LINE_MAX + 1];
};

void check_number_item(void* data, const config_scan_item& item) {
    auto* scan = static_cast<number_scan*>(data);
    if (item.kind == config_line::section) {
        std::snprintf(scan->section, sizeof scan->section, "%s", item.name);
        return;
    }
    if (item.kind != config_line::entry || !item.value) return;
    // Room for a section and a name of CONFIG_LINE_MAX characters each, the colon and the NUL.
    char key[2 * CONFIG_LINE_MAX + 2];
    std::snprintf(key, sizeof key, "%s:%s", scan->section, item.name);
    // The null table asks for the built-in value only, and its form decides whether the key is
    // numeric. "server:timeout" has "30", so "abc" is replaced by "30". Flags count too: "yes" for
    // "server:debug" becomes "0". Keys with a text default or with none are left alone.
    const char* built_in = config_value(nullptr, key);
    if (!whole_number(built_in) || whole_number(item.value)) return;
    char text[2 * CONFIG_LINE_MAX + 128];
    std::snprintf(text, sizeof text, "%s(%d): '%s' is not a number for %s: the built-in %s is used", scan->file,
                  static_cast<int>(item.line), item.value, key, built_in);
    if (scan->say) (void)console_print_text(text);
    (void)symtab_put(scan->table, key, built_in);
}

struct shape_scan {
    int32_t bad_line = 0;
};

void check_shape_item(void* data, const config_scan_item& item) {
    auto* scan = static_cast<shape_scan*>(data);
    // Only the first malformed line is kept, for the message; 0 means that none was found.
    if (scan->bad_line == 0 && item.kind == config_line::malformed)
        scan->bad_line = item.line;
}

}  // namespace

// Returns 0 for a well-formed file, -1 for one that cannot be read, and otherwise the number of
// the first malformed line.
int32_t config_shape(const char* file) {
    shape_scan scan;
    if (config_scan_file(file, check_shape_item, &scan) != 0) return -1;
    if (scan.bad_line) return scan.bad_line;
    std::FILE* f = file_open_mode(file, 'r');
    if (!f) return -1;
    int c = 0;
    while ((c = std::getc(f)) != EOF && c != 0) {
    }
    file_close(f);
    return c == 0 ? 1 : 0;
}

// True tells the caller to keep the running table and load nothing.
bool config_reload_refused(symbol_table* table, const char* file) {
    int32_t bad = config_shape(file);
    if (bad == 0) return false;
    char text[400];
    if (bad < 0)
        std::snprintf(text, sizeof text, "%s cannot be read: the running configuration is kept", file);
    else
        std::snprintf(text, sizeof text, "%s(%d) is not a configuration line: the running configuration is kept",
                      file, static_cast<int>(bad));
    (void)console_print_text(text);
    // The stamp is taken even though the contents are refused; the caller returns at once, so no
    // later step would do it.
    config_take_stamp(table, file);
    return true;
}

// Call this after config_load of the same file, because it overwrites loaded values in the table.
// It scans the file again, not the table, to have line numbers for its messages. With `say` false
// the values are still replaced, but silently.
void config_check_numbers(symbol_table* table, const char* file, bool say) {
    if (!table || !file || !*file) return;
    number_scan scan{table, file, say, {}};
    (void)config_scan_file(file, check_number_item, &scan);
}

symbol_table* load_main_config(symbol_table* table) {
    if (table) {
        if (config_reload_refused(table, MAIN_CONFIG_FILE)) return table;
        // Clearing waits until the file has passed the check, so a refused one leaves the settings
        // whole. Starting from an empty table lets a key that was removed from the file fall back
        // to its default.
        symtab_clear(table);
    }
    table = config_load(table, MAIN_CONFIG_FILE);
    if (!table) return nullptr;
    config_check_numbers(table, MAIN_CONFIG_FILE);
    // The stamp of orvane.cfg, kept over the defaults file (config_load records the last
    // file it read).
    char stamp[3][64] = {};
    const char* names[3] = {"filename", "filedate", "filetime"};
    for (int i = 0; i < 3; ++i) std::snprintf(stamp[i], sizeof stamp[i], "%s", symtab_value(table, names[i], ""));
    char defaults[256];
    // Copied out first, since the pointer may lead into the table that the next load changes. An
    // empty "server:defaults" in the main file skips the second file altogether.
    std::snprintf(defaults, sizeof defaults, "%s", config_value(table, "server:defaults"));
    if (*defaults) {
        (void)config_load(table, defaults);
        config_check_numbers(table, defaults);
        // A stamp field that was absent was saved as empty and is not written back.
        for (int i = 0; i < 3; ++i)
            if (stamp[i][0]) (void)symtab_put(table, names[i], stamp[i]);
    }
    return table;
}

bool http_library_init() {
    // The table is loaded while defaults_table may still be null; lookups during the load then
    // walk the static list and give the same defaults.
    if (!main_config) {
        main_config = load_main_config(nullptr);
        owns_main_config = main_config != nullptr;
    }
    if (!defaults_table) defaults_table = build_defaults();
    if (!wsx_table) wsx_table = symtab_new();
    if (config_flag(main_config, "server:debug")) {
        trace_on();
        (void)trace_set_file(trace_file_path(), 'a');
    }
    library_start_date = today_date();
    library_start_time = now_time();
    (void)start_console_capture();
    // A failed build of defaults_table is not an error, as the list stands in for it. Failures of
    // tracing or console capture do not count either.
    return main_config && wsx_table;
}

// Each freed pointer is set to null, so a later http_library_init builds the tables anew and
// lookups in between use the static list. A main_config that is not owned stays set.
void http_library_term() {
    symtab_free(defaults_table);
    defaults_table = nullptr;
    symtab_free(wsx_table);
    wsx_table = nullptr;
    if (owns_main_config) {
        symtab_free(main_config);
        main_config = nullptr;
        owns_main_config = false;
    }
    trace_off();
    (void)trace_set_file(nullptr, 'a');
}

// The configuration test: every file a start reads, line by line, and what the start
// would find missing.
#include "panel/check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "panel/entry.h"
#include "panel/settings.h"
#include "http/vhosts.h"
#include "request/defaults.h"
#include "util/config.h"
#include "util/files.h"
#include "util/profile.h"
#include "util/symbols.h"

namespace {

// Tests a configuration by reading its files twice, once as raw lines and once as merged tables.
// scan_file passes each line to visit_line, which reports faulty lines and notes in
// checker::origins where a key was set. The check functions then judge the values of the loaded
// tables, and where_of turns a key into the line to blame, so a file has to be scanned before its
// values are checked. check_configuration drives this for the main files and the base host, then
// for each virtual host with an origins table of its own.
constexpr std::size_t WHERE_MAX = 300;  // "file:line" of a key

// One instance is handed by pointer through all checks, so the output, the count and the origins
// are shared by them.
struct checker {
    std::FILE* out;
    // Counts errors only. It becomes the result of check_configuration, and with it the exit
    // status of the test.
    int problems;
    // Created and freed by check_configuration, which swaps in a fresh table while it looks at a
    // virtual host.
    symbol_table* origins;  // full key -> "file:line" of the line that set it last
};

// The attribute lets the compiler check the arguments against the format; 4 and 5 are the
// positions of the format and of the first variable argument. The location is printed through %s,
// so a percent sign in a file name does no harm.
[[gnu::format(printf, 4, 5)]] void report(checker* c, bool warning, const char* where, const char* format, ...) {
    std::fprintf(c->out, "%s: %s", where, warning ? "warning: " : "");
    va_list args;
    va_start(args, format);
    std::vfprintf(c->out, format, args);
    va_end(args);
    std::fputc('\n', c->out);
    if (!warning) ++c->problems;
}

// Sections of the built-in defaults, and whether a key is one of a section's own.
bool section_known(std::string_view section) {
    // Header names in the defaults end in a colon, which is cut off before comparing: "server:"
    // matches the section "server".
    for (const default_pair& pair : default_pairs())
        if (!pair.value && std::string_view(pair.name).substr(0, std::strlen(pair.name) - 1) == section) return true;
    return false;
}

// Empty text is refused, so a family name without a number, such as a plain "portbase", does not
// pass as a numbered key.
bool digits_only(std::string_view text) {
    if (text.empty()) return false;
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    return true;
}

bool key_known(std::string_view section, std::string_view key) {
    // Sections whose keys are the user's own names: file extensions, extension agents.
    if (section == "mime" || section == "wsx") return true;
    // These keys come in open-ended families that no table can list. "portbase3" passes as
    // "portbase" followed by digits. "defaults" fails here, since "s" is no digit, and is found in
    // the table below.
    if (section == "server") {
        if (key == "hostname") return true;
        for (std::string_view family : {"text-", "default", "portbase"})
            if (key.substr(0, family.size()) == family && digits_only(key.substr(family.size()))) return true;
    }
    // The same name may exist in several sections, so a key counts only while the walk is inside
    // the section asked for.
    std::string_view current;
    for (const default_pair& pair : default_pairs()) {
        if (!pair.value) {
            current = std::string_view(pair.name).substr(0, std::strlen(pair.name) - 1);
        } else if (current == section && key == pair.name) {
            return true;
        }
    }
    return false;
}

// Warns of $(NAME) references whose variable is not set (they read as nothing).
void check_references(checker* c, const char* where, const char* value) {
    // Each pass handles one reference, and the search resumes behind its closing bracket, so
    // "$(A)/$(B)" is looked at twice.
    for (const char* p = std::strstr(value, "$("); p; p = std::strstr(p, "$(")) {
        const char* close = std::strchr(p + 2, ')');
        // Without a closing bracket there is no complete name here or further on, so the search
        // ends.
        if (!close) return;
        char name[256];
        std::size_t length = static_cast<std::size_t>(close - (p + 2));
        // Leaves room for the terminator: names of up to 255 characters are looked up, longer ones
        // are passed over without a warning.
        if (length < sizeof name) {
            std::memcpy(name, p + 2, length);
            name[length] = 0;
            // getenv gives null only for a variable that is not set; one set to empty text brings
            // no warning.
            if (!std::getenv(name)) report(c, true, where, "$(%s) is not set and reads as nothing", name);
        }
        p = close + 1;
    }
}

// Lives for one file. The section is remembered here because each call of visit_line sees a single
// line.
struct scan_state {
    checker* c;
    const char* file;
    // When false, keys are neither recorded as origins nor compared with the defaults, but
    // malformed lines and $(NAME) references are still reported.
    bool keys;  // a configuration file (not a password file): keys and sections are checked
    char section[CONFIG_LINE_MAX + 1];
};

void visit_line(void* data, const config_scan_item& item) {
    auto* s = static_cast<scan_state*>(data);
    char where[WHERE_MAX];
    std::snprintf(where, sizeof where, "%s:%d", s->file, static_cast<int>(item.line));
    // Comes on top of the handling below: the item is still treated according to its kind.
    if (item.long_line)
        report(s->c, false, where, "longer than %d characters: the rest is read as a line of its own",
               CONFIG_LINE_MAX);
    switch (item.kind) {
    case config_line::malformed: report(s->c, false, where, "%s", item.name); break;
    case config_line::outside: report(s->c, false, where, "entry before the first section header"); break;
    case config_line::section: std::snprintf(s->section, sizeof s->section, "%s", item.name); break;
    case config_line::entry: {
        // Room for two parts of CONFIG_LINE_MAX characters, the colon between them and the
        // terminator.
        char key[2 * CONFIG_LINE_MAX + 2];
        std::snprintf(key, sizeof key, "%s:%s", s->section, item.name);
        if (s->keys) {
            (void)symtab_put(s->c->origins, key, where);
            // A section the defaults do not have is passed over as a whole; only an unknown key in
            // a known section is likely to be a slip of the pen.
            if (section_known(s->section) && !key_known(s->section, item.name))
                report(s->c, true, where, "unknown key '%s'", key);
        }
        check_references(s->c, where, item.value);
        break;
    }
    default: break;
    }
}

// Scans one file; false when it cannot be read.
bool scan_file(checker* c, const char* file, bool keys) {
    // The empty braces clear the section, so one file's last section does not carry over into the
    // next.
    scan_state state{c, file, keys, {}};
    return config_scan_file(file, visit_line, &state) == 0;
}

// Where a key was set: "file:line", or the fallback file when no line set it.
const char* where_of(const checker* c, const char* key, const char* fallback) {
    // Knows only lines already scanned; a key from a file that has not been scanned gets the
    // fallback.
    return symtab_value(c->origins, key, fallback);
}

// A file named by a key; `optional` files (still at their built-in name) may be absent.
void check_named_file(checker* c, const symbol_table* table, const char* key, bool keys) {
    const char* name = config_value(table, key);
    if (!*name) return;
    char file[256];
    std::snprintf(file, sizeof file, "%s", name);
    // A missing file counts only when the key was changed: asking config_value without a table
    // yields the built-in name, and a file still at that name may be absent.
    if (file_present(file)) {
        if (!scan_file(c, file, keys)) report(c, false, file, "cannot be read");
    } else if (std::strcmp(file, config_value(nullptr, key)) != 0) {
        report(c, false, where_of(c, key, MAIN_CONFIG_FILE), "%s '%s' not found", key, file);
    }
}

void check_directory(checker* c, const char* where, const char* what, const char* path) {
    if (!path_is_directory(path)) report(c, false, where, "%s directory '%s' not found", what, path);
}

// Stricter than check_named_file: a missing password file is a problem even at its built-in name,
// because the server would stop. An empty name means that none is wanted.
void check_passwords(checker* c, const symbol_table* table, const char* fallback) {
    const char* name = config_value(table, "security:filename");
    if (!*name) return;
    char file[256];
    std::snprintf(file, sizeof file, "%s", name);
    if (!file_present(file)) {
        report(c, false, where_of(c, "security:filename", fallback),
               "password file '%s' not found (the server stops; set security:filename = \"\" for none)", file);
    } else if (!scan_file(c, file, false)) {
        report(c, false, file, "cannot be read");
    }
}

// True when the user (with its group) may create files in the directory.
bool directory_writable_by(const char* dir, uid_t uid, gid_t gid) {
    struct stat status {};
    if (::stat(dir, &status) != 0) return true;  // made by the server at start-up
    if (uid == 0) return true;
    // The first class that fits decides alone, as in the system's own test. For a directory of
    // mode 0577 the owner is refused although others may write. Creating a file takes both write
    // and search permission, hence the two bits.
    if (status.st_uid == uid) return (status.st_mode & S_IWUSR) && (status.st_mode & S_IXUSR);
    if (status.st_gid == gid) return (status.st_mode & S_IWGRP) && (status.st_mode & S_IXGRP);
    return (status.st_mode & S_IWOTH) && (status.st_mode & S_IXOTH);
}

void check_identity(checker* c, const symbol_table* table) {
    // The user and group are looked up only if the switch is turned on; otherwise their names may
    // be anything.
    if (std::strcmp(config_value(table, "security:setuid"), "1") != 0) return;
    const char* user = config_value(table, "security:setuid-user");
    const char* group = config_value(table, "security:setuid-group");
    const passwd* pw = ::getpwnam(user);
    if (!pw) {
        report(c, false, where_of(c, "security:setuid-user", MAIN_CONFIG_FILE), "no such user '%s' to switch to",
               user);
        return;
    }
    uid_t uid = pw->pw_uid;
    const struct group* gr = ::getgrnam(group);
    if (!gr) {
        report(c, false, where_of(c, "security:setuid-group", MAIN_CONFIG_FILE), "no such group '%s' to switch to",
               group);
        return;
    }
    const char* dir = config_value(table, "server:log-dir");
    // Only a warning, since the server can start this way; the trouble comes when a log is cycled.
    if (!directory_writable_by(dir, uid, gr->gr_gid))
        report(c, true, where_of(c, "server:log-dir", MAIN_CONFIG_FILE),
               "log directory '%s' is not writable by %s: cycled and rotated logs cannot be made", dir, user);
}

// The port from ovwin.ini, or from 80 + server:portbase when it gives 80.
void check_port(checker* c, const symbol_table* base) {
    // The value is kept as text so that the message can show what was written; a missing entry
    // reads as "80".
    char text[64];
    (void)profile_read(SETTINGS_FILE, "PORT", "VALUE", "80", text, sizeof text);
    char* end = nullptr;
    long port = std::strtol(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // "8080" followed by blanks passes, "80x" stops at the x and is refused, and text without
    // digits leaves end at its start. The range test also catches numbers too large for strtol,
    // which come back as the largest long.
    if (end == text || (end && *end) || port < 1 || port > 65535) {
        report(c, false, SETTINGS_FILE, "[PORT] VALUE '%s' is not a port number from 1 to 65535", text);
        return;
    }
    // Any other port is used as given, so server:portbase has no part in it.
    if (port != 80) return;
    const char* base_text = config_value(base, "server:portbase");
    // A portbase of 8000 gives 80 + 8000 = 8080, while -80 gives 0 and is refused. Nothing may
    // follow the number here, not even a blank.
    long total = 80 + std::strtol(base_text, &end, 10);
    if (end == base_text || *end || total < 1 || total > 65535)
        report(c, false, where_of(c, "server:portbase", MAIN_CONFIG_FILE),
               "server:portbase '%s' does not give a port from 1 to 65535", base_text);
}

// The two roots: the settings, or the base host's keys while a setting is still the
// built-in name.
struct roots {
    char webpages[256];
    char cgi_bin[256];
};

void adopt_root(char* root, std::size_t size, const char* setting, const symbol_table* base, const char* key) {
    // A setting equal to the built-in name counts as not made, and the base host's key then
    // decides. A setting that differs wins over the key.
    const char* value = std::strcmp(setting, config_value(nullptr, key)) == 0 ? config_value(base, key) : setting;
    std::snprintf(root, size, "%s", value);
}

// A host's directory: its table's key, else the root.
void host_directory(char* out, std::size_t size, const symbol_table* table, const char* key, const char* root) {
    // Looks in the table directly, because config_value could answer with the built-in default and
    // hide that the host has no key of its own. A key set to empty text still counts as set.
    const symbol* sym = symtab_find(table, key);
    std::snprintf(out, size, "%s", sym && sym->value ? sym->value : root);
}

// The base host takes its directories straight from the roots, which already combine settings and
// keys; a virtual host may replace them with its own keys.
void check_host(checker* c, const char* where, const symbol_table* table, const roots& root, bool base) {
    char dir[256];
    if (base) {
        std::snprintf(dir, sizeof dir, "%s", root.webpages);
    } else {
        host_directory(dir, sizeof dir, table, "server:webpages", root.webpages);
    }
    check_directory(c, where_of(c, "server:webpages", where), "web-pages", dir);
    // The CGI directory may be missing as long as the host serves no CGI programs.
    if (config_value(table, "cgi:enabled")[0] == '1') {
        if (base) {
            std::snprintf(dir, sizeof dir, "%s", root.cgi_bin);
        } else {
            host_directory(dir, sizeof dir, table, "server:cgi-bin", root.cgi_bin);
        }
        check_directory(c, where_of(c, "server:cgi-bin", where), "CGI", dir);
    }
    // The base host's password file is left out here because check_configuration has tested the
    // one named by main_config.
    if (!base) check_passwords(c, table, where);
}

}  // namespace

int check_configuration(std::FILE* out) {
    checker c{out, 0, symtab_new()};
    if (!c.origins) {
        std::fprintf(out, "orvane: not enough memory\n");
        return 1;
    }
    // A missing or unreadable main file is counted, but the test goes on, so that one run shows as
    // many problems as possible.
    if (!file_present(MAIN_CONFIG_FILE)) {
        report(&c, false, MAIN_CONFIG_FILE, "not found");
    } else if (!scan_file(&c, MAIN_CONFIG_FILE, true)) {
        report(&c, false, MAIN_CONFIG_FILE, "cannot be read");
    }
    // A table that is already loaded is used as it is. One loaded here stays behind for the
    // caller, which has to free it.
    if (!main_config) load_main_configuration();
    if (main_config) {
        const char* defaults = config_value(main_config, "server:defaults");
        char file[256];
        std::snprintf(file, sizeof file, "%s", defaults);
        if (*file) {
            const char* found = path_search_file('r', "PATH", file, "");
            if (found) {
                char path[FILENAME_MAX];
                std::snprintf(path, sizeof path, "%s", found);
                if (!scan_file(&c, path, true)) report(&c, false, path, "cannot be read");
            } else if (std::strcmp(file, config_value(nullptr, "server:defaults")) != 0) {
                report(&c, false, where_of(&c, "server:defaults", MAIN_CONFIG_FILE), "defaults file '%s' not found", file);
            }
        }
        // A local object, so the test leaves the program's global settings untouched.
        panel_settings settings;
        settings_read(SETTINGS_FILE, &settings);
        check_port(&c, main_config);
        check_identity(&c, main_config);
        check_passwords(&c, main_config, MAIN_CONFIG_FILE);

        // The base host: orvane.cfg, the defaults file and the base-host file.
        check_named_file(&c, main_config, "server:base-host", true);
        roots root{};
        symbol_table* base = load_layered_config(nullptr, config_value(main_config, "server:base-host"));
        adopt_root(root.webpages, sizeof root.webpages, settings.webpages_setting, base, "server:webpages");
        adopt_root(root.cgi_bin, sizeof root.cgi_bin, settings.cgi_setting, base, "server:cgi-bin");
        if (base) check_host(&c, SETTINGS_FILE, base, root, true);
        symtab_free(base);

        constexpr std::string_view prefix = "virtual-hosts:";
        // Virtual hosts are ordinary keys of the main configuration, one per host, with the host's
        // file as the value.
        for (const symbol* sym = main_config->symbols; sym; sym = sym->next) {
            if (std::string_view(sym->name).substr(0, prefix.size()) != prefix) continue;
            const char* host_file = sym->value ? sym->value : "";
            char where[WHERE_MAX];
            std::snprintf(where, sizeof where, "%s", where_of(&c, sym->name, MAIN_CONFIG_FILE));
            if (!file_present(host_file)) {
                // The prefix has 14 characters, so "virtual-hosts:shop" is reported as "shop".
                report(&c, false, where, "virtual host '%s': file '%s' not found", sym->name + prefix.size(),
                       host_file);
                continue;
            }
            // A host's own lines are checked against its own keys only.
            symbol_table* kept = c.origins;
            // With the shared table, a key the host inherits would be blamed on a line of another
            // file. With a fresh one, where_of falls back to the host's file.
            c.origins = symtab_new();
            if (!c.origins) {
                // Without memory for a new table this host is skipped, and the old one is put back
                // for the hosts that follow.
                c.origins = kept;
                continue;
            }
            if (!scan_file(&c, host_file, true)) report(&c, false, host_file, "cannot be read");
            symbol_table* host = load_layered_config(nullptr, host_file);
            if (host) check_host(&c, host_file, host, root, false);
            symtab_free(host);
            // Freed only after check_host, which still reads it through where_of; then the shared
            // table returns for the next host.
            symtab_free(c.origins);
            c.origins = kept;
        }
    }
    symtab_free(c.origins);
    return c.problems;
}

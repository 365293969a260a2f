// URL classification and the mapping of a URL to a file.
#include "request/resolve.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "net/socklayer.h"
#include "request/defaults.h"
#include "request/settings.h"
#include "request/dirnames.h"
#include "request/statcache.h"
#include "util/dates.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/trace.h"
#include "util/url.h"

namespace {

constexpr std::size_t NAME_SIZE = 4096;       // work buffers for file names
constexpr std::size_t KEY_SIZE = 320;         // work buffers for configuration keys
constexpr int LANGUAGES_TRIED = 16;           // Accept-Language entries looked at, at most
constexpr int32_t LARGEST_FILE = 0x7FFFFFFF;  // file_size is signed 32-bit

const char* const ANY_HOST = "<any>";


// Copies `a` and `b` into `out` (`size` bytes). False when it does not fit.
bool join(char* out, std::size_t size, const char* a, const char* b) {
    std::size_t la = std::strlen(a);
    std::size_t lb = std::strlen(b);
    if (la + lb >= size) return false;
    std::memcpy(out, a, la);
    std::memcpy(out + la, b, lb + 1);
    return true;
}

// The configuration key `prefix` + `text`, lower-cased, in `key`. False when it does not fit.
bool make_key(char* key, const char* prefix, const char* text) {
    if (!join(key, KEY_SIZE, prefix, text)) return false;
    string_lower(key);
    return true;
}

// The symbol's value when it is a non-empty text, else null.
const char* value_of(const symbol* sym) { return sym && sym->value && sym->value[0] ? sym->value : nullptr; }

// server:cgi-url of the request's host.
const char* cgi_url_of(const http_request* request) {
    return request->settings ? request->settings->cgi_url : config_value(request->config, "server:cgi-url");
}

// The root with slashes for backslashes, "." and ".." resolved and no final "/" ("." when
// nothing is left); null when it is too long. Kept for the last root asked: the roots are the
// few directories of the virtual hosts and their aliases.
const char* cleaned_root(const char* root) {
    static char last_root[NAME_SIZE];
    static char last_clean[NAME_SIZE];
    static bool known = false;
    if (known && std::strcmp(root, last_root) == 0) return last_clean;
    char clean[NAME_SIZE];
    if (std::strlen(root) >= sizeof clean) return nullptr;
    std::strcpy(clean, root);
    string_replace_char(clean, '\\', '/');
    const char* resolved = path_resolve_dots(clean);
    if (!resolved) return nullptr;
    std::strcpy(clean, resolved);
    std::size_t length = std::strlen(clean);
    if (length > 1 && clean[length - 1] == '/') clean[--length] = '\0';
    if (!length) std::strcpy(clean, ".");
    std::strcpy(last_clean, clean);
    std::strcpy(last_root, root);
    known = true;
    return last_clean;
}

// The moment as local date and time, with one conversion: what timer_to_local_date and
// timer_to_local_time give (0 and 0 for timer 0; 19700101 and 0 when it cannot be converted).
void local_stamp(std::time_t timer, int32_t* date, int32_t* time) {
    *date = 0;
    *time = 0;
    if (timer == 0) return;
    std::tm tm;
    if (!localtime_r(&timer, &tm)) {
        *date = 19700101;
        return;
    }
    *date = static_cast<int32_t>((int64_t{tm.tm_year} + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
    *time = ((tm.tm_hour * 100 + tm.tm_min) * 100 + tm.tm_sec) * 100;
}

// What one status lookup says about a file name.
struct file_facts {
    bool exists;
    bool directory;
    bool readable;  // owner read bit, and a regular file or a directory
    off_t size;
    std::time_t modified;
    file_identity identity;
    bool kept;      // the status cache keeps it: found through plain directories, no link
};

file_facts examine(const char* name) {
    file_facts facts{};
    struct stat st;
    if (!name || !*name || status_cache_stat(name, &st, &facts.kept) != 0) return facts;
    facts.exists = true;
    facts.directory = S_ISDIR(st.st_mode);
    facts.readable = (st.st_mode & S_IRUSR) && (S_ISREG(st.st_mode) || facts.directory);
    facts.size = st.st_size;
    facts.modified = st.st_mtime;
    facts.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                      int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                      int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
    return facts;
}

bool ends_with_slash(const char* text) {
    std::size_t length = std::strlen(text);
    return length && text[length - 1] == '/';
}

// A readable name: a regular file or directory with the read bit, not a directory name
// written with a final "/" unless it is one.
bool readable(const char* name, const file_facts& facts) {
    if (!facts.readable) return false;
    return facts.directory || !ends_with_slash(name);
}

// Names that were found missing (no alternative either) lately, so that the next request
// for one looks at its directory's names first and, while the directory proves it missing
// still, needs no lookup of the name itself. Direct-mapped by the name's hash.
constexpr uint32_t MISSING_SLOTS = 64;
constexpr std::size_t MISSING_NAME_MAX = 256;
struct missing_name {
    uint32_t hash;
    uint32_t length;  // 0: free
    // The directory's names that proved, at the last lookup, that the name has no
    // alternative either (`settled`): while they stand unchanged, none is looked for.
    bool settled;
    listing state;      // names or none
    dev_t device;       // with names: the directory's identity and time stamps then
    ino_t inode;
    timespec modified;
    timespec changed;
    char name[MISSING_NAME_MAX];
};
missing_name missing_names[MISSING_SLOTS];
uint32_t missing_count = 0;

// A name with its length and hash, worked out once for the lookups of one mapping.
struct missing_key {
    const char* name;
    std::size_t length;
    uint32_t hash;
    bool hashed = false;

    explicit missing_key(const char* text) : name(text), length(std::strlen(text)), hash(0) {}
    uint32_t value() {
        if (!hashed) hash = name_hash(name, length);
        hashed = true;
        return hash;
    }

    // Eight bytes at a step: the names are long paths, looked up on every request for one.
    static uint32_t name_hash(const char* text, std::size_t size) {
        constexpr uint64_t MULTIPLIER = 0xFF51AFD7ED558CCDULL;
        uint64_t h = 0x9E3779B97F4A7C15ULL ^ size;
        std::size_t at = 0;
        for (; at + 8 <= size; at += 8) {
            uint64_t word;
            std::memcpy(&word, text + at, 8);
            h = (h ^ word) * MULTIPLIER;
            h ^= h >> 32;
        }
        uint64_t rest = 0;
        std::memcpy(&rest, text + at, size - at);
        h = (h ^ rest) * MULTIPLIER;
        h ^= h >> 29;
        return static_cast<uint32_t>(h);
    }
};

missing_name* missing_slot(missing_key& key) {
    uint32_t hash = key.value();
    missing_name& m = missing_names[hash % MISSING_SLOTS];
    return m.length == key.length && m.hash == hash && std::memcmp(m.name, key.name, key.length) == 0 ? &m : nullptr;
}

missing_name* known_missing(missing_key& key) { return missing_count ? missing_slot(key) : nullptr; }

missing_name* remember_missing(missing_key& key) {
    if (!key.length || key.length >= MISSING_NAME_MAX) return nullptr;
    missing_name& m = missing_names[key.value() % MISSING_SLOTS];
    if (!m.length) ++missing_count;
    m.hash = key.value();
    m.length = static_cast<uint32_t>(key.length);
    m.settled = false;
    std::memcpy(m.name, key.name, key.length + 1);
    return &m;
}

bool same_stamp(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The names of a directory kept by its identity and time stamps (those of one read for a
// single lookup, or of a directory changed just now, carry neither).
const name_dir* kept_names(const dir_names& names) {
    return names.state == listing::names && names.dir && names.dir->path[0] && names.dir->settled ? names.dir
                                                                                                   : nullptr;
}

// True when `names` are the ones that settled the name as having no alternative.
bool settled_by(const missing_name& m, const dir_names& names) {
    if (!m.settled || names.state != m.state) return false;
    if (names.state == listing::none) return true;
    const name_dir* d = kept_names(names);
    return d && d->device == m.device && d->inode == m.inode && same_stamp(d->modified, m.modified) &&
           same_stamp(d->changed, m.changed);
}

// Notes that `names` proved the name to have no alternative: a directory that does not
// exist, or one whose names are kept (its time stamps lie far enough in the past that a
// change would move them).
void settle(missing_name& m, const dir_names& names) {
    m.settled = false;
    m.state = names.state;
    if (names.state == listing::none) {
        m.settled = true;
        return;
    }
    const name_dir* d = kept_names(names);
    if (!d) return;
    m.device = d->device;
    m.inode = d->inode;
    m.modified = d->modified;
    m.changed = d->changed;
    m.settled = true;
}

void forget_missing(missing_name* m) {
    m->length = 0;
    --missing_count;
}

// The status of `name`, unless the directory's names (looked at when not yet) prove it missing.
file_facts examine_in(const char* name, dir_names& names) {
    if (names.state == listing::not_looked) names = names_of_directory(name);
    if (names.absent(leaf_of(name, names))) return file_facts{};
    return examine(name);
}

// The alternatives of a name known not to be readable itself (find_alternative's search);
// `names` are those of its directory (looked at now when not yet). *by_names (when given)
// tells whether the directory's names alone answered the search: no candidate needed a
// status lookup, and no language variant was there.
char* other_alternative(const http_request* request, const char* name, dir_names& names,
                        file_facts* found_facts, bool* by_names = nullptr);

// Writes `path` with '%', '?', '#' and the characters full_server_url escapes written as %XX,
// so that a decoded path can become part of a URL again. False when it does not fit.
bool escape_path(char* out, std::size_t size, const char* path) {
    static const char hex[] = "0123456789ABCDEF";
    std::size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        bool escape = *p <= ' ' || *p >= 0x7F || *p == '%' || *p == '?' || *p == '#' || *p == '"' ||
                      *p == '<' || *p == '>';
        if (n + (escape ? 3 : 1) >= size) return false;
        if (escape) {
            out[n++] = '%';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 15];
        } else {
            out[n++] = static_cast<char>(*p);
        }
    }
    out[n] = '\0';
    return true;
}

char* resolve_name(const symbol_table* config, const request_settings* settings, const char* webpages_dir,
                   const char* cgi_dir, const char* url, const char* cgi_url);

// The length of the root that began the name resolve_name made last (0: none).
std::size_t mapped_root_length = 0;

// With security:safepaths "1" a name served as a page must not leave its root (the first
// `root_length` bytes of it) through a symbolic link: its real path lies in the root's real
// path. The root itself, and a status the cache keeps (`kept`: found through plain
// directories, no link among them), need no further look.
bool within_root(const http_request* request, const char* name, std::size_t root_length, bool kept) {
    std::size_t length = std::strlen(name);
    if (!root_length || length <= root_length || (length == root_length + 1 && name[length - 1] == '/')) return true;
    if (kept || config_value(request->config, "security:safepaths")[0] != '1') return true;
    // The root's real path is looked up each time: a root that is itself a link may be
    // pointed elsewhere while the server runs.
    char root[NAME_SIZE];
    char real_root[PATH_MAX];
    char real[PATH_MAX];
    if (root_length >= sizeof root) return false;
    std::memcpy(root, name, root_length);
    root[root_length] = '\0';
    if (!::realpath(root, real_root) || !::realpath(name, real)) return false;
    std::size_t real_root_length = std::strlen(real_root);
    if (real_root_length == 1) return true;  // the root is "/"
    return std::strncmp(real, real_root, real_root_length) == 0 &&
           (real[real_root_length] == '/' || real[real_root_length] == '\0');
}

// The request whose check read the notification queue last, with the file name it mapped to;
// cleared by every mapping.
const http_request* names_checked_for = nullptr;
const char* names_checked_name = nullptr;
// The request whose mapping took an alternative name last, with that name.
const http_request* alternative_for = nullptr;
const char* alternative_name = nullptr;

// Maps the URL to `file_name` as map_url_to_file does and keeps what the final status lookup
// of the name found, so that request_check_file needs no second one.
char* map_url(http_request* request, file_facts* facts) {
    names_checked_for = nullptr;
    names_checked_name = nullptr;
    alternative_for = nullptr;
    alternative_name = nullptr;
    heap_free_ptr(&request->path_info);
    heap_free_ptr(&request->script_path);
    heap_free_ptr(&request->script_name);
    heap_free_ptr(&request->file_name);
    *facts = file_facts{};
    if (!request->url) return nullptr;
    request->file_name = request_own(request, resolve_name(request->config, request->settings, request->webpages_dir,
                                                           request->cgi_dir, request->url, cgi_url_of(request)));
    char* name = request->file_name;
    if (!name) return nullptr;

    if (request->kind == KIND_CGI) {
        // The program is the component after the longest prefix that is a directory.
        for (char* slash = std::strrchr(name, '/'); slash; ) {
            *slash = '\0';
            bool directory = slash > name && path_is_directory(name);
            if (directory) {
                char* program_end = std::strchr(slash + 1, '/');
                const char* extra = program_end ? program_end : "";
                request->path_info = request_own(request, heap_strdup(nullptr, extra));
                request->script_path = request_own(request, heap_strdup(nullptr, name));
                std::size_t url_length = std::strlen(request->url);
                std::size_t extra_length = std::strlen(extra);
                request->script_name = request_own(
                    request, heap_strndup(nullptr, request->url, url_length > extra_length ? url_length - extra_length : 0));
                if (program_end) *program_end = '\0';
                *slash = '/';
                break;
            }
            char* before = slash;
            *slash = '/';
            while (before > name && before[-1] != '/') --before;
            slash = before > name ? before - 1 : nullptr;
        }
    } else if (request->kind == KIND_FILTER) {
        const char* program = filter_program(request);
        request->script_name = request_own(request, heap_strdup(nullptr, program ? program : ""));
        request->path_info = request_own(request, heap_strdup(nullptr, ""));
        const char* last = std::strrchr(name, '/');
        request->script_path =
            request_own(request, heap_strndup(nullptr, name, last ? static_cast<std::size_t>(last - name) : 0));
    }

    if (ends_with_slash(name)) {
        *facts = examine(name);
        return name;
    }
    // A name found missing lately is looked for in its directory's names first: while they
    // prove it missing still, the name needs no lookup of its own.
    bool cgi = request->kind == KIND_CGI;
    missing_key key(name);
    missing_name* missing_before = cgi ? nullptr : known_missing(key);
    dir_names names;
    *facts = missing_before ? examine_in(name, names) : examine(name);
    // Only a CGI URL can name a program that is not itself a readable file (test for test.exe).
    if (readable(name, *facts) || (cgi && file_is_runnable(name))) {
        if (missing_before) forget_missing(missing_before);
        return name;
    }
    // Its directory's names proved it has no alternative when it was last looked for, and
    // they stand as they were: none is looked for again.
    if (missing_before && !facts->exists && settled_by(*missing_before, names)) return request->file_name;
    file_facts found{};
    bool by_names = false;
    char* alternative = other_alternative(request, name, names, &found, &by_names);
    if (alternative) {
        if (missing_before) forget_missing(missing_before);
        heap_free(request->file_name);
        request->file_name = request_own(request, alternative);
        *facts = found;
        alternative_for = request;
        alternative_name = request->file_name;
    } else if (!cgi && !facts->exists && (names.state == listing::names || names.state == listing::none)) {
        // Its directory's names can prove it missing next time.
        missing_name* m = missing_before ? missing_before : remember_missing(key);
        if (m && by_names) settle(*m, names);
        if (m && !by_names) m->settled = false;
    }
    return request->file_name;
}

}  // namespace

const symbol* find_alias(const symbol_table* table, const char* url, const char* section, const char** rest) {
    if (!table || !url || !section) return nullptr;
    const symbol* head = symtab_find(table, section);
    if (!head) return nullptr;
    const char* path = url[0] == '/' ? url + 1 : url;
    std::size_t path_length = std::strlen(path);
    std::size_t section_length = std::strlen(section);
    for (const symbol* sym = head->next; sym; sym = sym->next) {
        if (std::strncmp(sym->name, section, section_length) != 0) break;
        if (sym->name[section_length] != ':') continue;
        const char* key = sym->name + section_length + 1;
        if (key[0] == '/') ++key;
        std::size_t key_length = std::strlen(key);
        if (key_length > path_length) continue;
        if (string_compare_nocase_n(path, key, key_length) != 0) continue;
        if (path[key_length] != '/' && path[key_length] != '\0') continue;
        if (rest) *rest = path + key_length;
        return sym;
    }
    return nullptr;
}

const char* find_extension_agent(http_request* request) {
    const char* url = request->url;
    if (!url) return nullptr;
    const char* agent = nullptr;
    const char* rest = nullptr;
    const char* host = request->host_name ? request->host_name : ANY_HOST;
    // Without wsx keys in the host's table or agents registered, no URL is an agent's.
    bool own = request->config && (!request->settings || request->settings->extension_agents);
    bool registered = wsx_table && wsx_table->symbols;
    if (!own && !registered) return nullptr;
    const symbol* sym = own ? find_alias(request->config, url, "wsx", &rest) : nullptr;
    if (!value_of(sym) && registered) sym = find_alias(wsx_table, url, host, &rest);
    if (!value_of(sym) && registered && request->host_specific) sym = find_alias(wsx_table, url, ANY_HOST, &rest);
    if (value_of(sym)) {
        agent = sym->value;
    } else if (request->extension) {
        char key[KEY_SIZE];
        rest = url;
        if (own && make_key(key, "wsx:", request->extension))
            agent = value_of(symtab_find(request->config, key));
        if (!agent && registered) {
            char prefix[KEY_SIZE];
            if (join(prefix, sizeof prefix, host, ":") && make_key(key, prefix, request->extension))
                agent = value_of(symtab_find(wsx_table, key));
            if (!agent && request->host_specific && make_key(key, "<any>:", request->extension))
                agent = value_of(symtab_find(wsx_table, key));
        }
    }
    if (!agent) return nullptr;
    heap_free_ptr(&request->path_info);
    heap_free_ptr(&request->wsx_agent);
    request->path_info = request_own(request, heap_strdup(nullptr, rest));
    request->wsx_agent = request_own(request, heap_strdup(nullptr, agent));
    return request->wsx_agent;
}

const char* filter_program(const http_request* request) {
    const char* extension = request->extension;
    if (!extension || !*extension) return nullptr;
    if (request->settings && !request->settings->filters) return nullptr;
    char key[KEY_SIZE];
    const char* program = "";
    if (make_key(key, "filter:", extension)) program = config_value(request->config, key);
    if (!*program && extension[0] == '.' && make_key(key, "filter:", extension + 1))
        program = config_value(request->config, key);
    return *program ? program : nullptr;
}

int request_classify(http_request* request) {
    request->kind = KIND_FILE;
    const char* url = request->url;
    if (!url || url[0] != '/') return CLASS_REFUSED;
    if (find_extension_agent(request)) {
        request->kind = KIND_EXTENSION;
        return CLASS_EXTENSION;
    }
    if (filter_program(request)) {
        request->kind = KIND_FILTER;
        return CLASS_FILTER;
    }
    if (request->extension && std::strcmp(request->extension, ".map") == 0) return CLASS_MAP;
    const request_settings* settings = request->settings;
    const char* cgi_url = cgi_url_of(request);
    std::size_t cgi_length = std::strlen(cgi_url);
    bool cgi = false;
    if (cgi_length) {
        bool wildcard = settings ? settings->cgi_wildcard != 0 : config_flag(request->config, "cgi:wildcard");
        cgi = std::strncmp(url, cgi_url, cgi_length) == 0 || (wildcard && std::strstr(url, cgi_url));
    }
    if (!cgi && (!settings || settings->cgi_aliases)) cgi = find_alias(request->config, url, "cgi-alias") != nullptr;
    if (!cgi) return CLASS_FILE;
    request->kind = KIND_CGI;
    bool enabled = settings ? settings->cgi_enabled != 0 : config_flag(request->config, "cgi:enabled");
    return enabled ? CLASS_CGI : CLASS_REFUSED;
}

namespace {

// resolve_uri, with the sections `config` has when the host's settings tell (null: looked up).
char* resolve_name(const symbol_table* config, const request_settings* settings, const char* webpages_dir,
                   const char* cgi_dir, const char* url, const char* cgi_url) {
    if (!url) return nullptr;
    // The trace lines cost nothing while the trace is off (their arguments are not made).
    const bool tracing = trace_enabled();
    if (tracing) trace("Resolving URI: %s", url);
    mapped_root_length = 0;
    if ((!settings || settings->extension_agents) && find_alias(config, url, "wsx")) return heap_strdup(nullptr, url);

    const char* rest = nullptr;
    const char* root = nullptr;
    const char* path = url;
    const symbol* alias = !settings || settings->cgi_aliases ? find_alias(config, url, "cgi-alias", &rest) : nullptr;
    if (!alias && (!settings || settings->aliases)) alias = find_alias(config, url, "alias", &rest);
    if (alias) {
        if (tracing) trace("- using alias: %s=%s", alias->name, alias->value ? alias->value : "");
        root = alias->value;
        path = rest;
    } else {
        root = webpages_dir;
        std::size_t cgi_length = cgi_url ? std::strlen(cgi_url) : 0;
        if (cgi_length && std::strncmp(url, cgi_url, cgi_length) == 0 && url[cgi_length] == '/') {
            path = url + cgi_length;
            root = cgi_dir;
            if (tracing) trace("- in specific CGI directory %s", root ? root : "");
        } else {
            if (tracing) trace("- URL is in webpages directory %s", root ? root : "");
        }
    }
    // An empty root is the current directory: a URL never reaches the file system's root.
    if (!root || !*root) root = ".";
    if (tracing) trace("- URI=%s, rootdir=%s", path, root);

    const char* clean_root = cleaned_root(root);
    if (!clean_root) return nullptr;
    mapped_root_length = std::strlen(clean_root);

    // The path is resolved under its own "/" so that no run of dots climbs out of the root.
    std::size_t path_length = std::strlen(path);
    bool slash = path[0] == '/';
    if (path_length + (slash ? 0 : 1) >= NAME_SIZE) return nullptr;
    if (path[0] != '.' && !std::strstr(path, "/.") && !std::strchr(path, '\\')) {
        // Nothing to resolve: the root, "/" and the path as they stand.
        std::size_t root_length = std::strlen(clean_root);
        std::size_t tail_length = path_length ? path_length + (slash ? 0 : 1) : 0;
        if (root_length + tail_length + 1 > HEAP_BLOCK_MAX) return nullptr;
        auto* name = static_cast<char*>(heap_alloc(nullptr, root_length + tail_length + 1));
        if (!name) return nullptr;
        std::memcpy(name, clean_root, root_length);
        if (tail_length) {
            name[root_length] = '/';
            std::memcpy(name + root_length + tail_length - path_length, path, path_length);
        }
        name[root_length + tail_length] = '\0';
        if (tracing) trace("- translated file name: %s", name);
        return name;
    }
    const char* resolved = nullptr;
    char clean_path[NAME_SIZE];
    if (!join(clean_path, sizeof clean_path, slash ? "" : "/", path)) return nullptr;
    if (std::strstr(clean_path, "/.") || std::strchr(clean_path, '\\')) {
        string_replace_char(clean_path, '\\', '/');
        resolved = path_resolve_dots(clean_path);
        if (!resolved) return nullptr;
        std::strcpy(clean_path, resolved);
    }
    const char* tail = clean_path;
    if (!*path) tail = "";  // the root itself
    char* name = string_concat_new(nullptr, clean_root, tail);
    if (name && tracing) trace("- translated file name: %s", name);
    return name;
}

}  // namespace

char* resolve_uri(const symbol_table* config, const char* webpages_dir, const char* cgi_dir, const char* url,
                  const char* cgi_url) {
    return resolve_name(config, nullptr, webpages_dir, cgi_dir, url, cgi_url);
}

char* map_url_to_file(http_request* request) {
    file_facts facts;
    return map_url(request, &facts);
}

char* find_alternative(const http_request* request, const char* name) {
    if (!name) return nullptr;
    file_facts facts = examine(name);
    if (readable(name, facts)) return heap_strdup(nullptr, name);
    dir_names names;
    return other_alternative(request, name, names, &facts);
}

namespace {

constexpr int VARIANTS_MAX = 32;       // language variants of one name looked at, at most
constexpr std::size_t TAIL_MAX = 80;   // ".htm.en" and the like, after the base name

// One language variant of a name: what follows the base name, and its place among the
// forms (the first extension before the second, "." before "_").
struct variant {
    char tail[TAIL_MAX];
    uint16_t language_at;  // offset of the language in `tail`
    uint16_t rank;
    const char* language() const { return tail + language_at; }
};
struct variant_list {
    variant items[VARIANTS_MAX];
    int count = 0;
};

// The variants of `base` (a path; its last component is the name) for the two candidate
// extensions (the second may be null; an empty one drops its "."), sorted by name; `names`
// are those of its directory.
void find_variants(const char* base, const char* const extensions[2], const dir_names& names,
                   variant_list* out) {
    out->count = 0;
    const char* slash = std::strrchr(base, '/');
    std::string_view leaf = slash ? slash + 1 : base;
    char directory[NAME_SIZE];
    if (directory_of(base, directory, sizeof directory) == SIZE_MAX) return;
    for_each_name(names, directory, leaf, [&](std::string_view name) {
        if (name.size() <= leaf.size() || name.compare(0, leaf.size(), leaf) != 0) return;
        std::string_view rest = name.substr(leaf.size());
        for (int e = 0; e < 2; ++e) {
            if (!extensions[e]) continue;
            std::string_view ext = extensions[e];
            std::size_t skip = 0;
            if (!ext.empty()) {
                if (rest.size() <= ext.size() + 1 || rest[0] != '.' || rest.compare(1, ext.size(), ext) != 0) continue;
                skip = ext.size() + 1;
            }
            char separator = rest[skip];
            std::string_view language = rest.substr(skip + 1);
            if ((separator != '.' && separator != '_') || language.empty() || rest.size() >= TAIL_MAX) continue;
            if (language.find('.') != std::string_view::npos || language.find('_') != std::string_view::npos) continue;
            if (out->count == VARIANTS_MAX) break;
            variant& v = out->items[out->count++];
            std::memcpy(v.tail, rest.data(), rest.size());
            v.tail[rest.size()] = '\0';
            v.language_at = static_cast<uint16_t>(skip + 1);
            v.rank = static_cast<uint16_t>(e * 2 + (separator == '_' ? 1 : 0));
            break;
        }
    });
    std::sort(out->items, out->items + out->count,
              [](const variant& a, const variant& b) { return std::strcmp(a.tail, b.tail) < 0; });
}

// The languages of an Accept-Language value, highest q first (ties in the order given);
// those with q=0 are left out.
struct language_entry {
    char tag[64];
    uint16_t quality;  // q times 1000
};
struct language_list {
    language_entry items[LANGUAGES_TRIED];
    int count = 0;
};

uint16_t quality_of(std::string_view parameters) {
    // ";q=0.5" among the parameters; 1 when absent.
    for (std::size_t at = parameters.find(';'); at != std::string_view::npos; at = parameters.find(';', at + 1)) {
        std::size_t p = at + 1;
        while (p < parameters.size() && char_is_blank(parameters[p])) ++p;
        if (p + 1 >= parameters.size() || (parameters[p] != 'q' && parameters[p] != 'Q') || parameters[p + 1] != '=')
            continue;
        p += 2;
        unsigned value = 0;
        if (p < parameters.size() && parameters[p] == '1') return 1000;
        if (p < parameters.size() && parameters[p] == '0') ++p;
        if (p < parameters.size() && parameters[p] == '.') {
            unsigned scale = 100;
            for (++p; p < parameters.size() && char_is_digit(parameters[p]) && scale; ++p, scale /= 10)
                value += static_cast<unsigned>(parameters[p] - '0') * scale;
        }
        return static_cast<uint16_t>(value);
    }
    return 1000;
}

void accepted_languages(const char* field, language_list* out) {
    out->count = 0;
    std::string_view rest = field;
    while (!rest.empty() && out->count < LANGUAGES_TRIED) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        std::size_t semicolon = item.find(';');
        std::string_view tag = item.substr(0, semicolon);
        while (!tag.empty() && char_is_blank(tag.front())) tag.remove_prefix(1);
        while (!tag.empty() && char_is_blank(tag.back())) tag.remove_suffix(1);
        // A language names a variant of this file, never another directory.
        if (tag.empty() || tag.size() >= sizeof out->items[0].tag || tag.find('/') != std::string_view::npos ||
            tag.find('\\') != std::string_view::npos || tag.front() == '.')
            continue;
        uint16_t quality = semicolon == std::string_view::npos ? 1000 : quality_of(item.substr(semicolon));
        if (quality == 0) continue;
        language_entry& entry = out->items[out->count++];
        std::memcpy(entry.tag, tag.data(), tag.size());
        entry.tag[tag.size()] = '\0';
        entry.quality = quality;
    }
    std::stable_sort(out->items, out->items + out->count,
                     [](const language_entry& a, const language_entry& b) { return a.quality > b.quality; });
}

char* other_alternative(const http_request* request, const char* name, dir_names& names,
                        file_facts* found_facts, bool* by_names) {
    trace("Look for alternatives for: %s", name);
    if (names.state == listing::not_looked) names = names_of_directory(name);
    bool answered = names.state == listing::names || names.state == listing::none;
    if (by_names) *by_names = false;

    char base[NAME_SIZE];
    if (std::strlen(name) >= sizeof base) return nullptr;
    std::strcpy(base, name);
    const char* extension = "";
    char* dot = std::strrchr(base, '.');
    if (dot && !std::strchr(dot, '/')) {
        *dot = '\0';
        extension = dot + 1;
    }
    bool htm = std::strcmp(extension, "htm") == 0 || std::strcmp(extension, "html") == 0;
    const char* extensions[2] = {htm ? "htm" : extension, htm ? "html" : nullptr};

    char candidate[NAME_SIZE];
    auto try_name = [&](const char* text) -> char* {
        if (std::strcmp(text, name) == 0) return nullptr;  // looked at already
        trace(" - trying %s", text);
        if (names.absent(leaf_of(text, names))) return nullptr;
        answered = false;
        file_facts found = examine(text);
        if (!readable(text, found)) return nullptr;
        *found_facts = found;
        return heap_strdup(nullptr, text);
    };
    if (htm) {
        std::size_t base_length = std::strlen(base);
        for (const char* ext : extensions) {
            std::size_t ext_length = std::strlen(ext);
            if (base_length + 1 + ext_length >= sizeof candidate) continue;  // <base>.<ext> does not fit
            std::memcpy(candidate, base, base_length);
            candidate[base_length] = '.';
            std::memcpy(candidate + base_length + 1, ext, ext_length + 1);
            if (char* found = try_name(candidate)) return found;
        }
    }

    // Language variants: names of the form <base>.<extension><"." or "_"><language>, found
    // in the file's directory.
    variant_list variants;
    find_variants(base, extensions, names, &variants);
    if (!variants.count) {
        if (by_names) *by_names = answered;
        return nullptr;
    }
    language_list wanted;
    accepted_languages(request_field(request, "accept-language"), &wanted);
    for (int i = 0; i < wanted.count; ++i) {
        const variant* best = nullptr;
        for (int v = 0; v < variants.count; ++v) {
            const variant& candidate_variant = variants.items[v];
            if (std::strcmp(wanted.items[i].tag, "*") != 0 &&
                string_compare_nocase(candidate_variant.language(), wanted.items[i].tag) != 0)
                continue;
            if (!best || candidate_variant.rank < best->rank) best = &candidate_variant;
        }
        if (!best) continue;
        if (std::snprintf(candidate, sizeof candidate, "%s%s", base, best->tail) >= static_cast<int>(sizeof candidate))
            continue;
        if (char* found = try_name(candidate)) return found;
    }
    // No language asked for is there: the first variant (by name) rather than nothing.
    for (int v = 0; v < variants.count; ++v) {
        if (std::snprintf(candidate, sizeof candidate, "%s%s", base, variants.items[v].tail) >=
            static_cast<int>(sizeof candidate))
            continue;
        if (char* found = try_name(candidate)) return found;
    }
    return nullptr;
}

}  // namespace

bool request_names_checked(const http_request* request) {
    bool checked = names_checked_for == request && names_checked_name && request->file_name == names_checked_name;
    names_checked_for = nullptr;
    names_checked_name = nullptr;
    return checked;
}

namespace {

// The same for the directory that holds `name`.
bool directory_within_root(const http_request* request, const char* name, std::size_t root_length) {
    const char* slash = std::strrchr(name, '/');
    if (!slash || static_cast<std::size_t>(slash - name) <= root_length) return true;
    char directory[NAME_SIZE];
    std::size_t length = static_cast<std::size_t>(slash - name);
    if (length >= sizeof directory) return false;
    std::memcpy(directory, name, length);
    directory[length] = '\0';
    return within_root(request, directory, root_length, status_cache_keeps(directory));
}

}  // namespace

int request_alternative_url(const http_request* request, char** url) {
    *url = nullptr;
    if (alternative_for != request || !alternative_name || request->file_name != alternative_name || !request->url)
        return 0;
    const char* url_slash = std::strrchr(request->url, '/');
    if (!url_slash) return 0;
    const char* name_slash = std::strrchr(request->file_name, '/');
    const char* base = name_slash ? name_slash + 1 : request->file_name;
    char* directory = heap_strndup(nullptr, request->url, static_cast<std::size_t>(url_slash - request->url + 1));
    *url = directory ? string_concat_new(nullptr, directory, base) : nullptr;
    heap_free(directory);
    return *url ? 1 : -1;
}

int request_check_file(http_request* request) {
    file_facts facts;
    uint64_t queue_reads = dirnames_queue_reads();
    bool mapped = map_url(request, &facts) != nullptr;
    if (mapped && dirnames_queue_reads() != queue_reads) {
        names_checked_for = request;
        names_checked_name = request->file_name;
    }
    if (!mapped) {
        trace("- insufficient memory");
        request->status = STATUS_OVERLOADED;
        return CHECK_ERROR;
    }
    const char* name = request->file_name;
    request->file_date = 0;
    request->file_time = 0;
    if (facts.exists) local_stamp(facts.modified, &request->file_date, &request->file_time);
    bool can_read = readable(name, facts);

    if (request->kind == KIND_CGI) {
        if (!facts.directory && file_is_runnable(name)) {
            trace("- CGI request refers to an executable file");
            request->status = STATUS_OK;
            return CHECK_PROGRAM;
        }
        if (can_read && !facts.directory) {
            if (!config_flag(request->config, "cgi:mixed-url")) {
                // Not a program and plain files are not served under CGI URLs here.
                trace("- CGI request refers to a file that is not a program");
                request->status = STATUS_FORBIDDEN;
                return CHECK_ERROR;
            }
            trace("- CGI request refers to a resources file");
            request->kind = KIND_FILE;
        }
    }
    if (can_read && request->kind != KIND_CGI && !within_root(request, name, mapped_root_length, facts.kept)) {
        trace("- request refers to an illegal filename");
        request->status = STATUS_FORBIDDEN;
        return CHECK_ERROR;
    }
    if (facts.directory) {
        request->kind = KIND_FILE;
        if (ends_with_slash(request->url)) {
            trace("- request refers to a directory name");
            return CHECK_DIRECTORY;
        }
        char escaped[SERVER_URL_SIZE];
        char target[SERVER_URL_SIZE];
        if (!escape_path(escaped, sizeof escaped, request->url)) {
            request->status = STATUS_OVERLOADED;
            return CHECK_ERROR;
        }
        // The query goes with the redirect, as the client sent it.
        char suffix[SERVER_URL_SIZE];
        int n = std::snprintf(suffix, sizeof suffix, "/%s%s", request->query ? "?" : "",
                              request->query ? request->query : "");
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof suffix) {
            request->status = STATUS_OVERLOADED;
            return CHECK_ERROR;
        }
        full_server_url(request, target, escaped, suffix);
        char* moved = heap_strdup(nullptr, target);
        if (!moved) {
            trace("- insufficient memory");
            request->status = STATUS_OVERLOADED;
            return CHECK_ERROR;
        }
        heap_free(request->url);
        request->url = request_own(request, moved);
        request->extension = nullptr;
        trace("- request redirected to %s", request->url);
        request->status = STATUS_FOUND;
        return CHECK_ERROR;
    }
    if (!can_read) {
        // A file a PUT would make: its directory must not leave the root either.
        if (request->method == METHOD_PUT && !directory_within_root(request, name, mapped_root_length)) {
            trace("- request refers to an illegal filename");
            request->status = STATUS_FORBIDDEN;
            return CHECK_ERROR;
        }
        if (trace_enabled()) trace("- requested file '%s' not found", name);
        request->status = STATUS_NOT_FOUND;
        return CHECK_NOT_FOUND;
    }
    if (facts.size > LARGEST_FILE && request->kind == KIND_FILE) {
        trace("- request refers to an illegal filename");
        request->status = STATUS_FORBIDDEN;
        return CHECK_ERROR;
    }
    // The safe-path test is that the file exists, which a readable file does.
    if (trace_enabled()) trace("- request refers to a normal readable file");
    request->status = STATUS_OK;
    if (request->kind == KIND_FILE) {
        request->file_size = static_cast<int32_t>(facts.size);
        request->file_id = facts.identity;
    }
    return CHECK_FILE;
}

char* full_server_url(const http_request* request, char* buffer, const char* path, const char* suffix) {
    static const char hex[] = "0123456789ABCDEF";
    std::size_t n = 0;
    auto put = [&](const char* text) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
            bool escape = *p <= ' ' || *p >= 0x7F || *p == '"' || *p == '<' || *p == '>';
            if (n + (escape ? 3 : 1) >= SERVER_URL_SIZE) return;
            if (escape) {
                buffer[n++] = '%';
                buffer[n++] = hex[*p >> 4];
                buffer[n++] = hex[*p & 15];
            } else {
                buffer[n++] = static_cast<char>(*p);
            }
        }
    };
    if (!path) path = "";
    if (url_has_scheme(path)) {
        put(path);
        buffer[n] = '\0';
        return buffer;
    }
    const char* host = config_flag(request->config, "server:translate")
                           ? server_host_name(request)
                           : local_address(static_cast<sock_t>(request->socket));
    // A connection through the SSL agent is sent back to the HTTPS port (443 goes unsaid).
    bool secure = request->secure != 0;
    put(secure ? "https://" : "http://");
    put(host);
    if ((secure ? request->port != 443 : request->port > 80) && !std::strchr(host, ':')) {
        char port[8];
        std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(request->port));
        put(port);
    }
    if (path[0] != '/') put("/");
    put(path);
    if (suffix) put(suffix);
    buffer[n] = '\0';
    return buffer;
}

const char* server_host_name(const http_request* request) {
    const char* name = config_value(request->config, "server:hostname");
    if (*name) return name;
    name = request_field(request, "host");
    if (*name) return name;
    return host_name();
}

// CGI programs and filters: files, command line, environment, start, polling and end,
// and the parsing of a program's output header.
#include "request/cgi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/socklayer.h"
#include "request/defaults.h"
#include "request/resolve.h"
#include "request/response.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/process.h"
#include "util/strings.h"
#include "util/trace.h"
#include "util/url.h"

namespace {

constexpr uint16_t CGI_ERROR_RESOURCES = 1;   // "Insufficient resources to run this CGI program"
constexpr uint16_t CGI_ERROR_STDIN = 3;       // "Cannot create stdin stream for CGI"
constexpr uint16_t CGI_ERROR_NO_PROCESS = 4;  // "Cannot create CGI process - program not found"
constexpr uint16_t CGI_ERROR_INTERRUPTED = 6; // "CGI process was interrupted before ending"
constexpr uint16_t CGI_ERROR_INTERNAL = 7;    // "Internal server error while running CGI"

constexpr char ESCAPED_BLANK = 27;
constexpr std::size_t OUTPUT_LINE_MAX = 4096;  // longest header line of a program's output
// Header bytes of a program's output kept for the response: what the response buffer
// holds beside the status line and the fields the server adds itself.
constexpr std::size_t CGI_HEADER_MAX = RESPONSE_BUFFER_SIZE - 1024;

uint16_t temp_counter = 0;

// ---- Temporary files ----------------------------------------------------------------------

// The temporary directory made absolute, with a trailing "/"; "" when there is none.
bool temp_directory(const http_request* request, char* out, std::size_t size) {
    const char* dir = config_value(request->config, "server:temp-dir");
    char cwd[PATH_MAX];
    bool named = *dir && path_is_directory(dir);
    // An absolute directory needs no working directory (this runs for every temporary file).
    if ((!named || dir[0] != '/') && !getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    int n;
    if (named) {
        std::size_t length = std::strlen(dir);
        const char* slash = dir[length - 1] == '/' ? "" : "/";
        n = dir[0] == '/' ? std::snprintf(out, size, "%s%s", dir, slash)
                          : std::snprintf(out, size, "%s/%s%s", cwd, dir, slash);
    } else {
        n = std::snprintf(out, size, "%s/", cwd);
    }
    return n > 0 && static_cast<std::size_t>(n) < size;
}

char* next_temp_name(const char* dir, const char* extension) {
    if (++temp_counter > 10000) temp_counter = 1;
    char name[PATH_MAX + 32];
    std::snprintf(name, sizeof name, "%spipe%04u.%s", dir, static_cast<unsigned>(temp_counter),
                  extension ? extension : "");
    return heap_strdup(nullptr, name);
}

// Writes all the bytes; false when a write fails.
bool write_all(int fd, const char* data, std::size_t length) {
    while (length) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// A temporary file name of the request's own is deleted unless cgi:debug keeps it.
void remove_temp(const http_request* request, char** name) {
    if (!*name) return;
    if (!config_flag(request->config, "cgi:debug")) (void)file_remove(*name);
    heap_free_ptr(name);
}

// ---- Environment --------------------------------------------------------------------------

// Marks the variables that a request's own fields may not replace.
int protected_mark;

// NAME form: upper case, every character other than a letter or digit "_".
void env_name(char* out, std::size_t size, const char* prefix, const char* name) {
    int n = std::snprintf(out, size, "%s%s", prefix ? prefix : "", name);
    if (n < 0) out[0] = '\0';
    for (char* p = out; *p; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z')
            *p = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            *p = '_';
    }
}

// Names a request field may never make, whatever the prefixes: the server's fixed variables,
// and what the loader, the C library, shells and interpreters read.
bool reserved_name(std::string_view name) {
    static constexpr std::string_view exact[] = {
        "SERVER_SOFTWARE", "SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL", "GATEWAY_INTERFACE",
        "REQUEST_METHOD", "SCRIPT_PATH", "SCRIPT_NAME", "SCRIPT_FILENAME", "CONTENT_TYPE", "CONTENT_LENGTH",
        "REMOTE_USER", "REMOTE_HOST", "REMOTE_ADDR", "AUTH_TYPE", "PATH_INFO", "PATH_TRANSLATED", "CGI_ROOT",
        "CGI_URL", "DOCUMENT_ROOT", "QUERY_STRING", "REQUEST_URI", "CGI_STDIN", "CGI_STDOUT", "CGI_STDERR",
        "HTTPS", "REDIRECT_STATUS", "HTTP_PROXY", "HTTP_AUTHORIZATION", "PATH", "IFS", "ENV", "BASH_ENV",
        "SHELLOPTS", "BASHOPTS", "PS4", "CDPATH", "HOME", "SHELL", "USER", "LOGNAME", "TMPDIR", "TZ", "TZDIR",
        "LANG", "LANGUAGE", "GCONV_PATH", "LOCPATH", "NLSPATH", "HOSTALIASES", "RES_OPTIONS", "LOCALDOMAIN",
        "PERLLIB", "PERL5LIB", "PERL5OPT", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONINSPECT",
        "RUBYLIB", "RUBYOPT", "NODE_OPTIONS", "NODE_PATH", "PHPRC", "PHP_INI_SCAN_DIR"};
    static constexpr std::string_view prefixes[] = {"LD_", "BASH_FUNC_", "GLIBC_", "MALLOC_", "LC_", "GIT_"};
    for (std::string_view e : exact)
        if (name == e) return true;
    for (std::string_view p : prefixes)
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

// Adds a variable that comes from the request, unless a protected one or a reserved name
// stands in its way. False only when memory is short.
bool add_request_variable(symbol_table* table, const char* prefix, const char* field, const char* value) {
    char name[512];
    env_name(name, sizeof name, prefix, field);
    if (!name[0] || reserved_name(name)) return true;
    symbol* existing = symtab_find(table, name);
    if (existing && existing->data == &protected_mark) return true;
    if (existing) {
        symtab_set_value(existing, value);
        return existing->value != nullptr;
    }
    return symtab_add(table, name, value) != nullptr;
}

// Adds a variable the request cannot touch; a later one of the same name replaces it.
bool add_protected(symbol_table* table, const char* raw_name, const char* value) {
    char name[512];
    env_name(name, sizeof name, nullptr, raw_name);
    symbol* sym = symtab_find(table, name);
    if (sym) {
        symtab_set_value(sym, value ? value : "");
        if (!sym->value) return false;
    } else {
        sym = symtab_add(table, name, value ? value : "");
        if (!sym) return false;
    }
    sym->data = &protected_mark;
    return true;
}

// Header fields never handed to a program: credentials, the field that would pose as a
// proxy setting ("httpoxy"), the body's transfer coding (the program reads it decoded), and
// a name with anything but letters, digits and "-" in it: "X-Real_IP" would make the same
// variable as "X-Real-IP", which a proxy in front sets and the program trusts.
bool field_withheld(const char* name) {
    for (const char* withheld : {"authorization", "proxy-authorization", "proxy", "transfer-encoding"})
        if (string_compare_nocase(name, withheld) == 0) return true;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return true;
    }
    return false;
}

// The absolute path of a directory, "." and ".." resolved, without a trailing "/".
void absolute_directory(const char* dir, char* out, std::size_t size) {
    char cwd[PATH_MAX];
    const char* base = dir && *dir ? dir : ".";
    const char* combined = nullptr;
    if (path_is_absolute(base)) {
        combined = path_resolve_dots(base);
    } else if (getcwd(cwd, sizeof cwd)) {
        combined = path_combine(cwd, base);
    }
    std::snprintf(out, size, "%s", combined ? combined : base);
    std::size_t length = std::strlen(out);
    while (length > 1 && out[length - 1] == '/') out[--length] = '\0';
}

// The absolute name of a file ("" for none).
void absolute_file(const char* name, char* out, std::size_t size) {
    char cwd[PATH_MAX];
    if (!name || !*name) {
        out[0] = '\0';
    } else if (name[0] == '/' || !getcwd(cwd, sizeof cwd)) {
        std::snprintf(out, size, "%s", name);
    } else {
        std::size_t length = std::strlen(cwd);
        std::snprintf(out, size, "%.*s/%s", static_cast<int>(length), cwd, name);
    }
}

void backslashes(char* text) {
    if (text) string_replace_char(text, '/', '\\');
}

// ---- Starting -----------------------------------------------------------------------------

// A new copy of the text with every blank written as ESC.
char* escape_blanks(const char* text) {
    char* copy = heap_strdup(nullptr, text ? text : "");
    if (copy) string_replace_char(copy, ' ', ESCAPED_BLANK);
    return copy;
}

// The environment as strings in `cgi_environment`, with the Cgi- variables when `names` are
// given (input, output). False when memory is short.
bool prepare_environment(http_request* request, const char* input, const char* output) {
    symbol_table* table = cgi_environment_table(request);
    if (!table) return false;
    bool ok = true;
    if (input) {
        bool dos = config_flag(request->config, "cgi:msdos-style");
        char* in = heap_strdup(nullptr, input);
        char* out = heap_strdup(nullptr, output);
        if (dos) {
            backslashes(in);
            backslashes(out);
        }
        ok = in && out && add_protected(table, "Cgi-Stdin", in) && add_protected(table, "Cgi-Stdout", out) &&
             add_protected(table, "Cgi-Stderr", config_value(request->config, "cgi:errlog"));
        heap_free(in);
        heap_free(out);
    }
    if (ok) {
        if (request->cgi_environment) {
            for (char** p = request->cgi_environment; *p; ++p) heap_free(*p);
            heap_free_ptr(&request->cgi_environment);
        }
        request->cgi_environment = symtab_to_env(table);
        ok = request->cgi_environment != nullptr;
    }
    symtab_free(table);
    return ok;
}

// The output file name: the input name with its last character "o", created afresh.
char* create_output_for(const char* input) {
    char* output = heap_strdup(nullptr, input);
    if (!output) return nullptr;
    std::size_t length = std::strlen(output);
    if (length) output[length - 1] = 'o';
    (void)::unlink(output);
    int fd = file_create_new_fd(output);
    if (fd < 0) {
        heap_free(output);
        return nullptr;
    }
    ::close(fd);
    return output;
}

// Starts the program; the request keeps the output as `file_name`. False with `cgi_error` 4.
bool spawn(http_request* request, const char* command, const char* directory, const char* input, const char* output,
           const char* error, char** output_owned) {
    process_16bit = config_flag(request->config, "win32:16bit-cgi");
    uint32_t process = process_create(command, nullptr, directory, input, output, error, request->cgi_environment, 0);
    if (!process) {
        trace("CGI program not started: %s", std::strerror(process_error));
        request->cgi_error = CGI_ERROR_NO_PROCESS;
        return false;
    }
    request->process = process;
    heap_free_ptr(&request->file_name);
    request->file_name = request_own(request, *output_owned);
    *output_owned = nullptr;
    request->temp_file = 1;
    return true;
}

// Writes the in-memory body (and a line feed when asked) into a new temporary file.
char* write_body_file(http_request* request, const char* extension, bool line_feed) {
    char* name = nullptr;
    int fd = temp_file_create(request, extension, &name);
    if (fd < 0) return nullptr;
    bool ok = true;
    if (request->post_data) {
        ok = write_all(fd, request->post_data, request->content_length) && (!line_feed || write_all(fd, "\n", 1));
    }
    ::close(fd);
    if (!ok) remove_temp(request, &name);
    return name;
}

// ---- Output header ------------------------------------------------------------------------

void reset_output_header(http_request* request) {
    if (request->cgi_environment) {
        for (char** p = request->cgi_environment; *p; ++p) heap_free(*p);
        heap_free_ptr(&request->cgi_environment);
    }
    cgi_close(request);
    if (request->header_table) {
        symtab_clear(request->header_table);
    } else {
        request->header_table = symtab_new();
    }
    request->body_offset = 0;
    request->raw_output = 0;
    request->cgi_dropped = 0;
}

// The output is the program's own complete answer, beginning with its status line `line`:
// the status in it is kept in `cgi_status` (for the log; the header is not written).
void take_raw_output(http_request* request, const char* line) {
    request->raw_output = 1;
    heap_free_ptr(&request->cgi_status);
    const char* space = std::strchr(line, ' ');
    if (space) request->cgi_status = heap_strndup(nullptr, space + 1, std::strcspn(space + 1, "\r\n"));
}

// A Location value that begins with "/": the new URL (decoded, dots resolved) and its query.
void set_local_url(http_request* request, const char* value) {
    char* copy = heap_strdup(nullptr, value);
    if (!copy) return;
    if (char* question = std::strchr(copy, '?')) {
        *question = '\0';
        heap_free_ptr(&request->query);
        request->query = request_own(request, heap_strdup(nullptr, question + 1));
    }
    url_unescape(copy, nullptr);
    const char* resolved = path_resolve_dots(copy);
    heap_free_ptr(&request->url);
    request->url = request_own(request, heap_strdup(nullptr, resolved ? resolved : "/"));
    heap_free(copy);
    request->extension = request->url ? std::strrchr(request->url, '.') : nullptr;
}

// One header line "name: value" of the output. Returns true for a local redirect.
bool header_line(http_request* request, const char* line, std::size_t length, std::size_t* kept) {
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (!colon || colon == line) return false;
    char name[256];
    std::size_t name_length = static_cast<std::size_t>(colon - line);
    if (name_length >= sizeof name) {
        ++request->cgi_dropped;
        return false;
    }
    std::memcpy(name, line, name_length);
    name[name_length] = '\0';
    string_lower(name);
    const char* value = colon + 1;
    const char* end = line + length;
    while (value < end && (*value == ' ' || *value == '\t')) ++value;
    char* text = heap_strndup(nullptr, value, static_cast<std::size_t>(end - value));
    if (!text) return false;
    bool local = false;
    if (std::strcmp(name, "location") == 0) {
        heap_free_ptr(&request->cgi_status);
        if (text[0] == '/') {
            set_local_url(request, text);
            local = true;
        } else {
            heap_free_ptr(&request->url);
            request->url = request_own(request, text);
            text = nullptr;
            request->extension = nullptr;
            request->status = url_has_scheme(request->url) ? STATUS_FOUND : STATUS_NOT_FOUND;
        }
    } else if (std::strcmp(name, "status") == 0) {
        heap_free_ptr(&request->cgi_status);
        request->cgi_status = request_own(request, text);
        text = nullptr;
    } else if (std::strcmp(name, "content-length") == 0 || std::strcmp(name, "transfer-encoding") == 0) {
        // The server gives the length of what it sends itself.
    } else if (*kept + name_length + std::strlen(text) + 4 > CGI_HEADER_MAX) {
        ++request->cgi_dropped;
    } else {
        *kept += name_length + std::strlen(text) + 4;
        (void)symtab_add(request->header_table, name, text);
    }
    heap_free(text);
    return local;
}

void finish_output_header(http_request* request, bool local) {
    if (!local) request->file_size -= request->body_offset;
    if (request->header_table && !symtab_find(request->header_table, "content-type"))
        (void)symtab_put(request->header_table, "content-type", "text/html");
}

// One line of output: at most OUTPUT_LINE_MAX characters, CR dropped, tabs expanded. False
// at the end of the file when nothing was read; *too_long when the line was longer (the rest
// of it is skipped).
bool read_output_line(std::FILE* file, char* buffer, std::size_t* length, bool* too_long) {
    std::size_t n = 0;
    *too_long = false;
    int c;
    bool any = false;
    while ((c = std::getc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (c == '\r') continue;
        if (n >= OUTPUT_LINE_MAX) {
            *too_long = true;
            continue;
        }
        if (c == '\t') {
            do buffer[n++] = ' ';
            while (n % 8 && n < OUTPUT_LINE_MAX);
        } else {
            buffer[n++] = static_cast<char>(c);
        }
    }
    buffer[n] = '\0';
    *length = n;
    return any;
}

}  // namespace

// ---- Temporary files ------------------------------------------------------------------------

char* temp_file_name(const http_request* request, const char* extension) {
    char dir[PATH_MAX];
    if (!temp_directory(request, dir, sizeof dir)) return nullptr;
    return next_temp_name(dir, extension);
}

int temp_file_create(const http_request* request, const char* extension, char** name) {
    *name = nullptr;
    char dir[PATH_MAX];
    if (!temp_directory(request, dir, sizeof dir)) return -1;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        char* candidate = next_temp_name(dir, extension);
        if (!candidate) return -1;
        int fd = file_create_new_fd(candidate);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        heap_free(candidate);
        if (errno != EEXIST) {
            trace("Cannot create a temporary file in %s: %s", dir, std::strerror(errno));
            return -1;
        }
    }
    return -1;
}

std::FILE* temp_file_open(const http_request* request, const char* extension, char** name) {
    int fd = temp_file_create(request, extension, name);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        (void)file_remove(*name);
        heap_free_ptr(name);
    }
    return file;
}

// ---- Environment ----------------------------------------------------------------------------

symbol_table* cgi_environment_table(http_request* request) {
    const symbol_table* config = request->config;
    symbol_table* table = config_flag(config, "cgi:environment") ? symtab_from_environment() : symtab_new();
    if (!table) return nullptr;
    bool ok = true;
    for (symbol* sym = table->symbols; sym; sym = sym->next) sym->data = &protected_mark;

    // The cgi-environment section of the configuration.
    static constexpr std::string_view section = "cgi-environment:";
    if (config) {
        for (const symbol* sym = config->symbols; ok && sym; sym = sym->next) {
            std::string_view key = sym->name;
            if (key.size() > section.size() && key.substr(0, section.size()) == section)
                ok = add_protected(table, sym->name + section.size(), sym->value);
        }
    }

    // Header fields and form fields, where nothing of the server's own stands.
    if (ok && config_flag(config, "cgi:http-fields") && request->header_table) {
        const char* prefix = config_value(config, "cgi:http-prefix");
        for (const symbol* sym = request->header_table->symbols; ok && sym; sym = sym->next)
            if (!field_withheld(sym->name)) ok = add_request_variable(table, prefix, sym->name, sym->value ? sym->value : "");
    }
    if (ok && request->post_data && config_flag(config, "cgi:form-fields")) {
        symbol_table* form = symtab_new();
        ok = form != nullptr;
        if (ok) (void)query_to_symbols(form, request->post_data, nullptr);
        const char* prefix = config_value(config, "cgi:form-prefix");
        for (const symbol* sym = form ? form->symbols : nullptr; ok && sym; sym = sym->next)
            ok = add_request_variable(table, prefix, sym->name, sym->value ? sym->value : "");
        symtab_free(form);
    }

    // The fixed variables.
    bool dos = config_flag(config, "cgi:msdos-style");
    char port[8];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(request->port));
    char length[16];
    std::snprintf(length, sizeof length, "%lu", static_cast<unsigned long>(request->content_length));
    char address[16];
    std::snprintf(address, sizeof address, "%s", peer_address(static_cast<sock_t>(request->socket)));
    char root[PATH_MAX];
    absolute_directory(request->webpages_dir, root, sizeof root);
    char script_file[2 * PATH_MAX + 2];
    absolute_file(request->file_name, script_file, sizeof script_file);
    char translated[PATH_MAX + 1024];
    std::snprintf(translated, sizeof translated, "%s%s", std::strcmp(root, "/") == 0 ? "" : root,
                  request->path_info ? request->path_info : "");
    if (dos) {
        backslashes(translated);
        backslashes(root);
        backslashes(request->script_path);
        backslashes(request->script_name);
    }
    const char* method = request->method < METHOD_COPY + 1 ? method_names[request->method] : "";
    const char* content_type = request_field(request, "content-type");
    struct fixed {
        const char* name;
        const char* value;
    };
    const fixed variables[] = {
        {"Server-Software", server_name},
        {"Server-Name", server_host_name(request)},
        {"Server-Port", port},
        {"Server-Protocol", "HTTP/1.0"},
        {"Gateway-Interface", "CGI/1.1"},
        {"Request-Method", method},
        {"Script-Path", request->script_path ? request->script_path : ""},
        {"Script-Name", request->script_name ? request->script_name : ""},
        {"Script-Filename", script_file},
        {"Content-Type", content_type},
        {"Content-Length", length},
        {"Remote-Host", address},
        {"Remote-Addr", address},
        {"Path-Info", request->path_info ? request->path_info : ""},
        {"Path-Translated", translated},
        {"Cgi-Root", request->cgi_dir ? request->cgi_dir : ""},
        {"Cgi-Url", config_value(config, "server:cgi-url")},
        {"Document-Root", root},
    };
    for (const fixed& v : variables)
        if (ok) ok = add_protected(table, v.name, v.value);
    // Only a user whose password (or certificate) was checked is a user to the program: "-"
    // would make some programs treat anyone as logged in.
    if (ok && request->authenticated && request->user) {
        ok = add_protected(table, "Remote-User", request->user) && add_protected(table, "Auth-Type", "Basic");
    }
    // A connection through the SSL agent tells the program so.
    if (ok && request->secure) ok = add_protected(table, "Https", "on");
    if (ok && request->query) {
        ok = add_protected(table, "Query-String", request->query);
    } else if (ok && request->post_data && config_flag(config, "cgi:form-query")) {
        ok = add_protected(table, "Query-String", request->post_data);
    }
    if (!ok) {
        symtab_free(table);
        return nullptr;
    }
    return table;
}

// ---- Programs -------------------------------------------------------------------------------

int cgi_start(http_request* request) {
    request->cgi_error = 0;
    const symbol_table* config = request->config;
    if (!request->post_file) {
        request->post_file = request_own(request, write_body_file(request, "cgi", true));
        if (!request->post_file) {
            request->cgi_error = CGI_ERROR_STDIN;
            return -1;
        }
    } else if (file_byte_size(request->post_file) == static_cast<int32_t>(request->content_length)) {
        // A body the connection wrote to its file whole: the program's input ends with a line feed.
        int fd = ::open(request->post_file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            (void)write_all(fd, "\n", 1);
            ::close(fd);
        }
    }
    char* output = create_output_for(request->post_file);
    if (!output || !prepare_environment(request, request->post_file, output)) {
        if (output) remove_temp(request, &output);
        request->cgi_error = CGI_ERROR_RESOURCES;
        return -1;
    }

    const char* workdir = config_value(config, "cgi:workdir");
    if (std::strcmp(workdir, "-") == 0) workdir = request->script_path;

    // The command line: the program (blanks in its path as ESC), then for a query without "="
    // its words as arguments ("+" a blank).
    char* program = escape_blanks(request->file_name);
    const char* query = request->query && !std::strchr(request->query, '=') ? request->query : "";
    std::size_t length = program ? std::strlen(program) + 1 + std::strlen(query) : 0;
    char* command = program && length < 0xFFFF ? static_cast<char*>(heap_alloc(nullptr, static_cast<uint16_t>(length + 1)))
                                               : nullptr;
    if (!command) {
        heap_free(program);
        remove_temp(request, &output);
        request->cgi_error = CGI_ERROR_RESOURCES;
        return -1;
    }
    std::snprintf(command, length + 1, "%s %s", program, query);
    for (char* p = command + std::strlen(program) + 1; *p; ++p)
        if (*p == '+') *p = ' ';
    heap_free(program);

    bool stdio = config_flag(config, "cgi:stdio");
    bool started = spawn(request, command, workdir, stdio ? request->post_file : nullptr, stdio ? output : nullptr,
                         stdio ? config_value(config, "cgi:errlog") : nullptr, &output);
    heap_free(command);
    if (!started) {
        remove_temp(request, &output);
        return -1;
    }
    return 0;
}

int filter_start(http_request* request) {
    request->cgi_error = 0;
    const symbol_table* config = request->config;
    const char* workdir = config_value(config, "cgi:workdir");
    if (std::strcmp(workdir, "-") == 0) workdir = nullptr;

    const char* input = nullptr;
    if (request->method == METHOD_GET || request->method == METHOD_HEAD) {
        input = request->file_name;
    } else if (request->method == METHOD_POST) {
        if (!request->post_file) {
            request->post_file = request_own(request, write_body_file(request, "flt", false));
            if (!request->post_file) {
                request->cgi_error = CGI_ERROR_STDIN;
                return -1;
            }
        }
        input = request->post_file;
    } else {
        trace("CGI internal error: invalid method %d", static_cast<int>(request->method));
        request->cgi_error = CGI_ERROR_INTERNAL;
        return -1;
    }
    char* output = nullptr;
    int fd = temp_file_create(request, "flt", &output);
    if (fd < 0) {
        request->cgi_error = CGI_ERROR_RESOURCES;
        return -1;
    }
    ::close(fd);

    // The filter program and the file it works on (blanks inside the file's name as ESC).
    char* file = escape_blanks(request->file_name);
    const char* filter = request->script_name ? request->script_name : "";
    std::size_t length = file ? std::strlen(filter) + 1 + std::strlen(file) : 0;
    char* command = file && length < 0xFFFF ? static_cast<char*>(heap_alloc(nullptr, static_cast<uint16_t>(length + 1)))
                                            : nullptr;
    if (command) std::snprintf(command, length + 1, "%s %s", filter, file);
    heap_free(file);
    heap_free_ptr(&request->script_name);
    request->script_name = request_own(request, heap_strdup(nullptr, request->url ? request->url : ""));
    if (command && config_flag(config, "cgi:msdos-style")) backslashes(command);
    if (!command || !prepare_environment(request, nullptr, nullptr)) {
        heap_free(command);
        remove_temp(request, &output);
        request->cgi_error = CGI_ERROR_RESOURCES;
        return -1;
    }
    // The filter's input is the requested file itself: copy its name before `file_name`
    // becomes the output.
    char* input_copy = heap_strdup(nullptr, input);
    bool started = input_copy && spawn(request, command, workdir, input_copy, output,
                                       config_value(config, "cgi:errlog"), &output);
    if (!input_copy) request->cgi_error = CGI_ERROR_RESOURCES;
    heap_free(input_copy);
    heap_free(command);
    if (!started) {
        remove_temp(request, &output);
        return -1;
    }
    return 0;
}

int cgi_poll(http_request* request) {
    if (!request->process) {
        trace("CGI internal error: process not created");
        request->cgi_error = CGI_ERROR_INTERNAL;
        return 2;
    }
    switch (process_status(request->process)) {
    case PROCESS_RUNNING: return 0;
    case PROCESS_ENDED: return 1;
    case PROCESS_INTERRUPTED: request->cgi_error = CGI_ERROR_INTERRUPTED; return 2;
    default:
        trace("CGI internal error: unknown process state");
        request->cgi_error = CGI_ERROR_INTERNAL;
        return 2;
    }
}

void cgi_close(http_request* request) {
    if (!request->process) return;
    if (process_status(request->process) != PROCESS_RUNNING)
        process_close(request->process);
    else
        (void)process_kill(request->process);
    request->process = 0;
}

// ---- Output header --------------------------------------------------------------------------

int cgi_reparse_file(http_request* request) {
    reset_output_header(request);
    int32_t size = request->file_name ? file_byte_size(request->file_name) : -1;
    request->file_size = size > 0 ? size : 0;
    std::FILE* file = request->file_name ? file_open_mode(request->file_name, 'r') : nullptr;
    if (!file) {
        trace("Cannot reparse %s: %s", request->file_name ? request->file_name : "", std::strerror(errno));
        return 0;
    }
    bool local = false;
    std::size_t kept = 0;
    static char line[OUTPUT_LINE_MAX + 1];
    std::size_t length = 0;
    bool too_long = false;
    while (read_output_line(file, line, &length, &too_long)) {
        if (string_compare_nocase_n(line, "<html>", 6) == 0) break;
        request->body_offset = static_cast<int32_t>(std::ftell(file));
        if (length == 0 && !too_long) break;
        if (too_long) {
            ++request->cgi_dropped;  // a header line cut in the middle would be a wrong one
            continue;
        }
        if (std::memchr(line, ':', length) && !std::memchr(line, '<', length)) {
            if (header_line(request, line, length, &kept)) local = true;
            continue;
        }
        request->body_offset = 0;
        if (std::strncmp(line, "HTTP/", 5) == 0) take_raw_output(request, line);
        break;
    }
    file_close(file);
    finish_output_header(request, local);
    if (!local) return 0;
    if (!config_flag(request->config, "cgi:debug")) (void)file_remove(request->file_name);
    heap_free_ptr(&request->file_name);
    request->temp_file = 0;
    request->file_size = 0;
    request->body_offset = 0;  // the new URL's file is sent from its start
    return 1;
}

int cgi_reparse_memory(http_request* request, const char* output) {
    reset_output_header(request);
    if (!request->header_table || !output) return 0;
    if (std::strncmp(output, "HTTP/", 5) == 0) {
        take_raw_output(request, output);
        return 0;
    }
    std::size_t size = request->file_size > 0 ? static_cast<std::size_t>(request->file_size) : 0;
    const char* end = nullptr;
    std::size_t separator = 0;
    if (output[0] != '<') {
        if (const char* crlf = static_cast<const char*>(bytes_find(output, size, "\r\n\r\n", 4))) {
            end = crlf;
            separator = 4;
        } else if (const char* lflf = static_cast<const char*>(bytes_find(output, size, "\n\n", 2))) {
            end = lflf;
            separator = 2;
        }
    }
    bool local = false;
    if (end) {
        std::size_t kept = 0;
        for (const char* line = output; line < end;) {
            const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
            const char* stop = lf ? lf : end;
            const char* value_end = stop > line && stop[-1] == '\r' ? stop - 1 : stop;
            if (header_line(request, line, static_cast<std::size_t>(value_end - line), &kept)) local = true;
            line = lf ? lf + 1 : end;
        }
        request->body_offset = static_cast<int32_t>(end - output + separator);
    }
    finish_output_header(request, local);
    if (local) request->body_offset = 0;
    return local ? 1 : 0;
}

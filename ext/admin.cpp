// The administration agent: its realm check, sessions and tokens, pages and actions.
#include "ext/admin.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ext/ext.h"
#include "http/http.h"
#include "http/logs.h"
#include "http/vhosts.h"
#include "kernel/agent.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "net/socklayer.h"
#include "request/defaults.h"
#include "request/publish.h"
#include "request/realms.h"
#include "request/response.h"
#include "util/config.h"
#include "util/dates.h"
#include "util/files.h"
#include "util/strings.h"

namespace {

// Answers the administration pages from an agent whose dialog runs a chain of small modules. A
// request event is taken over, checked for a protecting realm and sorted into a page or an action;
// either way drop_request frees it at the end. The modules pass data to each other through
// file-level variables: the current request, its session and the posted form. Pages are composed
// in a page_buffer, header lines first, and go back with ext_reply_text. run_action does no checks
// of its own and depends on check_action having run before it in the same row.
constexpr const char* AGENT_NAME = "ovadmin";
constexpr const char* COOKIE = "ovadmin_session";
constexpr int16_t SESSION_MAX = 200;  // sessions kept; the table starts afresh beyond
constexpr int LOG_LINES = 15;         // last lines shown of each log
constexpr std::size_t BODY_MAX = 4096;

enum class S : int16_t { starting, serving, defaults, count };
// One list yields both the event enum and the method table, so the two cannot drift apart. Events
// without a METHOD part (ok, page, action, refused) have no message name and are raised only from
// within.
#define ADMIN_EVENTS(EVENT, METHOD)                   \
    EVENT(ok)                                         \
    EVENT(request) METHOD("WSX_REQUEST", request, 100) \
    EVENT(page)                                       \
    EVENT(action)                                     \
    EVENT(refused)                                    \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 255)
enum class E : int16_t { ADMIN_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
constexpr method_row methods[] = {ADMIN_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};
#undef ADMIN_EVENTS

// Used to refuse a request in the middle of a row. The modules after it do not test for a refusal
// themselves, so the rows depend on the raised event taking the place of what remains.
void raise_event(E event) { raise_fault(static_cast<int16_t>(event)); }

// Filled by take_request and valid until drop_request. It is also released before each new request
// and at the end of the thread, so ext_request_free can meet it already released.
ext_request current{};               // the request being answered
// Created by the first make_session, so it is null until a page has been asked for without a known
// session.
symbol_table* sessions = nullptr;    // session id -> token
// Holds 32 hex digits and the terminating zero. It stays empty when the request names no known
// session, and check_action refuses an empty token.
char session_token[40];              // the current request's token
char session_id[40];                 // its session id
bool session_new = false;            // a cookie is to be set with the page
bool realm_reported = false;         // the missing realm has been reported to the server log

QueueId operator_id() { return queue_of("arkoper", ""); }

// Serves as the link base of all pages, the path of the cookie and the section name suggested for
// the realm, so these always follow the configuration.
const char* install_path() { return config_value(main_config, "wsx:ovadmin"); }

// The part of the URL after the install path ("" for the overview).
const char* page_name() {
    // The leading slash is dropped on both sides before comparing. With the path "/admin" and the
    // URL "/admin/hosts", "admin" matches the start of "admin/hosts", "/hosts" remains and the
    // result is "hosts". A URL that does not begin with the path comes back whole, without its
    // first slash.
    const char* path = install_path();
    if (*path == '/') ++path;
    const char* url = current.url[0] == '/' ? current.url + 1 : current.url;
    std::size_t n = std::strlen(path);
    if (string_compare_nocase_n(url, path, n) == 0) url += n;
    while (*url == '/') ++url;
    return url;
}

// Writes two digits per byte and a terminating zero, so out needs 2 * bytes + 1 characters: 33 for
// 16 bytes. At most 32 bytes are made, whatever is asked for.
void random_hex(char* out, std::size_t bytes) {
    unsigned char raw[32];
    if (bytes > sizeof raw) bytes = sizeof raw;
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than requested, so the loop asks again for the rest.
    while (got < bytes) {
        ssize_t n = getrandom(raw + got, bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < bytes; ++i) std::snprintf(out + 2 * i, 3, "%02x", raw[i]);
    out[2 * bytes] = '\0';
}

// Compares two texts in a time that does not depend on where they differ.
bool same_secret(const char* a, const char* b) {
    std::size_t la = std::strlen(a), lb = std::strlen(b);
    unsigned difference = la != lb;
    // Differences are collected over the common length and judged only at the end, without an
    // early exit. A differing length counts as a difference from the start, and two empty texts do
    // not match, so an unset token equals nothing.
    for (std::size_t i = 0; i < la && i < lb; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0 && la > 0;
}

// The session named by the request's cookie, or a new one (sent with the page).
void find_session() {
    // This only looks a session up. The new one is made later by answer_page, so an action that
    // arrives with an unknown cookie finds no token and is refused.
    session_new = false;
    session_id[0] = session_token[0] = '\0';
    const char* cookies = ext_variable(&current, "HTTP_COOKIE");
    std::size_t name_length = std::strlen(COOKIE);
    // Walks the cookies one by one. In "a=1; ovadmin_session=abc" the first does not match, strchr
    // moves to the semicolon, the separators are skipped and the second gives "abc". The '=' must
    // follow the name directly, so a longer name that merely starts the same is passed over.
    for (const char* p = cookies; p && *p;) {
        while (*p == ' ' || *p == ';') ++p;
        if (std::strncmp(p, COOKIE, name_length) == 0 && p[name_length] == '=') {
            const char* value = p + name_length + 1;
            std::size_t n = std::strcspn(value, "; ");
            // A value too long for the buffer is ignored, not cut: a shortened id could only be a
            // wrong one.
            if (n < sizeof session_id) {
                std::memcpy(session_id, value, n);
                session_id[n] = '\0';
            }
            break;
        }
        p = std::strchr(p, ';');
    }
    if (session_id[0] && sessions) {
        if (const symbol* known = symtab_find(sessions, session_id)) {
            std::snprintf(session_token, sizeof session_token, "%s", known->value ? known->value : "");
            return;
        }
    }
    // An id that is not in the table is forgotten, so answer_page makes a fresh random one and
    // never adopts a value chosen by the browser.
    session_id[0] = '\0';
}

bool make_session() {
    if (!sessions) sessions = symtab_new();
    if (!sessions) return false;
    // When 200 sessions are held, the next one empties the whole table. Pages still open elsewhere
    // then carry tokens that no longer match and must be loaded again before their buttons work.
    if (sessions->count >= SESSION_MAX) symtab_clear(sessions);
    random_hex(session_id, 16);
    random_hex(session_token, 16);
    // If the entry cannot be stored, session_new stays false and no cookie is sent for a session
    // the table does not know.
    session_new = symtab_put(sessions, session_id, session_token) != nullptr;
    return session_new;
}

// --- Pages ---------------------------------------------------------------------------

constexpr const char* STYLE =
    "body{font-family:system-ui,sans-serif;margin:0;background:#f4f5f7;color:#1d2330;line-height:1.4}\n"
    "header{background:#2c3e50;color:#fff;padding:.6em 1em;display:flex;flex-wrap:wrap;align-items:center;gap:.4em 1.2em}\n"
    "header h1{font-size:1.2em;margin:0}header a{color:#dfe8f0;text-decoration:none}header a.on{color:#fff;font-weight:bold}\n"
    "main{max-width:64em;margin:auto;padding:1em}section{background:#fff;border-radius:6px;padding:.2em 1em 1em;"
    "margin-bottom:1em;box-shadow:0 1px 2px #0002;overflow-x:auto}\n"
    "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:.25em .5em;border-bottom:1px solid #e3e6ea;"
    "vertical-align:top;overflow-wrap:anywhere}th{font-weight:600;width:35%;overflow-wrap:normal}\n"
    "@media (max-width:40em){th{width:50%}main{padding:.5em}section{padding:.1em .6em .6em}}\n"
    ".file{background:#fff3cd}.tag{font-size:.75em;border-radius:3px;padding:0 .3em;background:#f0c36d}\n"
    ".builtin{color:#778}pre{background:#1d2330;color:#e8e8e8;padding:.6em;overflow-x:auto;font-size:.8em;border-radius:4px}\n"
    "form{display:inline-block;margin:.3em .5em .3em 0}button{font-size:1em;padding:.45em .9em;border-radius:4px;"
    "border:1px solid #2c3e50;background:#fff;cursor:pointer}button.danger{border-color:#a93226;color:#a93226}\n"
    ".note{padding:.6em;border-left:4px solid #2471a3;background:#eaf2f8}.warn{border-color:#a93226;background:#fdedec}\n";

// The header lines and the top of a page; `status` ("403 Forbidden") replaces 200 Ok.
void page_begin(page_buffer* page, const char* title, const char* current_page, const char* status = nullptr) {
    // The page text starts with its own header lines, so everything up to the empty line before
    // the doctype must be a header. A status is written only when it differs from the normal 200.
    if (status) page_addf(page, "Status: %s\r\n", status);
    page_add(page, "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n");
    page_add(page, "X-Frame-Options: DENY\r\nContent-Security-Policy: default-src 'self'; style-src 'unsafe-inline'; "
                   "script-src 'unsafe-inline'; frame-ancestors 'none'\r\n");
    // The cookie has to come before the empty line that ends the headers. HttpOnly keeps page
    // scripts from reading it, SameSite=Strict keeps browsers from sending it with requests
    // started by other sites, and Path limits it to the administration pages.
    if (session_new) {
        page_addf(page, "Set-Cookie: %s=%s; Path=%s; HttpOnly; SameSite=Strict\r\n", COOKIE, session_id,
                  install_path());
    }
    page_add(page, "\r\n<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                   "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
    page_add_html(page, title);
    page_addf(page, " - Orvane administration</title>\n<style>\n%s</style></head><body>\n<header><h1>Orvane</h1>\n",
              STYLE);
    const char* base = install_path();
    const struct {
        const char* name;
        const char* label;
    } tabs[] = {{"", "Overview"}, {"hosts", "Hosts"}, {"config", "Configuration"}, {"logs", "Logs"}};
    // The tab whose name equals current_page is highlighted. Pages outside the tabs pass "-",
    // which matches none of them.
    for (const auto& tab : tabs) {
        page_addf(page, "<a href=\"%s/%s\"%s>%s</a>\n", base, tab.name,
                  std::strcmp(tab.name, current_page) == 0 ? " class=\"on\"" : "", tab.label);
    }
    page_add(page, "</header>\n<main>\n");
}

void page_end(page_buffer* page) {
    page_add(page, "</main>\n</body></html>\n");
}

// Name and value are both escaped here, so callers pass plain text and must not escape it
// beforehand.
void row(page_buffer* page, const char* name, const char* value) {
    page_add(page, "<tr><th>");
    page_add_html(page, name);
    page_add(page, "</th><td>");
    page_add_html(page, value);
    page_add(page, "</td></tr>\n");
}

void row_number(page_buffer* page, const char* name, unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lu", value);
    row(page, name, text);
}

void uptime_text(char* out, std::size_t size) {
    long seconds = 0;
    // Without a recorded start the time stays 0, and a clock set back behind the start also gives
    // 0 instead of a negative time.
    if (library_start_date) {
        seconds = static_cast<long>(std::time(nullptr) - local_to_timer(library_start_date, library_start_time));
        if (seconds < 0) seconds = 0;
    }
    // Splits the seconds into days, hours, minutes and seconds: 93784 gives "1d 02:03:04".
    std::snprintf(out, size, "%ldd %02ld:%02ld:%02ld", seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
                  seconds % 60);
}

// Shared by the overview and by counters_fragment, so the block that the page's script replaces
// every two seconds has the same markup as the first one.
void counters_table(page_buffer* page) {
    page_add(page, "<table id=\"counters\">\n");
    row(page, "State", "Running");
    char uptime[48];
    uptime_text(uptime, sizeof uptime);
    row(page, "Running for", uptime);
    row_number(page, "Requests answered", http_state.requests_total);
    row_number(page, "Connections accepted", http_state.connections_total);
    row_number(page, "Connections open", http_state.connections_current);
    row_number(page, "Most connections at once", http_state.connections_max);
    row_number(page, "Kilobytes sent", transferred.kilobytes);
    row_number(page, "Errors", error_count);
    page_add(page, "</table>\n");
}

// The hidden token is what check_action later compares with the session, so a session must exist
// before the form is written. The action and label go in unescaped: pass only fixed texts.
void action_form(page_buffer* page, const char* action, const char* label, bool danger) {
    page_addf(page,
              "<form method=\"post\" action=\"%s/action\"><input type=\"hidden\" name=\"token\" value=\"%s\">"
              "<input type=\"hidden\" name=\"action\" value=\"%s\"><button%s>%s</button></form>\n",
              install_path(), session_token, action, danger ? " class=\"danger\"" : "", label);
}

void overview_page(page_buffer* page) {
    page_begin(page, "Overview", "");
    page_add(page, "<section><h2>Server</h2>\n");
    page_add(page, "<table>\n");
    row(page, "Server", server_name ? server_name : "");
    char port[16];
    // The sum is reduced to 16 bits, as a port number is: 8080 with a base of 0 stays 8080, while
    // 65000 with a base of 1000 gives 66000 and shows as 464.
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(static_cast<uint16_t>(std::atoi(http_state.base_port) + port_base)));
    row(page, "Port", port);
    row(page, "Web pages", http_state.webpages_root ? http_state.webpages_root : "");
    row(page, "CGI programs", http_state.cgi_root ? http_state.cgi_root : "");
    row(page, "Server log", http_state.server_log_enabled && http_state.server_log_path ? http_state.server_log_path
                                                                                       : "(off)");
    const char* user = ext_variable(&current, "REMOTE_USER");
    row(page, "Signed in as", user ? user : "-");
    page_add(page, "</table>\n</section>\n<section><h2>Counters</h2>\n<div id=\"live\">");
    counters_table(page);
    page_add(page, "</div></section>\n<section><h2>Extensions</h2>\n<table>\n");
    for (const symbol* sym = wsx_table ? wsx_table->symbols : nullptr; sym; sym = sym->next) {
        if (!sym->value || !*sym->value) continue;  // a host's own entry
        char where[300];
        // A name such as "localhost:admin" is shown as "localhost /admin". Without a colon the
        // precision is 0, so the host part is left empty and the whole name follows the slash.
        const char* colon = std::strchr(sym->name, ':');
        std::snprintf(where, sizeof where, "%.*s /%s", colon ? static_cast<int>(colon - sym->name) : 0, sym->name,
                      colon ? colon + 1 : sym->name);
        row(page, sym->value, where);
    }
    page_add(page, "</table>\n</section>\n<section><h2>Actions</h2>\n");
    action_form(page, "restart", "Restart", false);
    action_form(page, "cycle", "Cycle the logs now", false);
    action_form(page, "shutdown", "Shut down", true);
    page_add(page, "<p class=\"builtin\">Restart reads the configuration and the password files again and "
                   "reopens the logs; shut down stops the server.</p>\n</section>\n");
    // The script asks for "?part=counters", which answer_page serves as a bare table. A failed or
    // refused fetch leaves the old numbers in place, and the next attempt comes two seconds later.
    page_addf(page,
              "<script>\nsetInterval(function(){fetch('%s/?part=counters',{cache:'no-store'})"
              ".then(function(r){return r.ok?r.text():null;}).then(function(t){if(t)"
              "document.getElementById('live').innerHTML=t;}).catch(function(){});},2000);\n</script>\n",
              install_path());
    page_end(page);
}

// Writes its own header lines because it does not go through page_begin; the result is inserted
// into a page that already has a head.
void counters_fragment(page_buffer* page) {
    page_add(page, "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n\r\n");
    counters_table(page);
}

// The symbol's data pointer carries the host. It can be null, so each caller tests the result
// before using it.
const virtual_host* host_of(const symbol* sym) { return static_cast<const virtual_host*>(sym->data); }

void log_rows(page_buffer* page, const char* name, const log_binding* log) {
    char text[600];
    // A log counts as off only when it has neither a queue nor the extended flag. An extended log
    // is marked as such even if its queue number is 0.
    std::snprintf(text, sizeof text, "%s%s", log->path ? log->path : "",
                  log->queue.number == 0 && !log->extended ? " (off)"
                  : log->extended                          ? " (ovxlog)"
                                                           : "");
    row(page, name, text);
}

void hosts_page(page_buffer* page) {
    page_begin(page, "Hosts", "hosts");
    for (const symbol* sym = http_state.virtual_hosts ? http_state.virtual_hosts->symbols : nullptr; sym;
         sym = sym->next) {
        const virtual_host* host = host_of(sym);
        if (!host) continue;
        page_add(page, "<section><h2>");
        page_add_html(page, host->name);
        page_add(page, "</h2>\n<table>\n");
        row(page, "Web pages", host->webpages ? host->webpages : "");
        row(page, "CGI programs", host->cgi_bin ? host->cgi_bin : "");
        row(page, "Address mask", host->webmask ? host->webmask : "");
        row(page, "Password file", config_value(host->config, "security:filename"));
        log_rows(page, "Access log", &host->access_log);
        log_rows(page, "Error log", &host->error_log);
        page_addf(page, "</table>\n<p><a href=\"%s/config?host=", install_path());
        page_add_html(page, host->name);
        page_add(page, "\">Effective configuration</a></p>\n</section>\n");
    }
    page_end(page);
}

void config_row(page_buffer* page, const char* key, const char* value, bool from_file) {
    page_addf(page, "<tr%s><th>", from_file ? " class=\"file\"" : "");
    page_add_html(page, key);
    page_add(page, "</th><td>");
    // A hidden value is replaced by a note, but an empty one stays blank, so the reader can still
    // see that nothing is set.
    if (admin_key_hidden(key, value)) {
        page_add(page, *value ? "<i>(hidden)</i>" : "");
    } else {
        page_add_html(page, value);
    }
    page_add(page, from_file ? " <span class=\"tag\">file</span>" : "");
    page_add(page, "</td></tr>\n");
}

// The key is in the built-in list.
bool has_default(const char* key) {
    // The table built at start-up answers directly when it exists. Otherwise the built-in list is
    // searched, which gives the same keys more slowly.
    if (defaults_table) return symtab_find(defaults_table, key) != nullptr;
    const char* prefix = "";
    for (const default_pair& pair : default_pairs()) {
        // An entry without a value is not a key: it sets the prefix for the entries after it. With
        // a prefix of "server:" an entry named "port" stands for "server:port".
        if (!pair.value) {
            prefix = pair.name;
            continue;
        }
        std::size_t n = std::strlen(prefix);
        if (std::strncmp(key, prefix, n) == 0 && std::strcmp(key + n, pair.name) == 0) return true;
    }
    return false;
}

void config_page(page_buffer* page) {
    page_begin(page, "Configuration", "config");
    char wanted[256] = "";
    if (current.query) (void)ext_form_field(current.query, "host", wanted, sizeof wanted);
    const virtual_host* chosen = nullptr;
    page_add(page, "<section><p>Host: ");
    for (const symbol* sym = http_state.virtual_hosts ? http_state.virtual_hosts->symbols : nullptr; sym;
         sym = sym->next) {
        const virtual_host* host = host_of(sym);
        if (!host) continue;
        // The first host is taken as a fallback and replaced when the wanted name turns up. With
        // hosts a, b and c and "b" wanted, a is chosen first, then b, and c changes nothing. An
        // unknown or absent name leaves the first host.
        if (!chosen || std::strcmp(host->name, wanted) == 0) chosen = host;
        page_addf(page, "<a href=\"%s/config?host=", install_path());
        page_add_html(page, host->name);
        page_add(page, "\">");
        page_add_html(page, host->name);
        page_add(page, "</a> ");
    }
    page_add(page, "</p></section>\n");
    if (chosen && chosen->config) {
        page_add(page, "<section><h2>");
        page_add_html(page, chosen->name);
        page_add(page, "</h2>\n<p class=\"note\">Values from the configuration files are marked "
                       "<span class=\"tag\">file</span>; the others are built-in defaults. Passwords and "
                       "hashes are never shown.</p>\n<table>\n");
        char key[128];
        const char* prefix = "";
        // The first pass goes through the built-in keys in their own order, so every setting
        // appears even if no file mentions it. The prefix works as in has_default.
        for (const default_pair& pair : default_pairs()) {
            if (!pair.value) {
                prefix = pair.name;
                continue;
            }
            std::snprintf(key, sizeof key, "%s%s", prefix, pair.name);
            const symbol* set = symtab_find(chosen->config, key);
            // The mark depends on the key being in the host's configuration, not on its value: a
            // file that repeats the default is still marked. A key without a value there shows the
            // default.
            config_row(page, key, set && set->value ? set->value : pair.value, set != nullptr);
        }
        for (const symbol* sym = chosen->config->symbols; sym; sym = sym->next) {
            if (!std::strchr(sym->name, ':')) continue;  // a section's own symbol
            // Keys with a default were written in the first pass; this one adds only those known
            // from the files, such as sections with free names.
            if (has_default(sym->name)) continue;
            config_row(page, sym->name, sym->value ? sym->value : "", true);
        }
        page_add(page, "</table>\n</section>\n");
    }
    page_end(page);
}

// The last lines of a file, escaped, into the page.
void file_tail(page_buffer* page, const char* path) {
    std::FILE* file = path && *path ? file_open_mode(path, 'r') : nullptr;
    if (!file) {
        page_add(page, "<p class=\"builtin\">(no file yet)</p>\n");
        return;
    }
    // Static to keep 6 KB off the stack. It is overwritten by the next call, which does no harm
    // because the text is copied into the page before returning.
    static char buffer[6001];
    long size = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    // Only the end of a large file is read: 10000 bytes give a start at 4000. The first line read
    // may then be cut at its beginning.
    long start = size > 6000 ? size - 6000 : 0;
    (void)std::fseek(file, start, SEEK_SET);
    std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    file_close(file);
    buffer[n] = '\0';
    const char* from = buffer + n;
    int lines = 0;
    while (from > buffer) {
        if (from[-1] == '\n' && from != buffer + n && ++lines > LOG_LINES) break;
        --from;
    }
    page_add(page, "<pre>");
    page_add_html(page, from);
    page_add(page, "</pre>\n");
}

void logs_page(page_buffer* page) {
    page_begin(page, "Logs", "logs");
    const char* shown[64];
    int shown_count = 0;
    auto show = [&](const char* title, const char* path) {
        if (!path || !*path) return;
        // Hosts may share a log file. A path already shown is skipped, so the shared file appears
        // once, under the first title that used it.
        for (int i = 0; i < shown_count; ++i)
            if (std::strcmp(shown[i], path) == 0) return;
        // Only the pointers are kept, which is enough while the page is being built. Beyond 64
        // paths, further logs are still shown but no longer remembered.
        if (shown_count < 64) shown[shown_count++] = path;
        page_add(page, "<section><h2>");
        page_add_html(page, title);
        page_add(page, "</h2>\n<p class=\"builtin\">");
        page_add_html(page, path);
        page_add(page, "</p>\n");
        file_tail(page, path);
        page_add(page, "</section>\n");
    };
    if (http_state.server_log_enabled) show("Server log", http_state.server_log_path);
    for (const symbol* sym = http_state.virtual_hosts ? http_state.virtual_hosts->symbols : nullptr; sym;
         sym = sym->next) {
        const virtual_host* host = host_of(sym);
        if (!host) continue;
        char title[300];
        std::snprintf(title, sizeof title, "Access log of %s", host->name);
        // Lists the log only if it is in use, by the same test that makes log_rows write "(off)"
        // on the hosts page.
        if (host->access_log.queue.number || host->access_log.extended) show(title, host->access_log.path);
        std::snprintf(title, sizeof title, "Error log of %s", host->name);
        if (host->error_log.queue.number || host->error_log.extended) show(title, host->error_log.path);
    }
    page_end(page);
}

// The title and the text are escaped, but the script is added as it stands, so it must be a fixed
// piece of markup or null.
void message_page(page_buffer* page, const char* title, const char* text, const char* script) {
    page_begin(page, title, "-");
    page_add(page, "<section><h2>");
    page_add_html(page, title);
    page_add(page, "</h2>\n<p class=\"note\">");
    page_add_html(page, text);
    page_addf(page, "</p>\n<p><a href=\"%s/\">Back to the overview</a></p>\n</section>\n", install_path());
    if (script) page_add(page, script);
    page_end(page);
}

void confirm_page(page_buffer* page) {
    page_begin(page, "Shut down", "-");
    // The form posts the same action again with confirm set to yes, which sends it through
    // check_action a second time; it therefore needs the token too. Cancelling is a plain GET of
    // the overview.
    page_addf(page,
              "<section><h2>Shut down the server?</h2>\n<p class=\"note warn\">The server stops and answers no "
              "more requests until it is started again.</p>\n"
              "<form method=\"post\" action=\"%s/action\"><input type=\"hidden\" name=\"token\" value=\"%s\">"
              "<input type=\"hidden\" name=\"action\" value=\"shutdown\"><input type=\"hidden\" name=\"confirm\" "
              "value=\"yes\"><button class=\"danger\">Shut down now</button></form>\n"
              "<form method=\"get\" action=\"%s/\"><button>Cancel</button></form>\n</section>\n",
              install_path(), session_token, install_path());
    page_end(page);
}

void no_realm_page(page_buffer* page, const char* file) {
    // The 403 travels in the page's own Status line, because check_realm sends the page with the
    // ordinary WSX_OK reply.
    page_begin(page, "No realm", "-", "403 Forbidden");
    page_add(page, "<section><h2>Administration is not protected</h2>\n<p class=\"note warn\">The administration "
                   "pages answer only behind a realm. Add a protected area for ");
    page_add_html(page, install_path());
    page_add(page, " to the password file <b>");
    page_add_html(page, file);
    page_add(page, "</b>, for example:</p>\n<pre>[");
    page_add_html(page, install_path());
    page_add(page, "]\nrealm = Administration\nadmin = (the output of: orvane --hash-password)</pre>\n"
                   "<p>then restart the server or wait for it to read the file again.</p>\n</section>\n");
    page_end(page);
}

// --- Modules -------------------------------------------------------------------------

void install_admin(Thread*) {
    const char* path = install_path();
    // An empty path counts as a failure just like a refused installation. The error is only
    // reported: the dialog still moves on to the serving state.
    if (*path && ext_install(AGENT_NAME, path)) return;
    (void)send_text_event(operator_id(), "ERROR", "ovadmin: could not install %s", path);
}

void take_request(Thread* thread) {
    // Releases whatever an earlier request left before current is filled again. If the event
    // cannot be taken over, the caller still gets an error reply, since no later module would
    // answer it.
    ext_request_free(&current);
    if (!ext_request_take(thread, &current)) {
        const Event* event = thread->current_event;
        if (event) ext_reply_error(event->reply_to, STATUS_INTERNAL_ERROR);
        raise_event(E::refused);
    }
}

// The request's URL lies in a realm of the host's password file that asks for credentials.
void check_realm(Thread*) {
    const char* file = config_value(current.config, "security:filename");
    // The file is read again for each request, so this check sees an added or removed realm at
    // once. A missing file leaves the table null, which counts as unprotected.
    symbol_table* passwords = *file && file_present(file) ? config_load(nullptr, file) : nullptr;
    bool protected_area = false;
    if (passwords) {
        http_request probe{};
        probe.config = current.config;
        char url[1024];
        // find_realm gets a writable copy, and the same buffer is then used as the section name
        // for config_get. The request's own URL must stay as it is, because page_name reads it
        // later.
        std::snprintf(url, sizeof url, "%s", current.url);
        if (find_realm(&probe, passwords, url) == 1) {
            // An "all" entry of "*" opens the realm to everyone, so it does not count as
            // protection. With no such entry the default "-" is compared, and the area counts as
            // protected.
            protected_area = std::strcmp(config_get(passwords, url, "all", "-"), "*") != 0;
        }
        symtab_free(passwords);
    }
    if (protected_area) {
        // Once a realm is found the report is armed again, so losing it later is reported anew,
        // while repeated requests without one write a single line.
        realm_reported = false;
        return;
    }
    if (!realm_reported) {
        realm_reported = true;
        (void)send_text_event(operator_id(), "ERROR",
                              "ovadmin: refused: no realm protects %s; add a section [%s] with a user to %s "
                              "(orvane --hash-password makes the password's hash)",
                              install_path(), install_path(), *file ? file : "the password file");
    }
    page_buffer* page = page_start();
    no_realm_page(page, *file ? file : "orvane.aut");
    ext_reply_text(current.reply_to, "WSX_OK", page->text);
    raise_event(E::refused);
}

// Any POST goes to the action event, even one sent to another page, and so does a GET of the
// action page. check_action turns both away, so answer_page never sees a POST.
void choose_answer(Thread*) {
    find_session();
    const char* method = ext_variable(&current, "REQUEST_METHOD");
    bool post = method && std::strcmp(method, "POST") == 0;
    next_event = static_cast<int16_t>(std::strcmp(page_name(), "action") == 0 || post ? E::action : E::page);
}

void answer_page(Thread*) {
    // The session is made only after the realm check has passed, and before the page is begun:
    // page_begin sends the cookie and the forms embed the token.
    if (!session_id[0]) (void)make_session();
    const char* name = page_name();
    page_buffer* page = page_start();
    if (*name == '\0' && current.query && std::strcmp(current.query, "part=counters") == 0) {
        counters_fragment(page);
    } else if (*name == '\0') {
        overview_page(page);
    } else if (std::strcmp(name, "hosts") == 0) {
        hosts_page(page);
    } else if (std::strcmp(name, "config") == 0) {
        config_page(page);
    } else if (std::strcmp(name, "logs") == 0) {
        logs_page(page);
    } else {
        ext_reply_error(current.reply_to, STATUS_NOT_FOUND);
        return;
    }
    ext_reply_text(current.reply_to, "WSX_OK", page->text);
}

// Filled by check_action and read by run_action in the same row, so it must not be reused between
// them.
char form[BODY_MAX];

// An action comes as a POST to the action page, from this server's own page, with the
// token of the session named by its cookie.
void check_action(Thread*) {
    // The tests run from cheap to specific, and the first that fails sets why. The reason goes to
    // the server log, while the client gets only a plain 403.
    const char* method = ext_variable(&current, "REQUEST_METHOD");
    const char* why = nullptr;
    if (!method || std::strcmp(method, "POST") != 0 || std::strcmp(page_name(), "action") != 0) {
        why = "not a POST to the action page";
    } else if (!admin_same_origin(ext_variable(&current, "HTTP_ORIGIN"), ext_variable(&current, "HTTP_REFERER"),
                                  ext_variable(&current, "HTTP_HOST"))) {
        why = "sent from another site";
    } else {
        char token[64];
        const char* body = ext_request_body(&current, form, sizeof form);
        // ext_request_body may return a text lying elsewhere instead of filling form. It is
        // copied, because run_action reads its fields from form; anything beyond 4095 characters
        // is cut.
        if (body != form) std::snprintf(form, sizeof form, "%s", body);
        // The empty token is tested first: without a known session there is nothing to compare
        // with, and the action is refused.
        if (!session_token[0] || !ext_form_field(form, "token", token, sizeof token) ||
            !same_secret(token, session_token)) {
            why = "without the session's token";
        }
    }
    if (!why) return;
    (void)send_text_event(operator_id(), "WARNING", "ovadmin: action refused from %s: %s",
                          ext_variable(&current, "REMOTE_ADDR") ? ext_variable(&current, "REMOTE_ADDR") : "?", why);
    ext_reply_error(current.reply_to, STATUS_FORBIDDEN);
    raise_event(E::refused);
}

void cycle_all_logs() {
    for (const symbol* sym = http_state.virtual_hosts ? http_state.virtual_hosts->symbols : nullptr; sym;
         sym = sym->next) {
        const virtual_host* host = host_of(sym);
        if (!host) continue;
        for (const log_binding* log : {&host->access_log, &host->error_log}) {
            // Only sends an event to each log's queue; the work is left to the queue's owner. A
            // log that was never opened has no file to cycle and is passed over.
            if (log->opened && log->path) (void)send_text_event(log->queue, "CYCLE", "%s", log->path);
        }
    }
    if (http_state.server_log_enabled && http_state.server_log_path) {
        (void)send_text_event(http_state.server_log_queue, "CYCLE", "%s", http_state.server_log_path);
    }
}

// The first attempt comes after 1.5 seconds, to let the old server go away. Each failure waits
// another second, and after 60 attempts in all the script gives up. The link inside main is the
// one back to the overview.
constexpr const char* COME_BACK_SCRIPT =
    "<script>\nvar tries=0;function back(){fetch(document.querySelector('a').href,{cache:'no-store'})"
    ".then(function(r){if(r.ok){location.href=document.querySelector('main a').href;}else{again();}})"
    ".catch(again);}function again(){if(++tries<60)setTimeout(back,1000);}\nsetTimeout(back,1500);\n</script>\n";

void run_action(Thread*) {
    // Both fields start out empty, so a form without them matches no action and ends in a 400, or
    // counts as an unconfirmed shutdown.
    char action[32] = "";
    char confirm[8] = "";
    (void)ext_form_field(form, "action", action, sizeof action);
    (void)ext_form_field(form, "confirm", confirm, sizeof confirm);
    const char* user = ext_variable(&current, "REMOTE_USER");
    page_buffer* page = page_start();
    if (std::strcmp(action, "restart") == 0) {
        (void)send_text_event(operator_id(), "INFO", "ovadmin: restart asked by %s", user ? user : "-");
        message_page(page, "Restarting", "The server reads its configuration again and comes back in a moment.",
                     COME_BACK_SCRIPT);
        // The name of the reply is all that sets a restart apart from an ordinary page; the page
        // goes out with it, because this agent gets no later chance to answer.
        ext_reply_text(current.reply_to, "WSX_RESTART", page->text);
    } else if (std::strcmp(action, "cycle") == 0) {
        cycle_all_logs();
        (void)send_text_event(operator_id(), "INFO", "ovadmin: logs cycled by %s", user ? user : "-");
        message_page(page, "Logs cycled", "Every log file was renamed and a new one started.", nullptr);
        ext_reply_text(current.reply_to, "WSX_OK", page->text);
    } else if (std::strcmp(action, "shutdown") == 0 && std::strcmp(confirm, "yes") != 0) {
        // This branch stands before the plain shutdown: only a form with confirm set to yes gets
        // past it, so a single click on the overview never stops the server.
        confirm_page(page);
        ext_reply_text(current.reply_to, "WSX_OK", page->text);
    } else if (std::strcmp(action, "shutdown") == 0) {
        (void)send_text_event(operator_id(), "INFO", "ovadmin: shutdown asked by %s", user ? user : "-");
        message_page(page, "Shut down", "The server is stopping.", nullptr);
        ext_reply_text(current.reply_to, "WSX_KILL", page->text);
    } else {
        ext_reply_error(current.reply_to, STATUS_BAD_REQUEST);
    }
}

void drop_request(Thread*) { ext_request_free(&current); }

// Called both when the thread ends and as the agent's term handler. Setting sessions to null keeps
// a second call from freeing the table twice and lets make_session start a new one.
void free_sessions() {
    symtab_free(sessions);
    sessions = nullptr;
    ext_request_free(&current);
}

void end_thread(Thread*) {
    free_sessions();
    next_event = EVENT_TERMINATE;
}

// --- Dialog --------------------------------------------------------------------------

#define ADMIN_MODULES(X) \
    X(install_admin) X(take_request) X(check_realm) X(choose_answer) X(answer_page) X(check_action) \
    X(run_action) X(drop_request) X(end_thread)
enum class M : int16_t { ADMIN_MODULES(DIALOG_MODULE_ENUM) count };

// The order within a row is the order of the checks: check_realm needs the request taken before
// it, and run_action relies on check_action. Each row that finishes a request ends with
// drop_request; the request row leaves that to the event it leads to. The defaults row lets a
// shutdown work in whatever state the thread is.
constexpr dialog_row<S, E, M> rows[] = {
    {S::starting, E::ok,       S::serving, {M::install_admin}},
    {S::serving,  E::request,  STAY,       {M::take_request, M::check_realm, M::choose_answer}},
    {S::serving,  E::page,     STAY,       {M::answer_page, M::drop_request}},
    {S::serving,  E::action,   STAY,       {M::check_action, M::run_action, M::drop_request}},
    {S::serving,  E::refused,  STAY,       {M::drop_request}},
    {S::defaults, E::shutdown, STAY,       {M::end_thread}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {ADMIN_MODULES(DIALOG_MODULE_FUNCTION)};
#undef ADMIN_MODULES

void initialise_thread(Thread*) {}

// max_threads has to stay 1 while the request, the session and the form are plain variables of
// this file: a second thread would overwrite them between two modules. The first event, ok, is
// what starts install_admin.
constexpr agent_declaration declaration{
    .name = AGENT_NAME,
    .priority = 100,
    .max_threads = 1,
    .context_size = 0,
    .dialog = agent_dialog(tables, modules),
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = initialise_thread,
    .first_event = static_cast<int16_t>(E::ok),
    .first_thread = "main",
    .term_handler = free_sessions,
};

}  // namespace

// Judges by the part after the first colon, so a section's name does not hide its keys. Any name
// containing "key", "secret" or "password" is hidden, with "password-case" exempt because it is a
// mere switch; "server:keep-alive" stays visible.
bool admin_key_hidden(const char* key, const char* value) {
    const char* name = std::strchr(key, ':');
    name = name ? name + 1 : key;
    if ((std::strstr(name, "password") && std::strcmp(name, "password-case") != 0) || std::strstr(name, "superuser") ||
        std::strstr(name, "secret") || std::strstr(name, "passphrase") || std::strstr(name, "key")) {
        return true;
    }
    // These are the usual prefixes of crypt hashes. They catch a password stored under a name that
    // says nothing, such as a user's.
    for (const char* hash : {"$1$", "$2a$", "$2b$", "$2y$", "$5$", "$6$", "$y$"}) {
        if (value && std::strncmp(value, hash, std::strlen(hash)) == 0) return true;
    }
    return false;
}

// Prefers Origin and falls back to Referer. When a request has neither, there is nothing to
// compare and the answer is true, which leaves the decision to the token. A named origin without a
// Host to compare it with is rejected.
bool admin_same_origin(const char* origin, const char* referer, const char* host) {
    const char* named = origin && *origin ? origin : referer && *referer ? referer : nullptr;
    if (!named) return true;
    if (!host || !*host) return false;
    for (const char* scheme : {"http://", "https://"}) {
        std::size_t s = std::strlen(scheme), h = std::strlen(host);
        if (string_compare_nocase_n(named, scheme, s) == 0 && string_compare_nocase_n(named + s, host, h) == 0 &&
            (named[s + h] == '\0' || named[s + h] == '/')) {
            return true;
        }
    }
    return false;
}

int admin_init() {
    // A second call finds the agent already declared and succeeds without doing anything, so the
    // report flag is reset only with a new declaration.
    if (agent_find(AGENT_NAME)) return 0;
    realm_reported = false;
    return agent_declare(declaration) ? 0 : -1;
}

// Virtual hosts: loading from the section virtual-hosts, reloading changed files, freeing.
#include "http/vhosts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/actions.h"
#include "http/http.h"
#include "net/socklayer.h"
#include "request/defaults.h"
#include "request/realms.h"
#include "util/config.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/trace.h"

namespace {

// Builds a table of host records from the main configuration, refreshes it in place while the
// server runs, and takes it down without pulling it from under requests in progress. Loading adds
// the named hosts first and the default host last, and a refresh revisits just the records already
// there. A connection thread takes the current table with hosts_use and lets it go with
// hosts_release, which keeps the user count. On a restart retire_virtual_hosts moves a table still
// in use, with its count, to a list, then new hosts are loaded, and hand_over_retired_logs must
// follow that load.
constexpr const char* VIRTUAL_HOSTS_PREFIX = "virtual-hosts:";

// server:webpages / server:cgi-bin of the host's own table when it has the key, else the root.
char* host_directory(const symbol_table* config, const char* key, const char* root) {
    const symbol* sym = symtab_find(config, key);
    // A key that is present with an empty value still wins over the root; just an absent key or a
    // null value falls back. The result is a heap copy, so the record can free it independently of
    // the table.
    return heap_strdup(nullptr, sym && sym->value ? sym->value : (root ? root : ""));
}

// Serves a fresh record, whose pointers are still null, as well as a reloaded one, whose old
// strings are freed first. Call it after host->config is loaded, because the directories, mask and
// settings are all derived from that table.
void set_host_directories(virtual_host* host) {
    heap_free_ptr(&host->webpages);
    heap_free_ptr(&host->cgi_bin);
    heap_free_ptr(&host->webmask);
    host->webpages = host_directory(host->config, "server:webpages", http_state.webpages_root);
    host->cgi_bin = host_directory(host->config, "server:cgi-bin", http_state.cgi_root);
    host->webmask = load_webmask(config_value(host->config, "security:webmask"), 0);
    request_settings_load(&host->settings, host->config);
    trace("- webpages=%s cgi-dir=%s", host->webpages ? host->webpages : "",
          host->cgi_bin ? host->cgi_bin : "");
}

void free_host(virtual_host* host) {
    close_log_binding(&host->access_log);
    close_log_binding(&host->error_log);
    symtab_free(host->config);
    symtab_free(host->passwords);
    heap_free(host->name);
    heap_free(host->webpages);
    heap_free(host->cgi_bin);
    heap_free(host->webmask);
    heap_free(host);
}

// A new record on a new symbol of the table, all fields empty; null when memory is short.
virtual_host* add_host(const char* name) {
    auto* host = static_cast<virtual_host*>(heap_alloc(nullptr, sizeof(virtual_host)));
    if (!host) return nullptr;
    std::memset(host, 0, sizeof *host);
    host->name = heap_strdup(nullptr, name);
    // The symbol is added only once the name has been copied, so a failed copy leaves no symbol
    // without a record in the table.
    symbol* sym = host->name ? symtab_add(http_state.virtual_hosts, name, nullptr) : nullptr;
    if (!sym) {
        heap_free(host->name);
        heap_free(host);
        return nullptr;
    }
    // From here the table owns the record, and free_host_table reaches it through this pointer.
    sym->data = host;
    return host;
}

// Loads the main configuration again from its files, as at start-up.
void reload_main_config() {
    (void)load_main_config(main_config);
    http_take_main_settings();
}

// True when the table's last file changed on disk.
bool file_changed(const symbol_table* table) { return table && config_changed(table); }

// Replaces a root directory still at its built-in default by the base host's value, cleaned.
void adopt_base_directory(char** root, const symbol_table* base, const char* key) {
    const char* built_in = config_value(nullptr, key);
    // A root that was set to something other than the built-in default is kept; a null root or one
    // equal to the default goes on to be replaced.
    if (*root && std::strcmp(*root, built_in) != 0) return;
    const char* cleaned = path_resolve_dots(config_value(base, key));
    // The copy is made before the old root is freed, so a failed allocation leaves the old root in
    // place. When path_resolve_dots gives null, the value is taken as configured.
    char* copy = heap_strdup(nullptr, cleaned ? cleaned : config_value(base, key));
    if (!copy) return;
    heap_free(*root);
    *root = copy;
}

}  // namespace

symbol_table* load_layered_config(symbol_table* table, const char* file) {
    // Names are copied first: they may point into the table that is being reloaded.
    char own[256];
    // The copy holds at most 255 characters; a longer name is cut. A null name becomes empty,
    // which skips the third layer below.
    std::snprintf(own, sizeof own, "%s", file ? file : "");
    table = config_load(table, MAIN_CONFIG_FILE);
    if (!table) return nullptr;
    char defaults[256];
    // While there is no main configuration yet, the name of the defaults file comes from the table
    // just loaded from the main file.
    std::snprintf(defaults, sizeof defaults, "%s",
                  config_value(main_config ? main_config : table, "server:defaults"));
    // orvane.cfg and the defaults file were checked (and reported) as the main configuration.
    config_check_numbers(table, MAIN_CONFIG_FILE, false);
    if (*defaults) {
        (void)config_load(table, defaults);
        config_check_numbers(table, defaults, false);
    }
    // The host's own file is loaded last, so it is the one file_changed watches. With an empty
    // name, the table's last file is one of the shared ones.
    if (*own) {
        (void)config_load(table, own);
        config_check_numbers(table, own);
    }
    return table;
}

void set_default_host_name(symbol_table* table, const char* host) {
    if (!table || !host || !char_is_alpha(host[0])) return;
    // A value from the files wins, so this has to run after the table is loaded.
    if (symtab_find(table, "server:hostname")) return;
    (void)symtab_put(table, "server:hostname", host);
}

// *missing is only ever set to true, never cleared, so one flag can collect the result over
// several hosts. A missing file still yields an empty table, not null.
symbol_table* load_passwords(const char* file_name, bool* missing) {
    symbol_table* table = symtab_new();
    if (!table) return nullptr;
    if (!file_name || !*file_name) {
        trace("- no password data");
    } else if (file_present(file_name)) {
        trace("- loading password data from: %s", file_name);
        (void)config_load(table, file_name);
    } else {
        set_server_error_text("'%s' not found - %s", file_name, std::strerror(ENOENT));
        report_error("%s", server_error_text);
        report_info("For security reasons, you must define a password file");
        report_info("Create a password file, or set 'security:filename=\"\"'");
        if (missing) *missing = true;
    }
    return table;
}

virtual_host* find_virtual_host(const char* name) {
    if (!http_state.virtual_hosts || !name) return nullptr;
    const symbol* sym = symtab_find(http_state.virtual_hosts, name);
    return sym ? static_cast<virtual_host*>(sym->data) : nullptr;
}

void http_take_main_settings() { http_state.debug = config_flag(main_config, "server:debug") ? 1 : 0; }

bool load_virtual_hosts(http_thread* master) {
    bool missing = false;
    // http_state.debug is taken again below even when nothing was reloaded, since this branch may
    // not run.
    if (file_changed(main_config)) reload_main_config();
    http_take_main_settings();
    if (!http_state.virtual_hosts) http_state.virtual_hosts = symtab_new();
    if (!http_state.virtual_hosts) return true;

    const std::size_t prefix_length = std::strlen(VIRTUAL_HOSTS_PREFIX);
    for (const symbol* sym = main_config ? main_config->symbols : nullptr; sym; sym = sym->next) {
        if (std::strncmp(sym->name, VIRTUAL_HOSTS_PREFIX, prefix_length) != 0) continue;
        // With the symbol "virtual-hosts:shop" the 14 characters of the prefix are skipped and the
        // host name is "shop". The pointer leads into main_config, which must not be reloaded
        // during this loop.
        const char* host_name = sym->name + prefix_length;
        const char* file = sym->value ? sym->value : "";
        trace("Loading VH data for %s from %s", host_name, file);
        // The first entry for a name is kept and later ones are reported and skipped.
        if (find_virtual_host(host_name)) {
            set_server_error_text("Duplicate host '%s'", host_name);
            report_error("%s", server_error_text);
            continue;
        }
        // Checked before add_host, so a skipped host leaves no record in the table.
        if (!file_present(file)) {
            set_server_error_text("Config file '%s' not found - %s", file, std::strerror(ENOENT));
            report_error("%s", server_error_text);
            continue;
        }
        virtual_host* host = add_host(host_name);
        if (!host) continue;
        host->config = load_layered_config(nullptr, file);
        set_default_host_name(host->config, host_name);
        trace("- loading config data from %s", file);
        // The password file name comes from the host's layered table, so the configuration must be
        // loaded before this.
        host->passwords = load_passwords(config_value(host->config, "security:filename"), &missing);
        set_host_directories(host);
        (void)open_log_binding(host->config, "accesslog", &host->access_log);
        (void)open_log_binding(host->config, "errorlog", &host->error_log);
    }

    trace("Loading VH data for base host");
    if (virtual_host* base = add_host(DEFAULT_HOST_NAME)) {
        base->config = load_layered_config(nullptr, config_value(main_config, "server:base-host"));
        // Unlike the named hosts, the default host takes its password file name from the main
        // configuration.
        base->passwords = load_passwords(config_value(main_config, "security:filename"), &missing);
        // The server-wide roots are settled first, because the default host's own directories are
        // copied from them below.
        adopt_base_directory(&http_state.webpages_root, base->config, "server:webpages");
        adopt_base_directory(&http_state.cgi_root, base->config, "server:cgi-bin");
        // A port base that is already non-zero is left alone.
        if (port_base == 0) port_base = static_cast<int16_t>(std::atoi(config_value(base->config, "server:portbase")));
        base->webpages = heap_strdup(nullptr, http_state.webpages_root);
        base->cgi_bin = heap_strdup(nullptr, http_state.cgi_root);
        trace("- webpages=%s cgi-dir=%s", base->webpages ? base->webpages : "", base->cgi_bin ? base->cgi_bin : "");
        base->webmask = load_webmask(config_value(base->config, "security:webmask"), 0);
        request_settings_load(&base->settings, base->config);
        (void)open_log_binding(base->config, "accesslog", &base->access_log);
        (void)open_log_binding(base->config, "errorlog", &base->error_log);
        // The master only borrows these pointers; the tables and bindings stay owned by the
        // default host's record.
        if (master) {
            master->config = base->config;
            master->passwords = base->passwords;
            master->access_log = &base->access_log;
            master->error_log = &base->error_log;
            master->request.config = base->config;
        }
    }
    return !missing;
}

bool reload_virtual_hosts() {
    for (const symbol* sym = http_state.virtual_hosts ? http_state.virtual_hosts->symbols : nullptr; sym;
         sym = sym->next) {
        auto* host = static_cast<virtual_host*>(sym->data);
        if (!host) continue;
        if (file_changed(host->config)) {
            // The name is copied because symtab_clear below empties the table that holds it.
            char* file = heap_strdup(nullptr, symtab_value(host->config, "filename", ""));
            // A refused reload drops the copy, so the block below is skipped and the host keeps
            // its present configuration.
            if (file && config_reload_refused(host->config, file)) heap_free_ptr(&file);
            if (file) {
                // The table is emptied and refilled in place, so pointers to it held elsewhere,
                // such as the master's config, stay valid.
                symtab_clear(host->config);
                (void)load_layered_config(host->config, file);
                // Clearing also removed a host name that had been filled in by default, so it is
                // put back.
                set_default_host_name(host->config, host->name);
                heap_free(file);
                set_host_directories(host);
            }
        }
        (void)config_refresh(host->passwords);
        cycle_host_logs(host->config, &host->access_log, &host->error_log);
    }
    bool reloaded = false;
    if (file_changed(main_config)) {
        reload_main_config();
        reloaded = true;
    }
    cycle_server_log();
    return reloaded;
}

namespace {

void free_host_table(symbol_table* table) {
    if (!table) return;
    for (symbol* sym = table->symbols; sym; sym = sym->next) {
        if (sym->data) free_host(static_cast<virtual_host*>(sym->data));
        sym->data = nullptr;
    }
    symtab_free(table);
}

// Every log binding of a table of hosts.
template <typename Visit>
void for_each_binding(symbol_table* table, Visit visit) {
    for (symbol* sym = table ? table->symbols : nullptr; sym; sym = sym->next) {
        auto* host = static_cast<virtual_host*>(sym->data);
        if (!host) continue;
        visit(&host->access_log);
        visit(&host->error_log);
    }
}

}  // namespace

// One table set aside by a restart. It starts with at least one user, since a table without users
// is freed at once instead of being listed.
struct retired_hosts {
    retired_hosts* next;
    symbol_table* table;  // owned
    uint32_t users;       // connection threads whose request still uses it
};

void free_virtual_hosts() {
    free_host_table(http_state.virtual_hosts);
    http_state.virtual_hosts = nullptr;
    http_state.hosts_users = 0;
}

bool retire_virtual_hosts() {
    symbol_table* table = http_state.virtual_hosts;
    if (!table) return true;
    uint32_t users = http_state.hosts_users;
    if (users == 0) {
        free_virtual_hosts();
        return true;
    }
    // Allocated before any state changes, so a failure leaves the current table and its count
    // untouched.
    auto* record = static_cast<retired_hosts*>(heap_alloc(nullptr, sizeof(retired_hosts)));
    if (!record) return false;
    http_state.virtual_hosts = nullptr;
    http_state.hosts_users = 0;
    record->table = table;
    record->users = users;
    record->next = http_state.retired;
    http_state.retired = record;
    return true;
}

void hand_over_retired_logs() {
    for (retired_hosts* r = http_state.retired; r; r = r->next) {
        for_each_binding(r->table, [](log_binding* old) {
            if (!old->opened || !old->path) return;
            for_each_binding(http_state.virtual_hosts, [old](log_binding* now) {
                // If an old and a new host both have the log "a.log" open, the old binding is
                // marked as not opened, which leaves the closing to the new one.
                if (now->opened && now->path && std::strcmp(now->path, old->path) == 0) old->opened = 0;
            });
        });
    }
}

void hosts_use(http_thread* c) {
    // A thread that already holds the current table is not counted a second time.
    if (c->hosts == http_state.virtual_hosts && c->hosts) return;
    // The previous table is let go first; if it was retired and this was its last user, it is
    // freed here.
    hosts_release(c);
    if (!http_state.virtual_hosts) return;
    c->hosts = http_state.virtual_hosts;
    http_state.hosts_users++;
}

void hosts_release(http_thread* c) {
    symbol_table* table = c->hosts;
    c->hosts = nullptr;
    c->default_host = nullptr;  // it was a host of that table
    if (!table) return;
    // The count of the current table is in http_state; once the table is retired it is in its
    // record, which is found by comparing table pointers.
    if (table == http_state.virtual_hosts) {
        if (http_state.hosts_users > 0) http_state.hosts_users--;
        return;
    }
    // Walking the links rather than the records lets the first and a middle record be unlinked the
    // same way.
    for (retired_hosts** link = &http_state.retired; *link; link = &(*link)->next) {
        retired_hosts* r = *link;
        if (r->table != table) continue;
        if (r->users > 0) r->users--;
        // With two users left, the first release lowers the count to 1 and keeps the table; the
        // second brings it to 0, unlinks the record and frees both.
        if (r->users == 0) {
            *link = r->next;
            free_host_table(r->table);
            heap_free(r);
        }
        return;
    }
}

// User counts are ignored, so no thread may still be working with a retired table when this runs.
void free_retired_hosts() {
    while (retired_hosts* r = http_state.retired) {
        http_state.retired = r->next;
        free_host_table(r->table);
        heap_free(r);
    }
}

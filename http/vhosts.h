/* http/vhosts.h - the virtual hosts of the HTTP agent: one record per host named in
 * the section virtual-hosts of the main configuration, plus the default host "<any>",
 * each with its layered configuration table, password table, directories, address
 * mask and two log bindings. The table `http_state.virtual_hosts` owns the records
 * (held as the data of their symbols) and everything in them; free_virtual_hosts
 * releases it all. */
#pragma once
#include <cstdint>

#include "http/logs.h"
#include "request/settings.h"
#include "util/symbols.h"

constexpr const char* DEFAULT_HOST_NAME = "<any>";

struct virtual_host {
    symbol_table* config;     // owned: orvane.cfg, the defaults file, the host's own file
    symbol_table* passwords;  // owned: the host's password file (empty when none)
    char* name;               // owned: the host name, or "<any>"
    char* webpages;           // owned: the host's web-pages directory
    char* cgi_bin;            // owned: the host's CGI directory
    char* webmask;            // owned: the host's address mask
    log_binding access_log;
    log_binding error_log;
    request_settings settings;  // what `config` says that every request reads (read again
                                // each time `config` is loaded)
};

// Builds http_state.virtual_hosts (the main configuration is reloaded first when its
// file changed) and points the master's context at the default host. Reports duplicate
// hosts and missing host files and skips them. False when a password file is named but
// missing (the loading is completed first): the caller raises `fatal`.
[[nodiscard]] bool load_virtual_hosts(http_thread* master);
// On a refresh tick: reloads changed host files and password files, cycles due logs, and
// reloads the main configuration when its file changed. True when the main
// configuration was reloaded (the caller restarts the refresh timer).
bool reload_virtual_hosts();
// Sends "CLOSE" to the log threads the hosts own and frees the table; nothing without one.
void free_virtual_hosts();
// A restart: the current table is set aside for the requests still using it (each ends
// with the configuration it started with) and freed when the last of them lets it go; its
// log threads stay open until then. http_state.virtual_hosts is null afterwards. False
// (nothing done) when memory is short for it: the caller detaches the threads and frees it.
[[nodiscard]] bool retire_virtual_hosts();
// After load_virtual_hosts: log threads the new hosts took over are theirs to close, no
// longer the retired tables'.
void hand_over_retired_logs();
// The connection thread's request takes the current table (hosts_use) or lets its table go
// (hosts_release; a retired table nobody uses any more is freed).
void hosts_use(http_thread* c);
void hosts_release(http_thread* c);
// Frees every retired table, used or not (the server ends).
void free_retired_hosts();

// The host of that name, or null.
[[nodiscard]] virtual_host* find_virtual_host(const char* name);

// config_load of orvane.cfg into `table` (a new one when null), then of the file named
// by server:defaults of the main configuration, then of `file`. Null only when a new
// table cannot be made.
[[nodiscard]] symbol_table* load_layered_config(symbol_table* table, const char* file);
// A new password table from the file; an empty name gives an empty table. A missing file
// is reported (last error text, ERROR and two INFO lines) and *missing is set.
// Null only when memory is short.
[[nodiscard]] symbol_table* load_passwords(const char* file_name, bool* missing);
// Puts server:hostname := host when the host begins with a letter and the key is absent.
void set_default_host_name(symbol_table* table, const char* host);

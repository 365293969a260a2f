/* request/settings.h - the values of a virtual host's configuration that every request
 * reads, taken from the table once when it is loaded (and again each time it is loaded
 * anew), so that a request looks no key up by its text. A request whose `settings` is
 * null (a record made without a host) reads the table itself; both give the same. */
#pragma once
#include <cstdint>

#include "util/symbols.h"

constexpr int REQUEST_SETTINGS_STATUSES = 20;  // STATUS_COUNT of request/response.h

struct request_settings {
    int16_t timeout;         // server:timeout, seconds
    int16_t keep_alive_max;  // server:keep-alive-max
    uint8_t keep_alive;      // server:keep-alive is "1"
    uint8_t cgi_enabled;     // cgi:enabled is "1"
    uint8_t cgi_wildcard;    // cgi:wildcard is "1"
    uint8_t filters;         // some filter: key has a value (else no URL is a filter's)
    uint8_t extension_agents;  // the table has a wsx key (a wsx section or wsx:<extension>)
    uint8_t aliases;         // the table has an alias section
    uint8_t cgi_aliases;     // the table has a cgi-alias section
    uint8_t access_local;    // accesslog:local is "1" (requests from this machine are logged)
    uint8_t error_local;     // errorlog:local is "1"
    const char* cgi_url;     // server:cgi-url; borrowed from the table, valid while it is unchanged
    // The error page's parts, borrowed like cgi_url: server:error-header, server:error-footer
    // and server:text-<code> for each status of status_table (those below 400 stay null).
    const char* error_header;
    const char* error_footer;
    const char* error_texts[REQUEST_SETTINGS_STATUSES];
    // Moves with every load (never the same twice in a run, never 0): what was taken from
    // the settings, or from the host they belong to, is current while it is unchanged.
    uint64_t generation;
};

// Reads the settings of `config` (null: the built-in defaults). Call it again whenever the
// table is loaded anew.
void request_settings_load(request_settings* settings, const symbol_table* config);

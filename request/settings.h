/* request/settings.h - the values of a virtual host's configuration that every request
 * reads, taken from the table once when it is loaded (and again each time it is loaded
 * anew), so that a request looks no key up by its text. A request whose `settings` is
 * null (a record made without a host) reads the table itself; both give the same. */
#pragma once
#include <cstdint>

#include "util/symbols.h"

struct request_settings {
    int16_t timeout;         // server:timeout, seconds
    int16_t keep_alive_max;  // server:keep-alive-max
    uint8_t keep_alive;      // server:keep-alive is "1"
    uint8_t cgi_enabled;     // cgi:enabled is "1"
    uint8_t cgi_wildcard;    // cgi:wildcard is "1"
    uint8_t filters;         // some filter: key has a value (else no URL is a filter's)
    const char* cgi_url;     // server:cgi-url; borrowed from the table, valid while it is unchanged
};

// Reads the settings of `config` (null: the built-in defaults). Call it again whenever the
// table is loaded anew.
void request_settings_load(request_settings* settings, const symbol_table* config);

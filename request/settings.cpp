// The values every request reads, taken from a configuration once.
#include "request/settings.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "request/defaults.h"
#include "request/response.h"

// Flattens a configuration table into one plain record: numbers are clamped, flags become 0 or 1,
// and texts stay pointers into what the lookup returned. The two scans walk the table's linked
// list, since they look for a kind of key and not for one exact name. The header writes the status
// count as its own number, so this check keeps error_texts as long as the loop that fills it.
static_assert(REQUEST_SETTINGS_STATUSES == STATUS_COUNT);

namespace {

// Text without leading digits gives 0, "30s" gives 30, and "40000" is held at 32767 where a bare
// cast would wrap to a negative number.
int16_t number16(const symbol_table* config, const char* key) {
    long v = std::strtol(config_value(config, key), nullptr, 10);
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

bool has_filter(const symbol_table* table) {
    for (const symbol* sym = table ? table->symbols : nullptr; sym; sym = sym->next)
        if (std::strncmp(sym->name, "filter:", 7) == 0 && sym->value && sym->value[0]) return true;
    return false;
}

// A key of the wsx section (a URL prefix's agent) or a wsx:<extension> key.
bool has_extension_agent(const symbol_table* table) {
    // The fourth character is read only after three have matched, so a shorter name is not
    // overrun: "WSX" and "wsx:php" count, "wsxy" does not.
    for (const symbol* sym = table ? table->symbols : nullptr; sym; sym = sym->next)
        if (strncasecmp(sym->name, "wsx", 3) == 0 && (sym->name[3] == ':' || sym->name[3] == '\0')) return true;
    return false;
}

}  // namespace

void request_settings_load(request_settings* settings, const symbol_table* config) {
    // One counter serves all settings records, so two hosts never share a generation; the first
    // load gets 1.
    static uint64_t loads = 0;
    settings->generation = ++loads;
    settings->timeout = number16(config, "server:timeout");
    settings->keep_alive_max = number16(config, "server:keep-alive-max");
    settings->keep_alive = config_flag(config, "server:keep-alive") ? 1 : 0;
    settings->cgi_enabled = config_flag(config, "cgi:enabled") ? 1 : 0;
    settings->cgi_wildcard = config_flag(config, "cgi:wildcard") ? 1 : 0;
    // The defaults are searched too, so a filter set only there still turns the flag on.
    settings->filters = has_filter(config) || has_filter(defaults_table) ? 1 : 0;
    settings->extension_agents = has_extension_agent(config) ? 1 : 0;
    settings->aliases = config && symtab_find(config, "alias") ? 1 : 0;
    settings->cgi_aliases = config && symtab_find(config, "cgi-alias") ? 1 : 0;
    settings->access_local = config_flag(config, "accesslog:local") ? 1 : 0;
    settings->error_local = config_flag(config, "errorlog:local") ? 1 : 0;
    settings->cgi_url = config_value(config, "server:cgi-url");
    settings->error_header = config_value(config, "server:error-header");
    settings->error_footer = config_value(config, "server:error-footer");
    for (uint16_t status = 0; status < STATUS_COUNT; ++status) {
        settings->error_texts[status] = nullptr;
        // Here status is an index into status_table, not the HTTP number.
        if (status < STATUS_BAD_REQUEST) continue;
        char key[32] = "server:text-";
        // The key starts afresh on each pass because strncat appends: the prefix takes 12 of 32
        // bytes, leaving 19 for the code and one for the zero byte.
        std::strncat(key, status_table[status].code, sizeof key - std::strlen(key) - 1);
        settings->error_texts[status] = config_value(config, key);
    }
}

// The control panel's settings file and the address text of the statistics.
#include "panel/settings.h"

#include <cstdio>
#include <cstring>

#include "net/socklayer.h"
#include "util/profile.h"

namespace {

// Reads and writes the three settings, each as the VALUE key of its own section, turns field texts
// into a port or a path, and builds the address shown in the statistics. settings_read checks the
// port, stores it in the caller's record and passes it to settings_apply_port, which sets the
// shared port_base. settings_write leaves port_base alone, so a changed port has to be applied
// separately.
constexpr const char* PORT_SECTION = "PORT";
constexpr const char* ROOT_SECTION = "ROOT";
constexpr const char* CGI_SECTION = "CGIDIR";
constexpr const char* VALUE_KEY = "VALUE";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The host part of the address: the host name, else the loopback address in dotted form.
const char* address_host() {
    const char* name = host_name();
    if (name && *name) return name;
    sockaddr_in address{};
    if (build_address("127.0.0.1", "80", "tcp", &address) == 0) return address_text(address.sin_addr.s_addr);
    return "localhost";
}

}  // namespace

// The difference is taken in 16 unsigned bits and then read as signed: 8080 gives 8000, 79 gives
// -1 and 65535 gives -81.
void settings_apply_port(uint16_t http_port) {
    port_base = static_cast<int16_t>(static_cast<uint16_t>(http_port - 80));
}

void settings_read(const char* file, panel_settings* out) {
    int32_t port = profile_read_number(file, PORT_SECTION, VALUE_KEY, SETTINGS_DEFAULT_PORT);
    // The range is checked before narrowing to 16 bits; otherwise 65536 would become 0 instead of
    // the default 80.
    out->http_port = port >= 0 && port <= 65535 ? static_cast<uint16_t>(port) : SETTINGS_DEFAULT_PORT;
    (void)profile_read(file, ROOT_SECTION, VALUE_KEY, SETTINGS_DEFAULT_WEBPAGES, out->webpages_setting,
                       sizeof out->webpages_setting);
    (void)profile_read(file, CGI_SECTION, VALUE_KEY, SETTINGS_DEFAULT_CGI, out->cgi_setting,
                       sizeof out->cgi_setting);
    settings_apply_port(out->http_port);
}

bool settings_write(const char* file, const panel_settings* settings) {
    char port[8];
    std::snprintf(port, sizeof port, "%d", settings->http_port);
    bool ok = profile_write(file, PORT_SECTION, VALUE_KEY, port);
    // The call stands before "&& ok" so that it still runs after an earlier write has failed.
    ok = profile_write(file, ROOT_SECTION, VALUE_KEY, settings->webpages_setting) && ok;
    ok = profile_write(file, CGI_SECTION, VALUE_KEY, settings->cgi_setting) && ok;
    return ok;
}

uint16_t settings_port_value(const char* text) {
    while (is_blank(*text)) ++text;
    uint32_t value = 0;
    const char* digits = text;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint32_t>(*text - '0');
        // Checking after each digit means value is at most 65535 before the next one, so a text of
        // any length cannot overflow the 32 bits.
        if (value > 65535) return 0;
    }
    if (text == digits) return 0;
    while (is_blank(*text)) ++text;
    return *text ? 0 : static_cast<uint16_t>(value);
}

char* settings_copy_path(char* output, const char* text) {
    std::size_t length = strnlen(text, SETTINGS_TEXT_MAX);
    // Each character is read before its own place is written, so output may be the same buffer as
    // text.
    for (std::size_t i = 0; i < length; ++i) output[i] = text[i] == '\\' ? '/' : text[i];
    output[length] = 0;
    return output;
}

char* statistics_address(uint16_t http_port, char* output, std::size_t output_size) {
    if (output_size == 0) return output;
    if (http_port == 80)
        std::snprintf(output, output_size, "http://%s/", address_host());
    else
        std::snprintf(output, output_size, "http://%s:%u/", address_host(), static_cast<unsigned>(http_port));
    return output;
}

/* panel/settings.h - the control panel's three settings in ovwin.ini (the HTTP port,
 * the web-pages and the CGI directory) and the texts of the statistics it shows.
 * Nothing here allocates: settings live in a caller's panel_settings record, texts
 * go to caller's buffers. Reading the settings also sets the socket layer's port base,
 * so that the HTTP agent, which opens port 80 plus the base, listens on http_port. */
#pragma once
#include <cstddef>
#include <cstdint>

#include "panel/entry.h"

// Defaults of the three settings (also the Defaults button's field values).
constexpr uint16_t SETTINGS_DEFAULT_PORT = 80;
constexpr const char* SETTINGS_DEFAULT_WEBPAGES = "webpages";
constexpr const char* SETTINGS_DEFAULT_CGI = "cgi-bin";
// Longest directory setting kept (characters, without the zero byte).
constexpr std::size_t SETTINGS_TEXT_MAX = 255;

// Loads [PORT] VALUE, [ROOT] VALUE and [CGIDIR] VALUE of `file` into *out; a missing file,
// section or key gives the default, and so does a port that is not a number from 0 to
// 65535. Sets port_base to http_port - 80 (0 for port 80: the HTTP agent then takes the
// key server:portbase).
void settings_read(const char* file, panel_settings* out);

// Writes the three settings to `file` (the port as "%d"), changing only their values.
// False when any of them could not be written; every write is tried.
[[nodiscard]] bool settings_write(const char* file, const panel_settings* settings);

// The port in a field: its unsigned decimal number with blanks around it allowed; 0
// when the text is not such a number or the number is above 65535.
[[nodiscard]] uint16_t settings_port_value(const char* text);

// Copies the text (cut to SETTINGS_TEXT_MAX characters) into a 256-byte setting with
// every backslash turned into a forward slash. Returns output.
char* settings_copy_path(char* output, const char* text);

// Sets port_base from the port: http_port - 80, modulo 65536.
void settings_apply_port(uint16_t http_port);

// The server's address as the panel shows it: "http://", the machine's host name (or,
// without one, 127.0.0.1 as the socket layer resolves it, or "localhost"), ":" and the
// port unless it is 80, then "/". Cut to output_size - 1 characters. Returns output.
char* statistics_address(uint16_t http_port, char* output, std::size_t output_size);

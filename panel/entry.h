/* panel/entry.h - the program entry: command line, start-up (configuration, the
 * control panel's settings from ovwin.ini, the kernel and the HTTP agent) and the
 * main loop that alternates kernel steps with the user interface, plus the
 * program-wide state the control panel reads. The entry owns the main
 * configuration table it loads and frees it when the program ends. */
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char* SERVER_BANNER = "Orvane web server v2.4b2";
constexpr const char* SETTINGS_FILE = "ovwin.ini";

struct entry_options {
    const char* home = nullptr;  // -C DIR: the directory changed to before anything else
    bool headless = false;       // --headless: console lines on standard output, no panel
    bool help = false;
    bool version = false;
    bool hash_password = false;  // --hash-password: print the hash of a password read from stdin
    bool test = false;           // -t: check the configuration and exit
};

// main_config := load_main_config (orvane.cfg, then the file named by server:defaults).
void load_main_configuration();

// Reads the command line. 0, or -1 with a message in `error` (an unknown option, or -C
// without its directory).
[[nodiscard]] int entry_parse_arguments(int argc, char** argv, entry_options* options, char* error,
                                        std::size_t error_size);

// The control panel's three settings, kept in ovwin.ini.
struct panel_settings {
    uint16_t http_port = 80;                 // [PORT] VALUE
    char webpages_setting[256] = "webpages"; // [ROOT] VALUE
    char cgi_setting[256] = "cgi-bin";       // [CGIDIR] VALUE
};
// The settings in memory (read from SETTINGS_FILE at start-up, panel/settings.h).
extern panel_settings settings;

// Program-wide state of the main loop.
extern int16_t server_running;    // the kernel is initialised and being stepped
extern int16_t quit_requested;    // the main loop ends after the current pass
extern int16_t suspend_notified;  // the suspension has been reported, or must not be

// Asks the kernel to shut down and ends the main loop after the current pass, without
// a suspension report.
void stop_server();

// The whole program: usage and version texts, start-up, main loop and end. With the
// terminal panel (panel/tui.h) the loop runs until Terminate or a signal; without it
// (--headless, or no terminal) until the server stops. The exit code: 0 after --help,
// --version, Terminate or SIGINT/SIGTERM; 1 when a server without panel stopped by itself
// ("Orvane Was Suspended" and the last error text on standard error); 2 when the start-up
// failed before the server ran (a bad command line, no such directory, no panel).
[[nodiscard]] int program_entry(int argc, char** argv);

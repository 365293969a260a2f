/* panel/properties.h - the properties dialog as logic: its controls and their
 * enabling rules, the three edit fields, the state text and picture, the address and
 * the five counters, and what each button does. The terminal binding (panel/tui.h)
 * draws a properties_dialog and feeds it commands; nothing here touches the terminal.
 * The dialog borrows its settings record, its settings file name and the server
 * operations; it owns no memory. */
#pragma once
#include <cstddef>
#include <cstdint>

#include "panel/entry.h"
#include "panel/settings.h"

// Control identifiers of the dialog.
constexpr int16_t ID_OK = 1;
constexpr int16_t ID_CANCEL = 2;
constexpr int16_t ID_SUSPEND = 103;
constexpr int16_t ID_TERMINATE = 104;
constexpr int16_t ID_ABOUT = 1002;
constexpr int16_t ID_ADDRESS = 1003;
constexpr int16_t ID_START = 1004;
constexpr int16_t ID_STATE = 1005;
constexpr int16_t ID_PORT = 1006;
constexpr int16_t ID_CONNECTIONS = 1007;
constexpr int16_t ID_KILOBYTES = 1008;
constexpr int16_t ID_ERRORS = 1009;
constexpr int16_t ID_RESET = 1010;
constexpr int16_t ID_MAX = 1011;
constexpr int16_t ID_TOTAL = 1012;
constexpr int16_t ID_PICTURE = 1018;
constexpr int16_t ID_WEBPAGES = 1019;
constexpr int16_t ID_CGI = 1020;
constexpr int16_t ID_BROWSE_WEBPAGES = 1021;
constexpr int16_t ID_BROWSE_CGI = 1022;
constexpr int16_t ID_DEFAULTS = 1023;

// The state picture: running and suspended.
constexpr int16_t BITMAP_RUNNING = 118;
constexpr int16_t BITMAP_SUSPENDED = 119;

constexpr const char* STATE_RUNNING = "Running";
constexpr const char* STATE_SUSPENDED = "Suspended";
constexpr const char* SUSPENDED_TITLE = "Orvane Was Suspended";
// Shown when http_init fails without leaving an error text of its own.
constexpr const char* START_FAILED_TEXT = "The HTTP service could not be started";

enum class control_kind : uint8_t { button, default_button, edit };
// When a control may be used: always, only while the server runs, only while suspended.
enum class control_rule : uint8_t { always, running, suspended };

struct properties_control {
    int16_t id;
    control_kind kind;
    const char* text;     // the label with '&' before its shortcut letter; null for an edit field
    control_rule rule;
};

// The controls that take the focus, in the order Tab visits them.
inline constexpr properties_control properties_controls[] = {
    {ID_START, control_kind::button, "&Start", control_rule::suspended},
    {ID_SUSPEND, control_kind::button, "S&uspend", control_rule::running},
    {ID_TERMINATE, control_kind::button, "&Terminate", control_rule::always},
    {ID_PORT, control_kind::edit, nullptr, control_rule::suspended},
    {ID_DEFAULTS, control_kind::button, "Defaults", control_rule::suspended},
    {ID_WEBPAGES, control_kind::edit, nullptr, control_rule::suspended},
    {ID_BROWSE_WEBPAGES, control_kind::button, "Browse", control_rule::suspended},
    {ID_CGI, control_kind::edit, nullptr, control_rule::suspended},
    {ID_BROWSE_CGI, control_kind::button, "Browse", control_rule::suspended},
    {ID_OK, control_kind::default_button, "&Ok", control_rule::always},
    {ID_CANCEL, control_kind::button, "Cancel", control_rule::always},
    {ID_ABOUT, control_kind::button, "&About", control_rule::always},
    {ID_RESET, control_kind::button, "&Reset", control_rule::always},
};
constexpr std::size_t PROPERTIES_CONTROL_COUNT = sizeof properties_controls / sizeof properties_controls[0];
static_assert(PROPERTIES_CONTROL_COUNT == 13);

// Index of the control in properties_controls, or -1.
[[nodiscard]] int properties_control_index(int16_t id);
// The control whose label has `letter` (either case) as its shortcut, or 0.
[[nodiscard]] int16_t properties_shortcut(char letter);

// What the dialog does to the server; the program uses the kernel and the HTTP agent,
// tests use fakes.
struct server_operations {
    int (*start)(const char* webpages, const char* cgi);  // a fresh kernel and HTTP agent: 0 or -1
    void (*shutdown)();                                   // ask the kernel to shut down
    void (*stop)();                                       // shut down and end the program
};
// kernel_init and http_init; request_shutdown; stop_server.
extern const server_operations real_server_operations;

// Counters and texts shown, by their control.
enum counter_slot : uint8_t { COUNTER_TOTAL, COUNTER_CURRENT, COUNTER_MAX, COUNTER_KILOBYTES, COUNTER_ERRORS };
constexpr std::size_t COUNTER_COUNT = 5;
constexpr std::size_t FIELD_SIZE = SETTINGS_TEXT_MAX + 1;
constexpr std::size_t PORT_FIELD_MAX = 5;  // digits the port field accepts

struct properties_dialog {
    panel_settings* settings;          // borrowed: the settings in memory
    const char* settings_file;         // borrowed: ovwin.ini
    const server_operations* server;   // borrowed
    char port_field[FIELD_SIZE];       // field 1006
    char webpages_field[FIELD_SIZE];   // field 1019
    char cgi_field[FIELD_SIZE];        // field 1020
    char address[FIELD_SIZE + 32];     // field 1003
    char counters[COUNTER_COUNT][12];  // fields 1012, 1007, 1011, 1008, 1009
    const char* state_text;            // field 1005: STATE_RUNNING or STATE_SUSPENDED
    int16_t picture;                   // 1018: BITMAP_RUNNING or BITMAP_SUSPENDED
    bool enabled[PROPERTIES_CONTROL_COUNT];
};

// What the binding has to do after a command.
enum class properties_result : uint8_t {
    none,
    minimise,        // Ok or Cancel: hide the panel; the server keeps running
    about,           // open the About box
    browse_webpages, // ask for a path for the HTML directory
    browse_cgi,      // ask for a path for the CGI directory
    save_failed,     // the settings could not be written to the settings file
    ended,           // Terminate: the program ends after the current pass
};

// The dialog's initialisation: the settings into the three fields, controls_update and
// statistics_show.
void properties_init(properties_dialog* dialog, panel_settings* settings, const char* settings_file,
                     const server_operations* server);

// Enables Start, the fields, Defaults and both Browse buttons while suspended and Suspend
// while running (the rest always), and sets the state text and picture, by server_running.
void controls_update(properties_dialog* dialog);

// Fills the address (from the stored port) and the five counters.
void statistics_show(properties_dialog* dialog);

// True when the control exists and may be used now.
[[nodiscard]] bool properties_enabled(const properties_dialog* dialog, int16_t id);

// The three fields into the settings (the port as settings_port_value, slashes turned),
// written to the settings file; the port base follows the new port and the converted
// directories go back into their fields. False when the file could not be written (the
// settings in memory and the port base are changed all the same).
[[nodiscard]] bool settings_save(properties_dialog* dialog);

// Presses a button. A control that is disabled, missing or not a button does nothing.
// Start saves the settings, marks the server running, starts a fresh kernel and HTTP
// agent with the two directories and refreshes the dialog; Suspend asks the kernel to
// shut down without a report; Terminate stops the server and the program; Reset clears
// the total, kilobyte and error counters; Defaults puts 80, "webpages" and "cgi-bin"
// into the fields only.
properties_result properties_command(properties_dialog* dialog, int16_t id);

// The edit field of a control (port, web pages, CGI), or null.
[[nodiscard]] char* properties_field(properties_dialog* dialog, int16_t id);
// Tells the dialog that a field's text changed (the port field refreshes the statistics).
void properties_field_changed(properties_dialog* dialog, int16_t id);

// The text a path prompt of a Browse button starts with: the current setting and "/*."
// and the extension ("htm" for the HTML directory, "exe" for the CGI directory), or
// only "*." and the extension when the setting is empty.
void browse_initial_text(const properties_dialog* dialog, int16_t browse_id, char* output,
                         std::size_t output_size);

// The path the user gave for a Browse button. A name of an existing directory is kept
// as it is; otherwise the path is cut at its last '/' (a name without one stands for the
// current directory) and that directory must exist. On success the directory becomes
// the setting and its field, and the result is 0; -1 leaves both unchanged (the path does
// not exist, the text is empty or too long). The current directory is kept.
int browse_directory(properties_dialog* dialog, int16_t browse_id, const char* chosen);

/* request/defaults.h - the built-in default of every configuration key and the
 * global state of the HTTP request library: the main configuration table, the
 * table of defaults made from the built-in list, the extension agent table, the
 * library's start stamp, the trace file and the console capture file.
 * http_library_init makes these; http_library_term frees the two tables it made
 * and the main configuration only when it loaded that table itself. */
#pragma once
#include <cstdint>
#include <span>

#include "util/symbols.h"

// One pair of the built-in list. A pair without a value opens a section: its name
// (ending with ':') prefixes the keys of the pairs that follow.
struct default_pair {
    const char* name;
    const char* value;
};

// The built-in list in its section order, without its closing empty pair.
std::span<const default_pair> default_pairs();

extern symbol_table* main_config;     // the main configuration (orvane.cfg and the defaults file)
extern symbol_table* defaults_table;  // the built-in defaults by full key, or null before init
extern symbol_table* wsx_table;       // registered extension agents, or null before init
extern int32_t library_start_date;    // CCYYMMDD of http_library_init, 0 before
extern int32_t library_start_time;    // HHMMSSCC of http_library_init, 0 before

// The file of the main configuration.
constexpr const char* MAIN_CONFIG_FILE = "orvane.cfg";
// Loads the main configuration, the same way at start-up and on every reload: orvane.cfg
// into `table` (emptied first; a new table when null), then the file named by its
// server:defaults. The table keeps orvane.cfg as its file (its name and stamp, see
// config_changed), so that a later edit of orvane.cfg is seen. Nothing else is layered in.
// Returns the table; null only when a new one cannot be made.
// On a reload (a table given) a file that cannot be read as a configuration (it cannot be
// opened, or a line of it is neither a comment, a section, nor an entry) leaves the table
// as it runs: that is said on the console, and the file's new stamp is taken so that the
// same file is not tried again until it changes.
[[nodiscard]] symbol_table* load_main_config(symbol_table* table);
// After `file` was loaded into `table`: each of its entries whose key has a number as its
// built-in default but whose value is not a whole number is said on the console with the
// file and line (unless `say` is false: a file already checked), and the built-in default
// is put in its place.
void config_check_numbers(symbol_table* table, const char* file, bool say = true);
// 0 when the file reads as a configuration; else the first line that does not (-1: the
// file cannot be opened; a NUL byte anywhere makes the whole file unreadable as text).
[[nodiscard]] int32_t config_shape(const char* file);
// Before a reload of `table` from `file`: true (and said on the console, with the file's new
// stamp taken into the table) when the file does not read as a configuration, so that the
// running values are kept.
[[nodiscard]] bool config_reload_refused(symbol_table* table, const char* file);
// Loads main_config from orvane.cfg and the file named by server:defaults when it is
// not loaded yet (and then owns it), builds defaults_table and wsx_table when they do
// not exist, turns the trace on into debug.log of server:debug-dir when server:debug
// is "1", stamps the start and starts the console capture.
// False when memory was short for main_config or wsx_table (they stay null); a
// defaults table that cannot be built in full stays null and lookups then read the
// built-in list directly.
bool http_library_init();
// Opens the console capture file and the trace file afresh for appending, those that are
// open (after their files were renamed by log rotation).
void reopen_library_files();
// Frees defaults_table, wsx_table and main_config when this library loaded it (all
// set to null), turns the trace off and closes the trace file.
void http_library_term();

// The value of a full key ("server:timeout"): from the table when the key is there
// (even when empty), else the built-in default, else "". Never null; the text belongs
// to the table or to the built-in list. No allocation. The table may be null.
[[nodiscard]] const char* config_value(const symbol_table* table, const char* name);
// Whether the key's value (as config_value finds it) is a flag that is on: "1".
[[nodiscard]] bool config_flag(const symbol_table* table, const char* name);

// The cycle mode of the log section `section`: its `cycle` value from the table or
// the defaults. With `at_startup`, "startup" and "0" give 0; "hourly"/"1" give 1,
// "daily"/"2" 2, "weekly"/"3" 3, "monthly"/"4" 4; anything else gives 5 (never).
[[nodiscard]] int log_cycle_mode(const symbol_table* table, const char* section, bool at_startup);
// The same for a `cycle` value itself.
[[nodiscard]] int cycle_mode_of(const char* value, bool at_startup);

// The priority level of a server:priority value: "2" gives 0 (high), "3" gives 2
// (low), anything else 1 (normal).
[[nodiscard]] int process_priority_level(const char* value);
// Applies server:priority of main_config to the process: level 0 asks for nice -10
// (refused without privileges, which is ignored), level 2 for nice 10, level 1 leaves
// the priority as the server was started. Returns the level.
int set_process_priority();

// Opens console:filename in server:log-dir as the console capture file (appending when
// console:append is "1", rewritten otherwise) when console:capture is "1", and closes
// the capture file otherwise. 0, or -1 when the file cannot be opened.
int start_console_capture();

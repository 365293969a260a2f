/* kernel/console.h - console output: each line, stamped with the date and time when
 * asked, goes to the capture file (CR LF), to the hook and to standard output.
 * The console owns its capture file (closed by console_set_capture with no name)
 * and nothing its callers pass; lines are built in a fixed buffer. */
#pragma once
#include <cstdint>
#include <cstdio>

using console_hook_function = void (*)(const char* line);

extern int16_t console_enabled;          // 1; when 0 console lines are dropped
extern int16_t console_echo;             // 1; each line also goes to standard output
extern console_hook_function console_hook;  // null; called with each line
extern int16_t console_stamp;            // 0 none, 1 "YYYY/MM/DD HH:MM:SS: ", 2 "HH:MM:SS: "
extern std::FILE* console_capture;       // null, or the open capture file

// Formats a text of at most 255 characters, prefixes the stamp and writes the line.
// Returns the length of the line written; 0 when the console is disabled.
[[gnu::format(printf, 1, 2)]] int console_print(const char* format, ...);
// Prints the text as it stands (no format processing). Returns 1.
int console_print_text(const char* text);
// Sets console_stamp (0, 1 or 2) and returns it.
int console_set_stamp(int stamp);
// Closes an open capture file, then opens `name` for appending (mode 'a') or afresh
// (mode 'w'). A null or empty name only closes. 0; -1 when the file cannot be opened.
int console_set_capture(const char* name, char mode);

/* util/trace.h - trace output and process identity.
 * Trace lines ("1997/03/09  8:05:12: message") go to the one trace file when
 * it is open, else to standard output, and only while the switch is on; this
 * module owns the trace file stream (trace_set_file closes the previous one).
 * The identity operations change the process's user and group for real when
 * it runs as root; names they return are static words. */
#pragma once
#include <cstdint>
#include <cstdio>

void trace_on();
void trace_off();
// True while the switch is on (callers may skip costly argument preparation).
[[nodiscard]] bool trace_enabled();
// Closes the current trace file; with a name opens it with file_open_mode(name, mode) and
// keeps it. Returns the new stream, or null (no file open: lines go to standard output).
std::FILE* trace_set_file(const char* name, char mode);
// The open trace file, or null.
[[nodiscard]] std::FILE* trace_file();
// When the switch is on: time stamp, ": ", the formatted message, LF; then flush. Text from
// outside the program must be passed as an argument of "%s", never as the format.
[[gnu::format(printf, 1, 2)]] void trace(const char* format, ...);
// Writes the local date and time as "%2d/%02d/%02d %2d:%02d:%02d" (four-digit year).
void trace_time_stamp(std::FILE* stream);

// "user" for owner id 0, otherwise "<none>".
[[nodiscard]] const char* user_name_of(uint32_t owner_id);
// "group" for group id 0, otherwise "<none>".
[[nodiscard]] const char* group_name_of(uint32_t group_id);

// Results of identity_set.
constexpr int IDENTITY_OK = 0;
constexpr int IDENTITY_UNKNOWN = 1;  // no such user or group
constexpr int IDENTITY_REFUSED = 2;  // the system refused the change

// Regains root as the effective user when it was only set aside (a set-user-ID start);
// does nothing when already root or when root was never had. 0, or -1 when refused.
int identity_to_root();
// Sets root aside again (effective user := real user) when the real user is not root;
// does nothing otherwise. 0, or -1 when refused.
int identity_to_user();
// Switches the process for good to the group, the user's supplementary groups (those of
// the group file, with the group) and then the user, checking every step. 0 on success
// (also without root when the process already is that user and group); 1 when the user
// or group does not exist (or is null or empty); 2 when a step is refused or root could
// be regained afterwards.
[[nodiscard]] int identity_set(const char* user_name, const char* group_name);
// True while the process can act as root (its effective, real or saved user is 0).
[[nodiscard]] bool identity_has_root();
// Gives a file the server made as root to the user and group it is about to switch to, so
// that it can still open it afresh afterwards; the file's stream when it is open (path or
// stream may be null). Nothing without root. 0, or -1 when the names or the change fail.
int identity_hand_over(const char* path, std::FILE* stream, const char* user_name, const char* group_name);

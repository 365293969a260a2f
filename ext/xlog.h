/* ext/xlog.h - the extended log agent ovxlog: one thread per log file, named by the
 * file's path and created by the HTTP agent for a log whose `extended` key is "1".
 * OPEN gives the settings (format, cycle mode, cycle-how, cycle-time, cycle-day,
 * cycle-size, cycle-lines, cycle-argument, translate), LOG one record, CYCLE cycles the
 * file now, REOPEN opens it afresh (log rotation), CLOSE closes it (a later OPEN opens it
 * again). A format is %-fields over the record, or one of the names common, combined and
 * json (one JSON object a line). A file is cycled at OPEN when its mode asks for it at
 * start-up, on CYCLE (the HTTP agent sends it when the time mode is due, as to plain
 * logs), and before a record once it holds cycle-size bytes or cycle-lines lines. The
 * time modes' periods begin at cycle-time ("HH:MM": minutes past the hour for hourly, the
 * time of day otherwise) on cycle-day (weekly: 0 Sunday to 6; monthly: 1 to 28). Cycling
 * renames the file as plain logs are renamed, or to cycle-argument with %yyyy %yy %mm %dd
 * %hh of its last write (beside the file, 000 to 999 when taken; a built-in default pattern
 * keeps the plain rule), or
 * with cycle-how "truncate" empties it. With translate on, the client's address is written
 * as its host name once a lookup beside the kernel has found it (ext/xlognames.h), never
 * holding a record back. Every text field is escaped: quote, backslash and bytes below
 * 0x20 or from 0x7f on become \xHH (in JSON lines \" \\ and \u00HH). The thread owns
 * its file, format and name pattern. */
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Declares ovxlog (once). 0; -1 when it cannot be declared.
[[nodiscard]] int xlog_init();

// The items of one LOG record.
struct xlog_fields {
    const char* peer;
    const char* local;
    const char* user;
    const char* protocol;
    const char* request_line;
    const char* method;
    const char* status;
    uint32_t received;
    uint32_t sent;
    uint32_t milliseconds;
    const char* referer;
    const char* user_agent;
    const char* file_name;
    const char* host_name;
};

// The format text of a named format ("common", "combined"; "json" gives "json"); a text
// holding a '%' is a format itself; any other name is combined.
[[nodiscard]] const char* xlog_format_named(const char* name);
// One line (without its line feed) for the format, at the moment `now`, into `out`;
// the line is cut to size - 1 bytes. Returns its length.
std::size_t xlog_format_line(const char* format, const xlog_fields& fields, std::time_t now, char* out,
                             std::size_t size);

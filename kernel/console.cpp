// Console lines: formatted into the text buffer, stamped into the line buffer, then
// written to the capture file, the hook and standard output in that order.
#include "kernel/console.h"

#include <cstdarg>
#include <cstring>

#include "util/dates.h"
#include "util/files.h"

int16_t console_enabled = 1;
int16_t console_echo = 1;
console_hook_function console_hook = nullptr;
int16_t console_stamp = 0;
std::FILE* console_capture = nullptr;

namespace {

constexpr std::size_t TEXT_MAX = 255;
// Counts the terminator too: 21 visible characters plus 1.
constexpr std::size_t STAMP_MAX = sizeof "9999/99/99 99:99:99: ";

// The text, cut to TEXT_MAX characters, behind the stamp; returns the line's length.
int write_line(const char* text)
{
    // The longest line is 21 + 255 = 276 characters, which leaves room for the one byte that is
    // first the terminator and later the newline.
    char line[STAMP_MAX + TEXT_MAX + 1];
    int length = 0;
    if (console_stamp == 1 || console_stamp == 2) {
        int32_t date = 0, time = 0;
        date_time_add(date, time, 0, 0);  // now, from one clock reading
        // The time is packed as HHMMSS plus two more digits, the date as YYYYMMDD: 14070900 gives
        // 14, 7 and 9.
        int hours = time / 1000000, minutes = time / 10000 % 100, seconds = time / 100 % 100;
        if (console_stamp == 1)
            length = std::snprintf(line, sizeof line, "%4d/%02d/%02d %02d:%02d:%02d: ", date / 10000,
                                   date / 100 % 100, date % 100, hours, minutes, seconds);
        else
            length = std::snprintf(line, sizeof line, "%02d:%02d:%02d: ", hours, minutes, seconds);
        // snprintf returns the length it wanted, which may exceed what was written. Dropping such
        // a stamp keeps the copy below inside the buffer.
        if (length < 0 || static_cast<std::size_t>(length) >= STAMP_MAX) length = 0;
    }
    std::size_t size = strnlen(text, TEXT_MAX);
    std::memcpy(line + length, text, size);
    length += static_cast<int>(size);
    line[length] = 0;

    if (console_capture) {
        (void)file_write_line(console_capture, line);
        std::fflush(console_capture);
    }
    if (console_hook) console_hook(line);
    if (console_echo) {
        // Replaces the terminator, so this must follow the capture file and the hook, which take
        // the line as a C string. The returned length leaves the newline out.
        line[length] = '\n';
        std::fwrite(line, 1, static_cast<std::size_t>(length) + 1, stdout);
        std::fflush(stdout);
    }
    return length;
}

}  // namespace

int console_print(const char* format, ...)
{
    if (!console_enabled) return 0;
    char text[TEXT_MAX + 1];
    va_list args;
    va_start(args, format);
    int size = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A formatting error still produces a line, with empty text. Overlong text is no error:
    // vsnprintf has already cut and terminated it.
    if (size < 0) text[0] = 0;
    return write_line(text);
}

int console_print_text(const char* text)
{
    (void)console_print("%s", text ? text : "");
    return 1;
}

int console_set_stamp(int stamp)
{
    // Stored unchecked; write_line adds a stamp for 1 and 2 and none for other values.
    console_stamp = static_cast<int16_t>(stamp);
    return stamp;
}

int console_set_capture(const char* name, char mode)
{
    if (console_capture) {
        (void)file_close(console_capture);
        // Cleared at once, so the early return below cannot leave a closed file in use.
        console_capture = nullptr;
    }
    if (!name || !*name) return 0;
    // Any mode other than 'w' appends.
    console_capture = file_open_mode(name, mode == 'w' ? 'w' : 'a');
    return console_capture ? 0 : -1;
}

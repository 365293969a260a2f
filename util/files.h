/* util/files.h - files and paths: opening by a one-letter mode, text lines,
 * whole-file loads, copies, renames and log cycling, name and extension
 * editing, dot resolution and searching a path list for a file.
 * Names that an operation returns live in that operation's static buffer
 * until its next call (copy what you keep); the caller owns every stream it
 * opens here (file_close) and every block or string marked "new" (heap_free). */
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/memory.h"

// Mode bits of the file status (the C library's values).
constexpr uint16_t FILE_MODE_DIRECTORY = 0x4000;
constexpr uint16_t FILE_MODE_READ = 0x0100;
constexpr uint16_t FILE_MODE_WRITE = 0x0080;

// Static result limits, in characters (the buffers hold one more for the zero).
constexpr std::size_t DIR_NAME_MAX = 2048;     // dir_name_for_system (longer names are cut)
constexpr std::size_t PATH_RESULT_MAX = 2047;  // path_resolve_dots, path_combine
constexpr std::size_t SEARCH_NAME_MAX = 255;   // the file name path_search_file forms
constexpr std::size_t SEARCH_LIST_MAX = 2049;  // the path list path_search_file copies
constexpr std::size_t LINE_MAX_DEFAULT = 255;  // file_read_line
constexpr std::size_t COPY_CHUNK = 32767;      // file_copy_new

// Cycling modes of file_cycle_due and file_cycle_rename; any other value means never.
constexpr int CYCLE_ALWAYS = 0;
constexpr int CYCLE_HOURLY = 1;
constexpr int CYCLE_DAILY = 2;
constexpr int CYCLE_WEEKLY = 3;
constexpr int CYCLE_MONTHLY = 4;

// The line-end flag: when set, file_write_line puts CR before each LF. Set by every
// file_open_mode and by every line read that meets a CR; never cleared by this module
// (tests may reset it).
extern bool file_crlf;

// Opening, lines and whole files ---------------------------------------------------

// A binary stream for mode 'r' (read), 'w' (create or empty) or 'a' (append), or null
// when the name is null or a reserved device name, the mode is another letter, or the C
// library fails. Before appending, an existing file whose last byte is Ctrl-Z (0x1A)
// loses that byte. Sets file_crlf. Streams are not inherited by programs the server runs.
[[nodiscard]] std::FILE* file_open_mode(const char* name, char mode);
// Creates the file for writing, exclusively: an existing name (a symbolic link included)
// is never opened or followed (O_EXCL, O_NOFOLLOW); the new file has mode 0600 and is not
// inherited by programs the server runs. A binary stream, or null (errno tells why) when
// the name is null or a reserved device name or the file cannot be created. Sets file_crlf.
[[nodiscard]] std::FILE* file_create_new(const char* name);
// The same creation as a descriptor open for writing only, or -1 (errno tells why).
[[nodiscard]] int file_create_new_fd(const char* name);
// Closes the stream; null is ignored. The C library's result (0 on success).
int file_close(std::FILE* stream);
// path_search_file('r', path, name, extension) opened with 'r'; null when not found.
[[nodiscard]] std::FILE* path_open_file(const char* path, const char* name, const char* extension);
// Reads one line of at most 255 characters into buffer (at least 256 bytes): tabs expand
// to the next multiple of 8 with spaces, CR is dropped (and sets file_crlf), LF, Ctrl-Z
// or end of file end the line. A longer line comes back in pieces of 255. False at end
// of file when nothing was read (an empty line before LF is true).
[[nodiscard]] bool file_read_line(std::FILE* stream, char* buffer);
// The same with at most `maximum` characters; buffer holds at least maximum + 1 bytes.
[[nodiscard]] bool file_read_line_max(std::FILE* stream, char* buffer, uint16_t maximum);
// Writes the text, CR when file_crlf is set, then LF. Returns the text, or null when
// the line end cannot be written.
const char* file_write_line(std::FILE* stream, const char* text);
// The whole regular file in a new descriptor: `size` is the file's size and one zero byte
// follows the data. Null when the file does not exist or is not a regular file, when it
// is too large for one allocation (data, zero byte and descriptor within 65,535 bytes),
// when memory is exhausted or the read falls short. Caller frees with heap_free.
[[nodiscard]] block_descriptor* file_load_block(const char* name);
// Copies source to destination in chunks of COPY_CHUNK bytes. 1 without copying when the
// destination exists; -1 when the source cannot be opened, the copy buffer cannot be
// had, the destination cannot be created or a write fails (a partly written destination
// is removed); 0 on success. The mode letter ('b' binary) is accepted for its shape:
// every copy is binary here.
[[nodiscard]] int file_copy_new(const char* destination, const char* source, char mode);
// rename(2): 0 on success, -1 otherwise (errno tells why). An existing new name is replaced.
int file_rename_to(const char* old_name, const char* new_name);
// remove(3): 0 on success, -1 otherwise.
int file_remove(const char* name);
// Copies up to `length` bytes of input (stopping at a zero byte) to output, dropping CR
// and Ctrl-Z and writing each LF as CR LF when `crlf` is set, LF otherwise; terminates
// the output. Output holds at least 2 * length + 1 bytes. Returns the bytes written
// (without the zero).
std::size_t text_to_line_ends(char* output, const char* input, std::size_t length, bool crlf);

// Status -----------------------------------------------------------------------------

// Mode bits of the file (stat, symbolic links followed); 0x4180 for a drive root such as
// "c:" or "c:/"; 0 for a null or empty name or a file that cannot be examined.
[[nodiscard]] uint16_t file_mode_bits(const char* name);
// file_mode_bits(name) != 0.
[[nodiscard]] bool file_present(const char* name);
// Size in bytes, or -1 when the file cannot be examined or is larger than 2 GiB - 1.
[[nodiscard]] int32_t file_byte_size(const char* name);
// Modification time as a timer (seconds since 1970 UTC), or 0.
[[nodiscard]] int32_t file_modified_timer(const char* name);
// True when dir_name_for_system(name) is a directory.
[[nodiscard]] bool path_is_directory(const char* name);
// A directory: its owner read bit. Not a directory but ending in a separator: false.
// Otherwise the owner read bit of the file (false when it cannot be examined).
[[nodiscard]] bool file_can_read(const char* name);
// True for a program or script the server can run: a .com/.exe/.bat name that exists;
// a name without extension whose .com/.exe/.bat variant exists; a regular file with an
// execute bit; a file beginning with "#!", "/*!" or "MZ".
[[nodiscard]] bool file_is_runnable(const char* name);
// True when any component of the name, drive and extensions set aside, is "aux", "con",
// "nul" or "prn", or begins with "com" or "lpt" and a digit (letters in any case).
[[nodiscard]] bool name_is_device(const char* name);
// True when the file exists and was modified after the local date (CCYYMMDD) and time
// (HHMMSSCC): a later date, or the same date and a later time.
[[nodiscard]] bool file_newer_than(const char* name, int32_t date, int32_t time);
// True for a name beginning with '/' or '\\', or with a letter, ':' and a separator.
[[nodiscard]] bool path_is_absolute(const char* name);
// True for '/', '\\' and the zero byte.
[[nodiscard]] constexpr bool is_path_separator(char c) { return c == '/' || c == '\\' || c == '\0'; }

// Names ------------------------------------------------------------------------------

// Copies name to output and, when its last component has no '.', appends '.' (unless
// the extension begins with one) and the extension (nothing for a null or empty one).
// Returns output, or null (output set to "") when the result needs more than
// output_size bytes.
char* name_default_ext(char* output, const char* name, const char* extension, std::size_t output_size);
// Copies name to output without its extension (name_strip_ext), then adds the extension
// as name_default_ext does. Returns output, or null (output "") when it does not fit.
char* name_replace_ext(char* output, const char* name, const char* extension, std::size_t output_size);
// Cuts the name in place at its last '.' when that '.' lies in the last component.
// Returns name (null allowed).
char* name_strip_ext(char* name);
// The file found for `name` with `extension` (empty: as given; beginning with '.':
// replaced; otherwise added when missing) along `path`: the value of the environment
// variable of that name, else the text itself, a list of directories separated by ';'
// or ':'. Mode 'w': the name, no search. Mode 's': the name in the first directory of
// the list when that directory exists, else in "./" (an absolute name as it is). Other
// modes: the current directory first (unless `path` names no variable), then each
// directory in turn; null when none has it for mode 'r', else the last candidate.
// Static buffer; null as well when a name would not fit the limits above.
[[nodiscard]] const char* path_search_file(char mode, const char* path, const char* name,
                                           const char* extension);
// Writes to output (at least SEARCH_NAME_MAX + SEARCH_LIST_MAX + 2 bytes) the first
// element of the list up to ';' or ':', a '/' unless the element is empty or already ends
// in a separator, then the name (output "" when it would not fit). Returns the rest of
// the list after the separator (an empty remainder at the end).
const char* path_next_candidate(char* output, const char* path_list, const char* name);
// The path with "." and ".." components resolved, in a static buffer: a run of n dots
// that fills a component removes n - 1 components before it; a leading separator is
// never removed, so nothing climbs above the start ("/../x" gives "/x", "../a" gives
// "a"). Dots with other characters (".htaccess", "..x") are kept. Null for a null path
// or a result longer than PATH_RESULT_MAX.
[[nodiscard]] const char* path_resolve_dots(const char* path);
// The path when absolute, else base + '/' (unless base ends in a separator) + path;
// then '/' unless it ends in a separator; then path_resolve_dots. Static buffer of
// path_resolve_dots; null when too long.
[[nodiscard]] const char* path_combine(const char* base, const char* path);
// The name (cut at DIR_NAME_MAX characters) without its trailing separator (kept after
// ':' or as the first character), with '/' added after a bare drive ("c:" gives "c:/").
// Names go to the system with '/' unchanged. Static buffer; "" for null.
[[nodiscard]] const char* dir_name_for_system(const char* name);
// A new copy of the current directory (caller frees with heap_free), or null.
[[nodiscard]] char* dir_get_current();
// Changes the current directory: 0 on success, -1 otherwise.
int dir_set_current(const char* name);

// Log cycling --------------------------------------------------------------------------

// How far into its hour, day, week (from Sunday 00:00) or month (from the first, 00:00) a
// cycling period begins; zero: at the start of it.
struct cycle_offset {
    int32_t days;
    int32_t hundredths;
};
// The offset for a mode from a time of day "H:MM" or "HH:MM" and a day: hourly takes only
// the minutes, daily the time, weekly the time on day 0 (Sunday) to 6, monthly the time on
// day 1 to 28 of the month (0 is the first). Empty texts are 00:00 and day 0. False, with
// the zero offset, when the time or (for weekly and monthly) the day cannot be read.
bool cycle_offset_of(int mode, const char* time, const char* day, cycle_offset& offset);
// True when the file exists and is due for cycling under the mode: 0 always; 1 when its
// modification hour differs from now; 2 the day of the month; 3 the week number; 4 the
// month; other modes never. With an offset, the hours, days, weeks and months compared
// begin that much later (a daily offset of 06:00 cycles at six in the morning).
[[nodiscard]] bool file_cycle_due(const char* name, int mode, cycle_offset offset = {});
// The name a file last written at the local `date` (CCYYMMDD) and `time` (HHMMSSCC) is
// cycled to, in its own directory. Without a pattern (null or empty): the first two
// characters of its file part, YYMMDD and its extension ("logs/access.log" of 6 Nov 1994
// gives "logs/ac941106.log"). With one: the pattern, its %yyyy, %yy, %mm, %dd and %hh
// replaced by the year, the year's last two digits, the month, the day and the hour, %% by
// a percent sign ("ac%yy%mm%dd.log" gives the same name as no pattern for access.log).
// Static buffer; null when the result is too long or the pattern holds a separator or is
// "." or "..".
[[nodiscard]] const char* file_cycle_name(const char* name, const char* pattern, int32_t date, int32_t time);
// When due, renames the file to file_cycle_name of its modification date and time; when
// that name is taken, the extension becomes 000 to 999 (added when the name has none).
// True when not due or the rename succeeded; false when every name is taken, the name is
// too long, the pattern is refused or the rename fails.
[[nodiscard]] bool file_cycle_rename(const char* name, int mode, const char* pattern = nullptr);

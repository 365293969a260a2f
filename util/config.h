/* util/config.h - configuration tables: sectioned text files read into a
 * symbol table keyed "section:key" (both lower case), with one empty symbol
 * per section and the symbols `filename`, `filedate` and `filetime` naming the
 * last file loaded, so that the table can tell when that file changes and
 * reload it. The caller owns a table it gets from config_load and frees it with
 * symtab_free; texts returned by lookups belong to the table. */
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/symbols.h"

// At most this many characters of a line are read; the rest of a longer line is
// read as the next line.
constexpr int CONFIG_LINE_MAX = 255;

// Loads a file into `table` (a new table when null): the file is looked for in the
// current directory, then along PATH. Later values replace those of equal keys.
// When the file is found (or a new table is made) `filename` := the name as passed
// and `filedate`/`filetime` := its modification stamp ("0" when that name cannot be
// examined, as for a file found along PATH). A missing file is not an error.
// Entries that cannot be stored for want of memory are left out; a key already in
// the table then keeps its old value. The name is only read before the file is
// read, so it may point into the table itself. The table is sorted by key when a
// file was read.
// Returns the table; null only when a new table was asked for and memory is short.
[[nodiscard]] symbol_table* config_load(symbol_table* table, const char* filename);

// The value of section:key (of the section symbol when key is null or empty); the
// whole key is lower-cased first, so any case may be passed. The default when the
// table is null or the key is absent. The text belongs to the table.
const char* config_get(const symbol_table* table, const char* section, const char* key,
                       const char* default_value);

// True when the file recorded in `filename` exists and its modification stamp is
// later than the recorded `filedate`/`filetime`.
bool config_changed(const symbol_table* table);

// Records `filename` and its modification stamp as the table's file, as config_load does,
// without reading it (a file that is refused is not tried again until it changes).
void config_take_stamp(symbol_table* table, const char* filename);

// When config_changed: empties the table, loads the same file name into it again and
// returns true (values of earlier layers are gone). Otherwise false; also false,
// with the table untouched, when memory for the copy of the name is short.
bool config_refresh(symbol_table* table);

// Reads the next entry or section header of an open file. True for an entry: *name
// (lower case) and *value set. False for a section header (*name = the section name in
// lower case, *value = null) and at the end of the file (*name = null). Comment lines,
// "!" lines (written to the trace) and malformed lines are consumed on the way. Both
// texts live in the scanner's static buffers until the next call.
bool config_read_entry(std::FILE* file, char** name, char** value);

// How config_load takes one line of a file.
enum class config_line : uint8_t {
    comment,    // empty, ";" or "#": ignored
    trace,      // "!": its text goes to the trace
    section,    // a section header
    entry,      // name = value under a section
    outside,    // an entry before the first section header: ignored
    malformed,  // none of the forms: ignored
};
struct config_scan_item {
    int32_t line;      // number of the line in the file, from 1
    config_line kind;
    const char* name;  // the section or entry name (lower case), the trace text, or why a line is malformed
    const char* value; // an entry's value as written, before $(NAME) expansion; else null
    bool long_line;    // more than CONFIG_LINE_MAX characters: the rest is read as a line of its own
};
using config_scan_function = void (*)(void* data, const config_scan_item& item);
// Reads the file (the name as given, not searched along PATH) line by line as config_load
// does and calls `visit` for every line that is not a comment, and for a long comment.
// A long line's rest comes as further items with the same line number. The texts live in
// the scanner's static buffers until `visit` returns. 0; -1 when the file cannot be opened.
int config_scan_file(const char* path, config_scan_function visit, void* data);

// Expands every $(NAME) of `value` with the value of NAME in `environment` (as made by
// symtab_from_environment; nothing for an unknown name) into `out` (`size` bytes,
// zero-terminated). A "$" not followed by "(" and a "$(" with no ")" after it are kept
// with the character after the "$". Returns the length written, or -1 when the result
// does not fit or a reference is met and `environment` is null.
int32_t config_expand(char* out, std::size_t size, const char* value, const symbol_table* environment);

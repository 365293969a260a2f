/* util/profile.h - profile files (the control panel's ovwin.ini): "[SECTION]"
 * lines followed by "KEY=value" lines. Sections and keys match without regard
 * to the case of A to Z; blanks around them and around values are ignored;
 * lines beginning with ';' are comments. Writing changes only the value it
 * concerns (or adds a line) and keeps every other byte of the file; the new file
 * replaces the old one in one rename. Nothing is kept in memory between calls. */
#pragma once
#include <cstddef>
#include <cstdint>

// Largest profile file handled (the whole file is loaded in one block).
constexpr std::size_t PROFILE_FILE_MAX = 60000;

// Copies the value of key in section into output (cut to output_size - 1 bytes), or the
// default (null: "") when the file, the section or the key is missing or the file is
// larger than PROFILE_FILE_MAX. Returns the length copied. output_size 0 writes nothing.
std::size_t profile_read(const char* file, const char* section, const char* key,
                         const char* default_value, char* output, std::size_t output_size);
// The value read as a decimal integer (leading blanks and sign allowed), else the default
// (also when the value does not begin with a number).
[[nodiscard]] int32_t profile_read_number(const char* file, const char* section, const char* key,
                                          int32_t default_value);
// Sets key in section to value, adding the key at the end of the section or a new section
// at the end of the file when missing (the file is created when it does not exist); a null
// value removes the key's line. New lines use the file's line ends (LF for a new file).
// False when the file cannot be read (or is too large) or the new file cannot be written;
// the old file is then unchanged. Section and key must not be empty or hold line ends
// or '=' (key) / ']' (section); value must not hold line ends.
[[nodiscard]] bool profile_write(const char* file, const char* section, const char* key,
                                 const char* value);

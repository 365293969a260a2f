/* util/password.h - making password hashes for the password file and
 * security:superuser. A hash is a crypt(3) string ("$6$..." by default) that the
 * realm check recognises by its prefix. Nothing here keeps the password: the
 * caller's text is only read, and the work area is cleared after use. */
#pragma once
#include <cstddef>
#include <cstdio>

// Writes a new salted hash of `password` into `out` (zero-terminated). 0, or -1 when
// no salt could be drawn, crypt failed or the hash does not fit in `out_size` bytes.
[[nodiscard]] int password_hash(const char* password, char* out, std::size_t out_size);

// Reads one password line from `in` (at most 255 characters; the line end is dropped),
// hashes it and prints the hash and a line end on `out`. 0, or -1 with a message on
// standard error.
int password_hash_command(std::FILE* in, std::FILE* out);

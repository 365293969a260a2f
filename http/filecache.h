/* http/filecache.h - the contents of small files kept in memory, so that a kept
 * connection asking again for the same page costs no open, read and close.
 * An entry is used only while the file's identity (device, inode, size, and its
 * modification and change times to the nanosecond) is the one the request's status
 * lookup just saw, and only files whose change time lay at least two seconds in the
 * past when they were read are kept: any later change to such a file gives it a
 * new change time, so a kept copy is never stale. The cache owns its copies
 * (tracked blocks) and frees them in file_cache_clear. */
#pragma once
#include <cstdint>

#include "request/request.h"

// Largest file kept.
constexpr uint32_t FILE_CACHE_MAX_SIZE = 32000;

// Copies the first `size` bytes of `name`, whose status lookup gave `identity`, into `into`:
// from memory when a kept copy has that identity, else by reading the file (and keeping
// the copy when it may be kept). False when the file cannot be opened or holds fewer bytes
// than `size` now.
bool file_cache_read(const char* name, const file_identity& identity, char* into, uint32_t size);

// Frees every kept copy (at shutdown and restart; the server's memory report stays clean).
void file_cache_clear();

// Test hooks: the clock that says how long ago a file changed (null: the real one), the
// kept copies, and the files read from disk since the start.
void file_cache_set_clock(int64_t (*now_ns)());
uint32_t file_cache_entries();
uint32_t file_cache_disk_reads();

/* request/statcache.h - the status of files served, kept between requests so that
 * a kept connection asking again for the same file costs no path walk.
 * A kept status is trusted only while the kernel's file notification queue says
 * nothing happened to it: every directory on the file's path and the file itself are
 * watched, and an event forgets what it concerns before the next lookup uses it: a
 * write, a change of mode, owner or links of the file forgets its status; a rename or
 * removal of a directory on the path, or a change of its mode or owner, forgets every
 * status below it; lost events forget them all. Names made, changed or removed beside
 * them forget nothing. The watches and the descriptor stay while the server runs: what
 * stays watched is checked by the events, a directory moved or removed loses its watch.
 * The queue announces its events with SIGIO (this module installs the handler); a lookup
 * reads the queue, without blocking, when the signal came or cannot be had, so a change
 * made before a request was sent is seen by that request.
 * Kept are only regular files named by a path of plain components (no ".", "..", empty
 * component or symbolic link; a leading "./" is dropped) whose change and modification
 * times lie at least two seconds in the past. A relative name goes from the working
 * directory, which the server sets before it serves anything: whoever changes it later
 * calls status_cache_clear. When the watches cannot be had, nothing is kept and every
 * lookup asks the file system. Owns static storage and one notification descriptor,
 * released by status_cache_clear. */
#pragma once
#include <sys/stat.h>

#include <cstdint>

// What stat(2) says of `name` (0, or -1 with errno set), from the kept status when it is
// current; a status found by the file system is kept when it may be. With `kept`, whether
// the status is kept now (as status_cache_keeps tells) goes there too.
int status_cache_stat(const char* name, struct stat* st, bool* kept = nullptr);

// Watches the directory `directory` (a plain name, as those kept) and every directory above
// it, as the paths of kept statuses are watched, ahead of the first lookup below it. The
// first watch on a directory that asks for its names' attribute changes makes the kernel
// mark every name the directory holds in memory, forgotten ones included: on a busy /tmp
// that takes tens of milliseconds, better spent before serving than in a request.
void status_cache_watch_directory(const char* directory);

// True when a status of `name` is kept now: it was found through plain directories, none
// of them or the file a symbolic link, and nothing on its path changed since.
[[nodiscard]] bool status_cache_keeps(const char* name);

// Forgets every kept status and closes the notification descriptor.
void status_cache_clear();

// Test hooks: the clock that says how long ago a file changed (null: the real one), the
// statuses kept, and the lookups the file system answered since the start.
void status_cache_set_clock(int64_t (*now_ns)());
// Whether the queue is to announce its events by signal (the default) or be read at each
// lookup; forgets everything. And whether the present queue announces them by signal.
void status_cache_use_signal(bool use);
bool status_cache_by_signal();
uint32_t status_cache_entries();
uint64_t status_cache_misses();

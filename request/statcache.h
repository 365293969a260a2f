/* request/statcache.h - the status of files served, kept between requests so that
 * a kept connection asking again for the same file costs no path walk.
 * A kept status is trusted only while the kernel's file notification queue says
 * nothing happened: every directory on the file's path and the file itself are
 * watched, and any event (a write, a change of mode or owner, a rename or removal
 * of the file or of a directory above it, a lost event) drops every kept status
 * before the next lookup uses one. The queue announces its events with SIGIO (this
 * module installs the handler); a lookup reads the queue, without blocking, when the
 * signal came or cannot be had, so a change made before a request was sent is seen by
 * that request.
 * Kept are only regular files named by an absolute path of plain components (no
 * ".", "..", empty component or symbolic link) whose change and modification times
 * lie at least two seconds in the past; when the watches cannot be had, nothing is
 * kept and every lookup asks the file system. Owns static storage and one notification
 * descriptor, released by status_cache_clear. */
#pragma once
#include <sys/stat.h>

#include <cstdint>

// What stat(2) says of `name` (0, or -1 with errno set), from the kept status when it is
// current; a status found by the file system is kept when it may be.
int status_cache_stat(const char* name, struct stat* st);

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

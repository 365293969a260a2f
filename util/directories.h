/* util/directories.h - reading a directory into entries with name, size, time,
 * mode and attribute bits, and loading it as a sorted list.
 * A reading entry borrows its strings (a static path buffer, the name of the
 * open search, fixed owner and group words) and holds the open search until
 * the end is reached or dir_close; only one directory is read at a time.
 * A directory list owns its head, its nodes and their copied strings: dir_free. */
#pragma once
#include <cstdint>
#include <dirent.h>

#include "util/lists.h"

// Attribute bits of dir_entry::attributes.
constexpr uint8_t DIR_ATTR_READ_ONLY = 0x01;  // owner write bit clear
constexpr uint8_t DIR_ATTR_HIDDEN = 0x02;     // name begins with '.'
constexpr uint8_t DIR_ATTR_SYSTEM = 0x04;     // never set here
constexpr uint8_t DIR_ATTR_DIRECTORY = 0x10;
constexpr uint8_t DIR_ATTR_MASK = 0x17;

struct dir_entry {
    bool owned;          // the four strings are private copies the entry frees
    DIR* search;         // the open search (null once ended; never set on list copies)
    const char* path;    // the directory read, without a trailing separator
    const char* owner;   // "user" for owner id 0, else "<none>"
    const char* group;   // "group" for group id 0, else "<none>"
    const char* name;    // the file name as found
    int32_t modified;    // modification timer
    int32_t size;        // bytes (-1 beyond 2 GiB - 1)
    uint16_t mode;       // file status mode bits
    uint8_t attributes;  // DIR_ATTR_* within DIR_ATTR_MASK
    int16_t links;       // link count
};

// One node of a directory list: a copy of the entry with `owned` set.
struct dir_node {
    dir_node* next;
    dir_node* prev;
    dir_entry entry;
    uint8_t is_directory;  // 1 when DIR_ATTR_DIRECTORY is set
};

// Clears the entry (it must not hold an open search: read to the end or dir_close first)
// and opens the directory (null or empty: the current one). True with the first entry
// filled in; false when there is no entry other than "." and "..", or the directory
// cannot be read. Names whose status cannot be read (dangling links) are passed over.
[[nodiscard]] bool dir_open(dir_entry* entry, const char* directory);
// True with the next entry; false at the end (the search is then closed).
[[nodiscard]] bool dir_next(dir_entry* entry);
// Closes the search if it is still open and frees owned strings. Returns true.
bool dir_close(dir_entry* entry);
// A new list of the directory's entries, sorted by the keys when given (directories
// always first): n name (no case), s size, t modification date then minute, x extension
// (from the first '.', no case; skipped when either name has none); lower case ascending,
// upper case descending, later keys break ties, other characters are ignored. Empty when
// nothing was found; null only when the head cannot be allocated. Entries whose node or
// strings cannot be allocated are left out. Null keys keep the order of the system.
[[nodiscard]] list_node* dir_load(const char* directory, const char* sort_keys);
// Frees every node with its strings, then the head (null allowed). Returns true.
bool dir_free(list_node* list);

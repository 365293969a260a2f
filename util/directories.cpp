// Directory reading through opendir/readdir and fstatat, and sorted directory lists.
#include "util/directories.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "util/dates.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/trace.h"

namespace {

// The directory being read: one at a time.
char current_path[DIR_NAME_MAX + 1];
// The sort keys of the dir_load in progress (list_sort passes no context).
const char* sort_keys_in_use = "";


void free_strings(dir_entry* entry) {
    if (!entry->owned) return;
    heap_free(const_cast<char*>(entry->path));
    heap_free(const_cast<char*>(entry->owner));
    heap_free(const_cast<char*>(entry->group));
    heap_free(const_cast<char*>(entry->name));
    entry->path = entry->owner = entry->group = entry->name = nullptr;
    entry->owned = false;
}

void end_search(dir_entry* entry) {
    if (entry->search) {
        ::closedir(entry->search);
        entry->search = nullptr;
    }
}

// Moves the search on to the next name other than "." and ".." whose status can be read
// and fills the entry. False at the end (the search is then closed).
bool fill_entry(dir_entry* entry) {
    free_strings(entry);
    if (!entry->search) return false;
    for (;;) {
        const dirent* found = ::readdir(entry->search);
        if (!found) break;
        const char* name = found->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        struct stat st;
        // A name whose status cannot be read (a dangling link, a file removed meanwhile) is
        // passed over, so that one such name does not cut the listing short.
        if (::fstatat(::dirfd(entry->search), name, &st, 0) != 0) continue;
        entry->path = current_path;
        entry->name = name;
        entry->owner = user_name_of(st.st_uid);
        entry->group = group_name_of(st.st_gid);
        entry->modified = static_cast<int32_t>(st.st_mtime);
        entry->size = st.st_size > INT32_MAX ? -1 : static_cast<int32_t>(st.st_size);
        entry->mode = static_cast<uint16_t>(st.st_mode & 0xFFFF);
        entry->links = st.st_nlink > INT16_MAX ? INT16_MAX : static_cast<int16_t>(st.st_nlink);
        uint8_t attributes = 0;
        if (S_ISDIR(st.st_mode)) attributes |= DIR_ATTR_DIRECTORY;
        if (name[0] == '.') attributes |= DIR_ATTR_HIDDEN;
        if (!(st.st_mode & S_IWUSR)) attributes |= DIR_ATTR_READ_ONLY;
        entry->attributes = attributes & DIR_ATTR_MASK;
        return true;
    }
    end_search(entry);
    return false;
}

// Local date (CCYYMMDD) and hour-minute (HHMM) of a timer.
void local_date_minute(int32_t timer, int32_t& date, int32_t& minute) {
    date = timer_to_local_date(timer);
    minute = timer_to_local_time(timer) / 10000;
}

// Negative, 0 or positive as L's field sorts before, with or after R's; `skip` when the
// key compares nothing for this pair.
int compare_key(char key, const dir_entry& l, const dir_entry& r, bool& skip) {
    skip = false;
    switch (char_lower(key)) {
        case 'n': return string_compare_nocase(l.name, r.name);
        case 's': return (l.size > r.size) - (l.size < r.size);
        case 't': {
            int32_t ld, lm, rd, rm;
            local_date_minute(l.modified, ld, lm);
            local_date_minute(r.modified, rd, rm);
            if (ld != rd) return ld > rd ? 1 : -1;
            return (lm > rm) - (lm < rm);
        }
        case 'x': {
            const char* le = std::strchr(l.name, '.');
            const char* re = std::strchr(r.name, '.');
            if (!le || !re) {
                skip = true;
                return 0;
            }
            return string_compare_nocase(le, re);
        }
        default: skip = true; return 0;
    }
}

// Non-zero when the left node must come after the right one.
int dir_greater(const void* left, const void* right) {
    const auto* l = static_cast<const dir_node*>(left);
    const auto* r = static_cast<const dir_node*>(right);
    if (l->is_directory != r->is_directory) return r->is_directory;
    for (const char* key = sort_keys_in_use; *key; ++key) {
        bool skip;
        int order = compare_key(*key, l->entry, r->entry, skip);
        if (skip || order == 0) continue;
        bool ascending = *key >= 'a' && *key <= 'z';
        return ascending ? order > 0 : order < 0;
    }
    return 0;
}

// Appends a node holding an owned copy of the entry; false (nothing added) when short.
bool append_copy(list_node* head, const dir_entry& entry) {
    auto* node = static_cast<dir_node*>(list_node_new(nullptr, sizeof(dir_node)));
    if (!node) return false;
    node->entry = entry;
    node->entry.search = nullptr;
    node->entry.owned = true;
    node->entry.path = heap_strdup(nullptr, entry.path);
    node->entry.owner = heap_strdup(nullptr, entry.owner);
    node->entry.group = heap_strdup(nullptr, entry.group);
    node->entry.name = heap_strdup(nullptr, entry.name);
    node->is_directory = (entry.attributes & DIR_ATTR_DIRECTORY) ? 1 : 0;
    if (!node->entry.path || !node->entry.owner || !node->entry.group || !node->entry.name) {
        free_strings(&node->entry);
        list_node_free(node);
        return false;
    }
    list_append(head, node);
    return true;
}

}  // namespace

bool dir_open(dir_entry* entry, const char* directory) {
    if (!entry) return false;
    std::memset(entry, 0, sizeof *entry);
    if (!directory || !*directory) directory = ".";
    std::size_t length = std::strlen(directory);
    if (length > 1 && (directory[length - 1] == '/' || directory[length - 1] == '\\')) --length;
    if (length > DIR_NAME_MAX) return false;
    std::memcpy(current_path, directory, length);
    current_path[length] = '\0';
    entry->search = ::opendir(current_path);
    if (!entry->search) return false;
    return fill_entry(entry);
}

bool dir_next(dir_entry* entry) { return entry && fill_entry(entry); }

bool dir_close(dir_entry* entry) {
    if (!entry) return true;
    end_search(entry);
    free_strings(entry);
    return true;
}

list_node* dir_load(const char* directory, const char* sort_keys) {
    auto* head = static_cast<list_node*>(heap_alloc(nullptr, sizeof(list_node)));
    if (!head) return nullptr;
    list_reset(head);
    dir_entry entry;
    int count = 0;
    for (bool more = dir_open(&entry, directory); more; more = dir_next(&entry))
        if (append_copy(head, entry)) ++count;
    dir_close(&entry);
    if (sort_keys && count >= 2) {
        sort_keys_in_use = sort_keys;
        list_sort(head, dir_greater);
        sort_keys_in_use = "";
    }
    return head;
}

bool dir_free(list_node* list) {
    if (!list) return true;
    while (!list_empty(list)) {
        auto* node = reinterpret_cast<dir_node*>(list->next);
        free_strings(&node->entry);
        list_node_free(node);
    }
    heap_free(list);
    return true;
}

/* request/dirnames.h - the names of a few directories, read once and kept while each
 * directory's status is unchanged, so that the search for a file's alternatives costs
 * one status lookup of the directory instead of a read of it, and so that a name the
 * directory proves missing needs no lookup of its own. A directory whose modification
 * or change time lies less than two seconds before it was read is kept only while the
 * queue answers for it (its status could not tell a change in the same tick of its time
 * stamps); unwatched, its names serve the one lookup that read them. A directory whose
 * names do not fit is not kept. A kept directory, and
 * one kept as missing, is also watched through the kernel's notification queue with every
 * directory on its path: while the queue says nothing about them, its names stand with no
 * status lookup at all. An event drops only the names whose path it concerns (a name made
 * or removed in the directory, a directory on the path moved, removed or changed); names
 * made and removed beside the path drop nothing. The queue announces its events by signal
 * and is read only after one came (without the signal: read, without blocking, at each
 * lookup); its descriptor and watches stay while the server runs. Relative paths go from
 * the working directory, set before anything is served. Static storage and one
 * notification descriptor. */
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

constexpr std::size_t NAME_DIR_PATH = 1024;    // longest directory kept, its zero byte included
constexpr std::size_t NAME_DIR_BYTES = 16384;  // the names of one directory, each zero-terminated
constexpr std::size_t NAME_DIR_NAMES = 1024;   // names of one directory, at most

struct name_dir {
    char path[NAME_DIR_PATH];
    dev_t device;
    ino_t inode;
    timespec modified;
    timespec changed;  // also moves when the modification time is set back
    // The time stamps lay far enough in the past when the names were read that a change
    // moves them; a copy read sooner is current only while the queue answers for it.
    bool settled;
    uint16_t count;    // names
    uint16_t used;     // bytes of `names`
    uint16_t offsets[NAME_DIR_NAMES];  // into `names`, in the order of the names
    char names[NAME_DIR_BYTES];

    std::string_view name(std::size_t i) const { return names + offsets[i]; }
};

// What is known of the names of one directory for the lookup under way.
enum class listing : uint8_t {
    not_looked,  // the directory was not looked at yet
    unknown,     // its names are not at hand (too many, too long a path, unreadable): ask for each
    none,        // it does not exist or is no directory: nothing is in it
    names,       // `dir` holds its names
};

struct dir_names {
    listing state = listing::not_looked;
    const name_dir* dir = nullptr;     // with `names`: valid until the next names_of_directory
    std::size_t directory_length = 0;  // in the name looked up: where the "/" before its leaf stands (0: none)

    // True only when the directory proves that it holds no entry named `leaf` (never for "").
    bool absent(std::string_view leaf) const;
    // With `names`: the index of the first name not ordered before `key`.
    std::size_t first_from(std::string_view key) const;
};

// The names of the directory that holds `name` (a path; its last component is the leaf),
// from the kept copy when the directory's status is as it was, with one status lookup of
// the directory (and a read of it when the copy is not current). With `kept_only` a
// directory that cannot be kept now is not read: its names are `unknown`.
// With `queue_read` the caller vouches that the notification queue was looked at since the
// request this lookup serves was received: it is not looked at again.
[[nodiscard]] dir_names names_of_directory(const char* name, bool kept_only = false, bool queue_read = false);
// The looks at the notification queue since the start (each a read of it, or with the
// signal armed a check that no signal came).
[[nodiscard]] uint64_t dirnames_queue_reads();
// The last component of `name`, as names_of_directory looked it up.
[[nodiscard]] std::string_view leaf_of(const char* name, const dir_names& names);
// The directory part of `name` (up to its last "/"; "." without one, "/" for a name at the
// root) into `out` of `size` bytes; where the leaf's "/" stands in the name (0 when none or at
// the root); SIZE_MAX when it does not fit.
std::size_t directory_of(const char* name, char* out, std::size_t size);

// Calls visit(name) for each name beginning with `prefix` in the directory `directory` (the
// one `names` are of): from its names when they are at hand, else from a read of it.
template <typename Visit>
void for_each_name(const dir_names& names, const char* directory, std::string_view prefix, Visit visit);

// Test hooks: the clock that says how old a directory's time stamps are (null: the real
// one), whether kept names are watched through the notification queue (on by default;
// off: each lookup checks the directory's status), and the reads of directories since the start.
void dirnames_set_clock(std::time_t (*now)());
void dirnames_set_watching(bool on);
// Whether the queue is to announce its events by signal (the default) or be read at each
// lookup; forgets every watched answer. And whether the present queue announces them by signal.
void dirnames_use_signal(bool use);
[[nodiscard]] bool dirnames_by_signal();
[[nodiscard]] uint64_t dirnames_reads();

// --- Implementation of the template ---------------------------------------------------

void dirnames_count_read();

template <typename Visit>
void for_each_name(const dir_names& names, const char* directory, std::string_view prefix, Visit visit) {
    if (names.state == listing::none) return;
    if (names.state == listing::names) {
        for (std::size_t at = names.first_from(prefix); at < names.dir->count; ++at) {
            std::string_view name = names.dir->name(at);
            if (name.compare(0, prefix.size(), prefix) != 0) break;
            visit(name);
        }
        return;
    }
    DIR* dir = ::opendir(directory);
    if (!dir) return;
    dirnames_count_read();
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) visit(name);
    }
    ::closedir(dir);
}

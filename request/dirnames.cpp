// Names of directories, kept while each directory is unchanged.
#include "request/dirnames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int NAME_DIRS = 8;
constexpr std::size_t DIRECTORY_MAX = 4096;  // work buffer for a directory's path
constexpr std::time_t SETTLED_SECONDS = 2;

name_dir name_dirs[NAME_DIRS];
name_dir scratch_dir;  // the names of a directory read for one lookup only
int name_dirs_next = 0;
std::time_t (*test_clock)() = nullptr;
uint64_t reads = 0;

std::time_t now() { return test_clock ? test_clock() : std::time(nullptr); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Reads the directory's names into `d` (sorted); false when they do not fit or it cannot be read.
bool read_names(const char* directory, name_dir& d) {
    DIR* dir = ::opendir(directory);
    if (!dir) return false;
    ++reads;
    std::size_t used = 0;
    std::size_t count = 0;
    bool fits = true;
    while (const dirent* entry = ::readdir(dir)) {
        std::size_t length = std::strlen(entry->d_name);
        if (used + length + 1 > NAME_DIR_BYTES || count == NAME_DIR_NAMES) {
            fits = false;
            break;
        }
        std::memcpy(d.names + used, entry->d_name, length + 1);
        d.offsets[count++] = static_cast<uint16_t>(used);
        used += length + 1;
    }
    ::closedir(dir);
    if (!fits) return false;
    d.count = static_cast<uint16_t>(count);
    d.used = static_cast<uint16_t>(used);
    std::sort(d.offsets, d.offsets + count, [&d](uint16_t a, uint16_t b) {
        return std::string_view(d.names + a) < std::string_view(d.names + b);
    });
    return true;
}

}  // namespace

bool dir_names::absent(std::string_view leaf) const {
    if (leaf.empty()) return false;
    if (state == listing::none) return true;
    if (state != listing::names) return false;
    std::size_t at = first_from(leaf);
    return at == dir->count || dir->name(at) != leaf;
}

std::size_t dir_names::first_from(std::string_view key) const {
    const uint16_t* begin = dir->offsets;
    const uint16_t* found = std::lower_bound(begin, begin + dir->count, key, [this](uint16_t offset, std::string_view k) {
        return std::string_view(dir->names + offset) < k;
    });
    return static_cast<std::size_t>(found - begin);
}

std::size_t directory_of(const char* name, char* out, std::size_t size) {
    const char* slash = std::strrchr(name, '/');
    const char* text = slash ? (slash == name ? "/" : nullptr) : ".";
    if (text) {
        if (size < 2) return SIZE_MAX;
        std::strcpy(out, text);
        return 0;
    }
    std::size_t length = static_cast<std::size_t>(slash - name);
    if (length >= size) return SIZE_MAX;
    std::memcpy(out, name, length);
    out[length] = '\0';
    return length;
}

std::string_view leaf_of(const char* name, const dir_names& names) {
    return names.directory_length || name[0] == '/' ? name + names.directory_length + 1 : name;
}

dir_names names_of_directory(const char* name, bool kept_only) {
    dir_names result;
    char directory[DIRECTORY_MAX];
    result.directory_length = directory_of(name, directory, sizeof directory);
    if (result.directory_length == SIZE_MAX) {
        result.directory_length = 0;
        result.state = listing::unknown;
        return result;
    }
    struct stat st;
    if (::stat(directory, &st) != 0) {
        result.state = errno == ENOENT || errno == ENOTDIR ? listing::none : listing::unknown;
        return result;
    }
    if (!S_ISDIR(st.st_mode)) {
        result.state = listing::none;
        return result;
    }
    result.state = listing::names;
    for (const name_dir& d : name_dirs) {
        if (d.path[0] && d.device == st.st_dev && d.inode == st.st_ino && same_time(d.modified, st.st_mtim) &&
            same_time(d.changed, st.st_ctim) && std::strcmp(d.path, directory) == 0) {
            result.dir = &d;
            return result;
        }
    }
    std::time_t newest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    bool keep = std::strlen(directory) < NAME_DIR_PATH && newest + SETTLED_SECONDS <= now();
    if (!keep && kept_only) {
        result.state = listing::unknown;
        return result;
    }
    name_dir& d = keep ? name_dirs[name_dirs_next] : scratch_dir;
    d.path[0] = '\0';
    if (!read_names(directory, d)) {
        result.state = listing::unknown;
        return result;
    }
    result.dir = &d;
    if (!keep) return result;
    std::strcpy(d.path, directory);
    d.device = st.st_dev;
    d.inode = st.st_ino;
    d.modified = st.st_mtim;
    d.changed = st.st_ctim;
    name_dirs_next = (name_dirs_next + 1) % NAME_DIRS;
    return result;
}

void dirnames_count_read() { ++reads; }
void dirnames_set_clock(std::time_t (*clock)()) { test_clock = clock; }
uint64_t dirnames_reads() { return reads; }

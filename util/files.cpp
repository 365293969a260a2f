// Files and paths: stdio streams opened by a mode letter, line input and output,
// whole-file loads, copies, names, dot resolution, path search and log cycling.
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "util/dates.h"
#include "util/strings.h"

// Wraps stdio streams and POSIX calls for text files, path handling and dated log renames. The
// opening functions turn a name into a binary stream after refusing device names, and the line
// reader and writer then do the line-end work themselves. file_crlf is shared state: opening for a
// mode, exclusive creation and a carriage return met while reading set it, and file_write_line
// consults it for each line. Path search, dot resolution, directory names and cycle names are
// returned in static buffers, so a caller must use or copy a result before calling the same
// function again. Cycling runs from the due test through the name builder to the rename.
bool file_crlf = false;

namespace {

constexpr int CTRL_Z = 0x1A;
// Holds the longest list, the longest file name, one inserted separator and the terminating zero,
// so a candidate formed from path_search_file's own buffers fits.
constexpr std::size_t CANDIDATE_SIZE = SEARCH_NAME_MAX + SEARCH_LIST_MAX + 2;
// The spare bytes matter to file_cycle_rename, which may add ".000" to a finished name in a buffer
// of this same size.
constexpr std::size_t CYCLE_NAME_SIZE = PATH_RESULT_MAX + 16;

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_list_sep(char c) { return c == ';' || c == ':'; }
bool is_letter(char c) { return char_is_alpha(c); }

// Start of the last component: just past the last separator of either kind.
const char* last_component(const char* name) {
    // A name ending in a separator yields the empty string at its end: "logs/" gives "",
    // "logs/app" gives "app".
    const char* start = name;
    for (const char* p = name; *p; ++p)
        if (is_sep(*p)) start = p + 1;
    return start;
}
// The cast is sound because the result points into the caller's own writable buffer.
char* last_component(char* name) { return const_cast<char*>(last_component(static_cast<const char*>(name))); }

// Null and empty names fail here, so callers need no check of their own before reading st, which
// is filled in on true only.
bool stat_of(const char* name, struct stat& st) {
    return name && *name && ::stat(name, &st) == 0;
}


// Shortens a regular file by its last byte when that byte is Ctrl-Z.
void drop_trailing_ctrl_z(const char* name) {
    // Without O_CREAT a missing file stays missing, and the later fopen creates it. O_NONBLOCK and
    // O_NOCTTY matter because the name may be a pipe or terminal, which is found out by fstat
    // after the open.
    int fd = ::open(name, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        unsigned char last = 0;
        // A 10-byte file ending in Ctrl-Z becomes 9 bytes. Text appended behind that byte would
        // otherwise be cut off from file_read_line_max, which ends its line there.
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last == CTRL_Z)
            (void)!::ftruncate(fd, st.st_size - 1);
    }
    ::close(fd);
}

// Copies text into a buffer of `size` bytes; false (buffer "") when it does not fit.
bool copy_fit(char* buffer, std::size_t size, const char* text) {
    std::size_t length = std::strlen(text);
    if (length + 1 > size) {
        buffer[0] = '\0';
        return false;
    }
    // memmove allows text and buffer to overlap, so the extension functions can be called with the
    // same buffer as input and output.
    std::memmove(buffer, text, length + 1);
    return true;
}

// Appends '.' (unless the extension has one) and the extension to the `length` bytes
// in output; false (output "") when the result needs more than `size` bytes.
bool append_ext(char* output, std::size_t length, const char* extension, std::size_t size) {
    std::size_t ext_length = std::strlen(extension);
    bool dot = extension[0] != '.';
    // Counts the optional dot and the terminating zero: "log" with "txt" needs 3 + 1 + 3 + 1 = 8
    // bytes.
    if (length + dot + ext_length + 1 > size) {
        output[0] = '\0';
        return false;
    }
    if (dot) output[length++] = '.';
    std::memcpy(output + length, extension, ext_length + 1);
    return true;
}

// The word is a slice of a longer name, so length and not a zero byte bounds it. Three-letter
// words must match whole; "com" and "lpt" need a digit as fourth character, so "com" alone is no
// device while "COM1" is.
bool word_is_device(const char* word, std::size_t length) {
    char w[4];
    if (length < 3) return false;
    for (int i = 0; i < 3; ++i) w[i] = char_lower(word[i]);
    w[3] = '\0';
    if (length == 3)
        return !std::strcmp(w, "aux") || !std::strcmp(w, "con") || !std::strcmp(w, "nul") ||
               !std::strcmp(w, "prn");
    return (!std::strcmp(w, "com") || !std::strcmp(w, "lpt")) && word[3] >= '0' && word[3] <= '9';
}

}  // namespace

// Opening, lines and whole files ----------------------------------------------------

std::FILE* file_open_mode(const char* name, char mode) {
    // Set before the checks, so even a refused or failed open leaves later writes using carriage
    // return and newline.
    file_crlf = true;
    if (!name || !*name || name_is_device(name)) return nullptr;
    const char* how = nullptr;
    switch (mode) {
        // Binary mode leaves line ends to the line functions, and 'e' closes the descriptor when
        // another program is executed.
        case 'r': how = "rbe"; break;
        case 'w': how = "wbe"; break;
        case 'a': how = "abe"; break;
        default: return nullptr;
    }
    // Must come before fopen: an append stream starts writing at the file's end, which this call
    // may move back by one byte.
    if (mode == 'a') drop_trailing_ctrl_z(name);
    return std::fopen(name, how);
}

// Returns a write descriptor or -1 with errno set, EINVAL standing for an empty or device name.
int file_create_new_fd(const char* name) {
    if (!name || !*name || name_is_device(name)) {
        errno = EINVAL;
        return -1;
    }
    // O_EXCL makes an existing name fail instead of being truncated, symbolic links included; mode
    // 0600 gives access to the owner alone.
    return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::FILE* file_create_new(const char* name) {
    file_crlf = true;
    int fd = file_create_new_fd(name);
    if (fd < 0) return nullptr;
    std::FILE* stream = ::fdopen(fd, "wb");
    if (!stream) {
        // close and unlink may change errno, so the fdopen error is kept across them and put back
        // for the caller. The empty file just created is removed, or a retry would fail because
        // the name exists.
        int error = errno;
        ::close(fd);
        ::unlink(name);
        errno = error;
    }
    return stream;
}

// A null stream counts as closed, which lets callers pass on the result of a failed open.
int file_close(std::FILE* stream) { return stream ? std::fclose(stream) : 0; }

// The name found lives in path_search_file's static buffer and is used at once, before another
// search can overwrite it.
std::FILE* path_open_file(const char* path, const char* name, const char* extension) {
    const char* found = path_search_file('r', path, name, extension);
    return found ? file_open_mode(found, 'r') : nullptr;
}

bool file_read_line(std::FILE* stream, char* buffer) {
    return file_read_line_max(stream, buffer, LINE_MAX_DEFAULT);
}

// The buffer must hold maximum + 1 bytes, because the terminating zero goes behind a full line.
// True means a line was delivered, possibly an empty one; false means the end came before any
// character.
bool file_read_line_max(std::FILE* stream, char* buffer, uint16_t maximum) {
    if (!buffer) return false;
    buffer[0] = '\0';
    if (!stream || maximum == 0) return false;
    std::size_t n = maximum;
    std::size_t position = 0;
    for (;;) {
        // The unlocked read skips stdio's per-character locking, so two threads must not read the
        // same stream at once.
        int c = getc_unlocked(stream);
        // A last line without a newline still counts when it has characters, while an empty rest
        // reports the end. Ctrl-Z ends the text just as the end of file does.
        if (c == EOF || c == '\n' || c == CTRL_Z) {
            buffer[position] = '\0';
            return c == '\n' || position > 0;
        }
        if (c == '\r') {
            file_crlf = true;
            continue;
        }
        if (c == '\t') {
            // Moves to the next multiple of 8: position 3 goes to 8 and position 8 goes to 16. The
            // limit below keeps the spaces inside the buffer when maximum is not a multiple of 8.
            std::size_t next = (position / 8 + 1) * 8;
            if (next > n) next = n;
            std::memset(buffer + position, ' ', next - position);
            position = next;
        } else {
            buffer[position++] = static_cast<char>(c);
        }
        // A longer line comes back in pieces: the characters not yet read stay in the stream for
        // the next call.
        if (position >= n) {
            buffer[n] = '\0';
            return true;
        }
    }
}

// Returns text on success and null for a missing argument or a failed final newline. The text
// should carry no line end of its own, since one is added here.
const char* file_write_line(std::FILE* stream, const char* text) {
    if (!stream || !text) return nullptr;
    std::fputs(text, stream);
    if (file_crlf) std::putc('\r', stream);
    if (std::putc('\n', stream) == EOF) return nullptr;
    return text;
}

block_descriptor* file_load_block(const char* name) {
    if (!name || !*name) return nullptr;
    // O_NONBLOCK keeps the open from waiting on a pipe with no writer; the regular-file test below
    // then turns such names away.
    int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    block_descriptor* block = nullptr;
    struct stat st;
    // The sum of contents, closing zero and descriptor must stay within 65535. The test is done in
    // 64 bits before the size is narrowed to 16, so a larger file is refused and not cut.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) + 1 + sizeof(block_descriptor) <= 0xFFFF) {
        auto size = static_cast<uint16_t>(st.st_size);
        // One byte more than the file, for the zero that lets the contents be used as a string;
        // block->size is set without it.
        block = heap_descr_new(nullptr, nullptr, size + 1);
        if (block) {
            std::size_t done = 0;
            // read may deliver less than asked, so it repeats until the size from fstat is
            // reached. An interrupted call is retried; an error or an early end, as when the file
            // shrinks meanwhile, discards the block.
            while (done < size) {
                ssize_t got = ::read(fd, block->data + done, size - done);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                done += static_cast<std::size_t>(got);
            }
            if (done == size) {
                block->size = size;
                block->data[size] = 0;
            } else {
                heap_free(block);
                block = nullptr;
            }
        }
    }
    ::close(fd);
    return block;
}

// Returns 0 when copied, 1 when the destination exists and -1 for other failures. An existing
// destination is not overwritten, and a partly written copy is removed.
int file_copy_new(const char* destination, const char* source, char mode) {
    (void)mode;  // no text mode on this system
    if (!destination || !*destination || !source) return -1;
    if (file_present(destination)) return 1;
    std::FILE* in = file_open_mode(source, 'r');
    if (!in) return -1;
    auto* buffer = static_cast<char*>(heap_alloc(nullptr, COPY_CHUNK));
    if (!buffer) {
        std::fclose(in);
        return -1;
    }
    int result = -1;
    // Cleared because a device destination skips fopen: an EEXIST left from earlier would then be
    // taken for an existing file and give 1 instead of -1.
    errno = 0;
    // Exclusive creation: a destination that appears meanwhile is left alone.
    std::FILE* out = name_is_device(destination) ? nullptr : std::fopen(destination, "wbxe");
    if (!out) {
        if (errno == EEXIST) result = 1;
    } else {
        bool ok = true;
        for (;;) {
            std::size_t got = std::fread(buffer, 1, COPY_CHUNK, in);
            if (got > 0 && std::fwrite(buffer, 1, got, out) != got) {
                ok = false;
                break;
            }
            // A short read is either the end or an error, which ferror tells apart. A source of
            // exactly COPY_CHUNK bytes takes a second read that returns 0.
            if (got < COPY_CHUNK) {
                ok = !std::ferror(in);
                break;
            }
        }
        // Buffered data is flushed here, so a full disk may first show in fclose; its result
        // decides whether the copy counts.
        if (std::fclose(out) != 0) ok = false;
        if (ok) {
            result = 0;
        } else {
            ::unlink(destination);
        }
    }
    heap_free(buffer);
    std::fclose(in);
    return result;
}

// On POSIX systems an existing file under the new name is replaced, so callers that must keep it
// have to check first, as file_cycle_rename does.
int file_rename_to(const char* old_name, const char* new_name) {
    if (!old_name || !new_name) return -1;
    return std::rename(old_name, new_name) == 0 ? 0 : -1;
}

// On POSIX systems std::remove also takes away an empty directory.
int file_remove(const char* name) {
    if (!name) return -1;
    return std::remove(name) == 0 ? 0 : -1;
}

// With crlf the output may need 2 * length + 1 bytes, otherwise length + 1. Existing carriage
// returns are dropped first, so "a\r\nb\n" becomes "a\r\nb\r\n" without doubling. Input ends at
// length or at a zero byte, whichever comes first.
std::size_t text_to_line_ends(char* output, const char* input, std::size_t length, bool crlf) {
    if (!output) return 0;
    if (!input) length = 0;
    std::size_t out = 0;
    for (std::size_t i = 0; i < length && input[i]; ++i) {
        char c = input[i];
        if (c == '\r' || c == CTRL_Z) continue;
        if (c == '\n' && crlf) output[out++] = '\r';
        output[out++] = c;
    }
    output[out] = '\0';
    return out;
}

// Status ---------------------------------------------------------------------------

uint16_t file_mode_bits(const char* name) {
    if (!name || !*name) return 0;
    // A bare drive such as "C:" or "C:/" is reported as a readable and writable directory without
    // asking the system. The test order keeps name[3] from being read past the end of a shorter
    // name.
    if (is_letter(name[0]) && name[1] == ':' &&
        (name[2] == '\0' || (is_sep(name[2]) && name[3] == '\0')))
        return FILE_MODE_DIRECTORY | FILE_MODE_READ | FILE_MODE_WRITE;
    struct stat st;
    if (::stat(name, &st) != 0) return 0;
    return static_cast<uint16_t>(st.st_mode & 0xFFFF);
}

// Works because the mode of an existing file contains its type bits and so is not zero, while a
// failed status gives 0.
bool file_present(const char* name) { return file_mode_bits(name) != 0; }

int32_t file_byte_size(const char* name) {
    struct stat st;
    // -1 covers both a missing file and a size that does not fit 32 bits, so it cannot be read as
    // proof that the file is absent.
    if (!stat_of(name, st) || st.st_size > INT32_MAX) return -1;
    return static_cast<int32_t>(st.st_size);
}

int32_t file_modified_timer(const char* name) {
    struct stat st;
    // 0 stands for a file whose status cannot be read.
    if (!stat_of(name, st)) return 0;
    return static_cast<int32_t>(st.st_mtime);
}

namespace {

// Mode bits of the name as a directory name; a name too long for dir_name_for_system is
// examined as it is rather than cut (a cut name could be some other directory).
uint16_t directory_mode_bits(const char* name, std::size_t length) {
    return file_mode_bits(length > DIR_NAME_MAX ? name : dir_name_for_system(name));
}

}  // namespace

bool path_is_directory(const char* name) {
    if (!name || !*name) return false;
    return (directory_mode_bits(name, std::strlen(name)) & S_IFMT) == S_IFDIR;
}

bool file_can_read(const char* name) {
    if (!name || !*name) return false;
    std::size_t length = std::strlen(name);
    // One status: for a name without a trailing separator it is the file's own.
    uint16_t mode = directory_mode_bits(name, length);
    // The answer comes from the mode bits in the status, not from trying to open the file.
    if ((mode & S_IFMT) == S_IFDIR) return mode & FILE_MODE_READ;
    // dir_name_for_system takes off a trailing separator, so "notes.txt/" would pass as the file
    // "notes.txt"; a name written as a directory must be one.
    if (is_sep(name[length - 1])) return false;
    return mode & FILE_MODE_READ;
}

// Decides in stages: a known program extension, then the name with such an extension added, then
// the execute bits, and last the first bytes of the contents.
bool file_is_runnable(const char* name) {
    if (!name || !*name) return false;
    const char* dot = std::strrchr(name, '.');
    // A dot in a directory part is no extension: for "v1.2/run" the last dot is followed by a
    // separator, so the name counts as having none.
    if (dot && (std::strchr(dot, '/') || std::strchr(dot, '\\'))) dot = nullptr;
    if (dot) {
        if (!string_compare_nocase(dot, ".com") || !string_compare_nocase(dot, ".exe") ||
            !string_compare_nocase(dot, ".bat"))
            return file_present(name);
    } else {
        char variant[DIR_NAME_MAX + 8];
        // "run" is tried as run.com, run.exe and run.bat. A variant too long for the buffer is
        // skipped, and when none exists the plain name is still examined below.
        for (const char* ext : {"com", "exe", "bat"})
            if (name_default_ext(variant, name, ext, sizeof variant) && file_present(variant))
                return true;
    }
    struct stat st;
    if (!stat_of(name, st) || !S_ISREG(st.st_mode)) return false;
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
    if (name_is_device(name)) return false;
    int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    char head[3] = {};
    ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    // The byte count is checked first, so a shorter file cannot match. "#!" begins a script and
    // "MZ" a DOS or Windows program.
    if (got >= 2 && ((head[0] == '#' && head[1] == '!') || (head[0] == 'M' && head[1] == 'Z')))
        return true;
    return got == 3 && head[0] == '/' && head[1] == '*' && head[2] == '!';
}

// Every component is tested up to its first dot, so "logs/con.txt" is a device name and
// "logs/console.txt" is not.
bool name_is_device(const char* name) {
    if (!name) return false;
    std::size_t length = std::strlen(name);
    // Skips a drive prefix, so that "C:con" is tested as "con".
    std::size_t i = (length > 2 && name[1] == ':') ? 2 : 0;
    while (i < length) {
        if (is_sep(name[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < length && !is_sep(name[i])) ++i;
        std::size_t end = start;
        while (end < i && name[end] != '.') ++end;
        if (word_is_device(name + start, end - start)) return true;
    }
    return false;
}

bool file_newer_than(const char* name, int32_t date, int32_t time) {
    struct stat st;
    if (!stat_of(name, st)) return false;
    int32_t file_date = timer_to_local_date(st.st_mtime);
    // Dates are compared first and times just on equal dates, so a file stamped exactly at the
    // given moment is not newer.
    return file_date > date || (file_date == date && timer_to_local_time(st.st_mtime) > time);
}

bool path_is_absolute(const char* name) {
    if (!name) return false;
    if (is_sep(name[0])) return true;
    // A drive letter without a separator, as in "C:file", is relative to that drive's current
    // directory and so not absolute.
    return is_letter(name[0]) && name[1] == ':' && is_sep(name[2]);
}

// Names ----------------------------------------------------------------------------

char* name_default_ext(char* output, const char* name, const char* extension, std::size_t output_size) {
    if (!output || output_size == 0) return nullptr;
    if (!name || !copy_fit(output, output_size, name)) {
        output[0] = '\0';
        return nullptr;
    }
    // Only the last component is searched for a dot: "v1.2/run" with "exe" becomes "v1.2/run.exe",
    // while "run.com" stays unchanged.
    if (!extension || !*extension || std::strchr(last_component(output), '.')) return output;
    return append_ext(output, std::strlen(output), extension, output_size) ? output : nullptr;
}

char* name_replace_ext(char* output, const char* name, const char* extension, std::size_t output_size) {
    if (!output || output_size == 0) return nullptr;
    // The whole name must fit before its extension is cut, even when the final result would be
    // shorter.
    if (!name || !copy_fit(output, output_size, name)) {
        output[0] = '\0';
        return nullptr;
    }
    name_strip_ext(output);
    if (!extension || !*extension) return output;
    return append_ext(output, std::strlen(output), extension, output_size) ? output : nullptr;
}

char* name_strip_ext(char* name) {
    if (!name) return nullptr;
    // Cuts in place at the last dot of the last component: "a.tar.gz" becomes "a.tar", and
    // "v1.2/run" is left alone.
    char* dot = std::strrchr(last_component(name), '.');
    if (dot) *dot = '\0';
    return name;
}

// Forms one candidate and returns where the next element starts, or the terminating zero when the
// list is used up. With the list "/a;/b/" and the name "x", two calls give "/a/x" and "/b/x". An
// empty element gives the bare name. A non-null output must have CANDIDATE_SIZE bytes.
const char* path_next_candidate(char* output, const char* path_list, const char* name) {
    if (!path_list) path_list = "";
    if (!name) name = "";
    const char* end = path_list;
    while (*end && !is_list_sep(*end)) ++end;
    std::size_t element = static_cast<std::size_t>(end - path_list);
    std::size_t name_length = std::strlen(name);
    bool separator = element > 0 && !is_sep(path_list[element - 1]);
    if (output) {
        // A candidate that does not fit becomes "", which callers must test for before using it.
        if (element + separator + name_length + 1 > CANDIDATE_SIZE) {
            output[0] = '\0';
        } else {
            std::memcpy(output, path_list, element);
            if (separator) output[element] = '/';
            std::memcpy(output + element + separator, name, name_length + 1);
        }
    }
    return *end ? end + 1 : end;
}

const char* path_search_file(char mode, const char* path, const char* name, const char* extension) {
    static char file_name[SEARCH_NAME_MAX + 1];
    static char list[SEARCH_LIST_MAX + 1];
    static char result[CANDIDATE_SIZE];
    if (!name || !*name) return nullptr;

    // 1. The file name, with its extension.
    bool formed;
    // A leading dot decides between replacing and defaulting: for "a.txt", ".log" gives "a.log"
    // but "log" leaves "a.txt".
    if (!extension || !*extension)
        formed = copy_fit(file_name, sizeof file_name, name);
    else if (extension[0] == '.')
        formed = name_replace_ext(file_name, name, extension, sizeof file_name) != nullptr;
    else
        formed = name_default_ext(file_name, name, extension, sizeof file_name) != nullptr;
    if (!formed) return nullptr;

    // 2. The path list: a variable's value or the text itself, whole elements only.
    bool search_current = true;
    list[0] = '\0';
    if (path && *path) {
        // The argument is tried as an environment variable's name first. If no such variable is
        // set, the text itself is the list, and the current directory is not searched ahead of it.
        const char* value = std::getenv(path);
        if (!value) {
            value = path;
            search_current = false;
        }
        std::size_t length = std::strlen(value);
        // An overlong list is shortened back to a list separator, since half an element could name
        // another directory. Without a separator in range nothing is left and the list is empty.
        if (length > SEARCH_LIST_MAX) {
            length = SEARCH_LIST_MAX;
            while (length > 0 && !is_list_sep(value[length])) --length;
        }
        std::memcpy(list, value, length);
        list[length] = '\0';
    }
    bool have_list = list[0] != '\0';

    // 3. Writing: the name as formed.
    if (mode == 'w') return file_name;

    // 4. A name in the first directory of the list.
    if (mode == 's') {
        if (path_is_absolute(file_name)) return file_name;
        if (have_list) {
            char first[SEARCH_LIST_MAX + 1];
            std::size_t length = 0;
            while (list[length] && !is_list_sep(list[length])) ++length;
            std::memcpy(first, list, length);
            first[length] = '\0';
            // If the first element is missing or no directory, the result falls back to the name
            // under ".", for example "./app.log".
            if (length > 0 && path_is_directory(first)) {
                path_next_candidate(result, list, file_name);
                return result[0] ? result : nullptr;
            }
        }
        path_next_candidate(result, ".", file_name);
        return result;
    }

    // 5. The current directory, then each directory of the list.
    if (search_current && file_present(file_name)) {
        if (path_is_absolute(file_name)) return file_name;
        char current[DIR_NAME_MAX + 1];
        if (!::getcwd(current, sizeof current)) return nullptr;
        std::size_t length = std::strlen(current);
        // The root already ends in a separator, so "/" and "x" give "/x" and not "//x".
        const char* separator = (length > 0 && is_sep(current[length - 1])) ? "" : "/";
        int written = std::snprintf(result, sizeof result, "%s%s%s", current, separator, file_name);
        return (written > 0 && static_cast<std::size_t>(written) < sizeof result) ? result : nullptr;
    }
    if (path_is_absolute(file_name)) return mode == 'r' ? nullptr : file_name;
    if (!have_list) return nullptr;
    result[0] = '\0';
    for (const char* rest = list; *rest;) {
        rest = path_next_candidate(result, rest, file_name);
        if (result[0] && file_present(result)) return result;
    }
    // Nothing was found: reading gives null, while other modes get the last candidate formed,
    // which names a file that does not exist yet.
    if (mode == 'r' || !result[0]) return nullptr;
    return result;
}

const char* path_resolve_dots(const char* path) {
    static char output[PATH_RESULT_MAX + 1];
    if (!path) return nullptr;
    std::size_t length = 0;
    // Starts as a separator so that dots at the very beginning are seen as a whole component.
    char last = '/';
    const char* p = path;
    while (*p) {
        if (is_sep(last) && *p == '.') {
            const char* q = p;
            while (*q == '.') ++q;
            // A component made of n dots climbs n - 1 levels. In "/a/b/../c" the output is "/a/b/"
            // when ".." is met, one level is taken back to "/a/", and "c" makes "/a/c". Names such
            // as ".profile" fail this test and are copied as they are.
            if (is_path_separator(*q)) {
                std::size_t dots = static_cast<std::size_t>(q - p);
                p = *q ? q + 1 : q;
                // A leading separator is the root: it is never taken away.
                std::size_t floor = (length > 0 && is_sep(output[0])) ? 1 : 0;
                for (std::size_t i = 1; i < dots && length > floor; ++i) {
                    --length;
                    while (length > floor && !is_sep(output[length - 1])) --length;
                }
                continue;
            }
        }
        // The length checked is that of the output so far, so a long path may still pass when its
        // dots shorten it.
        if (length == PATH_RESULT_MAX) return nullptr;
        output[length++] = *p;
        last = *p++;
    }
    output[length] = '\0';
    return output;
}

const char* path_combine(const char* base, const char* path) {
    if (!path) return nullptr;
    if (!base) base = "";
    // A local buffer, because base or path may be an earlier result still lying in
    // path_resolve_dots's static output.
    char joined[2 * PATH_RESULT_MAX + 4];
    std::size_t path_length = std::strlen(path);
    std::size_t length = 0;
    if (!path_is_absolute(path)) {
        std::size_t base_length = std::strlen(base);
        // The 1 is for the separator between the parts, the 2 for the closing separator and the
        // zero.
        if (base_length + 1 + path_length + 2 > sizeof joined) return nullptr;
        std::memcpy(joined, base, base_length);
        length = base_length;
        if (base_length > 0 && !is_sep(base[base_length - 1])) joined[length++] = '/';
    } else if (path_length + 2 > sizeof joined) {
        return nullptr;
    }
    std::memcpy(joined + length, path, path_length);
    length += path_length;
    // The closing separator is kept in the result: "/home/u" with "../v" gives "/home/v/". An
    // absolute path is resolved without the base.
    if (length > 0 && !is_sep(joined[length - 1])) joined[length++] = '/';
    joined[length] = '\0';
    return path_resolve_dots(joined);
}

const char* dir_name_for_system(const char* name) {
    static char output[DIR_NAME_MAX + 1];
    output[0] = '\0';
    if (!name) return output;
    std::size_t length = 0;
    while (length < DIR_NAME_MAX && name[length]) {
        output[length] = name[length];
        ++length;
    }
    output[length] = '\0';
    // One trailing separator is removed, so "/tmp/" becomes "/tmp". The length test preserves "/",
    // and the colon test preserves "C:/", which means something else without its separator.
    if (length > 1 && is_sep(output[length - 1]) && output[length - 2] != ':') output[--length] = '\0';
    if (length == 2 && is_letter(output[0]) && output[1] == ':') {
        output[2] = '/';
        output[3] = '\0';
    }
    return output;
}

// The result is a heap copy that belongs to the caller; null when the directory cannot be read.
char* dir_get_current() {
    char current[PATH_MAX];
    if (!::getcwd(current, sizeof current)) return nullptr;
    return heap_strdup(nullptr, current);
}

int dir_set_current(const char* name) {
    if (!name || !*name) return -1;
    return ::chdir(name) == 0 ? 0 : -1;
}

// Log cycling ----------------------------------------------------------------------

bool cycle_offset_of(int mode, const char* time, const char* day, cycle_offset& offset) {
    // Cleared first, so a rejected time or day leaves a zero offset behind.
    offset = {};
    int hours = 0, minutes = 0, days = 0;
    bool ok = true;
    if (time && *time) {
        // "H:MM" or "HH:MM", hours 0 to 23, minutes 0 to 59.
        const char* p = time;
        if (!char_is_digit(*p)) return false;
        hours = *p++ - '0';
        if (char_is_digit(*p)) hours = hours * 10 + (*p++ - '0');
        ok = *p++ == ':' && char_is_digit(p[0]) && char_is_digit(p[1]) && p[2] == '\0';
        if (ok) minutes = (p[0] - '0') * 10 + (p[1] - '0');
        ok = ok && hours < 24 && minutes < 60;
    }
    if (day && *day) {
        char* end = nullptr;
        long n = std::strtol(day, &end, 10);
        bool read = end != day && *end == '\0';
        // The day matters to weekly and monthly cycles alone, with 28 as the highest because every
        // month has that day. Other modes ignore the text, even when it is no number.
        if (mode == CYCLE_WEEKLY) ok = ok && read && n >= 0 && n <= 6;
        if (mode == CYCLE_MONTHLY) ok = ok && read && n >= 0 && n <= 28;
        if (read && n > 0) days = static_cast<int>(n);
    }
    if (!ok) return false;
    switch (mode) {
        // Minutes become hundredths of a second, 6000 to the minute: a daily "2:30" is 150 * 6000
        // = 900000.
        case CYCLE_HOURLY: offset.hundredths = minutes * 6000; break;
        case CYCLE_DAILY: offset.hundredths = (hours * 60 + minutes) * 6000; break;
        case CYCLE_WEEKLY: offset = {days, (hours * 60 + minutes) * 6000}; break;
        // A month begins on day 1, so day 15 is an offset of 14 days, and both 0 and 1 mean no
        // shift.
        case CYCLE_MONTHLY: offset = {days > 0 ? days - 1 : 0, (hours * 60 + minutes) * 6000}; break;
        default: break;
    }
    return true;
}

bool file_cycle_due(const char* name, int mode, cycle_offset offset) {
    struct stat st;
    // A log that does not exist is not due, in any mode.
    if (!stat_of(name, st)) return false;
    if (mode == CYCLE_ALWAYS) return true;
    int32_t file_date = timer_to_local_date(st.st_mtime);
    int32_t file_time = timer_to_local_time(st.st_mtime);
    int32_t date = today_date();
    int32_t time = now_time();
    // A period that begins `offset` after the calendar's: both moments are taken back by it
    // and then compared as at the calendar's own boundaries.
    if (offset.days || offset.hundredths) {
        // With a daily offset of 6 hours, a file from 05:00 on the 10th moves to 23:00 on the 9th
        // and a present of 07:00 moves to 01:00 on the 10th; the days differ, so the log is due.
        date_time_subtract(file_date, file_time, offset.days, offset.hundredths);
        date_time_subtract(date, time, offset.days, offset.hundredths);
    }
    switch (mode) {
        // Time carries the hour above six digits, and dates are YYYYMMDD: 20240315 gives 15 by %
        // 100 and 3 by / 100 % 100.
        case CYCLE_HOURLY: return file_time / 1000000 != time / 1000000;
        case CYCLE_DAILY: return file_date % 100 != date % 100;
        case CYCLE_WEEKLY: return week_number(file_date) != week_number(date);
        case CYCLE_MONTHLY: return file_date / 100 % 100 != date / 100 % 100;
        default: return false;
    }
}

const char* file_cycle_name(const char* name, const char* pattern, int32_t date, int32_t time) {
    // Room for the name, and for a taken name's extension 000 to 999 after it.
    static char new_name[CYCLE_NAME_SIZE];
    if (!name) return nullptr;
    std::size_t length = std::strlen(name);
    if (length > PATH_RESULT_MAX) return nullptr;
    const char* file_part = last_component(name);
    std::size_t directory = static_cast<std::size_t>(file_part - name);
    std::size_t n;
    if (!pattern || !*pattern) {
        // Directory part, two characters of the file part, YYMMDD, the extension.
        const char* extension = std::strrchr(file_part, '.');
        if (!extension) extension = name + length;
        std::size_t keep = static_cast<std::size_t>(extension - file_part);
        // "logs/app.log" dated 20240315 becomes "logs/ap240315.log"; a file part shorter than two
        // characters is kept whole.
        if (keep > 2) keep = 2;
        int written = std::snprintf(new_name, sizeof new_name, "%.*s%06d%s", static_cast<int>(directory + keep),
                                    name, static_cast<int>(date % 1000000), extension);
        if (written < 0) return nullptr;
        // snprintf reports the full length even when it had to cut, so the final length test also
        // catches a truncated name.
        n = static_cast<std::size_t>(written);
    } else {
        // The pattern names a file beside the log, never another place.
        if (std::strpbrk(pattern, "/\\") || std::strcmp(pattern, ".") == 0 || std::strcmp(pattern, "..") == 0)
            return nullptr;
        // Order matters, since the first match wins: with "%yy" ahead of "%yyyy", the longer field
        // would come out as "24yy".
        const struct {
            const char* field;
            int value;  // -1: the percent sign itself
            int width;
        } fields[] = {{"%yyyy", date / 10000, 4}, {"%yy", date / 10000 % 100, 2}, {"%mm", date / 100 % 100, 2},
                      {"%dd", date % 100, 2},     {"%hh", time / 1000000, 2},   {"%%", -1, 0}};
        std::memcpy(new_name, name, directory);
        n = directory;
        const char* p = pattern;
        // Stopping five bytes early leaves room for the widest field, four digits, and its zero.
        while (*p && n < sizeof new_name - 5) {
            bool replaced = false;
            for (const auto& f : fields) {
                std::size_t size = std::strlen(f.field);
                if (std::strncmp(p, f.field, size) != 0) continue;
                if (f.value < 0) {
                    new_name[n++] = '%';
                } else {
                    n += static_cast<std::size_t>(
                        std::snprintf(new_name + n, sizeof new_name - n, "%0*d", f.width, f.value));
                }
                p += size;
                replaced = true;
                break;
            }
            // Ordinary characters and unknown percent fields are copied unchanged.
            if (!replaced) new_name[n++] = *p++;
        }
        // Pattern text left over means the buffer limit was reached; a shortened name is refused.
        if (*p) return nullptr;
        new_name[n] = '\0';
    }
    // The last five bytes are kept free for the ".000" and zero that file_cycle_rename may add.
    if (n >= sizeof new_name - 5) return nullptr;
    return new_name;
}

bool file_cycle_rename(const char* name, int mode, const char* pattern) {
    // Not being due counts as success, and so does a missing log.
    if (!file_cycle_due(name, mode)) return true;
    struct stat st;
    if (!stat_of(name, st)) return false;
    // The new name carries the log's last modification time, not the present one.
    const char* target = file_cycle_name(name, pattern, timer_to_local_date(st.st_mtime),
                                         timer_to_local_time(st.st_mtime));
    if (!target) return false;
    char new_name[CYCLE_NAME_SIZE];
    std::size_t written = std::strlen(target);
    // The name is edited below, so it is copied out of file_cycle_name's read-only static result.
    std::memcpy(new_name, target, written + 1);

    // A name that is taken: its extension becomes 000 to 999 (added when it has none).
    if (file_present(new_name)) {
        char* dot = std::strrchr(last_component(new_name), '.');
        if (!dot) {
            dot = new_name + written;
            *dot = '.';
        }
        bool found = false;
        for (int n = 0; n <= 999 && !found; ++n) {
            // Writes three digits and the zero over the old extension: "ap240315.log" is tried as
            // "ap240315.000", then ".001" and so on until a free name turns up.
            std::snprintf(dot + 1, 4, "%03d", n);
            found = !file_present(new_name);
        }
        // All 1000 numbers are taken: the log keeps its name and the caller gets false.
        if (!found) return false;
    }
    return file_rename_to(name, new_name) == 0;
}

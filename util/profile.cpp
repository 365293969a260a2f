// Profile files: "[SECTION]" and "KEY=value" lines, read on demand and rewritten
// through a temporary file that replaces the old one.
#include "util/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"

namespace {

// Looks up and edits values in section and key text held in one heap block. Reading and writing
// both load the whole file with load_profile and scan it with find_key, whose result points into
// that block instead of holding copies, so the block is freed only after the last use of a span.
// profile_read copies the found span or the default into the caller's buffer, and
// profile_read_number parses such a copy. profile_write checks its arguments first, then joins old
// bytes and new text in a temporary file and renames that over the old one.
struct text_span {
    const char* begin;
    const char* end;
};

// One physical line: its text without the line end, and where the next line begins.
struct line_view {
    const char* begin;
    const char* end;
    const char* next;
};

// A carriage return is not a blank here; line_at has already cut the one before a line feed.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Moves both ends inward without copying. Text of blanks alone gives an empty span with begin ==
// end, which the callers test for.
text_span trim(const char* begin, const char* end) {
    while (begin < end && is_blank(*begin)) ++begin;
    while (end > begin && is_blank(end[-1])) --end;
    return {begin, end};
}

bool span_equals_nocase(text_span span, const char* text) {
    for (const char* p = span.begin; p < span.end; ++p, ++text)
        if (!*text || char_lower(*p) != char_lower(*text)) return false;
    // The span has run out, so the text must end here too: "VALU" does not match "VALUE".
    return *text == '\0';
}

// The line starting at `at` (at < limit).
line_view line_at(const char* at, const char* limit) {
    const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(limit - at)));
    const char* end = lf ? lf : limit;
    // Without a line feed the next line starts at the limit, which ends the loop in find_key.
    const char* next = lf ? lf + 1 : limit;
    if (end > at && end[-1] == '\r') --end;
    return {at, end, next};
}

// The section name of a "[name]" line, trimmed; false for any other line.
bool section_of(const line_view& line, text_span& name) {
    text_span t = trim(line.begin, line.end);
    if (t.begin == t.end || *t.begin != '[') return false;
    // Text after the first ']' is ignored. A '[' line without ']' is no header, so the section
    // before it goes on.
    const char* close = static_cast<const char*>(std::memchr(t.begin, ']', static_cast<std::size_t>(t.end - t.begin)));
    if (!close) return false;
    name = trim(t.begin + 1, close);
    return true;
}

// Key and value of a "key=value" line, both trimmed; false for comments and other lines.
bool key_of(const line_view& line, text_span& key, text_span& value) {
    text_span t = trim(line.begin, line.end);
    if (t.begin == t.end || *t.begin == ';' || *t.begin == '[') return false;
    // The first '=' splits the line, so a value may itself contain '='.
    const char* equals = static_cast<const char*>(std::memchr(t.begin, '=', static_cast<std::size_t>(t.end - t.begin)));
    if (!equals) return false;
    key = trim(t.begin, equals);
    value = trim(equals + 1, t.end);
    return true;
}

// The key's line inside the section, or false. `insert_at` is set to just past the last
// non-blank line of the first matching section (the header included); `found_section`
// tells whether there is one.
struct lookup {
    bool found_section = false;
    bool found_key = false;
    line_view key_line{};
    text_span value{};
    const char* insert_at = nullptr;
};

// Scans line by line and returns at the first matching key. Sections with the same name count as
// one for the search, so a key missing from the first [PORT] can still be found in a later one.
lookup find_key(const char* text, std::size_t size, const char* section, const char* key) {
    lookup result;
    const char* limit = text + size;
    bool inside = false;
    bool first_section_done = false;
    for (const char* at = text; at < limit;) {
        line_view line = line_at(at, limit);
        at = line.next;
        text_span name;
        if (section_of(line, name)) {
            // Any further header ends the first matching section, even one that repeats its name;
            // insert_at stays fixed from then on.
            if (inside) first_section_done = true;
            inside = span_equals_nocase(name, section);
            if (inside && !result.found_section) {
                result.found_section = true;
                result.insert_at = line.next;
            }
            continue;
        }
        if (!inside) continue;
        text_span t = trim(line.begin, line.end);
        // Blank lines do not move the insertion point, so a new key goes above the blank lines
        // that separate two sections.
        if (t.begin != t.end && !first_section_done) result.insert_at = line.next;
        text_span k, v;
        if (key_of(line, k, v) && span_equals_nocase(k, key)) {
            result.found_key = true;
            result.key_line = line;
            result.value = v;
            return result;
        }
    }
    return result;
}

// Continues after short writes and interrupted calls. A write of 0 bytes counts as a failure, so
// the loop cannot spin without progress.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool has_any(const char* text, const char* characters) { return std::strpbrk(text, characters) != nullptr; }

// Loads the file; an absent file is empty. False when it exists but cannot be loaded.
bool load_profile(const char* file, block_descriptor*& block) {
    block = nullptr;
    if (!file_present(file)) return true;
    // The size is checked before loading, so an oversized file gives readers the default and makes
    // profile_write refuse.
    if (file_byte_size(file) > static_cast<int32_t>(PROFILE_FILE_MAX)) return false;
    block = file_load_block(file);
    return block != nullptr;
}

}  // namespace

std::size_t profile_read(const char* file, const char* section, const char* key, const char* default_value,
                         char* output, std::size_t output_size) {
    if (!output || output_size == 0) return 0;
    if (!default_value) default_value = "";
    const char* from = default_value;
    std::size_t length = std::strlen(default_value);
    block_descriptor* block = nullptr;
    // A failed load, an absent file and a missing key all leave `from` on the default.
    if (file && section && key && load_profile(file, block) && block) {
        lookup found = find_key(reinterpret_cast<const char*>(block->data), block->size, section, key);
        if (found.found_key) {
            from = found.value.begin;
            length = static_cast<std::size_t>(found.value.end - found.value.begin);
        }
    }
    // One byte is kept for the terminator: with output_size 4, "/srv/www" becomes "/sr" and 3 is
    // returned.
    if (length > output_size - 1) length = output_size - 1;
    std::memmove(output, from, length);
    output[length] = '\0';
    // Freed only now, since `from` may have pointed into the block during the copy.
    heap_free(block);
    return length;
}

int32_t profile_read_number(const char* file, const char* section, const char* key, int32_t default_value) {
    char text[64];
    // The empty default makes a missing key and an empty value look alike: both have length 0 and
    // give default_value.
    if (profile_read(file, section, key, "", text, sizeof text) == 0) return default_value;
    const char* p = text;
    while (is_blank(*p)) ++p;
    const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
    // A digit must follow the optional sign, because strtol would return 0 for text such as "abc".
    if (*digits < '0' || *digits > '9') return default_value;
    errno = 0;
    long value = std::strtol(p, nullptr, 10);
    // long can be wider than 32 bits, so both limits are checked: 99999999999 gives the default,
    // not a cut number.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return default_value;
    return static_cast<int32_t>(value);
}

bool profile_write(const char* file, const char* section, const char* key, const char* value) {
    if (!file || !*file || !section || !key) return false;
    text_span s = trim(section, section + std::strlen(section));
    text_span k = trim(key, key + std::strlen(key));
    // These characters would change how the line reads back: a key "VA=LUE" would be found as
    // "VA", and a line end would start another line.
    if (s.begin == s.end || k.begin == k.end || has_any(section, "\r\n]") || has_any(key, "\r\n=") ||
        (value && has_any(value, "\r\n")))
        return false;

    block_descriptor* block = nullptr;
    if (!load_profile(file, block)) return false;
    const char* text = block ? reinterpret_cast<const char*>(block->data) : "";
    std::size_t size = block ? block->size : 0;
    lookup found = find_key(text, size, section, key);
    // Removing a key that is not there succeeds without rewriting the file.
    if (!value && !found.found_key) {
        heap_free(block);
        return true;
    }

    // The file's own line end, LF when it has none.
    const char* lf = static_cast<const char*>(std::memchr(text, '\n', size));
    // The first line end in the file decides. The test lf > text keeps lf[-1] inside the block.
    const char* eol = (lf && lf > text && lf[-1] == '\r') ? "\r\n" : "\n";
    bool ends_open = size > 0 && text[size - 1] != '\n';

    // The new file is the old text with one span [cut_from, cut_to) replaced.
    const char* cut_from;
    const char* cut_to;
    const char* before = "";  // a line end the inserted text needs first
    const char* header = "";  // a new section's header
    if (found.found_key && value) {
        // Only the value changes: the key keeps its spelling and spacing.
        cut_from = found.value.begin;
        // Stops before the line end, so CRLF or LF survives, while blanks after the old value go:
        // "  Value = old  " becomes "  Value = new dir".
        cut_to = found.key_line.end;
    } else if (found.found_key) {
        cut_from = found.key_line.begin;
        // Starts at the next line, so the removed line takes its line end with it.
        cut_to = found.key_line.next;
    } else if (found.found_section) {
        cut_from = cut_to = found.insert_at;
        // Without this, adding to a file ending in "A=1" would give "A=1VALUE=w".
        if (cut_from == text + size && ends_open) before = eol;
    } else {
        cut_from = cut_to = text + size;
        if (ends_open) before = eol;
        header = section;
    }

    std::size_t name_length = std::strlen(file);
    if (name_length > PATH_MAX) {
        heap_free(block);
        return false;
    }
    char temporary[PATH_MAX + 16];
    // The temporary file lies in the same directory as the target, so the rename stays within one
    // file system.
    std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", file);
    int fd = ::mkstemp(temporary);
    if (fd < 0) {
        heap_free(block);
        return false;
    }
    struct stat st;
    // mkstemp creates the file for its owner alone, so the old file's mode is copied over.
    if (::stat(file, &st) == 0) {
        (void)::fchmod(fd, st.st_mode & 07777);
    } else {
        // umask can only be read by setting it, so it is put back at once. A new file then gets
        // the mode an ordinary create would give.
        mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(fd, 0666 & ~mask);
    }

    bool ok = write_all(fd, text, static_cast<std::size_t>(cut_from - text)) &&
              write_all(fd, before, std::strlen(before));
    if (ok && *header) {
        ok = write_all(fd, "[", 1) && write_all(fd, header, std::strlen(header)) && write_all(fd, "]", 1) &&
             write_all(fd, eol, std::strlen(eol));
    }
    if (ok && value && found.found_key) {
        // The key and '=' are already in the part before cut_from, and the line end follows from
        // cut_to.
        ok = write_all(fd, value, std::strlen(value));
    } else if (ok && value) {
        ok = write_all(fd, key, std::strlen(key)) && write_all(fd, "=", 1) &&
             write_all(fd, value, std::strlen(value)) && write_all(fd, eol, std::strlen(eol));
    }
    if (ok) ok = write_all(fd, cut_to, static_cast<std::size_t>(text + size - cut_to));
    // The data must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    if (ok) ok = ::fsync(fd) == 0;
    // close runs on failure too, and its own error counts, since some file systems report a failed
    // write only here.
    if (::close(fd) != 0) ok = false;
    if (ok) ok = std::rename(temporary, file) == 0;
    if (!ok) ::unlink(temporary);
    heap_free(block);
    return ok;
}

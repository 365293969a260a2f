// PUT, DELETE, MOVE and COPY: the content fields, the destination, the four operations.
#include "request/publish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/trace.h"
#include "util/url.h"

transfer_statistic transferred = {0, 0};

void count_transferred(int32_t n) {
    if (n <= 0) return;
    int64_t sum = static_cast<int64_t>(transferred.remainder) + n;
    transferred.kilobytes += static_cast<uint32_t>(sum / 1024);
    transferred.remainder = static_cast<int32_t>(sum % 1024);
}

namespace {

constexpr std::size_t COPY_BUFFER = 32768;
constexpr int TEMP_NAME_TRIES = 100;

uint32_t temp_counter = 0;

void trace_failure() { trace("  failed with error: %s", std::strerror(errno)); }

// The status the content-* fields give (in the order of the request, the last offending one
// deciding): 0, or 17 (501) for base, encoding and range, or 9 (400) for any other unknown.
uint16_t content_fields_status(const http_request* request) {
    if (!request->header_table) return STATUS_OK;
    const symbol* last = request->header_table->symbols;
    while (last && last->next) last = last->next;
    uint16_t status = STATUS_OK;
    for (const symbol* sym = last; sym; sym = sym->prev) {  // the table lists the newest first
        if (std::strncmp(sym->name, "content-", 8) != 0) continue;
        const char* rest = sym->name + 8;
        static constexpr const char* allowed[] = {"language", "length", "md5", "type", "location"};
        static constexpr const char* unsupported[] = {"base", "encoding", "range"};
        bool known = false;
        for (const char* name : allowed) known = known || std::strcmp(rest, name) == 0;
        if (known) continue;
        bool unsupported_field = false;
        for (const char* name : unsupported) unsupported_field = unsupported_field || std::strcmp(rest, name) == 0;
        status = unsupported_field ? STATUS_NOT_IMPLEMENTED : STATUS_BAD_REQUEST;
    }
    return status;
}

// Where the text's directory part ends: the offset of its last '/', or -1 without one.
long last_slash(const char* text) {
    const char* slash = std::strrchr(text, '/');
    return slash ? slash - text : -1;
}

// A last component that names a file of the directory itself: not empty, ".", "..", and
// without a backslash or a control character.
bool plain_component(const char* name) {
    if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p == '\\' || *p < ' ' || *p == 0x7F) return false;
    return true;
}

// The field that names the destination, or "" when none came.
const char* destination_reference(const http_request* request) {
    const char* reference = request_field(request, "content-location");
    if (!*reference) reference = request_field(request, "destination");
    if (!*reference) reference = request_field(request, "new-uri");
    return reference;
}

// The destination made absolute against the request's URL (a new string, null when memory
// is short), and whether it names a plain file of the URL's own directory.
char* absolute_destination(const http_request* request, const char* reference, bool* beside) {
    const char* url = request->url ? request->url : "";
    char* absolute = url_make_absolute(reference, request->url ? request->url : "/");
    *beside = false;
    if (!absolute) return nullptr;
    long cut = last_slash(absolute);
    *beside = cut >= 0 && cut == last_slash(url) && std::strncmp(absolute, url, static_cast<std::size_t>(cut)) == 0 &&
              plain_component(absolute + cut + 1);
    return absolute;
}

// A new string: the destination file, or null with `status` set (403, or 502 when memory
// is short).
char* destination_file(http_request* request) {
    const char* reference = destination_reference(request);
    if (!*reference) {
        char* same = heap_strdup(nullptr, request->file_name);
        if (!same) request->status = STATUS_OVERLOADED;
        return same;
    }
    bool beside = false;
    char* absolute = absolute_destination(request, reference, &beside);
    if (!absolute) {
        request->status = STATUS_OVERLOADED;
        return nullptr;
    }
    char* file = nullptr;
    if (!beside) {
        trace("  destination '%s' is not a file beside '%s'", absolute, request->url ? request->url : "");
        request->status = STATUS_FORBIDDEN;
    } else {
        long file_cut = last_slash(request->file_name);
        char* directory = heap_strndup(nullptr, request->file_name, static_cast<std::size_t>(file_cut + 1));
        file = directory ? string_concat_new(nullptr, directory, absolute + last_slash(absolute) + 1) : nullptr;
        heap_free(directory);
        if (!file) request->status = STATUS_OVERLOADED;
    }
    heap_free(absolute);
    return file;
}

// True when something of that name is there (a dangling link included).
bool name_exists(const char* name) {
    struct stat st;
    return ::lstat(name, &st) == 0;
}

bool is_directory(const char* name) {
    struct stat st;
    return ::stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// The overwrite field forbids replacing the destination: its first character (after one
// leading double quote) is 'f' or 'F'.
bool overwrite_forbidden(const http_request* request) {
    const char* value = request_field(request, "overwrite");
    if (*value == '"') ++value;
    return *value == 'f' || *value == 'F';
}

// A file being written beside its destination and renamed over it when complete.
struct replacement {
    char* name = nullptr;  // owned: the temporary file
    std::FILE* stream = nullptr;
};

// Creates the temporary file in the destination's directory. False (errno set) when it
// cannot be had.
bool replacement_open(replacement* r, const char* destination) {
    long cut = last_slash(destination);
    char* directory = cut >= 0 ? heap_strndup(nullptr, destination, static_cast<std::size_t>(cut + 1))
                               : heap_strdup(nullptr, "");
    if (!directory) {
        errno = ENOMEM;
        return false;
    }
    for (int i = 0; i < TEMP_NAME_TRIES && !r->stream; ++i) {
        char base[48];
        std::snprintf(base, sizeof base, ".put%ld-%u.tmp", static_cast<long>(::getpid()), ++temp_counter);
        r->name = string_concat_new(nullptr, directory, base);
        if (!r->name) {
            errno = ENOMEM;
            break;
        }
        r->stream = file_create_new(r->name);
        if (!r->stream) {
            int error = errno;
            heap_free_ptr(&r->name);
            errno = error;
            if (error != EEXIST) break;
        }
    }
    heap_free(directory);
    return r->stream != nullptr;
}

// Drops the temporary file (keeping errno).
void replacement_discard(replacement* r) {
    int error = errno;
    if (r->stream) std::fclose(r->stream);
    r->stream = nullptr;
    if (r->name) ::unlink(r->name);
    heap_free_ptr(&r->name);
    errno = error;
}

// Flushes the file to the disk, gives it the mode the destination has (a new file: what the
// process creates files with) and renames it over the destination. False (errno set, the
// temporary file gone, the destination as it was) on any failure.
bool replacement_commit(replacement* r, const char* destination) {
    struct stat st;
    mode_t mode;
    if (::stat(destination, &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    int fd = ::fileno(r->stream);
    bool ok = std::fflush(r->stream) == 0 && !std::ferror(r->stream) && ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
    int closed = std::fclose(r->stream);
    r->stream = nullptr;
    ok = ok && closed == 0 && ::rename(r->name, destination) == 0;
    if (!ok) {
        replacement_discard(r);
        return false;
    }
    heap_free_ptr(&r->name);
    return true;
}

// Copies the whole file `source` into the stream. False (errno set) on failure.
bool copy_into(std::FILE* out, const char* source) {
    std::FILE* in = file_open_mode(source, 'r');
    if (!in) return false;
    auto* buffer = static_cast<char*>(heap_alloc(nullptr, COPY_BUFFER));
    bool ok = buffer != nullptr;
    if (!ok) errno = ENOMEM;
    while (ok) {
        std::size_t got = std::fread(buffer, 1, COPY_BUFFER, in);
        if (got > 0 && std::fwrite(buffer, 1, got, out) != got) ok = false;
        if (got < COPY_BUFFER) {
            if (std::ferror(in)) ok = false;
            break;
        }
    }
    int error = errno;
    heap_free(buffer);
    std::fclose(in);
    errno = error;
    return ok;
}

// Writes the destination anew from the body (PUT) or from the source file (COPY).
bool write_replacement(const char* destination, const char* source, const char* data, uint32_t length) {
    replacement r;
    if (!replacement_open(&r, destination)) return false;
    bool ok = source ? copy_into(r.stream, source) : length == 0 || std::fwrite(data, 1, length, r.stream) == length;
    if (!ok) {
        replacement_discard(&r);
        return false;
    }
    return replacement_commit(&r, destination);
}

void put_file(http_request* request, const char* destination) {
    trace("HTTP PUT file=%s size=%ld", destination, static_cast<long>(request->content_length));
    if (is_directory(destination)) {
        request->status = STATUS_FORBIDDEN;
        return;
    }
    request->status = name_exists(destination) ? STATUS_OK : STATUS_CREATED;
    bool ok;
    if (request->post_file) {
        ok = write_replacement(destination, request->post_file, nullptr, 0);
    } else {
        bool body = request->post_data && request->content_length > 0;
        ok = write_replacement(destination, nullptr, body ? request->post_data : "", body ? request->content_length : 0);
        if (ok && !body) request->status = STATUS_NO_CONTENT;
        if (ok && body) count_transferred(static_cast<int32_t>(request->content_length));
    }
    if (!ok) {
        request->status = STATUS_FORBIDDEN;
        trace_failure();
    }
}

void delete_file(http_request* request, const char* destination) {
    trace("HTTP DELETE file=%s", destination);
    if (!name_exists(destination)) {
        request->status = STATUS_NOT_FOUND;
    } else if (is_directory(destination)) {
        request->status = STATUS_FORBIDDEN;
    } else if (::unlink(destination) != 0) {
        request->status = STATUS_FORBIDDEN;
        trace_failure();
    }
}

void move_file(http_request* request, const char* destination) {
    const char* source = request->file_name;
    trace("HTTP MOVE from=%s to=%s", source, destination);
    if (std::strcmp(source, destination) == 0 || is_directory(destination) || is_directory(source)) {
        request->status = STATUS_FORBIDDEN;
    } else if (!name_exists(source)) {
        request->status = STATUS_NOT_FOUND;
    } else if (name_exists(destination) && overwrite_forbidden(request)) {
        request->status = STATUS_PRECONDITION_FAILED;
    } else if (::rename(source, destination) != 0) {  // replaces the destination in one step
        request->status = STATUS_FORBIDDEN;
        trace_failure();
    }
}

void copy_file(http_request* request, const char* destination) {
    const char* source = request->file_name;
    trace("HTTP COPY from=%s to=%s", source, destination);
    if (!name_exists(source)) {
        request->status = STATUS_NOT_FOUND;
    } else if (std::strcmp(source, destination) == 0 || is_directory(destination) || is_directory(source)) {
        request->status = STATUS_FORBIDDEN;
    } else if (name_exists(destination) && overwrite_forbidden(request)) {
        request->status = STATUS_PRECONDITION_FAILED;
    } else if (!write_replacement(destination, source, nullptr, 0)) {
        request->status = STATUS_FORBIDDEN;
        trace_failure();
    }
}

}  // namespace

char* publish_destination_url(const http_request* request) {
    const char* reference = destination_reference(request);
    if (!*reference) return nullptr;
    bool beside = false;
    char* absolute = absolute_destination(request, reference, &beside);
    if (absolute && (!beside || std::strcmp(absolute, request->url ? request->url : "") == 0))
        heap_free_ptr(&absolute);
    return absolute;
}

int publish_request(http_request* request) {
    request->status = content_fields_status(request);
    if (!request->file_name) {
        request->status = STATUS_FORBIDDEN;
        return -1;
    }
    // A destination outside the directory is refused whatever the content fields said.
    char* destination = destination_file(request);
    if (request->status == STATUS_OK && destination) {
        switch (request->method) {
        case METHOD_PUT: put_file(request, destination); break;
        case METHOD_DELETE: delete_file(request, destination); break;
        case METHOD_MOVE: move_file(request, destination); break;
        case METHOD_COPY: copy_file(request, destination); break;
        default: request->status = STATUS_NOT_IMPLEMENTED; break;
        }
    }
    heap_free(destination);
    return request->status >= STATUS_BAD_REQUEST ? -1 : 0;
}

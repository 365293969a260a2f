// Directory listings: the page of a directory, written to a temporary file.
#include "request/listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "request/defaults.h"
#include "util/dates.h"
#include "util/directories.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"

namespace {

// Also keeps the `width - 4` of the heading positive, since the column is at least this wide.
constexpr std::size_t NAME_COLUMN_MIN = 20;
// The first number that moves on to the next unit: 99998 is shown in bytes, 99999 as 97 Kb.
constexpr int32_t SIZE_FORM_LIMIT = 99999;

// A new string: the page file's name in server:temp-dir (the current directory when that
// is not a directory). Null when memory is short.
char* page_file_name(const http_request* request, const char* name) {
    const char* dir = config_value(request->config, "server:temp-dir");
    // The test for an empty value also guards `dir[length - 1]` below, which needs at least one
    // character.
    if (!*dir || !path_is_directory(dir)) return heap_strdup(nullptr, name);
    std::size_t length = std::strlen(dir);
    return string_concat_new(nullptr, dir, dir[length - 1] == '/' ? "" : "/", name);
}

// Creates the page file. A file of that name left behind by an earlier run (or anything
// else put there) is removed first, never written through.
std::FILE* create_page(const char* name) {
    std::FILE* out = file_create_new(name);
    // unlink removes a symbolic link itself, not the file it points to. It fails on a directory,
    // and then the result is null. There is one retry only.
    if (!out && errno == EEXIST && ::unlink(name) == 0) out = file_create_new(name);
    return out;
}

// The size column: 13 characters.
void write_size(std::FILE* out, const dir_entry& entry, const char* directory) {
    int64_t size = entry.size;
    if (size < 0) {  // beyond what the entry holds: ask the file itself
        char* path = string_concat_new(nullptr, directory, "/", entry.name);
        struct stat st;
        // When the path cannot be built or the file cannot be asked, the row shows 0 bytes and the
        // listing goes on.
        size = path && ::stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
        heap_free(path);
    }
    // The three forms and the "Directory" text have the same 13 characters, which keeps the dates
    // in line. Division drops the remainder: 102400000 bytes are 100000 Kb, over the limit, and so
    // appear as 97 Mb.
    if (size < SIZE_FORM_LIMIT) {
        std::fprintf(out, "%5ld bytes  ", static_cast<long>(size));
    } else if (size / 1024 < SIZE_FORM_LIMIT) {
        std::fprintf(out, "%5ld Kb     ", static_cast<long>(size / 1024));
    } else {
        std::fprintf(out, "%5ld Mb     ", static_cast<long>(size / 1024 / 1024));
    }
}

// Goes through the list twice, first for the column width and then for the rows. Write errors are
// not looked at here; list_directory asks the stream for them afterwards.
void write_page(std::FILE* out, const http_request* request, list_node* list) {
    const char* url = request->url;
    std::size_t width = NAME_COLUMN_MIN;
    // The list is a ring whose head holds no entry, so reaching `list` again is the end, and an
    // empty directory leaves the minimum width. The cast relies on the list node lying at the
    // start of dir_node.
    for (list_node* n = list->next; n != list; n = n->next) {
        std::size_t length = std::strlen(reinterpret_cast<dir_node*>(n)->entry.name);
        if (length > width) width = length;
    }
    std::fputs("<HTML><BODY><H2>File list of ", out);
    write_html_text(out, url);
    std::fputs(" directory</H2><PRE>", out);
    // "Name" takes 4 characters of the column, so a width of 20 leaves 16 blanks before "Size".
    std::fprintf(out, "<B>Name%*sSize         Last Modified<BR><HR>", static_cast<int>(width - 4), " ");

    std::size_t url_length = std::strlen(url);
    if (std::strcmp(url, "/") != 0 && url_length >= 2) {
        std::size_t parent = url_length - 1;  // up to and including the '/' before the last character
        while (parent > 0 && url[parent - 1] != '/') --parent;
        // For "/docs/sub/" the search starts at 9, before the final slash, and stops at 6, which
        // gives "/docs/". If memory is short only this link is missing from the page.
        char* up = heap_strndup(nullptr, url, parent);
        if (up) {
            std::fputs("<A HREF=\"", out);
            write_url_path(out, up);
            std::fputs("\">", out);
            write_html_text(out, up);
            std::fputs("</A>\r\n\r\n", out);
            heap_free(up);
        }
    }

    for (list_node* n = list->next; n != list; n = n->next) {
        const dir_node* node = reinterpret_cast<dir_node*>(n);
        const dir_entry& entry = node->entry;
        if (entry.attributes & DIR_ATTR_HIDDEN) continue;
        std::fputs("<A HREF=\"", out);
        // Nothing is put between the two parts, so the link is right only when the URL ends in
        // '/'.
        write_url_path(out, url);
        write_url_path(out, entry.name);
        std::fputs("\">", out);
        write_html_text(out, entry.name);
        std::fputs("</A>", out);
        // Padding counts the characters of the name itself, since an entity such as &lt; fills one
        // column on screen. The width is at least as large as any name, so the subtraction cannot
        // wrap.
        std::fprintf(out, "%*s", static_cast<int>(width - std::strlen(entry.name)), "");
        if (node->is_directory) {
            std::fputs("Directory    ", out);
        } else {
            // file_name still names the directory here; list_directory changes it only after the
            // page is complete.
            write_size(out, entry, request->file_name);
        }
        std::fputs(http_date_string(timer_to_local_date(entry.modified), timer_to_local_time(entry.modified)), out);
        std::fputs("\r\n", out);
    }

    std::fputs("</PRE>\r\n", out);
    if (std::strcmp(config_value(request->config, "server:advertize"), "1") == 0) {
        std::fprintf(out, "<P><I>Powered by <A HREF=\"%s\">the Orvane web server</A></I>\r\n", LISTING_HOME_PAGE);
    }
    std::fputs("</BODY></HTML>\r\n", out);
}

}  // namespace

void write_html_text(std::FILE* out, const char* text) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '&': std::fputs("&amp;", out); break;
        case '<': std::fputs("&lt;", out); break;
        case '>': std::fputs("&gt;", out); break;
        case '"': std::fputs("&quot;", out); break;
        case '\'': std::fputs("&#39;", out); break;
        default: std::fputc(*p, out); break;
        }
    }
}

void write_url_path(std::FILE* out, const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    // Bytes are read as unsigned so that `c >> 4` stays within the 16 digits for values above 127
    // too.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        // '%' is not among the plain characters and becomes %25, so a name containing "%20" is not
        // decoded into a blank.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::strchr("-_.~/!$()*,;=@", c) != nullptr;
        if (plain) {
            std::fputc(c, out);
        } else {
            std::fputc('%', out);
            std::fputc(hex[c >> 4], out);
            std::fputc(hex[c & 15], out);
        }
    }
}

// Works in two stages: everything that can fail comes first, and only then are the request's
// fields changed. That order is what leaves the request untouched when the result is 0.
int list_directory(http_request* request) {
    if (!request->file_name || !request->url) return 0;
    // Reading the names needs R_OK, and reaching the entries for their details needs X_OK.
    if (::access(request->file_name, R_OK | X_OK) != 0) return 0;
    list_node* list = dir_load(request->file_name, config_value(request->config, "server:dirsort"));
    if (!list) return 0;

    char base[32];
    // The socket number keeps connections open at the same time from sharing a page file; socket
    // 42 gives tmp00042.htm.
    std::snprintf(base, sizeof base, "tmp%05ld.htm", static_cast<long>(request->socket));
    char log_url[40];
    std::snprintf(log_url, sizeof log_url, "/tmp%05ld.htm", static_cast<long>(request->socket));
    char* page = page_file_name(request, base);
    char* new_url = heap_strdup(nullptr, log_url);
    // Both strings exist before the file is created, so a shortage of memory there leaves nothing
    // on the disk.
    std::FILE* out = page && new_url ? create_page(page) : nullptr;
    if (!out) {
        heap_free(page);
        heap_free(new_url);
        dir_free(list);
        return 0;
    }
    write_page(out, request, list);
    dir_free(list);
    // The stream's error flag stays set once raised, so one check covers all the writing in
    // write_page. The position must be taken before the stream is closed.
    bool written = !std::ferror(out);
    long size = std::ftell(out);
    // Closing writes out what is still buffered, so a full disk may show only here.
    if (std::fclose(out) != 0) written = false;
    if (!written || size < 0) {
        (void)file_remove(page);
        heap_free(page);
        heap_free(new_url);
        return 0;
    }

    // The old name and URL were needed until the page was written. From here on `page` and
    // `new_url` are handed to the request and must not be freed in this function.
    heap_free(request->file_name);
    request->file_name = request_own(request, page);
    request->temp_file = 1;
    request->kind = KIND_FILE;  // an ordinary file response, whatever the URL was
    request->extension = ".htm";
    heap_free(request->url);
    request->url = request_own(request, new_url);
    request->file_size = static_cast<int32_t>(size);
    // The values so far described the directory, so the page gets an empty identity and the
    // current date and time.
    request->file_id = file_identity{};
    request->file_date = today_date();
    request->file_time = now_time();
    return 1;
}

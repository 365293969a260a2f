// MIME types, default pages and If-Modified-Since.
#include "request/static.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "request/defaults.h"
#include "request/resolve.h"
#include "request/settings.h"
#include "util/dates.h"
#include "util/memory.h"
#include "util/strings.h"

namespace {

constexpr int DEFAULT_PAGES_MAX = 31;  // server:default1 to server:default31
constexpr std::size_t KEY_SIZE = 320;
constexpr std::size_t NAME_SIZE = 4096;

}  // namespace

const char* mime_type(const http_request* request, const char* extension) {
    const char* name = ".";
    if (extension && *extension) name = extension[0] == '.' && extension[1] ? extension + 1 : extension;
    std::size_t length = std::strlen(name);
    // The type last found, for the same extension under the same settings of a host: most
    // responses in a row name files of the same few kinds. Its text is the table's, valid
    // while the settings' generation stands.
    static struct {
        const request_settings* settings;
        uint64_t generation;
        const symbol_table* config;
        char name[16];
        const char* type;
    } last{};
    const request_settings* settings = request->settings;
    if (settings && last.settings == settings && last.generation == settings->generation &&
        last.config == request->config && length < sizeof last.name && std::memcmp(last.name, name, length + 1) == 0)
        return last.type;
    char key[KEY_SIZE] = "mime:";
    const char* type = "";
    if (length + 5 < sizeof key) {
        for (std::size_t i = 0; i <= length; ++i) key[5 + i] = char_lower(name[i]);
        type = config_value(request->config, key);
    }
    if (!*type) type = config_value(request->config, "mime:default");
    if (settings && length < sizeof last.name) {
        last.settings = settings;
        last.generation = settings->generation;
        last.config = request->config;
        std::memcpy(last.name, name, length + 1);
        last.type = type;
    }
    return type;
}

int find_default_page(http_request* request) {
    request->default_page = 0;
    if (!request->file_name || !request->url) return 0;
    std::size_t dir_length = std::strlen(request->file_name);
    bool dir_slash = dir_length && request->file_name[dir_length - 1] == '/';
    for (int i = 1; i <= DEFAULT_PAGES_MAX; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "server:default%d", i);
        const char* page = config_value(request->config, key);
        if (!*page) break;
        char candidate[NAME_SIZE];
        int n = std::snprintf(candidate, sizeof candidate, "%s%s%s", request->file_name, dir_slash ? "" : "/", page);
        // A path too long for the buffer skips this name only, whereas an empty entry ends the
        // list.
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof candidate) continue;
        char* found = find_alternative(request, candidate);
        if (!found) continue;
        // find_alternative may return a variant, such as d/index.htm.fr for d/index.htm, so the
        // page name is read from what was found, behind the directory part: 2 characters for both
        // "d" and "d/".
        std::size_t prefix = dir_length + (dir_slash ? 0 : 1);
        const char* tail = std::strlen(found) > prefix ? found + prefix : "";
        bool url_slash = request->url[0] && request->url[std::strlen(request->url) - 1] == '/';
        char* url = string_concat_new(nullptr, request->url, url_slash ? "" : "/", tail);
        // tail points into found, so found is released only after the joining. The old URL is kept
        // until the new one exists, and extension is then set anew because it must point into the
        // current string.
        heap_free(found);
        if (!url) return 0;  // memory is short: `url` stays as it was
        heap_free(request->url);
        request->url = request_own(request, url);
        request->extension = std::strrchr(url, '.');
        request->default_page = 1;
        return 1;
    }
    return 0;
}

void check_if_modified(http_request* request) {
    if (!request->send_body) return;
    const char* since = request_field(request, "if-modified-since");
    if (!*since) return;
    if (request->default_page && config_value(request->config, "server:cache-defaults")[0] == '0') return;
    if ((request->file_date == 0 || request->file_time == 0) && request->file_name) {
        struct stat st;
        bool known = ::stat(request->file_name, &st) == 0;
        request->file_date = known ? timer_to_local_date(st.st_mtime) : 0;
        request->file_time = known ? timer_to_local_time(st.st_mtime) : 0;
    }
    // A date that is not a real HTTP date, or one later than this server's clock (the
    // client's clock is wrong, or the date is forged), proves nothing about the copy held.
    int32_t date = 0;
    int32_t time = 0;
    if (!http_date_parse_exact(since, date, time) || date_time_is_future(date, time)) return;
    if (request->file_date < date || (request->file_date == date && request->file_time <= time)) {
        request->send_body = 0;
        request->status = STATUS_NOT_MODIFIED;
    }
}

// CGI programs and filters: this build starts none; temporary file names.
#include "request/cgi.h"

#include <cstdio>
#include <cstring>

#include "request/defaults.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"

namespace {

constexpr uint16_t CGI_ERROR_NO_PROCESS = 4;  // "Cannot create CGI process - program not found"
constexpr uint16_t CGI_ERROR_INTERNAL = 7;    // "Internal server error while running CGI"

uint16_t temp_counter = 0;

}  // namespace

int cgi_start(http_request* request) {
    request->cgi_error = CGI_ERROR_NO_PROCESS;
    return -1;
}

int filter_start(http_request* request) {
    request->cgi_error = CGI_ERROR_NO_PROCESS;
    return -1;
}

int cgi_poll(http_request* request) {
    if (!request->process) {
        if (!request->cgi_error) request->cgi_error = CGI_ERROR_INTERNAL;
        return 2;
    }
    return 1;
}

void cgi_close(http_request* request) { request->process = 0; }

int cgi_reparse_file(http_request*) { return 0; }

char* temp_file_name(const http_request* request, const char* extension) {
    if (++temp_counter > 10000) temp_counter = 1;
    char name[32];
    std::snprintf(name, sizeof name, "pipe%04u.%s", static_cast<unsigned>(temp_counter),
                  extension ? extension : "");
    const char* dir = config_value(request->config, "server:temp-dir");
    if (!*dir || !path_is_directory(dir)) return heap_strdup(nullptr, name);
    std::size_t length = std::strlen(dir);
    return string_concat_new(nullptr, dir, dir[length - 1] == '/' ? "" : "/", name);
}

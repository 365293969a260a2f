// Dot resolution of client paths: never climbs above the root, never grows, and its
// result is already resolved. Also runs the name helpers over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/files.h"

namespace {

bool separator(char c) { return c == '/' || c == '\\'; }

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The text up to the first zero byte, as a client path arrives.
    std::string path(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    const char* resolved = path_resolve_dots(path.c_str());
    if (!resolved) {
        check(path.size() > PATH_RESULT_MAX);
    } else {
        std::string once(resolved);
        check(once.size() <= path.size());
        // A leading separator is the root: it stays.
        if (!path.empty() && separator(path[0])) check(!once.empty() && separator(once[0]));
        // No component is made of dots alone, so nothing can climb once joined to a root.
        std::size_t start = 0;
        for (std::size_t i = 0; i <= once.size(); ++i) {
            if (i == once.size() || separator(once[i])) {
                if (i > start) check(once.find_first_not_of('.', start) < i);
                start = i + 1;
            }
        }
        const char* twice = path_resolve_dots(once.c_str());
        check(twice && once == twice);
    }

    // A resolved client path joined under a root stays below it.
    if (resolved) {
        std::string once(resolved);
        std::string joined = "/root" + std::string(once.empty() || !separator(once[0]) ? "/" : "") + once;
        const char* again = path_resolve_dots(joined.c_str());
        if (again) check(std::strncmp(again, "/root", 5) == 0 && (again[5] == '\0' || separator(again[5])));
    }
    (void)path_combine("/root", path.c_str());

    char output[64];
    name_default_ext(output, path.c_str(), "htm", sizeof output);
    name_replace_ext(output, path.c_str(), ".cgi", sizeof output);
    (void)name_is_device(path.c_str());
    (void)dir_name_for_system(path.c_str());
    char candidate[SEARCH_NAME_MAX + SEARCH_LIST_MAX + 2];
    for (const char* rest = path.c_str(); *rest;) rest = path_next_candidate(candidate, rest, "x");
    return 0;
}

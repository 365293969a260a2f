// Image map files under arbitrary bytes: the first line is the click, the rest the map file.
// Any target found is an absolute reference; every lookup gives its memory back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request/imagemap.h"
#include "util/memory.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The map file of this run, removed when the program ends.
struct map_file {
    std::string path = "/tmp/orvane-imagemap-fuzz-" + std::to_string(::getpid()) + ".map";
    ~map_file() { ::unlink(path.c_str()); }
};

const std::string& map_path() {
    static const map_file file;
    return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t line_end = input.find('\n');
    std::string click = input.substr(0, line_end);
    std::string map = line_end == std::string::npos ? "" : input.substr(line_end + 1);
    click = click.substr(0, std::strlen(click.c_str()));
    std::FILE* f = std::fopen(map_path().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(map.data(), 1, map.size(), f);
    std::fclose(f);
    uint32_t before = heap_bytes_in_use();
    char* target = find_map_target(map_path().c_str(), click.c_str(), "/maps/nav.map");
    if (target) {
        check(target[0] == '/' || std::strchr(target, ':') != nullptr);
        heap_free(target);
    }
    check(heap_bytes_in_use() == before);
    return 0;
}

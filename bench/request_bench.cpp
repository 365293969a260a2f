// The per-request work of the request library for a static GET: framing, parsing, URL
// classification and mapping (one status lookup), the realm check, the conditional check
// and the response header; and the same for a 404 and a request in a protected area.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "request/defaults.h"
#include "request/realms.h"
#include "request/request.h"
#include "request/resolve.h"
#include "request/response.h"
#include "request/settings.h"
#include "request/static.h"
#include "util/config.h"
#include "util/memory.h"

namespace {

// Times request handling on its own, with no socket or server loop. Home builds a throw-away site
// in a temporary directory, makes that the working directory and loads the two configuration
// tables. serve then runs one fixed request text through the library again and again, from framing
// to the response header, and resets the request after each pass. The small functions below it
// only choose the text and whether the settings are read beforehand.
struct Home {
    std::string previous;
    std::string dir;
    symbol_table* config = nullptr;
    symbol_table* passwords = nullptr;
    Home() {
        char here[4096];
        if (getcwd(here, sizeof here)) previous = here;
        // mkdtemp writes the final name over the X's, so the pattern must be a writable array and
        // is copied to dir only afterwards.
        char pattern[] = "/tmp/orvane-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        // The paths below are relative, so going on after a failure here would create the files in
        // the caller's directory.
        if (chdir(dir.c_str()) != 0) std::abort();
        mkdir("webpages", 0755);
        mkdir("webpages/private", 0755);
        std::ofstream("webpages/index.htm") << std::string(4096, 'x');
        std::ofstream("webpages/private/x.htm") << "secret";
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before config_load reads them.
        std::ofstream("orvane.cfg") << "[server]\nkeep-alive = 1\n[mime]\ncss = text/css\n";
        std::ofstream("orvane.aut") << "[/private]\nrealm = Private\nalice = Wonder\n";
        config = config_load(nullptr, "orvane.cfg");
        passwords = config_load(nullptr, "orvane.aut");
        (void)http_library_init();  // the table of built-in defaults, as the server has it
    }
    ~Home() {
        http_library_term();
        symtab_free(config);
        symtab_free(passwords);
        // The process leaves the directory before deleting it; when it cannot go back, the
        // directory stays on disk.
        if (chdir(previous.c_str()) != 0) return;
        std::string command = "rm -rf '" + dir + "'";
        (void)std::system(command.c_str());
    }
};

// `taken`: the host's settings are read once, as loading a virtual host does, instead of
// being looked up in the table by each request.
void serve(benchmark::State& state, const char* text, bool taken = false) {
    Home home;
    request_settings settings{};
    request_settings_load(&settings, home.config);
    http_request request{};
    // Set once, outside the loop: later passes rely on request_reset and request_init leaving it
    // in place. Home still owns the table.
    request.config = home.config;
    request_init(&request);
    std::string input = text;
    std::string buffer(32001, '\0');
    for (auto _ : state) {
        // Every pass needs a fresh copy, since response_header is given the same buffer further
        // down. The extra byte is the terminating zero.
        std::memcpy(buffer.data(), input.data(), input.size() + 1);
        request_extent extent;
        benchmark::DoNotOptimize(request_frame(buffer.data(), static_cast<uint32_t>(input.size()), 32000, &extent));
        request.content_length = extent.content_length;
        request.webpages_dir = heap_strdup(nullptr, "webpages");
        request.cgi_dir = heap_strdup(nullptr, "cgi-bin");
        request.webmask = heap_strdup(nullptr, "*");
        request.settings = taken ? &settings : nullptr;
        // The tests stop at the first failure, and a request that is not CLASS_FILE goes straight
        // to the response header with the status it has by then.
        if (request_parse(&request, buffer.data(), static_cast<uint32_t>(input.size())) &&
            client_address_check(&request, 0) && request_classify(&request) == CLASS_FILE) {
            int checked = request_check_file(&request);
            uint16_t update = 0;
            if (realm_access_check_from(&request, home.passwords, "127.0.0.1", 0, nullptr, &update) ==
                REALM_UNAUTHORIZED)
                request.status = STATUS_UNAUTHORIZED;
            else if (checked == CHECK_FILE)
                check_if_modified(&request);
        }
        response_header(&request, buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        // Reset and init belong to the timed work, and hand the next pass a newly prepared
        // request.
        request_reset(&request);
        request_init(&request);
    }
}

void static_get(benchmark::State& state) {
    serve(state,
          "GET /index.htm HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\n"
          "Connection: Keep-Alive\r\n\r\n");
}
// Sends the same text as static_get, so the two times differ only by how the settings are
// obtained.
void static_get_host_settings(benchmark::State& state) {
    serve(state,
          "GET /index.htm HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\n"
          "Connection: Keep-Alive\r\n\r\n",
          true);
}
void not_found(benchmark::State& state) {
    serve(state, "GET /missing.htm HTTP/1.1\r\nHost: localhost:8080\r\nAccept-Language: fr, en\r\n\r\n");
}
void not_found_host_settings(benchmark::State& state) {
    serve(state, "GET /missing.htm HTTP/1.1\r\nHost: localhost:8080\r\nAccept-Language: fr, en\r\n\r\n", true);
}

void protected_get(benchmark::State& state) {
    serve(state,
          "GET /private/x.htm HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic YWxpY2U6V29uZGVy\r\n\r\n");
}

}  // namespace

BENCHMARK(static_get);
BENCHMARK(static_get_host_settings);
BENCHMARK(not_found);
BENCHMARK(not_found_host_settings);
BENCHMARK(protected_get);
BENCHMARK_MAIN();

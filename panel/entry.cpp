// The program entry: command line, start-up, main loop and end.
#include "panel/entry.h"

#include "panel/check.h"
#include "panel/properties.h"
#include "panel/settings.h"
#include "panel/tui.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "ext/ext.h"
#include "http/http.h"
#include "kernel/kernel.h"
#include "net/socklayer.h"
#include "request/defaults.h"
#include "request/response.h"
#include "util/config.h"
#include "util/files.h"
#include "util/password.h"
#include "util/process.h"
#include "util/symbols.h"

// Takes the program from its arguments to its exit status. program_entry deals with the options
// that only print or test, then loads the configuration and settings, starts the kernel, HTTP and
// extension layers in that order, and loops until quit_requested is set. Each pass takes one
// kernel step, reaps programs and polls the panel if there is one. The three flags below tie the
// loop to stop_server, and main_config is freed on each way out after it has been loaded.
panel_settings settings;
// 1 while kernel_step is to be called. With a panel the program can outlive the server, so 0 does
// not end the loop.
int16_t server_running = 0;
// Tested at the top of each pass, so the pass under way is finished first.
int16_t quit_requested = 0;
// Set once a stop has been dealt with, so that the loop does not report the same stop on every
// pass.
int16_t suspend_notified = 0;

namespace {

constexpr const char* USAGE =
    "usage: orvane [-C DIR] [--headless] [-t] [--help] [--version] [--hash-password]\n"
    "  -C DIR      use DIR as the server's home (orvane.cfg, ovwin.ini, webpages/, logs/ ...)\n"
    "  --headless  no control panel: console lines go to standard output\n"
    "  -t, --test  check the configuration files and directories, then exit:\n"
    "              0 when all is well, 1 when a problem was found\n"
    "  --help      show this text\n"
    "  --version   show the server's name and version\n"
    "  --hash-password\n"
    "              read a password from standard input and print its hash, for the\n"
    "              password file or security:superuser\n";

// Written by a signal handler, for which volatile sig_atomic_t is the type the language allows.
volatile sig_atomic_t restart_asked = 0;
volatile sig_atomic_t stop_signalled = 0;

// Does no more than set the flag, since little else is permitted inside a handler; the main loop
// carries out the restart.
void on_hangup(int) { restart_asked = 1; }

void report_suspended() {
    std::fprintf(stderr, "Orvane Was Suspended\n%s\n", server_error_text);
    std::fflush(stderr);
}

}  // namespace

// Overwrites the pointer without freeing the old table, so none may be loaded when this is called.
void load_main_configuration() { main_config = load_main_config(nullptr); }

// Returns -1 at the first bad argument with the reason in error; options read before it remain
// set. A repeated -C replaces the earlier directory.
int entry_parse_arguments(int argc, char** argv, entry_options* options, char* error, std::size_t error_size) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-C") == 0) {
            if (i + 1 >= argc) {
                std::snprintf(error, error_size, "option -C needs a directory");
                return -1;
            }
            options->home = argv[++i];
        } else if (std::strncmp(arg, "-C", 2) == 0) {
            // The joined form: "-Csite" gives "site". The exact "-C" is tested first, as it would
            // otherwise end up here with an empty directory.
            options->home = arg + 2;
        } else if (std::strcmp(arg, "--headless") == 0) {
            options->headless = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options->help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            options->version = true;
        } else if (std::strcmp(arg, "-t") == 0 || std::strcmp(arg, "--test") == 0) {
            options->test = true;
        } else if (std::strcmp(arg, "--hash-password") == 0) {
            options->hash_password = true;
        } else {
            std::snprintf(error, error_size, "unknown option '%s'", arg);
            return -1;
        }
    }
    return 0;
}

// Marks the stop as already reported, so a wanted end is not shown as a suspension and leaves the
// exit status alone.
void stop_server() {
    request_shutdown();
    quit_requested = 1;
    suspend_notified = 1;
}

int program_entry(int argc, char** argv) {
    entry_options options;
    char error[256];
    if (entry_parse_arguments(argc, argv, &options, error, sizeof error) != 0) {
        std::fprintf(stderr, "orvane: %s\n%s", error, USAGE);
        return 2;
    }
    // These options are served before the change of directory, so they work without a usable home.
    if (options.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", SERVER_BANNER);
        return 0;
    }
    if (options.hash_password) return password_hash_command(stdin, stdout) == 0 ? 0 : 2;
    // Has to come before any file is read, because the configuration is looked for in the current
    // directory.
    if (options.home && dir_set_current(options.home) != 0) {
        std::fprintf(stderr, "orvane: cannot change to directory '%s'\n", options.home);
        return 2;
    }
    if (options.test) {
        int problems = check_configuration(stderr);
        // check_configuration leaves the table loaded, so it is released here on behalf of both
        // outcomes.
        symtab_free(main_config);
        main_config = nullptr;
        if (problems > 0) {
            std::fprintf(stderr, "orvane: %d problem%s found\n", problems, problems == 1 ? "" : "s");
            return 1;
        }
        std::printf("orvane: the configuration is good\n");
        return 0;
    }

    load_main_configuration();
    settings_read(SETTINGS_FILE, &settings);
    server_name = SERVER_BANNER;
    server_running = 1;
    quit_requested = 0;
    suspend_notified = 0;
    // The chain stops at the first layer that fails, so later ones are not started. The general
    // text is used only if the failing layer left none.
    if (kernel_init() != 0 || http_init(settings.webpages_setting, settings.cgi_setting) != 0 || ext_init() != 0) {
        if (!server_error_text[0]) set_server_error_text("%s", START_FAILED_TEXT);
        report_suspended();
        symtab_free(main_config);
        main_config = nullptr;
        return 2;
    }
    const bool with_panel = panel_wanted(options.headless);
    if (with_panel && !panel_open(&settings, SETTINGS_FILE)) {
        std::fprintf(stderr, "%s\n", WINDOW_FAILED_TEXT);
        request_shutdown();
        symtab_free(main_config);
        main_config = nullptr;
        return 2;
    }
    struct sigaction hangup {};
    hangup.sa_handler = on_hangup;
    sigemptyset(&hangup.sa_mask);
    (void)sigaction(SIGHUP, &hangup, nullptr);
    // A write past the file-size limit fails with EFBIG, which the writer handles, instead
    // of ending the server.
    (void)signal(SIGXFSZ, SIG_IGN);

    int exit_code = 0;
    while (!quit_requested) {
        if (restart_asked) {
            // Cleared before the request is made, so a hangup that arrives meanwhile is kept for
            // the next pass.
            restart_asked = 0;
            if (server_running) http_request_restart();
        }
        bool by_signal = false;
        // A stopped server is not stepped again; a result of 0 from kernel_step means it has just
        // stopped.
        bool stopped = server_running && kernel_step() == 0;
        process_sweep();  // programs given back are reaped between steps
        if (stopped) {
            server_running = 0;
            // Asked before kernel_term, while the kernel has not yet been taken down.
            by_signal = kernel_stopped_by_signal();
            (void)kernel_term();
            if (by_signal) quit_requested = 1;  // a signal ends the program, panel or not
        }
        // Runs once for each stop. A signal ends quietly with status 0, a panel shows the reason
        // and stays open, and without a panel the reason is printed and the status becomes 1.
        if (!server_running && !suspend_notified) {
            suspend_notified = 1;
            if (by_signal) {
                exit_code = 0;
            } else if (with_panel) {
                panel_server_stopped(server_error_text);
            } else {
                report_suspended();
                exit_code = 1;
                quit_requested = 1;  // without a panel nobody can press Start
            }
        }
        // Skipped once the end has been asked for, so the panel takes no further input.
        if (with_panel && !quit_requested) (void)panel_poll();
    }
    // The panel goes first, then the programs still running are ended, and the configuration is
    // released last.
    if (with_panel) panel_close();
    process_end_all();
    symtab_free(main_config);
    main_config = nullptr;
    return exit_code;
}

/* tests/tools.h - whether a command-line tool a test drives (curl, tmux, openssl) is
 * installed here; a test that needs a missing one skips with a message. */
#pragma once
#include <cstdlib>
#include <string>

inline bool tool_present(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

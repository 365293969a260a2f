/* panel/check.h - the configuration test of `orvane -t`: reads the server's home in
 * the current directory the way a start would (orvane.cfg, the defaults file, the
 * base-host and virtual host files, the password files, ovwin.ini) and reports what
 * would make the server stop or read a line otherwise than it was meant: lines it
 * ignores, files that are missing, directories that do not exist, a port that is no
 * port, a user or group to switch to that does not exist. Keys a known section does
 * not have and $(NAME) references to unset variables are warnings. It loads
 * main_config when none is loaded and leaves it loaded; nothing else is kept. */
#pragma once
#include <cstdio>

// Writes each problem to `out` as "FILE:LINE: text" ("FILE: text" where no line applies;
// warnings as "FILE:LINE: warning: text"). Returns the number of problems, warnings not
// counted.
[[nodiscard]] int check_configuration(std::FILE* out);

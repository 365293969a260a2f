/* ext/admin.h - the administration agent ovadmin: installed at wsx:ovadmin (every host),
 * it serves pages of the server's state and counters, its virtual hosts with their
 * directories and logs, the effective configuration of each host, the last lines of each
 * log and the installed extensions; and it runs actions posted from its forms: restart,
 * cycle the logs now, and shut down (after a confirmation page). It answers only
 * requests that a realm of the host's password file protects; an action needs the POST
 * method, the token of the client's session cookie and, when the browser names one, an
 * Origin (or Referer) of this very server. The agent owns its table of sessions. */
#pragma once
#include <cstddef>

// Declares ovadmin (once) with its thread "main", which installs its path. 0; -1 when it
// cannot be declared.
[[nodiscard]] int admin_init();

// True for configuration keys whose values are never shown (passwords, hashes, keys).
[[nodiscard]] bool admin_key_hidden(const char* key, const char* value);
// True when the browser's Origin, or without one its Referer, names the server at `host`
// (http or https); true when it sends neither.
[[nodiscard]] bool admin_same_origin(const char* origin, const char* referer, const char* host);

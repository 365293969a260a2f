/* ext/xlognames.h - host names for the client addresses that ovxlog writes into a log whose
 * translate flag is set. A reverse lookup can take seconds, and the kernel runs every agent
 * on one thread, so lookups run on a worker thread of their own that touches nothing but
 * this module's table (under its lock): a name not known yet is asked for and the address
 * stands in for it until the answer is in. Names are kept for an hour, addresses without a
 * name for five minutes; the table holds at most 1 024 addresses and 256 waiting lookups
 * (beyond that an address is written as it is). The worker starts at the first lookup and
 * lives as long as the process. */
#pragma once
#include <cstddef>

// The host name of `address` when it is known, copied into `out` (`size` bytes, cut to
// fit); otherwise the address itself (also when it has no name), and a lookup is started
// when none was made or the last answer is out of date. Returns `out`.
const char* xlog_host_name(const char* address, char* out, std::size_t size);

// The lookup the worker makes: true with the name in `name` (`size` bytes). By default the
// system's reverse lookup (a name required, never a number). Setting one (null: the
// default again) forgets every answer kept; lookups already running finish into the table
// under the new one's rules. For tests.
using xlog_resolver = bool (*)(const char* address, char* name, std::size_t size);
void xlog_names_use(xlog_resolver resolver);
// True when no lookup is waiting or running.
[[nodiscard]] bool xlog_names_idle();

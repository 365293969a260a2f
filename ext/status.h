/* ext/status.h - the live status agent ovstatus: installed at ovstatus:path (every host),
 * it answers clients whose address is in ovstatus:webmask (local addresses by default)
 * with a page that refreshes itself every second (requests per second, open connections,
 * kilobytes sent, errors, uptime and a chart of the last five minutes drawn by the page's
 * script), with the same figures as JSON at ?json and as Prometheus text at ?metrics.
 * Its thread "main" samples the server's counters once a second into a ring of five
 * minutes, held by the agent. */
#pragma once
#include <cstdint>

// Declares ovstatus (once) with its thread "main", which installs its path. 0; -1 when
// it cannot be declared.
[[nodiscard]] int status_init();

// The counters one sample holds.
struct status_sample {
    uint32_t requests;
    uint32_t kilobytes;
    uint32_t errors;
    uint32_t connections;
};
constexpr int STATUS_HISTORY = 300;  // seconds kept

// Tests: adds a sample as the clock would, and the page texts of the three answers.
void status_add_sample(const status_sample& sample);
void status_clear_samples();
[[nodiscard]] const char* status_json();
[[nodiscard]] const char* status_metrics();

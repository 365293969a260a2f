/* http/dialog.h - the HTTP agent's one dialog, shared by the master thread and the
 * connection threads: its 33 states (the master's, the connection thread's, the
 * extension interface's, `ending` and the defaults state), its 47 events
 * (http/events.h) and its modules (http/actions.h). The tables are static data. */
#pragma once
#include <cstdint>

#include "kernel/kernel.h"

// Points the agent at the dialog's tables and modules.
void http_dialog_install(Agent* agent);
// The number of a state by its dialog name ("reading-request"), or -1.
[[nodiscard]] int16_t http_dialog_state(const char* name);

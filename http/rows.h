/* http/rows.h - the HTTP agent's one dialog, written as rows (kernel/dialog.h) and
 * shared by the master thread and the connection threads: its 33 states (the master's,
 * the connection thread's, the extension interface's, `ending` and the defaults state),
 * its events (http/events.h) and its modules (http/actions.h). The tables are static
 * data. */
#pragma once
#include <cstdint>

#include "kernel/agent.h"
#include "kernel/kernel.h"

// The dialog's tables and modules, for the agent's declaration.
extern const dialog_ref http_dialog;
// The number of a state by its dialog name ("reading-request"), or -1.
[[nodiscard]] int16_t http_dialog_state(const char* name);

/* panel/tui.h - the control panel on a terminal (ncurses): the properties dialog with
 * its fields and buttons, the coloured state mark, modal boxes waiting for a key, the
 * About box and the path prompt of the Browse buttons. While the panel is drawn the
 * console's lines are captured and shown under it instead of being written over it;
 * hidden, it gives the terminal back to the console until Enter brings it back. The
 * panel owns the terminal between panel_open and panel_close and allocates nothing. */
#pragma once
#include <cstdint>

#include "panel/entry.h"

// What panel_poll did on the user's behalf.
enum class panel_request : uint8_t {
    nothing,
    start,      // Start: the settings are saved and a fresh kernel and HTTP agent run
    suspend,    // Suspend: the kernel has been asked to shut down (no report follows)
    terminate,  // Terminate: stop_server has been called; the main loop ends
};

// The panel's fixed size on the terminal (columns and rows); a smaller terminal shows
// a note instead.
constexpr int PANEL_COLUMNS = 78;
constexpr int PANEL_ROWS = 17;
constexpr const char* WINDOW_FAILED_TEXT = "Window creation failed!";

// True when the panel is to be shown: not headless, and standard input and standard
// output are both terminals.
[[nodiscard]] bool panel_wanted(bool headless);

// Takes over the terminal and shows the panel for the settings (borrowed until
// panel_close; the file is where Ok and Start save them). Console lines are captured
// from now on. False when the terminal cannot be used (nothing is changed then).
[[nodiscard]] bool panel_open(panel_settings* settings, const char* settings_file);

// Handles what the user typed since the last call, without waiting while the server
// runs (while it is suspended, waits up to 50 ms for a key, as there is nothing else to
// do), and redraws on every change and at least once a second. Keys are read at most
// every 10 ms so that kernel steps are not slowed down. Start, Suspend and Terminate are
// carried out here (the result says which).
panel_request panel_poll();

// The server stopped by itself: updates the dialog and opens the "Orvane Was
// Suspended" box with the text, bringing a hidden panel back.
void panel_server_stopped(const char* last_error);

// Gives the terminal back; lines captured and not yet shown go to standard output and
// the console writes its lines there again.
void panel_close();

// True between panel_open and panel_close.
[[nodiscard]] bool panel_is_open();

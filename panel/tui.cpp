// The control panel on a terminal: drawing the properties dialog, keys, modal boxes,
// hiding and showing, and capturing the console's lines while the panel is drawn.
#include "panel/tui.h"

#include <curses.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kernel/console.h"
#include "kernel/kernel.h"
#include "panel/properties.h"

namespace {

// ---- Layout -------------------------------------------------------------------------

struct control_place {
    int16_t id;
    int row, col, width;
};
// draw uses entry i for properties_controls[i], so both tables must keep the same order. The
// assertion below compares their lengths, not their order.
constexpr control_place control_places[] = {
    {ID_START, 2, 40, 9},        {ID_SUSPEND, 2, 51, 11},      {ID_TERMINATE, 2, 64, 13},
    {ID_PORT, 5, 18, 9},         {ID_DEFAULTS, 5, 46, 12},     {ID_WEBPAGES, 6, 18, 26},
    {ID_BROWSE_WEBPAGES, 6, 46, 10}, {ID_CGI, 7, 18, 26},      {ID_BROWSE_CGI, 7, 46, 10},
    {ID_OK, 5, 63, 10},          {ID_CANCEL, 6, 63, 10},       {ID_ABOUT, 7, 63, 10},
    {ID_RESET, 13, 66, 9},
};
static_assert(sizeof control_places / sizeof control_places[0] == PROPERTIES_CONTROL_COUNT);

struct text_place {
    int row, col;
    const char* text;
};
constexpr text_place labels[] = {
    {5, 2, "HTTP port:"},       {6, 2, "HTML directory:"}, {7, 2, "CGI directory:"},
    {10, 2, "Local hostname:"}, {11, 2, "Connections:"},   {11, 32, "Max:"},
    {11, 50, "Total:"},         {12, 2, "Kb transferred:"}, {13, 2, "HTTP errors:"},
};
constexpr text_place footer[] = {
    {15, 0, " Tab/arrows: move  Enter: press  (Alt+)letter: shortcut  Ctrl-C: Terminate"},
    {16, 0, " Esc or Cancel: hide the panel, the server keeps running; Enter brings it back"},
};

struct group_place {
    int row, col, height, width;
    const char* title;
};
// The frames cover rows 1 to 3, 4 to 8 and 9 to 14, and the footer follows in 15 and 16. Options
// ends at column 59, which leaves the space for the buttons that start at column 63.
constexpr group_place groups[] = {
    {1, 0, 3, PANEL_COLUMNS, "Web Server State"},
    {4, 0, 5, 60, "Options"},
    {9, 0, 6, PANEL_COLUMNS, "Web Server Statistics"},
};

struct value_place {
    counter_slot slot;
    int row, col, width;
};
// The widths keep long numbers off the next label: the first counter can fill columns 18 to 29,
// and "Max:" starts at 32.
constexpr value_place counter_places[] = {
    {COUNTER_CURRENT, 11, 18, 12}, {COUNTER_MAX, 11, 37, 11},       {COUNTER_TOTAL, 11, 57, 12},
    {COUNTER_KILOBYTES, 12, 18, 12}, {COUNTER_ERRORS, 13, 18, 12},
};
constexpr int ADDRESS_ROW = 10, ADDRESS_COL = 18, ADDRESS_WIDTH = 58;
constexpr int MARK_ROW = 2, MARK_COL = 2, STATE_COL = 6;
constexpr const char* PANEL_TITLE = "Orvane Web Server Properties";

constexpr int BOX_WIDTH = 70;
// A frame line and a blank on each side take four of the 70 columns, so 66 remain for text.
constexpr int BOX_TEXT_WIDTH = BOX_WIDTH - 4;
constexpr int BOX_TEXT_LINES = 12;

constexpr const char* ABOUT_TITLE = "The Orvane Web Server";
// draw_modal lists these entries one by one after the banner, so a new entry has to be added there
// too.
constexpr const char* about_texts[] = {
    "A small HTTP/1.0 web server: pages, virtual hosts, protected areas, directory "
    "listings, image maps and CGI programs.",
    "Its work is done by cooperating agents that take turns in one thread.",
    "This panel starts, suspends and ends the server; its port and directories are kept "
    "in ovwin.ini.",
    "Enter closes this box.",
};
constexpr const char* PROMPT_TEXT = "A file in the directory (the path must exist):";
constexpr const char* PROMPT_ERROR = "The path does not exist.";
constexpr const char* PROMPT_HINT = "Enter: choose   Esc: cancel";

// Shortest time between two looks at the terminal while the server runs.
constexpr int POLL_INTERVAL_MS = 10;
// While the server is suspended, panel_poll sleeps in poll for up to this long, so an idle loop
// does not spin. With a running server it does not wait there, because that would hold up the
// server's work.
constexpr int IDLE_WAIT_MS = 50;
constexpr int REDRAW_MS = 1000;
// Ctrl-C arrives as this code because both raw() and hide() switch off the terminal's signal keys.
constexpr int KEY_CTRL_C = 3;
constexpr int KEY_ESCAPE = 27;

// ---- Console capture ----------------------------------------------------------------

constexpr int CONSOLE_KEPT = 100;
// Includes the zero byte, so a longer line is cut to 299 characters.
constexpr std::size_t CONSOLE_WIDTH = 300;

struct console_ring {
    char lines[CONSOLE_KEPT][CONSOLE_WIDTH];
    uint32_t count;    // lines stored so far; the newest is at (count - 1) % CONSOLE_KEPT
    uint32_t unshown;  // the newest lines that went to the panel only, not to standard output
};

// ---- Panel state --------------------------------------------------------------------

enum class modal_kind : uint8_t { none, message, about, prompt };

struct message_box {
    char title[64];
    char text[512];
};

struct panel_state {
    bool open;
    bool hidden;
    // Set by code that changes what is shown; panel_poll then redraws, and draw clears it.
    bool dirty;
    bool colours;
    SCREEN* screen;
    properties_dialog dialog;
    int focus;             // index into properties_controls
    std::size_t cursor;    // cursor in the focused edit field
    modal_kind modal;
    message_box box;
    bool box_pending;      // a second message box waits behind the one shown
    message_box pending;
    int16_t prompt_browse;   // ID_BROWSE_WEBPAGES or ID_BROWSE_CGI
    char prompt_text[FIELD_SIZE];
    std::size_t prompt_cursor;
    bool prompt_error;
    int64_t last_tick_ms;
    int64_t last_draw_ms;
    termios shell_modes;   // the terminal modes while hidden, before they were changed
    bool shell_modes_changed;
    console_hook_function previous_hook;
    // console_echo as it was before the panel set it to 0. It is restored on hiding and closing,
    // and tells flush_unshown whether the console was printing at all.
    int16_t previous_echo;
    // Carried over when panel_open resets this record, because a function registered with atexit
    // stays registered.
    bool exit_hook_set;
};

panel_state panel;
console_ring ring;

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    // 12 s and 345678901 ns give 12345. The monotonic clock does not jump when the system time is
    // set, so differences between two calls stay usable as intervals.
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Serves as console_hook while the panel is open. The line goes to slot count % 100, over the
// oldest one once the ring is full, and then on to the hook that was there before.
void capture_line(const char* line) {
    std::snprintf(ring.lines[ring.count % CONSOLE_KEPT], CONSOLE_WIDTH, "%s", line);
    ++ring.count;
    // While the panel is hidden the console's own echo is restored, so those lines must not be
    // printed a second time by flush_unshown. The cap matches the number of lines the ring still
    // holds.
    if (!panel.hidden && ring.unshown < CONSOLE_KEPT) ++ring.unshown;
    panel.dirty = true;
    if (panel.previous_hook) panel.previous_hook(line);
}

// Writes the lines that only the panel has seen to standard output.
void flush_unshown() {
    if (panel.previous_echo) {
        // Prints the oldest first: with count 105 and unshown 3 the loop reads slots 2, 3 and 4.
        for (uint32_t i = ring.unshown; i > 0; --i) {
            const char* line = ring.lines[(ring.count - i) % CONSOLE_KEPT];
            std::fputs(line, stdout);
            std::fputc('\n', stdout);
        }
    }
    ring.unshown = 0;
    std::fflush(stdout);
}

// ---- Focus --------------------------------------------------------------------------

const properties_control& focused() { return properties_controls[panel.focus]; }

void set_focus(int index) {
    panel.focus = index;
    // An edit field gets the cursor at the end of its text. For a button properties_field gives
    // null and the cursor keeps its old value, which is not used there.
    if (char* field = properties_field(&panel.dialog, focused().id)) panel.cursor = std::strlen(field);
    panel.dirty = true;
}

// Moves the focus to the next (step 1) or previous (-1) usable control.
void move_focus(int step) {
    int count = static_cast<int>(PROPERTIES_CONTROL_COUNT);
    for (int i = 1; i <= count; ++i) {
        // The added count turns a negative remainder into an index: with 13 controls, one step
        // back from 0 gives -1 and then 12. The last round comes back to the starting control, and
        // if none is enabled the focus stays where it is.
        int index = ((panel.focus + step * i) % count + count) % count;
        if (panel.dialog.enabled[index]) {
            set_focus(index);
            return;
        }
    }
}

void keep_focus_usable() {
    // Needed after each change that can disable controls, since press ignores a disabled one and
    // the focus would be stuck on a dead button.
    if (!panel.dialog.enabled[panel.focus]) move_focus(1);
}

// ---- Terminal modes -----------------------------------------------------------------

void check_size() {
    winsize size{};
    // A size of zero means that the terminal does not know its size; curses then keeps the one it
    // has.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0 &&
        (size.ws_row != LINES || size.ws_col != COLS))
        resize_term(size.ws_row, size.ws_col);
}

void hide() {
    if (panel.hidden) return;
    // Curses has to leave the screen before flush_unshown prints, so that the lines land on the
    // ordinary terminal and not over the panel.
    endwin();
    panel.hidden = true;
    flush_unshown();
    console_echo = panel.previous_echo;
    if (tcgetattr(STDIN_FILENO, &panel.shell_modes) == 0) {
        termios modes = panel.shell_modes;
        // Without line input and signal keys, a single Enter or Ctrl-C reaches poll_hidden as a
        // byte at once. With VMIN and VTIME at 0, read does not block.
        modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
        modes.c_cc[VMIN] = 0;
        modes.c_cc[VTIME] = 0;
        // Remembered so that show and panel_close put the old modes back only if they were really
        // changed.
        panel.shell_modes_changed = tcsetattr(STDIN_FILENO, TCSANOW, &modes) == 0;
    }
    std::fputs("Orvane: the panel is hidden, the server keeps running; Enter shows the panel.\n", stdout);
    std::fflush(stdout);
}

void show() {
    if (!panel.hidden) return;
    // Undoes the modes set by hide before refresh gives the terminal back to curses with its own
    // modes.
    if (panel.shell_modes_changed) (void)tcsetattr(STDIN_FILENO, TCSANOW, &panel.shell_modes);
    panel.shell_modes_changed = false;
    panel.hidden = false;
    console_echo = 0;
    check_size();
    // Other output has covered the screen meanwhile. clearok makes refresh clear and repaint
    // everything; otherwise curses would send only what differs from its own, outdated picture.
    clearok(curscr, TRUE);
    refresh();
    keypad(stdscr, FALSE);  // sends the keypad mode again: arrows arrive as keys
    keypad(stdscr, TRUE);
    panel.dirty = true;
}

// ---- Drawing ------------------------------------------------------------------------

void draw_group(const group_place& g) {
    // Both are the last cell inside the frame: row 1 with height 3 gives bottom 3.
    int right = g.col + g.width - 1, bottom = g.row + g.height - 1;
    mvaddch(g.row, g.col, ACS_ULCORNER);
    mvhline(g.row, g.col + 1, ACS_HLINE, g.width - 2);
    mvaddch(g.row, right, ACS_URCORNER);
    mvvline(g.row + 1, g.col, ACS_VLINE, g.height - 2);
    mvvline(g.row + 1, right, ACS_VLINE, g.height - 2);
    mvaddch(bottom, g.col, ACS_LLCORNER);
    mvhline(bottom, g.col + 1, ACS_HLINE, g.width - 2);
    mvaddch(bottom, right, ACS_LRCORNER);
    if (g.title) mvprintw(g.row, g.col + 2, " %s ", g.title);
}

// "[ label ]" centred in the width; the letter after '&' underlined.
void draw_button(const control_place& place, const char* label, bool has_focus, bool enabled) {
    char text[32];
    std::size_t length = 0;
    int mark = -1;
    for (const char* p = label; *p && length < sizeof text - 1; ++p) {
        if (*p == '&' && p[1]) {
            mark = static_cast<int>(length);
            continue;
        }
        text[length++] = *p;
    }
    text[length] = 0;
    int inner = place.width - 2;
    // "&Ok" in a width of 10 has 8 inner cells and 2 letters, so left is 3 and the result is "[
    // Ok   ]".
    int left = (inner - static_cast<int>(length)) / 2;
    attr_t base = enabled ? A_NORMAL : A_DIM;
    if (has_focus) base |= A_REVERSE;
    attrset(base);
    mvaddch(place.row, place.col, '[');
    for (int i = 0; i < inner; ++i) {
        int at = i - left;
        char c = at >= 0 && at < static_cast<int>(length) ? text[at] : ' ';
        if (at == mark && enabled) attron(A_UNDERLINE);
        addch(static_cast<unsigned char>(c));
        if (at == mark) attroff(A_UNDERLINE);
    }
    addch(']');
    attrset(A_NORMAL);
}

// The visible part of an edit text, scrolled so that the cursor shows; returns the
// screen column of the cursor.
int draw_edit(int row, int col, int width, const char* text, std::size_t cursor, bool has_focus, bool enabled) {
    int inner = width - 2;
    // In a field of width 26 there are 24 inner cells. A cursor at 23 needs no scrolling; at 30
    // the text starts from character 7, which puts the cursor in the last cell.
    std::size_t offset = cursor >= static_cast<std::size_t>(inner) ? cursor - static_cast<std::size_t>(inner) + 1 : 0;
    std::size_t length = std::strlen(text);
    attrset(enabled ? A_NORMAL : A_DIM);
    mvaddch(row, col, '[');
    attron(A_UNDERLINE);
    if (has_focus) attron(A_BOLD);
    for (int i = 0; i < inner; ++i) {
        std::size_t at = offset + static_cast<std::size_t>(i);
        addch(at < length ? static_cast<unsigned char>(text[at]) : ' ');
    }
    attrset(enabled ? A_NORMAL : A_DIM);
    addch(']');
    attrset(A_NORMAL);
    return col + 1 + static_cast<int>(cursor - offset);
}

void draw_cut(int row, int col, int width, const char* text) { mvaddnstr(row, col, text, width); }

void draw_state_mark() {
    bool running = panel.dialog.picture == BITMAP_RUNNING;
    if (panel.colours) {
        attron(COLOR_PAIR(running ? 1 : 2));
        // The blanks show only the background of the colour pair, so the mark is a green or red
        // block. Without colours the shape of the text carries the same information.
        mvaddstr(MARK_ROW, MARK_COL, "   ");
        attroff(COLOR_PAIR(running ? 1 : 2));
    } else {
        attron(A_BOLD);
        mvaddstr(MARK_ROW, MARK_COL, running ? "(*)" : "(-)");
        attroff(A_BOLD);
    }
    attron(A_BOLD);
    mvaddstr(MARK_ROW, STATE_COL, panel.dialog.state_text);
    attroff(A_BOLD);
}

void draw_console() {
    int first = PANEL_ROWS + 1;
    // Without a row below the heading there is nothing to show, so the heading is left out as
    // well.
    if (LINES <= first) return;
    mvhline(PANEL_ROWS, 0, ACS_HLINE, COLS);
    mvaddstr(PANEL_ROWS, 2, " Console ");
    int rows = LINES - first;
    uint32_t shown = ring.count < CONSOLE_KEPT ? ring.count : CONSOLE_KEPT;
    if (shown > static_cast<uint32_t>(rows)) shown = static_cast<uint32_t>(rows);
    // Shows the newest lines that fit, oldest at the top: with count 105 and three rows these are
    // slots 2, 3 and 4.
    for (uint32_t i = 0; i < shown; ++i)
        draw_cut(first + static_cast<int>(i), 0, COLS, ring.lines[(ring.count - shown + i) % CONSOLE_KEPT]);
}

// Splits text into lines of at most `width` characters at blanks; returns the count.
int wrap(const char* text, int width, char lines[][BOX_TEXT_WIDTH + 1], int max_lines) {
    int count = 0;
    while (*text && count < max_lines) {
        while (*text == ' ') ++text;
        if (!*text) break;
        // Looks one character past the width, which tells whether the rest fits and whether a
        // blank stands exactly at the cut.
        int length = static_cast<int>(strnlen(text, static_cast<std::size_t>(width) + 1));
        const char* newline = static_cast<const char*>(std::memchr(text, '\n', static_cast<std::size_t>(length)));
        int cut = newline ? static_cast<int>(newline - text) : length;
        if (!newline && length > width) {
            cut = width;
            while (cut > 0 && text[cut] != ' ') --cut;
            // A word longer than the line is broken at the width. With a cut of 0 the text would
            // not advance and the remaining lines would all be empty.
            if (cut == 0) cut = width;
        }
        std::memcpy(lines[count], text, static_cast<std::size_t>(cut));
        lines[count][cut] = 0;
        ++count;
        text += cut;
        // The newline that ended this line is consumed here; otherwise it would produce an
        // additional empty line. Blanks at a cut are skipped at the top of the loop.
        if (*text == '\n') ++text;
    }
    return count;
}

// A box over the panel; returns the top row. Rows of text go from top + 1.
int draw_box_frame(const char* title, int text_rows) {
    // The four additional rows are the two frame lines, an empty row and the row of the button or
    // hint. Three rows of text thus make a box of seven.
    int height = text_rows + 4;
    int top = (PANEL_ROWS - height) / 2;
    if (top < 0) top = 0;
    int left = (PANEL_COLUMNS - BOX_WIDTH) / 2;
    // The panel is already drawn underneath, so the box area is blanked before the frame and text
    // go on top.
    for (int r = 0; r < height; ++r) mvhline(top + r, left, ' ', BOX_WIDTH);
    attron(A_BOLD);
    draw_group({top, left, height, BOX_WIDTH, title});
    attroff(A_BOLD);
    return top;
}

void draw_message(const char* title, const char* const* texts, std::size_t text_count) {
    char lines[BOX_TEXT_LINES][BOX_TEXT_WIDTH + 1];
    int count = 0;
    for (std::size_t i = 0; i < text_count && count < BOX_TEXT_LINES; ++i) {
        // An empty line separates one paragraph from the next, and counts towards the limit like
        // the others.
        if (i > 0 && count < BOX_TEXT_LINES) lines[count++][0] = 0;
        count += wrap(texts[i], BOX_TEXT_WIDTH, lines + count, BOX_TEXT_LINES - count);
    }
    int top = draw_box_frame(title, count);
    int left = (PANEL_COLUMNS - BOX_WIDTH) / 2 + 2;
    for (int i = 0; i < count; ++i) mvaddstr(top + 1 + i, left, lines[i]);
    draw_button({0, top + count + 2, (PANEL_COLUMNS - 10) / 2, 10}, "&Ok", true, true);
}

void draw_modal() {
    switch (panel.modal) {
    case modal_kind::none:
        return;
    case modal_kind::message: {
        const char* text = panel.box.text;
        draw_message(panel.box.title, &text, 1);
        return;
    }
    case modal_kind::about: {
        const char* texts[] = {SERVER_BANNER, about_texts[0], about_texts[1], about_texts[2], about_texts[3]};
        draw_message(ABOUT_TITLE, texts, sizeof texts / sizeof texts[0]);
        return;
    }
    case modal_kind::prompt: {
        const char* title = panel.prompt_browse == ID_BROWSE_CGI ? "CGI directory" : "HTML directory";
        // Of the four rows, the first holds the question, the second the edit line and the third
        // the error; the hint stands at top + 5, in the row where other boxes have their button.
        int top = draw_box_frame(title, 4);
        int left = (PANEL_COLUMNS - BOX_WIDTH) / 2 + 2;
        mvaddstr(top + 1, left, PROMPT_TEXT);
        int cursor_col = draw_edit(top + 2, left, BOX_TEXT_WIDTH, panel.prompt_text, panel.prompt_cursor, true, true);
        if (panel.prompt_error) {
            attron(A_BOLD);
            mvaddstr(top + 3, left, PROMPT_ERROR);
            attroff(A_BOLD);
        }
        mvaddstr(top + 5, left, PROMPT_HINT);
        // Each output moves the cursor, so it is put into the edit line after the last text.
        move(top + 2, cursor_col);
        curs_set(1);
        return;
    }
    }
}

void draw() {
    panel.dirty = false;
    erase();
    curs_set(0);
    // Only this notice is drawn on a small terminal, but the keys keep working because handle_key
    // does not depend on the layout.
    if (COLS < PANEL_COLUMNS || LINES < PANEL_ROWS) {
        mvaddnstr(0, 0, "The terminal is too small for the Orvane panel.", COLS);
        char need[96];
        std::snprintf(need, sizeof need, "It needs %d x %d; this one is %d x %d.", PANEL_COLUMNS, PANEL_ROWS, COLS, LINES);
        if (LINES > 1) mvaddnstr(1, 0, need, COLS);
        if (LINES > 2) mvaddnstr(2, 0, "Esc hides the panel, Ctrl-C ends the server.", COLS);
        refresh();
        return;
    }
    const properties_dialog& d = panel.dialog;
    attron(A_REVERSE);
    mvhline(0, 0, ' ', PANEL_COLUMNS);
    mvaddstr(0, (PANEL_COLUMNS - static_cast<int>(std::strlen(PANEL_TITLE))) / 2, PANEL_TITLE);
    attroff(A_REVERSE);
    for (const group_place& g : groups) draw_group(g);
    for (const text_place& t : labels) mvaddstr(t.row, t.col, t.text);
    for (const text_place& t : footer) mvaddstr(t.row, t.col, t.text);
    draw_state_mark();
    draw_cut(ADDRESS_ROW, ADDRESS_COL, ADDRESS_WIDTH, d.address);
    for (const value_place& v : counter_places) draw_cut(v.row, v.col, v.width, d.counters[v.slot]);

    int cursor_row = -1, cursor_col = 0;
    for (std::size_t i = 0; i < PROPERTIES_CONTROL_COUNT; ++i) {
        const properties_control& control = properties_controls[i];
        const control_place& place = control_places[i];
        // With a box open no control is drawn as focused and the field cursor stays off;
        // panel.focus itself is kept for when the box closes.
        bool has_focus = static_cast<int>(i) == panel.focus && panel.modal == modal_kind::none;
        if (control.kind == control_kind::edit) {
            char* text = properties_field(&panel.dialog, control.id);
            std::size_t cursor = has_focus ? panel.cursor : 0;
            int col = draw_edit(place.row, place.col, place.width, text, cursor, has_focus, d.enabled[i]);
            if (has_focus) cursor_row = place.row, cursor_col = col;
        } else {
            draw_button(place, control.text, has_focus, d.enabled[i]);
        }
    }
    draw_console();
    if (cursor_row >= 0) {
        move(cursor_row, cursor_col);
        curs_set(1);
    }
    // Drawn last so that the box covers the panel, and so that the prompt can place the cursor
    // itself.
    draw_modal();
    refresh();
}

// ---- Modal boxes --------------------------------------------------------------------

void open_message(const char* title, const char* text) {
    // A message never replaces the box on the screen, which may be a prompt with typed text: it
    // waits in pending until close_modal. There is one waiting place, so a newer message takes
    // over from one already waiting.
    message_box& target = panel.modal == modal_kind::none ? panel.box : panel.pending;
    std::snprintf(target.title, sizeof target.title, "%s", title);
    std::snprintf(target.text, sizeof target.text, "%s", text ? text : "");
    if (panel.modal == modal_kind::none)
        panel.modal = modal_kind::message;
    else
        panel.box_pending = true;
    panel.dirty = true;
}

void close_modal() {
    panel.modal = modal_kind::none;
    // The waiting message takes the place of the closed box, so the user sees them one after the
    // other.
    if (panel.box_pending) {
        panel.box = panel.pending;
        panel.box_pending = false;
        panel.modal = modal_kind::message;
    }
    keep_focus_usable();
    panel.dirty = true;
}

void open_prompt(int16_t browse_id) {
    panel.modal = modal_kind::prompt;
    panel.prompt_browse = browse_id;
    browse_initial_text(&panel.dialog, browse_id, panel.prompt_text, sizeof panel.prompt_text);
    panel.prompt_cursor = std::strlen(panel.prompt_text);
    panel.prompt_error = false;
    panel.dirty = true;
}

// ---- Keys ---------------------------------------------------------------------------

bool is_enter(int key) { return key == '\n' || key == '\r' || key == KEY_ENTER; }

// Line editing shared by the fields and the prompt. True when the key was an editing key.
bool edit_key(char* text, std::size_t max_length, std::size_t& cursor, int key, bool digits_only, bool& changed) {
    std::size_t length = std::strlen(text);
    // The lengths below are computed as length - cursor without a sign, so a cursor past the end
    // would turn them into huge numbers.
    if (cursor > length) cursor = length;
    changed = false;
    switch (key) {
    case KEY_LEFT:
        if (cursor > 0) --cursor;
        return true;
    case KEY_RIGHT:
        if (cursor < length) ++cursor;
        return true;
    case KEY_HOME:
        cursor = 0;
        return true;
    case KEY_END:
        cursor = length;
        return true;
    case KEY_BACKSPACE:
    case 127:
    case 8:
        if (cursor == 0) return true;
        // Backspace is a step to the left followed by Delete: "808" with the cursor at 2 becomes
        // "88" with the cursor at 1.
        --cursor;
        [[fallthrough]];
    case KEY_DC:
        if (cursor < length) {
            // length - cursor bytes include the zero byte, so the shortened text stays terminated.
            std::memmove(text + cursor, text + cursor + 1, length - cursor);
            changed = true;
        }
        return true;
    default:
        break;
    }
    if (key < 32 || key > 126) return false;
    if (digits_only && (key < '0' || key > '9')) return true;  // swallowed, as in a number field
    // A full text swallows the key. The buffer must hold max_length characters and the zero byte,
    // which the move below shifts along.
    if (length >= max_length) return true;
    std::memmove(text + cursor + 1, text + cursor, length - cursor + 1);
    text[cursor++] = static_cast<char>(key);
    changed = true;
    return true;
}

panel_request request_of(int16_t id) {
    switch (id) {
    case ID_START: return panel_request::start;
    case ID_SUSPEND: return panel_request::suspend;
    case ID_TERMINATE: return panel_request::terminate;
    default: return panel_request::nothing;
    }
}

panel_request press(int16_t id) {
    // Keys and shortcuts that press a control come through here, so this one check keeps disabled
    // controls without effect, Ctrl-C's Terminate included.
    if (!properties_enabled(&panel.dialog, id)) return panel_request::nothing;
    properties_result result = properties_command(&panel.dialog, id);
    panel.dirty = true;
    switch (result) {
    case properties_result::minimise:
        hide();
        break;
    case properties_result::about:
        panel.modal = modal_kind::about;
        break;
    case properties_result::browse_webpages:
        open_prompt(ID_BROWSE_WEBPAGES);
        break;
    case properties_result::browse_cgi:
        open_prompt(ID_BROWSE_CGI);
        break;
    case properties_result::save_failed: {
        char text[160];
        std::snprintf(text, sizeof text, "The settings could not be written to %s.", panel.dialog.settings_file);
        open_message(PANEL_TITLE, text);
        break;
    }
    case properties_result::ended:
    case properties_result::none:
        break;
    }
    // Setting the focus to the same control again moves the cursor to the end of the new text.
    if (int16_t focus_id = focused().id; focus_id == ID_PORT || focus_id == ID_WEBPAGES || focus_id == ID_CGI)
        set_focus(panel.focus);  // Defaults or Browse put a new text into the field
    keep_focus_usable();
    // The panel does not start or suspend the server by itself here: the request travels back
    // through handle_key and panel_poll to the caller.
    return request_of(id);
}

panel_request terminate() { return press(ID_TERMINATE); }

panel_request shortcut(int key) {
    // Curses codes for special keys lie above 255; cut to a char they could look like a letter and
    // press its button.
    if (key < 32 || key > 126) return panel_request::nothing;
    int16_t id = properties_shortcut(static_cast<char>(key));
    if (!id) return panel_request::nothing;
    return press(id);
}

panel_request modal_key(int key) {
    if (key == KEY_CTRL_C) {
        // Drops the open box and a waiting one first, so that neither is left over the panel when
        // Terminate is pressed.
        panel.modal = modal_kind::none;
        panel.box_pending = false;
        return terminate();
    }
    if (panel.modal == modal_kind::prompt) {
        if (key == KEY_ESCAPE) {
            close_modal();
        } else if (is_enter(key)) {
            // A path that is refused leaves the prompt open with its text, so it can be corrected;
            // the error goes away at the next change of the text.
            if (browse_directory(&panel.dialog, panel.prompt_browse, panel.prompt_text) == 0)
                close_modal();
            else
                panel.prompt_error = true;
        } else {
            bool changed = false;
            (void)edit_key(panel.prompt_text, SETTINGS_TEXT_MAX, panel.prompt_cursor, key, false, changed);
            if (changed) panel.prompt_error = false;
        }
        panel.dirty = true;
        return panel_request::nothing;
    }
    // "o" is the underlined letter of the Ok button. In the prompt it is ordinary text, which is
    // why the prompt is handled before this line.
    if (is_enter(key) || key == ' ' || key == KEY_ESCAPE || key == 'o' || key == 'O') close_modal();
    return panel_request::nothing;
}

panel_request handle_key(int key) {
    if (key == KEY_RESIZE) {
        panel.dirty = true;
        return panel_request::nothing;
    }
    if (key == KEY_ESCAPE) {
        // getch does not wait here, so ERR means that Esc was pressed alone.
        int next = getch();  // an Alt+letter arrives as Esc and the letter together
        if (next == ERR) {
            if (panel.modal != modal_kind::none) return modal_key(KEY_ESCAPE);
            return press(ID_CANCEL);
        }
        if (panel.modal != modal_kind::none) return modal_key(next);
        // This is how shortcuts are reached from an edit field, where a plain letter is typed into
        // the text or, in the port field, swallowed.
        return shortcut(next);
    }
    if (panel.modal != modal_kind::none) return modal_key(key);
    if (key == KEY_CTRL_C) return terminate();

    const properties_control& control = focused();
    bool in_field = control.kind == control_kind::edit;
    // These keys move the focus from fields and buttons alike. Left and right come later, because
    // in a field they move the cursor.
    switch (key) {
    case '\t':
    case KEY_DOWN:
        move_focus(1);
        return panel_request::nothing;
    case KEY_BTAB:
    case KEY_UP:
        move_focus(-1);
        return panel_request::nothing;
    default:
        break;
    }
    // In a field there is nothing to press, so Enter stands for the Ok button.
    if (is_enter(key)) return press(in_field ? ID_OK : control.id);
    if (!in_field) {
        if (key == KEY_RIGHT) {
            move_focus(1);
            return panel_request::nothing;
        }
        if (key == KEY_LEFT) {
            move_focus(-1);
            return panel_request::nothing;
        }
        if (key == ' ') return press(control.id);
        return shortcut(key);
    }
    char* text = properties_field(&panel.dialog, control.id);
    bool port = control.id == ID_PORT;
    bool changed = false;
    if (edit_key(text, port ? PORT_FIELD_MAX : SETTINGS_TEXT_MAX, panel.cursor, key, port, changed)) {
        // The dialog is told only about real changes, not about cursor movements or refused
        // characters.
        if (changed) properties_field_changed(&panel.dialog, control.id);
        panel.dirty = true;
    }
    return panel_request::nothing;
}

// Standard input has something (or the terminal went away); waits up to `wait_ms`.
// -1 when the terminal is gone.
int input_ready(int wait_ms) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&input, 1, wait_ms);
    // A poll interrupted by a signal also counts as no input; a later panel_poll sees the signal
    // through the kernel.
    if (ready <= 0) return 0;
    // Tested before the input flag, so a hung-up terminal ends the server instead of being read
    // again and again.
    if (input.revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
    return 1;
}

// Reads plain bytes, since curses is switched off while the panel is hidden. Only Ctrl-C and Enter
// mean something; other bytes are discarded, as is whatever follows Enter in the same read.
panel_request poll_hidden(int wait_ms) {
    int ready = input_ready(wait_ms);
    if (ready < 0) return terminate();
    if (ready == 0) return panel_request::nothing;
    char bytes[64];
    ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
    // poll reported input but there is none to read, which is taken as the end of the terminal.
    if (count == 0) return terminate();
    for (ssize_t i = 0; i < count; ++i) {
        if (bytes[i] == KEY_CTRL_C) return terminate();
        if (bytes[i] == '\n' || bytes[i] == '\r') {
            show();
            return panel_request::nothing;
        }
    }
    return panel_request::nothing;
}

// The dialog follows the server's state and counters; true when anything shown changed.
bool refresh_dialog() {
    properties_dialog& d = panel.dialog;
    bool changed = false;
    // The server can change state without a key in the panel, so the picture last shown is
    // compared with server_running and the buttons follow only when they differ.
    if ((d.picture == BITMAP_RUNNING) != (server_running != 0)) {
        controls_update(&d);
        keep_focus_usable();
        changed = true;
    }
    // statistics_show writes straight into the dialog, so the old texts are copied first;
    // comparing them afterwards avoids a redraw when nothing has changed.
    char address[sizeof d.address];
    char counters[COUNTER_COUNT][sizeof d.counters[0]];
    std::memcpy(address, d.address, sizeof address);
    std::memcpy(counters, d.counters, sizeof counters);
    statistics_show(&d);
    return changed || std::strcmp(address, d.address) != 0 || std::memcmp(counters, d.counters, sizeof counters) != 0;
}

void close_at_exit() { panel_close(); }

}  // namespace

// Keys come from standard input and the drawing goes to standard output, so both have to be
// terminals.
bool panel_wanted(bool headless) { return !headless && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

bool panel_open(panel_settings* settings, const char* settings_file) {
    if (panel.open) return true;
    // Text still buffered must reach the terminal before curses starts to use the same stream.
    std::fflush(stdout);
    // Unlike initscr, which ends the program when it fails, newterm returns null, so the caller
    // can go on without a panel.
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (!screen) return false;
    set_term(screen);
    bool exit_hook_set = panel.exit_hook_set;
    panel = panel_state{};
    panel.exit_hook_set = exit_hook_set;
    panel.screen = screen;
    // Ctrl-C now comes as a key and not as a signal, so it takes the same way as the Terminate
    // button.
    raw();
    noecho();
    keypad(stdscr, TRUE);
    // getch returns ERR when no key waits; the key loop in panel_poll and the test for a lone Esc
    // rely on this.
    nodelay(stdscr, TRUE);
    // After Esc, curses waits 25 ms for the rest of a key sequence, short enough for a lone Esc to
    // act without a visible delay.
    set_escdelay(25);
    if (has_colors() && start_color() == OK) {
        use_default_colors();
        init_pair(1, COLOR_BLACK, COLOR_GREEN);
        init_pair(2, COLOR_WHITE, COLOR_RED);
        panel.colours = true;
    }
    panel.open = true;
    // Hook and echo are saved before they are replaced, since panel_close puts exactly these
    // values back.
    panel.previous_hook = console_hook;
    panel.previous_echo = console_echo;
    console_hook = capture_line;
    console_echo = 0;
    properties_init(&panel.dialog, settings, settings_file, &real_server_operations);
    set_focus(properties_control_index(ID_OK));
    keep_focus_usable();
    // Restores the terminal when the program leaves through exit without closing the panel. If it
    // was closed already, panel_close returns at once.
    if (!panel.exit_hook_set) panel.exit_hook_set = std::atexit(close_at_exit) == 0;
    draw();
    panel.last_draw_ms = panel.last_tick_ms = now_ms();
    return true;
}

// One turn of the panel, to be called again and again from the caller's loop: it takes the waiting
// keys, lets the dialog follow the server, redraws if needed and returns what the user asked for.
// Carrying out the request is left to the caller.
panel_request panel_poll() {
    if (!panel.open) return panel_request::nothing;
    int64_t now = now_ms();
    bool idle = server_running == 0;
    // SIGINT or SIGTERM while suspended: no kernel step will see it, so the panel ends
    // the program as the main loop does for a running server.
    if (idle && kernel_stopped_by_signal()) return terminate();
    // A running server calls this often, so most of the work is skipped until 10 ms have passed. A
    // suspended one is slowed by the wait for input instead.
    if (!idle && now - panel.last_tick_ms < POLL_INTERVAL_MS) return panel_request::nothing;
    panel.last_tick_ms = now;

    panel_request request = panel_request::nothing;
    if (panel.hidden) {
        request = poll_hidden(idle ? IDLE_WAIT_MS : 0);
        // If Enter has just brought the panel back, control goes on to the redraw below.
        if (panel.hidden || !panel.open) return request;
    } else {
        // getch runs even without input: it is where a resize of the terminal shows.
        if (input_ready(idle ? IDLE_WAIT_MS : 0) < 0) return terminate();
        for (int key = getch(); key != ERR; key = getch()) {
            panel_request asked = handle_key(key);
            // Keys that arrived together are handled in one turn, and the last request among them
            // counts.
            if (asked != panel_request::nothing) request = asked;
            // After hide no further getch may run, since it can refresh the window and so bring
            // curses back to the screen. Terminate stops the loop so that a later key cannot
            // replace it.
            if (panel.hidden || request == panel_request::terminate) break;
        }
        if (panel.hidden) return request;
    }
    now = now_ms();
    if (refresh_dialog() || panel.dirty || now - panel.last_draw_ms >= REDRAW_MS) {
        draw();
        panel.last_draw_ms = now;
    }
    return request;
}

void panel_server_stopped(const char* last_error) {
    if (!panel.open) return;
    // A hidden panel comes back first, so that the message is seen.
    show();
    controls_update(&panel.dialog);
    keep_focus_usable();
    statistics_show(&panel.dialog);
    // Goes through the same queue as other messages, so it waits if a box is open. A null
    // last_error gives an empty text.
    open_message(SUSPENDED_TITLE, last_error);
    draw();
    panel.last_draw_ms = now_ms();
}

void panel_close() {
    if (!panel.open) return;
    // When hidden, endwin has already run in hide, and only the modes that hide changed have to be
    // restored.
    if (panel.hidden) {
        if (panel.shell_modes_changed) (void)tcsetattr(STDIN_FILENO, TCSANOW, &panel.shell_modes);
    } else {
        endwin();
    }
    delscreen(panel.screen);
    panel.screen = nullptr;
    panel.open = false;
    panel.hidden = false;
    console_hook = panel.previous_hook;
    console_echo = panel.previous_echo;
    // Comes after curses has left the screen, so the lines that only the panel showed stay
    // readable in the terminal.
    flush_unshown();
}

bool panel_is_open() { return panel.open; }

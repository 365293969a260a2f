/* util/process.h - the programs the server runs (CGI programs and filters): started
 * without a shell, each in a process group of its own, polled without ever waiting,
 * killed with their whole group (SIGTERM, then SIGKILL after a short grace), and always
 * reaped. The only user of the system's process calls. Owns the table of its children;
 * a handle stays valid until process_close or process_kill gives it back. */
#pragma once
#include <cstdint>

// process_status results.
constexpr int PROCESS_RUNNING = 0;
constexpr int PROCESS_ENDED = 1;        // exited, whatever its exit code
constexpr int PROCESS_INTERRUPTED = 3;  // ended by a signal
constexpr int PROCESS_UNKNOWN = -1;     // not a handle of this table

// Children that may run at once; process_create refuses more.
constexpr uint32_t PROCESS_TABLE_SIZE = 4096;
// Seconds a killed group has to end after SIGTERM before it gets SIGKILL.
constexpr int PROCESS_KILL_GRACE_SECONDS = 1;

// The system error number of the last failed process_create (0 after a start). Cleared by
// every process_create.
extern int process_error;
// Set from win32:16bit-cgi; there are no 16-bit programs here, so nothing reads it.
extern bool process_16bit;

// Starts a program. `command_line`: the program, then arguments separated by blanks; the
// character 27 (ESC) stands for a blank inside an argument (the program's path). `search_path`
// must be null (no search: a relative program name is taken from the current directory).
// `directory`: the working directory, or null for the current one. `input`, `output`,
// `error`: files for standard input (read), output (created or emptied, never through a
// symbolic link) and error (appended); a null name gives /dev/null. `environment`: exactly
// the strings the program gets (null: none). A "#!" script without an execute bit is run
// through the interpreter its first line names. The child has no other descriptor of the
// server, default signal handling and an empty signal mask. Returns a handle (not 0), or 0
// with process_error set when the program cannot be started (exec failure included).
[[nodiscard]] uint32_t process_create(const char* command_line, const char* search_path, const char* directory,
                                      const char* input, const char* output, const char* error,
                                      char* const* environment, uint16_t flags);
// PROCESS_RUNNING, PROCESS_ENDED, PROCESS_INTERRUPTED or PROCESS_UNKNOWN; never waits.
[[nodiscard]] int process_status(uint32_t process);
// A descriptor that becomes readable once the program has ended (a pidfd), for a wait that
// learns of the end at once; -1 when the system gives none (poll with process_status
// then) or for an unknown handle. It stays the process layer's: it is closed when the
// handle is given back, after the watcher (process_set_wait_handle_watcher) has been told.
[[nodiscard]] int process_wait_handle(uint32_t process);
// `watcher` hears of every wait handle just before it is closed (null: nobody).
void process_set_wait_handle_watcher(void (*watcher)(int handle));
// The exit code of an ended process (the signal number of an interrupted one); -1 while it
// runs or for an unknown handle.
[[nodiscard]] int process_exit_code(uint32_t process);
// Sends SIGTERM to the program's group and gives the handle back; the group gets SIGKILL
// when it has not ended within the grace, and the program is reaped later (process_sweep).
// 0, or -1 for an unknown handle.
int process_kill(uint32_t process);
// Gives the handle back: an ended program's record is freed at once, a running one is
// reaped when it ends (process_sweep). Unknown handles are ignored.
void process_close(uint32_t process);
// Reaps the children given back, and sends SIGKILL to killed groups whose grace has passed.
// Never waits; cheap when nothing is pending. Call it often (the main loop does).
void process_sweep();
// At the end of the program: every child still known gets SIGKILL with its group and is
// waited for. Handles held are void afterwards.
void process_end_all();
// Children not yet reaped or not yet given back (tests).
[[nodiscard]] uint32_t process_count();
// The server's own priority: level 0 (high, nice -10; refused without privileges), 1
// (normal, unchanged) or 2 (low, nice 10). Programs started later inherit it. Returns the level.
int process_set_priority(int level);

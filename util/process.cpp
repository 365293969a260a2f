// The process layer: starting programs with posix_spawn, polling and reaping them with
// waitpid(WNOHANG), killing their groups, and the server's nice level.
#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

int process_error = 0;
bool process_16bit = false;

namespace {

constexpr char ESCAPED_BLANK = 27;
constexpr uint32_t SLOT_BITS = 13;  // a handle: generation above, slot number + 1 below
constexpr uint32_t SLOT_MASK = (1u << SLOT_BITS) - 1;
static_assert(PROCESS_TABLE_SIZE < SLOT_MASK);

enum class child_state : uint8_t { free, running, ended, interrupted };

struct child {
    pid_t pid;
    uint32_t handle;
    child_state state;
    bool given_back;    // the owner closed or killed it: the sweep finishes it
    bool kill_pending;  // SIGTERM sent, SIGKILL due at kill_at
    int code;           // exit code or signal number
    int wait_handle = -1;  // pidfd (readable once the program has ended), or -1
    int64_t kill_at;    // monotonic milliseconds
};

child children[PROCESS_TABLE_SIZE];
uint32_t used_slots = 0;      // slots below this may be in use
uint32_t live_count = 0;      // slots not free
uint32_t pending_count = 0;   // slots given back and not yet free
uint32_t generation = 0;
void (*wait_handle_watcher)(int handle) = nullptr;

// A pidfd of the child, or -1 where the system has none (the owner then polls).
int open_wait_handle(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
#else
    (void)pid;
    return -1;
#endif
}

// The owner's interest ends with the handle it was given back: the pidfd goes first (its
// watcher told), so its number cannot be mistaken for a later descriptor's.
void close_wait_handle(child* c) {
    if (c->wait_handle < 0) return;
    if (wait_handle_watcher) wait_handle_watcher(c->wait_handle);
    (void)close(c->wait_handle);
    c->wait_handle = -1;
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

child* find(uint32_t handle) {
    uint32_t slot = handle & SLOT_MASK;
    if (slot == 0 || slot > PROCESS_TABLE_SIZE) return nullptr;
    child* c = &children[slot - 1];
    return c->state != child_state::free && c->handle == handle ? c : nullptr;
}

void release(child* c) {
    close_wait_handle(c);
    if (c->given_back) --pending_count;
    *c = child{};
    --live_count;
    while (used_slots > 0 && children[used_slots - 1].state == child_state::free) --used_slots;
}

// Asks the system once, without waiting, whether a running child has ended.
void poll_child(child* c) {
    if (c->state != child_state::running) return;
    int status = 0;
    pid_t got = waitpid(c->pid, &status, WNOHANG);
    if (got == 0) return;
    if (got < 0) {
        if (errno == EINTR) return;
        c->state = child_state::ended;  // not our child any more (ECHILD): nothing to reap
        c->code = -1;
        return;
    }
    if (WIFSIGNALED(status)) {
        c->state = child_state::interrupted;
        c->code = WTERMSIG(status);
    } else {
        c->state = child_state::ended;
        c->code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}

void signal_group(const child* c, int signal_number) {
    (void)kill(-c->pid, signal_number);
    if (c->state == child_state::running) (void)kill(c->pid, signal_number);
}

// The command line split at blanks, ESC turned back into blanks; empty pieces dropped.
std::vector<std::string> split_command_line(const char* command_line) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = command_line;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p == ESCAPED_BLANK ? ' ' : *p;
        }
    }
    return words;
}

// The interpreter line of a script the system cannot run itself ("#!" without an execute
// bit): the interpreter and its one optional argument. False when there is none.
bool interpreter_of(const std::string& program, std::vector<std::string>* out) {
    if (access(program.c_str(), X_OK) == 0) return false;
    int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    char line[256];
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n < 3 || line[0] != '#' || line[1] != '!') return false;
    line[n] = '\0';
    line[std::strcspn(line, "\r\n")] = '\0';
    const char* p = line + 2;
    while (*p == ' ' || *p == '\t') ++p;
    std::size_t length = std::strcspn(p, " \t");
    if (length == 0) return false;
    out->emplace_back(p, length);
    p += length;
    while (*p == ' ' || *p == '\t') ++p;
    std::string argument = p;
    while (!argument.empty() && (argument.back() == ' ' || argument.back() == '\t')) argument.pop_back();
    if (!argument.empty()) out->push_back(argument);
    return true;
}

std::string absolute_name(const char* name) {
    if (name[0] == '/') return name;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return name;
    return std::string(cwd) + "/" + name;
}

// Opens one standard file for the child; -1 with errno set on failure.
int open_standard(const char* name, int flags) {
    return open(name ? name : "/dev/null", flags | O_CLOEXEC | O_NOCTTY, 0600);
}

}  // namespace

uint32_t process_create(const char* command_line, const char* search_path, const char* directory, const char* input,
                        const char* output, const char* error, char* const* environment, uint16_t) {
    process_error = 0;
    if (!command_line || search_path) {
        process_error = EINVAL;
        return 0;
    }
    std::vector<std::string> words = split_command_line(command_line);
    if (words.empty()) {
        process_error = ENOENT;
        return 0;
    }
    if (live_count >= PROCESS_TABLE_SIZE) {
        process_error = EAGAIN;
        return 0;
    }
    // The working directory changes before the program is looked for: name it from here.
    words[0] = absolute_name(words[0].c_str());
    std::vector<std::string> interpreter;
    if (interpreter_of(words[0], &interpreter)) words.insert(words.begin(), interpreter.begin(), interpreter.end());

    int fds[3] = {open_standard(input, O_RDONLY), open_standard(output, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW),
                  open_standard(error, O_WRONLY | O_CREAT | O_APPEND)};
    if (fds[2] < 0) fds[2] = open_standard(nullptr, O_WRONLY);  // no error log: errors are dropped
    int saved_errno = fds[0] < 0 || fds[1] < 0 ? errno : 0;

    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    static char* const no_environment[] = {nullptr};

    pid_t pid = -1;
    int result = saved_errno;
    if (!saved_errno) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, fds[fd], fd);
        if (directory && *directory) posix_spawn_file_actions_addchdir_np(&actions, directory);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        result = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(),
                             environment ? environment : no_environment);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (result != 0) {
        process_error = result;
        return 0;
    }

    uint32_t slot = 0;
    while (children[slot].state != child_state::free) ++slot;
    if (slot >= used_slots) used_slots = slot + 1;
    ++live_count;
    generation = (generation + 1) & ((1u << (32 - SLOT_BITS)) - 1);
    if (generation == 0) generation = 1;
    child* c = &children[slot];
    *c = child{};
    c->pid = pid;
    c->wait_handle = open_wait_handle(pid);
    c->state = child_state::running;
    c->handle = (generation << SLOT_BITS) | (slot + 1);
    return c->handle;
}

int process_status(uint32_t process) {
    child* c = find(process);
    if (!c || c->given_back) return PROCESS_UNKNOWN;
    poll_child(c);
    switch (c->state) {
    case child_state::running: return PROCESS_RUNNING;
    case child_state::interrupted: return PROCESS_INTERRUPTED;
    default: return PROCESS_ENDED;
    }
}

int process_wait_handle(uint32_t process) {
    child* c = find(process);
    return c && !c->given_back ? c->wait_handle : -1;
}

void process_set_wait_handle_watcher(void (*watcher)(int handle)) { wait_handle_watcher = watcher; }

int process_exit_code(uint32_t process) {
    child* c = find(process);
    if (!c || c->state == child_state::running) return -1;
    return c->code;
}

int process_kill(uint32_t process) {
    child* c = find(process);
    if (!c || c->given_back) return -1;
    poll_child(c);
    signal_group(c, SIGTERM);
    c->kill_pending = true;
    c->kill_at = now_ms() + PROCESS_KILL_GRACE_SECONDS * 1000;
    c->given_back = true;
    close_wait_handle(c);
    ++pending_count;
    process_sweep();
    return 0;
}

void process_close(uint32_t process) {
    child* c = find(process);
    if (!c || c->given_back) return;
    poll_child(c);
    c->given_back = true;
    close_wait_handle(c);
    ++pending_count;
    if (c->state != child_state::running) release(c);
}

void process_sweep() {
    if (pending_count == 0) return;
    int64_t now = -1;
    for (uint32_t i = 0; i < used_slots; ++i) {
        child* c = &children[i];
        if (c->state == child_state::free || !c->given_back) continue;
        poll_child(c);
        if (c->kill_pending) {
            if (now < 0) now = now_ms();
            if (now >= c->kill_at) {
                signal_group(c, SIGKILL);
                c->kill_pending = false;
            } else if (c->state != child_state::running) {
                continue;  // the rest of its group keeps its grace
            }
        }
        if (c->state != child_state::running && !c->kill_pending) release(c);
    }
}

void process_end_all() {
    for (uint32_t i = 0; i < used_slots; ++i) {
        child* c = &children[i];
        if (c->state == child_state::free) continue;
        if (c->state == child_state::running || c->kill_pending) signal_group(c, SIGKILL);
        if (c->state == child_state::running) {
            while (waitpid(c->pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        close_wait_handle(c);
        *c = child{};
    }
    used_slots = 0;
    live_count = 0;
    pending_count = 0;
}

uint32_t process_count() { return live_count; }

int process_set_priority(int level) {
    if (level == 0) (void)setpriority(PRIO_PROCESS, 0, -10);
    if (level == 2) (void)setpriority(PRIO_PROCESS, 0, 10);
    return level;
}

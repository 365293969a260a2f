/* tests/kernel_support.h - fixtures of the kernel layer: console capture, kernel runs
 * until idle, the names of queued events and the bare reply queue where a test reads the
 * answers of the agent it drives (with the util fixtures). */
#pragma once
#include <string>
#include <vector>

#include "kernel/console.h"
#include "kernel/kernel.h"
#include "tests/util_support.h"

// ---- Console ----------------------------------------------------------------------------

// While it lives, console lines are kept in lines() and not echoed to standard output;
// when it goes the hook is removed, echo is on again and lines carry no stamp.
class ConsoleCapture {
public:
    ConsoleCapture() {
        lines().clear();
        console_hook = keep;
        console_echo = 0;
    }
    ~ConsoleCapture() {
        console_hook = nullptr;
        console_echo = 1;
        console_set_stamp(0);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    // The console lines since the capture began (or since the test cleared them).
    static std::vector<std::string>& lines() {
        static std::vector<std::string> kept;
        return kept;
    }

private:
    static void keep(const char* line) { lines().emplace_back(line); }
};

// ---- Kernel -----------------------------------------------------------------------------

// Steps the kernel until no thread is ready and returns the steps that ran something; a
// test failure when it is still busy after `max_steps` (a livelock).
inline int run_until_idle(int max_steps = 1000) {
    for (int steps = 0; steps < max_steps; ++steps)
        if (kernel_step() == 0) return steps;
    ADD_FAILURE() << "the kernel is still busy after " << max_steps << " steps";
    return max_steps;
}

// The names of the events queued on `queue`, oldest first.
inline std::vector<std::string> queued_names(EventQueue* queue) {
    std::vector<std::string> names;
    for (Event* e = event_next(queue, nullptr); e; e = event_next(queue, e)) names.emplace_back(e->name);
    return names;
}

// A queue of a bare agent of its own, where the agents under test send their replies: a
// queue without threads keeps its events for the test to take. Made after kernel_init;
// the kernel frees it with the agent at kernel_term.
inline EventQueue* reply_queue(const char* agent_name) {
    Agent* probe = agent_find(agent_name);
    if (!probe) probe = agent_new(agent_name);
    return probe ? queue_new(probe, 0) : nullptr;
}

/* kernel/agent.h - the one way an agent is declared: a constexpr agent_declaration
 * (name, priority, thread limit, context size, dialog, method table, initialiser,
 * first event, first thread, termination handler) handed to agent_declare, and the
 * helpers every agent's modules share (the typed context of a thread, the queue of a
 * named thread, taking the next queued event by its method).
 *
 * An agent's events and methods come from one list, so that the event enum, its
 * count and the method table cannot drift apart:
 *
 *   #define TIME_EVENTS(EVENT, METHOD)                                  \
 *       EVENT(alarm_request) METHOD("ALARM", alarm_request, 0)          \
 *       EVENT(start)                                                    \
 *       EVENT(tick) METHOD("TIMER", tick, 50) METHOD("_TIMER", tick, 50)
 *   enum class E : int16_t { TIME_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
 *   constexpr method_row methods[] = {TIME_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};
 *
 * An event without a METHOD is one the agent's modules give themselves. The agent owns
 * nothing here; the declaration and its tables are the agent's static data. */
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/dialog.h"
#include "kernel/kernel.h"

// One method: the event name it accepts, the dialog event it becomes, its priority
// (0 = the kernel's default of 100).
struct method_row {
    const char* name;
    int16_t event;
    int16_t priority;
};

// X-macro helpers for an agent's event list (see above).
#define AGENT_EVENT_ENUM(event) event,
#define AGENT_EVENT_NAME(event) #event,
#define AGENT_NO_EVENT(event)
#define AGENT_METHOD_ROW(name, event, priority) method_row{name, static_cast<int16_t>(E::event), priority},
#define AGENT_NO_METHOD(name, event, priority)

// A dialog as the kernel reads it (made from the built tables by agent_dialog).
struct dialog_ref {
    const int16_t* next_state_table;
    const int16_t* action_table;
    const int16_t* vector_index_table;
    const int16_t* vector_table;
    const Module* module_table;
    int16_t defaults_state;
    int16_t event_count;
    int16_t module_count;
    int16_t state_count;
};

template <int16_t States, int16_t Events, int16_t Modules, std::size_t Rows, std::size_t Count>
constexpr dialog_ref agent_dialog(const dialog_tables<States, Events, Modules, Rows>& tables,
                                   const Module (&modules)[Count]) {
    static_assert(Count == static_cast<std::size_t>(Modules), "one function per module number");
    return dialog_ref{tables.next_state, tables.action, tables.vector_index, tables.vector, modules,
                       tables.defaults_state, Events, Modules, States};
}

struct agent_declaration {
    const char* name;
    int16_t priority;          // of every thread of the agent
    int32_t max_threads;       // 0 = no limit
    uint16_t context_size;     // bytes of each thread's context block; 0 = none
    dialog_ref dialog;
    const method_row* methods;
    std::size_t method_count;
    Module initialiser;        // run for every new thread
    int16_t first_event;       // the event a new thread starts with, unless its initialiser sets another
    const char* first_thread;  // the thread made at declaration ("" unnamed), or null for none
    void (*term_handler)();    // run at kernel_term, or null
    WaitTest wait_test = nullptr;  // sorts what reaches a suspended thread; null: any event resumes it
};

// Declares the agent, installs its dialog, declares its methods, makes its first thread
// and registers its termination handler. The agent (also when it was declared already,
// then nothing else is done); null when any step fails, and then nothing of it is left
// declared. *first (when given) is the first thread, or null.
[[nodiscard]] Agent* agent_declare(const agent_declaration& declaration, Thread** first = nullptr);

// The context block of a thread of an agent whose context is a T.
template <class T>
[[nodiscard]] inline T* thread_context(Thread* thread) {
    return static_cast<T*>(thread->context);
}

// The queue of the named thread of an agent ("" = the unnamed one); the null id when
// there is no such thread.
[[nodiscard]] QueueId queue_of(const char* agent, const char* thread);

// Takes the oldest queued event that the thread's agent declares a method for into
// thread->current_event (the one it held is freed) and returns its dialog event.
// Events without a method are refused on the way. EVENT_NONE when none is left.
[[nodiscard]] int16_t take_next_event(Thread* thread);

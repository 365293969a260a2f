/* kernel/dialog.h - the one way an agent writes its dialog: rows that read like the
 * dialog's table (state, event, next state or STAY, {modules...}), turned at compile
 * time into the kernel's next-state, action, vector-index and vector tables.
 * The built tables are the agent's own constexpr data; dialog_install only points
 * the Agent at them (nothing is allocated, nothing needs freeing).
 *
 * Usage (one list of modules makes both the enum and the module table):
 *
 *   namespace time_dialog {
 *   enum class S : int16_t { initial, timing, defaults, count };
 *   enum class E : int16_t { start, alarm_request, shutdown, count };
 *   #define TIME_MODULES(X) X(flush_requester) X(add_alarm) X(check_timers) \
 *                           X(free_all_timers) X(end_time_thread)
 *   enum class M : int16_t { TIME_MODULES(DIALOG_MODULE_ENUM) count };
 *   constexpr dialog_row<S, E, M> rows[] = {
 *       {S::initial,  E::start,         S::timing, {}},
 *       {S::timing,   E::alarm_request, STAY,      {M::flush_requester, M::add_alarm, M::check_timers}},
 *       {S::defaults, E::shutdown,      STAY,      {M::free_all_timers, M::end_time_thread}},
 *   };
 *   constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
 *   constexpr Module modules[] = {TIME_MODULES(DIALOG_MODULE_FUNCTION)};
 *   }
 *   ...
 *   dialog_install(agent, time_dialog::tables, time_dialog::modules);
 *
 * STAY (next state = the defaults state) keeps the thread in the state it was in.
 * A vector may be empty ({}): the event is accepted and only the transition is made.
 * Mistakes in the rows (a state, event or module out of range, the same state and
 * event twice, STAY without a defaults state, too many modules in one vector) stop
 * the compilation in dialog_build. */
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "kernel/kernel.h"

// Longest action vector a row may hold.
constexpr int DIALOG_MAX_ACTIONS = 24;

// X-macro helpers for the module list: the enum and the function table in one order.
#define DIALOG_MODULE_ENUM(name) name,
#define DIALOG_MODULE_FUNCTION(name) &name,

struct dialog_stay_tag {};
// Next state "stay where the thread was" (encoded as the defaults state).
inline constexpr dialog_stay_tag STAY{};

// Never defined: reaching one of these during dialog_build is a compile error naming the fault.
void dialog_error_too_many_actions();
void dialog_error_state_out_of_range();
void dialog_error_event_out_of_range();
void dialog_error_module_out_of_range();
void dialog_error_row_repeated();
void dialog_error_stay_without_defaults_state();

// One row of a dialog: in `state`, `event` runs `actions` and leads to `next`.
template <class S, class E, class M>
struct dialog_row {
    int16_t state;
    int16_t event;
    int16_t next;  // -1 for STAY
    int16_t action_count;
    int16_t actions[DIALOG_MAX_ACTIONS];

    constexpr dialog_row(S s, E e, S n, std::initializer_list<M> list)
        : state(static_cast<int16_t>(s)), event(static_cast<int16_t>(e)), next(static_cast<int16_t>(n)),
          action_count(0), actions{} {
        copy(list);
    }
    constexpr dialog_row(S s, E e, dialog_stay_tag, std::initializer_list<M> list)
        : state(static_cast<int16_t>(s)), event(static_cast<int16_t>(e)), next(-1), action_count(0),
          actions{} {
        copy(list);
    }

private:
    constexpr void copy(std::initializer_list<M> list) {
        if (list.size() > static_cast<std::size_t>(DIALOG_MAX_ACTIONS)) dialog_error_too_many_actions();
        for (M m : list) actions[action_count++] = static_cast<int16_t>(m);
    }
};

// The built tables, laid out as the kernel reads them (Agent's dialog fields).
template <int16_t States, int16_t Events, int16_t Modules, std::size_t Rows>
struct dialog_tables {
    static constexpr int16_t state_count = States;
    static constexpr int16_t event_count = Events;
    static constexpr int16_t module_count = Modules;
    static constexpr std::size_t row_count = Rows;
    int16_t defaults_state;  // -1 when none
    int16_t vector_count;    // vectors, counting the unused vector 0
    int16_t vector_length;   // elements of vector_table in use
    int16_t next_state[States * Events];
    int16_t action[States * Events];
    int16_t vector_index[Rows + 1];
    int16_t vector[Rows * (DIALOG_MAX_ACTIONS + 1) + 1];
};

namespace dialog_detail {

template <int16_t States, int16_t Events, int16_t Modules, class S, class E, class M, std::size_t N>
consteval dialog_tables<States, Events, Modules, N> build(const dialog_row<S, E, M> (&rows)[N], int16_t defaults) {
    static_assert(States > 0 && Events > 0 && Modules >= 0, "a dialog has states and events");
    dialog_tables<States, Events, Modules, N> t{};
    t.defaults_state = defaults;
    if (defaults < -1 || defaults >= States) dialog_error_state_out_of_range();
    for (int i = 0; i < States * Events; ++i) {
        t.next_state[i] = defaults >= 0 ? defaults : 0;
        t.action[i] = 0;
    }
    // Vector 0 means "not accepted"; it is an empty vector at position 0.
    t.vector[0] = -1;
    t.vector_index[0] = 0;
    t.vector_length = 1;
    t.vector_count = 1;
    for (std::size_t r = 0; r < N; ++r) {
        const auto& row = rows[r];
        if (row.state < 0 || row.state >= States) dialog_error_state_out_of_range();
        if (row.event < 0 || row.event >= Events) dialog_error_event_out_of_range();
        int16_t next = row.next;
        if (next == -1) {
            if (defaults < 0) dialog_error_stay_without_defaults_state();
            next = defaults;
        } else if (next < 0 || next >= States) {
            dialog_error_state_out_of_range();
        }
        for (int a = 0; a < row.action_count; ++a)
            if (row.actions[a] < 0 || row.actions[a] >= Modules) dialog_error_module_out_of_range();
        int cell = row.state * Events + row.event;
        if (t.action[cell] != 0) dialog_error_row_repeated();
        // Rows with the same modules share one vector.
        int16_t number = 0;
        for (int16_t v = 1; v < t.vector_count && number == 0; ++v) {
            int16_t at = t.vector_index[v];
            int a = 0;
            while (a < row.action_count && t.vector[at + a] == row.actions[a]) ++a;
            if (a == row.action_count && t.vector[at + a] == -1) number = v;
        }
        if (number == 0) {
            number = t.vector_count++;
            t.vector_index[number] = t.vector_length;
            for (int a = 0; a < row.action_count; ++a) t.vector[t.vector_length++] = row.actions[a];
            t.vector[t.vector_length++] = -1;
        }
        t.action[cell] = number;
        t.next_state[cell] = next;
    }
    return t;
}

}  // namespace dialog_detail

// Builds the tables from rows; `defaults_state` is the state whose rows answer events
// the current state does not accept (the target of STAY).
template <auto States, auto Events, auto Modules, class S, class E, class M, std::size_t N>
consteval auto dialog_build(const dialog_row<S, E, M> (&rows)[N], S defaults_state) {
    return dialog_detail::build<static_cast<int16_t>(States), static_cast<int16_t>(Events),
                                static_cast<int16_t>(Modules)>(rows, static_cast<int16_t>(defaults_state));
}
// The same for a dialog without a defaults state (STAY is then refused).
template <auto States, auto Events, auto Modules, class S, class E, class M, std::size_t N>
consteval auto dialog_build(const dialog_row<S, E, M> (&rows)[N]) {
    return dialog_detail::build<static_cast<int16_t>(States), static_cast<int16_t>(Events),
                                static_cast<int16_t>(Modules)>(rows, int16_t{-1});
}

// Points the agent at its tables and module functions (one per module number, in
// module order). `tables` and `modules` must be static (constexpr at namespace scope).
// Agents are declared with agent_declare (kernel/agent.h); this is for tests that
// make bare agents.
template <int16_t States, int16_t Events, int16_t Modules, std::size_t Rows, std::size_t Count>
void dialog_install(Agent* agent, const dialog_tables<States, Events, Modules, Rows>& tables,
                    const Module (&modules)[Count]) {
    static_assert(Count == static_cast<std::size_t>(Modules), "one function per module number");
    agent->next_state_table = tables.next_state;
    agent->action_table = tables.action;
    agent->vector_index_table = tables.vector_index;
    agent->vector_table = tables.vector;
    agent->module_table = modules;
    agent->defaults_state = tables.defaults_state;
    agent->event_count = Events;
    agent->module_count = Modules;
    agent->state_count = States;
}

// Optional trace names (each table indexed by number); null leaves a table out.
inline void dialog_set_names(Agent* agent, const char* const* module_names, const char* const* state_names,
                             const char* const* event_names) {
    agent->module_names = module_names;
    agent->state_names = state_names;
    agent->event_names = event_names;
}

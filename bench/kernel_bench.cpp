// Kernel steps while two threads play ping-pong with events, beside a crowd of idle
// threads each waiting on a queue of its own. A step must cost the same with 10 idle
// threads as with 10 000: the scheduler touches only the queues and threads that work.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "kernel/dialog.h"
#include "kernel/kernel.h"

namespace {

namespace ball_dialog {
enum class S : int16_t { idle, defaults, count };
enum class E : int16_t { ball, count };
void return_ball(Thread* thread) {
    const QueueId partner = *static_cast<const QueueId*>(thread->context);
    (void)event_post(partner, thread->queue->id, "BALL", nullptr, 0, nullptr, nullptr, nullptr, 0);
}
#define BALL_MODULES(X) X(return_ball)
enum class M : int16_t { BALL_MODULES(DIALOG_MODULE_ENUM) count };
constexpr dialog_row<S, E, M> rows[] = {
    {S::idle, E::ball, STAY, {M::return_ball}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {BALL_MODULES(DIALOG_MODULE_FUNCTION)};
}  // namespace ball_dialog

void wait_for_events(Thread*) {}

Agent* declare(const char* name, uint16_t context_size) {
    Agent* agent = agent_new(name);
    if (!agent) return nullptr;
    agent->initialiser = wait_for_events;
    agent->context_size = context_size;
    dialog_install(agent, ball_dialog::tables, ball_dialog::modules);
    if (!method_new(agent, "BALL", static_cast<int16_t>(ball_dialog::E::ball), 0)) return nullptr;
    return agent;
}

void BM_PingPong(benchmark::State& state) {
    const int idle = static_cast<int>(state.range(0));
    if (kernel_init() != 0 || !declare("arkidle", sizeof(QueueId)) || !declare("arkball", sizeof(QueueId))) {
        state.SkipWithError("kernel set-up failed");
        return;
    }
    // The idle agent is declared first: a pass that walked every queue would cross the
    // whole crowd before reaching the two players.
    for (int i = 0; i < idle; ++i) {
        Thread* t = thread_new("arkidle", "");
        if (!t) {
            state.SkipWithError("thread_new failed");
            return;
        }
        *static_cast<QueueId*>(t->context) = t->queue->id;
    }
    Thread* ping = thread_new("arkball", "ping");
    Thread* pong = thread_new("arkball", "pong");
    *static_cast<QueueId*>(ping->context) = pong->queue->id;
    *static_cast<QueueId*>(pong->context) = ping->queue->id;
    while (kernel_step() != 0) {
    }  // every thread has started and waits
    (void)event_post(ping->queue->id, pong->queue->id, "BALL", nullptr, 0, nullptr, nullptr, nullptr, 0);
    for (auto _ : state) benchmark::DoNotOptimize(kernel_step());
    state.SetItemsProcessed(state.iterations());  // one event delivered and handled per step
    state.counters["idle_threads"] = idle;
    (void)kernel_term();
}
BENCHMARK(BM_PingPong)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();

/* tests/waiting.h - waiting in a test for what another process or thread does: the
 * condition is asked again every 10 ms until it holds or the deadline passes. The deadline
 * is far above what even a loaded machine needs, so a test never fails for being slow, and
 * a fault still ends it in bounded time. */
#pragma once
#include <chrono>
#include <thread>

constexpr int WAIT_SECONDS = 30;

// Whether `condition()` came true within `seconds`.
template <class Condition>
bool wait_until(Condition condition, int seconds = WAIT_SECONDS) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

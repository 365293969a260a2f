// The time-out wheel on its own: entries by expiry, a clock passed in, steps of any size.
#include "net/sockwheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

std::vector<int64_t> expired;

void note(wheel_entry* entry) {
    expired.push_back(entry->expiry);
    list_unlink(&entry->link);
}

// Expiries handed out by one call, in order.
std::vector<int64_t> expire(sock_wheel* wheel, int64_t now) {
    expired.clear();
    wheel_expire(wheel, now, note);
    std::sort(expired.begin(), expired.end());
    return expired;
}

TEST(SockWheel, EntriesExpireOnceTheClockHasPassedThem) {
    constexpr int64_t T = 5000;
    sock_wheel wheel;
    wheel_reset(&wheel, T);
    // Expiries in the same bucket a whole wheel apart, and one without a time-out.
    wheel_entry entries[] = {{{}, T + 1}, {{}, T + 2}, {{}, T + 2 + WHEEL_SIZE}, {{}, T + 3 * WHEEL_SIZE}, {{}, 0}};
    for (wheel_entry& e : entries) {
        list_reset(&e.link);
        wheel_add(&wheel, &e);
    }
    EXPECT_TRUE(list_empty(&entries[4].link));
    struct Step {
        int64_t now;
        std::vector<int64_t> due;
    };
    const Step steps[] = {
        {T + 1, {}},  // due means an expiry earlier than now
        {T + 2, {T + 1}},
        {T + 3, {T + 2}},  // the entry a wheel later in the same bucket stays
        {T + 2 + WHEEL_SIZE, {}},
        {T - 100, {}},  // a clock that goes back expires nothing
        {T + 10 * WHEEL_SIZE, {T + 2 + WHEEL_SIZE, T + 3 * WHEEL_SIZE}},  // a step past the whole wheel
        {T + 10 * WHEEL_SIZE + 1, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(expire(&wheel, s.now), s.due);
    }
}

}  // namespace

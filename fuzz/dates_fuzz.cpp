// HTTP dates from clients (If-Modified-Since and the like) and date arithmetic on any
// integers. The first byte chooses: 0 to 127 parse the rest as a date text, the others take
// the rest as four 32-bit numbers for the calendar operations. Nothing may read or write
// outside its buffers or overflow, and every result must stay inside its documented range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "util/dates.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return 0;
}

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void parse_text(const uint8_t* data, std::size_t size) {
    std::vector<char> text(data, data + size);  // exact size: a read past the zero is caught
    text.push_back('\0');
    int32_t date = 0x5A5A5A5A, time = 0x5A5A5A5A;
    // The exact reader takes only real dates, which always print back as a date.
    if (http_date_parse_exact(text.data(), date, time)) {
        check(std::strlen(http_date_string(date, time)) == 29);
    } else {
        check(date == 0x5A5A5A5A && time == 0x5A5A5A5A);
    }
    date = 0x5A5A5A5A;
    time = 0x5A5A5A5A;
    bool ok = http_date_parse(text.data(), date, time);
    check(ok == (std::strchr(text.data(), ' ') != nullptr));
    if (!ok) {
        check(date == 0x5A5A5A5A && time == 0x5A5A5A5A);
        return;
    }
    const char* back = http_date_string(date, time);
    check(std::strcmp(back, "?") == 0 || std::strlen(back) == 29);
    (void)month_number(text.data());
}

void calendar(const uint8_t* data, std::size_t size) {
    int32_t v[4] = {};
    std::memcpy(v, data, size < sizeof v ? size : sizeof v);
    int32_t date = v[0], time = v[1];
    check(day_of_week(date) >= 0 && day_of_week(date) <= 6);
    int32_t doy = day_of_year(date);
    check(doy >= 0);
    (void)week_number(date);
    (void)day_number_to_date(v[2]);
    (void)date_to_day_number(date);
    (void)hundredths_to_time(v[3]);
    (void)time_to_hundredths(time);
    int32_t d = date, t = time;
    date_time_add(d, t, v[2], v[3]);
    check(time_to_hundredths(t) >= 0 && time_to_hundredths(t) < HUNDREDTHS_PER_DAY);
    d = date;
    t = time;
    date_time_subtract(d, t, v[2], v[3]);
    check(time_to_hundredths(t) >= 0 && time_to_hundredths(t) < HUNDREDTHS_PER_DAY);
    int32_t days, hundredths;
    date_time_difference(date, time, v[2], v[3], days, hundredths);
    std::time_t timer = local_to_timer(date, time);
    (void)timer_to_local_date(timer);
    (void)timer_to_gmt_time(timer);
    int32_t gd, gt;
    gmt_to_local(date, time, gd, gt);
    local_to_gmt(date, time, gd, gt);
    const char* text = http_date_string(date, time);
    check(std::strcmp(text, "?") == 0 || std::strlen(text) == 29);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] < 128)
        parse_text(data + 1, size - 1);
    else
        calendar(data + 1, size - 1);
    return 0;
}

/* util/dates.h - dates and times as plain integers: a date is CCYYMMDD, a time
 * HHMMSSCC (hundredths), both signed 32-bit and 0 for none; a day number is the
 * Julian day (20000101 is 2451545). Conversions to and from the platform's
 * calendar time (seconds since 1970 UTC), date arithmetic, the HTTP date forms
 * and the access-log time stamp. Text results live in static buffers that the
 * next call of the same operation overwrites; nothing here allocates. */
#pragma once
#include <cstdint>
#include <ctime>

// The clock every "now" of this module reads (today_date, now_time, date_time_add from
// nothing, the is_future/is_past tests, zone and log strings). Null restores the system clock.
using date_clock = std::time_t (*)();
void date_clock_set(date_clock clock);
// That clock's reading: the current calendar time.
[[nodiscard]] std::time_t current_timer();
// Pins the local time zone: when TZ is unset it becomes ":/etc/localtime", so that the C
// library stops checking the zone file on every local conversion. Called once at start-up.
void dates_pin_zone();

constexpr int32_t HUNDREDTHS_PER_DAY = 8640000;

[[nodiscard]] int32_t today_date();  // current local date
[[nodiscard]] int32_t now_time();    // current local time, hundredths 00

[[nodiscard]] bool is_leap_year(int32_t year);   // full year: /4 and not /100, or /400
[[nodiscard]] int32_t day_of_year(int32_t date); // 1 to 366; 0 when the month is not 1 to 12
[[nodiscard]] int32_t day_of_week(int32_t date); // 0 (Sunday) to 6 (Saturday)
// Changes value exactly when a new week (Sunday to Saturday) begins; used for weekly cycling.
[[nodiscard]] int32_t week_number(int32_t date);
[[nodiscard]] int32_t date_to_day_number(int32_t date);
[[nodiscard]] int32_t day_number_to_date(int32_t day_number);

// Local date and time (hundredths ignored) to calendar time; 0 when it cannot be represented.
[[nodiscard]] std::time_t local_to_timer(int32_t date, int32_t time);
// Calendar time to local date: 0 for timer 0, 19700101 when it cannot be converted.
[[nodiscard]] int32_t timer_to_local_date(std::time_t timer);
// Calendar time to local time: 0 for timer 0 or when it cannot be converted.
[[nodiscard]] int32_t timer_to_local_time(std::time_t timer);
// Calendar time to GMT date (falling back to local): 0 for timer 0, 19700101 when nothing converts.
[[nodiscard]] int32_t timer_to_gmt_date(std::time_t timer);
// Calendar time to GMT time (same fall-back): 0 when nothing converts.
[[nodiscard]] int32_t timer_to_gmt_time(std::time_t timer);
// Local to GMT through the calendar time.
void local_to_gmt(int32_t date, int32_t time, int32_t& gmt_date, int32_t& gmt_time);
// GMT to local; 19700101 and 0 when it cannot be converted.
void gmt_to_local(int32_t gmt_date, int32_t gmt_time, int32_t& date, int32_t& time);

[[nodiscard]] int32_t time_to_hundredths(int32_t time);
[[nodiscard]] int32_t hundredths_to_time(int32_t hundredths);
// Adds days and hundredths and normalises the time into one day (carrying whole days either
// way). When date and time are both 0 the current date and time are the starting point.
void date_time_add(int32_t& date, int32_t& time, int32_t days, int32_t hundredths);
// Subtracts, with the same normalisation and starting point.
void date_time_subtract(int32_t& date, int32_t& time, int32_t days, int32_t hundredths);
// days = day number 1 - day number 2, hundredths = hundredths 1 - hundredths 2 (not normalised).
void date_time_difference(int32_t date1, int32_t time1, int32_t date2, int32_t time2, int32_t& days,
                          int32_t& hundredths);
// After (before) now: a later (earlier) date, or today with a later (earlier) time.
[[nodiscard]] bool date_time_is_future(int32_t date, int32_t time);
[[nodiscard]] bool date_time_is_past(int32_t date, int32_t time);

// The current local offset from GMT as five characters, sign first: "+0100", "-0800", "+0530".
[[nodiscard]] const char* zone_string();
// The current local time for the access log: "06/Nov/1994:08:49:37 +0100".
[[nodiscard]] const char* log_time_string();
// The HTTP date of a local date and time: "Sun, 06 Nov 1994 08:49:37 GMT", or "?" when it has
// no GMT equivalent (date 0 among others).
[[nodiscard]] const char* http_date_string(int32_t date, int32_t time);
// Reads any of the three HTTP date forms (RFC 1123, RFC 850, asctime) as GMT and stores the
// local date and time. False, storing nothing, only when the text holds no space; malformed
// texts give meaningless values (unreadable numbers count as 0, an unknown month as -1).
[[nodiscard]] bool http_date_parse(const char* text, int32_t& date, int32_t& time);
// The same for a client's date that is acted upon: true only for text in exactly one of
// the three forms (an old client's "; length=..." after it is allowed) with a real calendar
// date from 1970 on and a time of day in range; false, storing nothing, for anything else.
[[nodiscard]] bool http_date_parse_exact(const char* text, int32_t& date, int32_t& time);
// 1 to 12 for "Jan" to "Dec" (exact, case-sensitive), otherwise -1.
[[nodiscard]] int month_number(const char* abbreviation);

// The abbreviations: month_names[1] is "Jan" (index 0 is ""), day_names[0] is "Sun".
extern const char* const month_names[13];
extern const char* const day_names[7];

/*
 * Checks the date module against fixed tables, the standard library's calendar and a round trip
 * through its own HTTP text. Most tests walk a table of cases, label each with SCOPED_TRACE so
 * that a failure names its row, and compare the results with plain integers or text. Local results
 * depend on process-wide state, the TZ setting and the module's clock, so a test sets the zone,
 * and the clock if "now" matters, before it calls the module. The fixture gives every test UTC to
 * begin with and takes the fake clock away afterwards.
 */
#include "util/dates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/util_support.h"

namespace {

// These are POSIX TZ strings, whose offset counts hours west of Greenwich: CET-1 is therefore one
// hour east, +0100, and PST8 is -0800. A rule such as M10.5.0 reads month 10, week 5 (meaning the
// last), day 0 (Sunday). Because the rules are written out, the expected values don't depend on
// the zone files of the machine.
constexpr const char* UTC = "UTC0";
constexpr const char* CET = "CET-1CEST,M3.5.0,M10.5.0/3";  // EU rules: +0100, summer +0200
constexpr const char* PST = "PST8PDT,M4.1.0,M10.5.0";  // US rules of 1987 to 2006

// Each test picks its time zone and, when it reads "now", a fixed clock.
class Dates : public ::testing::Test {
protected:
    // The clock is a setting of the whole module, so a fake one left in place would reach the next
    // test.
    void TearDown() override { date_clock_set(nullptr); }
    // Built anew for each test, since Google Test makes a fresh fixture every time. Tests that
    // never call TimeZone::set rely on it.
    TimeZone zone_{UTC};
};

// 9075 days of 86400 seconds make 784080000, and the remaining 31777 seconds are 08:49:37.
constexpr std::time_t RFC_EXAMPLE = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Julian day number of a date by the standard library's calendar, to check ours against.
int32_t reference_day_number(int32_t date) {
    using namespace std::chrono;
    // 19941106 splits into 19941106 / 10000 = 1994, 199411 % 100 = 11 and 19941106 % 100 = 6.
    year_month_day ymd{year{date / 10000}, month{static_cast<unsigned>(date / 100 % 100)},
                       day{static_cast<unsigned>(date % 100)}};
    // sys_days counts from 1 January 1970, whose Julian day is 2440588; adding that moves the
    // count to the module's scale.
    return static_cast<int32_t>(sys_days{ymd}.time_since_epoch().count() + 2440588);
}
int32_t reference_date(int32_t day_number) {
    using namespace std::chrono;
    // The inverse of reference_day_number: taking off 2440588 gives days since 1970, which the
    // library turns into year, month and day.
    year_month_day ymd{sys_days{days{day_number - 2440588}}};
    return static_cast<int32_t>(int{ymd.year()}) * 10000 + static_cast<int32_t>(unsigned{ymd.month()}) * 100 +
           static_cast<int32_t>(unsigned{ymd.day()});
}

// The rows sit around the leap day and the century rule: 1 March is day 60 in 1900 and 2100 but
// day 61 in 2000, and 31 December 2000 is day 366. Each row is checked in both directions, date to
// day number and back.
TEST_F(Dates, DayNumbersAndCalendarFields) {
    struct Case { int32_t date; int32_t day_number; int32_t weekday; int32_t day_of_year; };
    constexpr Case cases[] = {
        {20000101, 2451545, 6, 1},   {19991231, 2451544, 5, 365}, {19941106, 2449663, 0, 310},
        {20000229, 2451604, 2, 60},  {19000301, 2415080, 4, 60},  {20000301, 2451605, 3, 61},
        {20001231, 2451910, 0, 366}, {16000101, 2305448, 6, 1},   {19700101, 2440588, 4, 1},
        {20380119, 2465443, 2, 19},  {21000301, 2488129, 1, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        EXPECT_EQ(date_to_day_number(c.date), c.day_number);
        EXPECT_EQ(day_number_to_date(c.day_number), c.date);
        EXPECT_EQ(day_of_week(c.date), c.weekday);
        EXPECT_EQ(day_of_year(c.date), c.day_of_year);
    }
    EXPECT_EQ(day_of_year(19991300), 0);  // no month 13
}

// Every day from 1600 to 2400 against the library calendar. Within a year the week number
// steps by one exactly every seven days (for this era on Mondays, as the cycling formula has it).
TEST_F(Dates, EveryDayAgreesWithTheLibraryCalendar) {
    int32_t first = reference_day_number(16000101), last = reference_day_number(24001231);
    // A previous_date of 0 belongs to no year in the range, so the first day takes the new-year
    // branch and is not compared with a week before it.
    int32_t previous_week = 0, previous_date = 0, last_change = 0;
    for (int32_t n = first; n <= last; ++n) {
        int32_t date = reference_date(n);
        // ASSERT rather than EXPECT: the loop covers more than 290,000 days, and one wrong rule
        // would otherwise report a failure for nearly all of them.
        ASSERT_EQ(day_number_to_date(n), date) << n;
        ASSERT_EQ(date_to_day_number(date), n) << date;
        // Julian day numbers run without gaps, so the weekday is a plain remainder: 2451545 + 1
        // leaves 6 when divided by 7, and 1 January 2000 was a Saturday.
        ASSERT_EQ(day_of_week(date), (n + 1) % 7) << date;
        int32_t week = week_number(date);
        // The step from one year to the next is not checked. Clearing last_change also frees the
        // first change of the new year from the seven-day spacing.
        if (previous_date / 10000 != date / 10000) {
            last_change = 0;
        } else if (week != previous_week) {
            ASSERT_EQ(week, previous_week + 1) << date;
            // 0 means that no change has been seen in this year yet, so there is no distance to
            // measure.
            if (last_change) {
                ASSERT_EQ(n - last_change, 7) << date;
            }
            last_change = n;
        } else if (last_change) {
            // Catches a change that comes late: on the seventh day after the last one the number
            // must have moved, which would take the branch above.
            ASSERT_LT(n - last_change, 7) << date;
        }
        previous_week = week;
        previous_date = date;
    }
    EXPECT_EQ(week_number(20250105), week_number(20250104));   // Sunday: same week
    EXPECT_EQ(week_number(20250106), week_number(20250105) + 1);  // Monday: a new week
}

// 1900 and 2100 divide by 100 but not by 400, while 2000 and 2400 divide by both; 1996 and 1999
// are the ordinary cases.
TEST_F(Dates, LeapYears) {
    struct Case { int32_t year; bool leap; };
    constexpr Case cases[] = {{1900, false}, {2000, true}, {1996, true}, {1999, false}, {2100, false}, {2400, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(is_leap_year(c.year), c.leap);
    }
}

TEST_F(Dates, TimesAndHundredths) {
    struct Case { int32_t time; int32_t hundredths; };
    // Times are written without leading zeros, since a leading 0 would make the literal octal.
    // 8493700 is 08:49:37.00, that is 8 * 360000 + 49 * 6000 + 3700 = 3177700. The time 10000 is
    // one minute, so 6000 hundredths, and 23595999 gives the last hundredth of a day,
    // HUNDREDTHS_PER_DAY - 1.
    constexpr Case cases[] = {{0, 0}, {8493700, 3177700}, {23595999, 8639999}, {1, 1}, {100, 100}, {10000, 6000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(time_to_hundredths(c.time), c.hundredths);
        EXPECT_EQ(hundredths_to_time(c.hundredths), c.time);
    }
}

TEST_F(Dates, AddAndSubtract) {
    struct Case { int32_t date, time; bool subtract; int32_t days, hundredths; int32_t out_date, out_time; const char* what; };
    // No row has date and time both 0, which would start from the clock instead. In the leap-day
    // row, 28 February 23:00 plus a day and 360000 hundredths (one hour) reaches 24:00 on the
    // 29th, which must come out as 1 March at 0.
    constexpr Case cases[] = {
        {19991231, 23595999, false, 0, 1, 20000101, 0, "one hundredth past midnight of a year end"},
        {20000101, 0, true, 0, 1, 19991231, 23595999, "one hundredth back over a year end"},
        {20000228, 23000000, false, 1, 360000, 20000301, 0, "leap day and an hour"},
        {19000228, 12000000, false, 1, 0, 19000301, 12000000, "1900 has no leap day"},
        {20240101, 0, false, 366, 0, 20250101, 0, "a leap year of days"},
        {20000101, 0, false, 0, 3 * HUNDREDTHS_PER_DAY + 1, 20000104, 1, "several days of hundredths"},
        {20000301, 0, true, 1, 0, 20000229, 0, "back to a leap day"},
        {20000101, 12000000, true, 365, 0, 19990101, 12000000, "a year back"},
        {20000101, 1, false, 0, -2, 19991231, 23595999, "adding a negative time borrows a day"},
        {19991231, 23595999, true, 0, -1, 20000101, 0, "subtracting a negative time carries a day"},
        {20000101, 0, true, 0, 2 * HUNDREDTHS_PER_DAY, 19991230, 0, "two days of hundredths back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both operations write their result back through the references, so they work on copies
        // of the constant row.
        int32_t date = c.date, time = c.time;
        if (c.subtract)
            date_time_subtract(date, time, c.days, c.hundredths);
        else
            date_time_add(date, time, c.days, c.hundredths);
        EXPECT_EQ(date, c.out_date);
        EXPECT_EQ(time, c.out_time);
    }
}

TEST_F(Dates, AddFromNothingStartsNow) {
    TimeZone::set(CET);
    fake_clock_at(RFC_EXAMPLE);  // 09:49:37 local
    int32_t date = 0, time = 0;
    date_time_add(date, time, 0, 100);
    EXPECT_EQ(date, 19941106);
    EXPECT_EQ(time, 9493800);
    // The first call left its result in both variables. Without this reset the subtraction would
    // start from 09:49:38 instead of from the clock.
    date = 0;
    time = 0;
    date_time_subtract(date, time, 1, 0);
    EXPECT_EQ(date, 19941105);
    EXPECT_EQ(time, 9493700);
}

TEST_F(Dates, Difference) {
    int32_t days = 0, hundredths = 0;
    // The two moments are one hundredth apart, yet the result is 1 day and -8639999: days and
    // times are subtracted separately, and a caller must add the parts up, 8640000 - 8639999 = 1.
    date_time_difference(20000101, 0, 19991231, 23595999, days, hundredths);
    EXPECT_EQ(days, 1);
    EXPECT_EQ(hundredths, -8639999);  // not normalised
    date_time_difference(19991231, 1200, 20000301, 100, days, hundredths);
    EXPECT_EQ(days, -61);
    EXPECT_EQ(hundredths, 1100);
}

TEST_F(Dates, NowFutureAndPast) {
    TimeZone::set(CET);
    fake_clock_at(RFC_EXAMPLE);
    EXPECT_EQ(today_date(), 19941106);
    EXPECT_EQ(now_time(), 9493700);
    struct Case { int32_t date, time; bool future, past; };
    // The present moment itself is neither future nor past. One hundredth either way decides it on
    // the same day, but on another day the date alone counts: tomorrow at 0 is future although its
    // time is smaller.
    constexpr Case cases[] = {
        {19941106, 9493700, false, false}, {19941106, 9493701, true, false}, {19941106, 9493699, false, true},
        {19941107, 0, true, false},        {19941105, 23595999, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.date) + " " + std::to_string(c.time));
        EXPECT_EQ(date_time_is_future(c.date, c.time), c.future);
        EXPECT_EQ(date_time_is_past(c.date, c.time), c.past);
    }
}

TEST_F(Dates, TimerConversions) {
    EXPECT_EQ(local_to_timer(19941106, 8493799), RFC_EXAMPLE);  // hundredths ignored
    // A timer of 0 stands for "none" and so gives date 0, not 19700101.
    EXPECT_EQ(timer_to_local_date(0), 0);
    EXPECT_EQ(timer_to_local_time(0), 0);
    EXPECT_EQ(timer_to_gmt_date(0), 0);
    // The value exceeds 2147483647, so it passes only where time_t is wider than 32 bits.
    EXPECT_EQ(local_to_timer(20400101, 0), std::time_t{2208988800});  // past 2038

    TimeZone::set(CET);
    EXPECT_EQ(local_to_timer(19941106, 9493700), RFC_EXAMPLE);
    EXPECT_EQ(timer_to_local_date(RFC_EXAMPLE), 19941106);
    EXPECT_EQ(timer_to_local_time(RFC_EXAMPLE), 9493700);
    EXPECT_EQ(timer_to_gmt_date(RFC_EXAMPLE), 19941106);
    EXPECT_EQ(timer_to_gmt_time(RFC_EXAMPLE), 8493700);

    int32_t date = 0, time = 0;
    local_to_gmt(19940101, 30000, date, time);  // 00:03 local is 23:03 GMT the day before
    EXPECT_EQ(date, 19931231);
    EXPECT_EQ(time, 23030000);
}

TEST_F(Dates, GmtToLocalAcrossDaylightSaving) {
    TimeZone::set(CET);
    struct Case { int32_t gmt_date, gmt_time, date, time; const char* what; };
    // In 1994 the zone changes at 01:00 GMT on 27 March and 30 October. In spring, 00:30 GMT is
    // 01:30 local and 01:30 GMT is 03:30, skipping an hour. In autumn both are 02:30 local, so two
    // GMT times share one local time and the conversion can't be undone there.
    constexpr Case cases[] = {
        {19941106, 8493700, 19941106, 9493700, "winter"},
        {19940701, 12000000, 19940701, 14000000, "summer"},
        {19940327, 300000, 19940327, 1300000, "before the spring change"},
        {19940327, 1300000, 19940327, 3300000, "after the spring change"},
        {19941030, 300000, 19941030, 2300000, "before the autumn change"},
        {19941030, 1300000, 19941030, 2300000, "after the autumn change"},
        {19931231, 23300000, 19940101, 300000, "over a year end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // -1 is no expected result, so a call that stored nothing would show up.
        int32_t date = -1, time = -1;
        gmt_to_local(c.gmt_date, c.gmt_time, date, time);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
    }
}

TEST_F(Dates, ZoneString) {
    struct Case { const char* tz; std::time_t now; const char* zone; };
    // 773064000 is 1 July 1994 12:00 GMT, so the same zone appears with its winter and its summer
    // offset.
    const Case cases[] = {
        {UTC, RFC_EXAMPLE, "+0000"},        {CET, RFC_EXAMPLE, "+0100"},     {CET, 773064000, "+0200"},
        {PST, RFC_EXAMPLE, "-0800"},        {"IST-5:30", RFC_EXAMPLE, "+0530"},
        {"NST3:30", RFC_EXAMPLE, "-0330"},  {"XXX0:30", RFC_EXAMPLE, "-0030"},  // sign kept under an hour
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        TimeZone::set(c.tz);
        fake_clock_at(c.now);
        EXPECT_STREQ(zone_string(), c.zone);
    }
}

TEST_F(Dates, LogTimeString) {
    struct Case { const char* tz; std::time_t now; const char* text; };
    // The PST row crosses to 00:49 on the same day, and 946684799 is the last second of 1999.
    const Case cases[] = {
        {CET, RFC_EXAMPLE, "06/Nov/1994:09:49:37 +0100"},
        {PST, RFC_EXAMPLE, "06/Nov/1994:00:49:37 -0800"},
        {CET, 773064000, "01/Jul/1994:14:00:00 +0200"},  // the offset of the moment shown
        {UTC, 946684799, "31/Dec/1999:23:59:59 +0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TimeZone::set(c.tz);
        fake_clock_at(c.now);
        EXPECT_STREQ(log_time_string(), c.text);
    }
}

TEST_F(Dates, HttpDateString) {
    struct Case { const char* tz; int32_t date, time; const char* text; };
    // The weekday and date in the text belong to the GMT moment: three minutes past midnight in
    // CET on 1 January 2000 must read Friday, 31 December 1999.
    const Case cases[] = {
        {UTC, 19941106, 8493700, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {CET, 19941106, 9493700, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {CET, 19940701, 14000000, "Fri, 01 Jul 1994 12:00:00 GMT"},
        {CET, 20000101, 30000, "Fri, 31 Dec 1999 23:03:00 GMT"},
        {UTC, 20000229, 0, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {UTC, 0, 8493700, "?"},
        {UTC, 100000101, 0, "?"},  // a five-digit year has no HTTP form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.date));
        TimeZone::set(c.tz);
        EXPECT_STREQ(http_date_string(c.date, c.time), c.text);
    }
}

TEST_F(Dates, HttpDateParse) {
    struct Case { const char* tz; const char* text; int32_t date, time; const char* what; };
    // The texts are in GMT and the expected values in the row's zone, hence 08:49:37 becoming
    // 9493700 under CET. Two-digit years turn at 70: 69 is read as 2069 and 70 as 1970.
    const Case cases[] = {
        {CET, "Sun, 06 Nov 1994 08:49:37 GMT", 19941106, 9493700, "RFC 1123"},
        {CET, "Sunday, 06-Nov-94 08:49:37 GMT", 19941106, 9493700, "RFC 850"},
        {CET, "Sun Nov  6 08:49:37 1994", 19941106, 9493700, "asctime"},
        {UTC, "Sun, 06 Nov 1994 08:49:37 GMT; length=1234", 19941106, 8493700, "trailing parameter"},
        {UTC, "Sun,   06 Nov 1994 08:49:37 GMT", 19941106, 8493700, "several blanks"},
        {UTC, "Wednesday, 01-Jan-69 12:00:00 GMT", 20690101, 12000000, "two-digit year 69"},
        {UTC, "Thursday, 01-Jan-70 12:00:00 GMT", 19700101, 12000000, "two-digit year 70"},
        {CET, "Fri, 01 Jul 1994 12:00:00 GMT", 19940701, 14000000, "summer time"},
        {CET, "Sun, 27 Mar 1994 01:30:00 GMT", 19940327, 3300000, "just after the spring change"},
        {UTC, "Tue, 29 Feb 2000 23:59:59 GMT", 20000229, 23595900, "leap day"},
        {UTC, "Sun, 06 Nov 1994 08:49 GMT", 19941106, 8490000, "no seconds: counts 0"},
        {UTC, "Sunday, 06-Nov-94-and-then-some-very-long-word-that-goes-on-and-on-and-on-beyond-fifty 08:49:37",
         19941106, 8493700, "RFC 850 word longer than 49 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimeZone::set(c.tz);
        int32_t date = -1, time = -1;
        EXPECT_TRUE(http_date_parse(c.text, date, time));
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
    }
}

TEST_F(Dates, HttpDateParseRefusesOnlyTextsWithoutSpace) {
    int32_t date = -1, time = -1;
    EXPECT_FALSE(http_date_parse("Sun,06-Nov-94", date, time));
    EXPECT_FALSE(http_date_parse("", date, time));
    EXPECT_FALSE(http_date_parse(nullptr, date, time));
    // Checked after all three refusals, so none of them may have stored anything.
    EXPECT_EQ(date, -1);
    EXPECT_EQ(time, -1);

    // Malformed texts from clients give some value, never a fault.
    std::string long_month = "Sun, 06 " + std::string(300, 'N') + " 1994 08:49:37 GMT";
    // Gives the parser a day number of 300 digits followed by a month word of 300 letters.
    std::string long_word = "Sunday, " + std::string(300, '9') + "-" + std::string(300, 'x');
    const char* malformed[] = {
        "Sun, ",  "Sun, 06",  "Sun, 0", "x a-",   "Sun Nov",  "Sun, 99999999999999 Nov 99999999999 99999:99:99 GMT",
        "Sun, -2147483648 Jan -99999999999 -1:-1:-1", "Sunday, 06-", "Sunday, 06-Nov", "Sun, 06 Foo 1994 08:49:37 GMT",
        long_month.c_str(), long_word.c_str(),
    };
    // Each of these texts holds a space, which is all http_date_parse needs to return true. The
    // stored values are meaningless and are not compared.
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(http_date_parse(text, date, time));
    }
}

TEST_F(Dates, HttpDateParseExactTakesOnlyTheThreeFormsInRange) {
    TimeZone::set(UTC);
    struct Case { const char* text; int32_t date; int32_t time; };
    // 16 November 1994 was a Wednesday, yet "Sun" is accepted: the weekday must be a real name, as
    // the refused "Xyz" shows, but it need not match the date.
    const Case good[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 19941106, 8493700},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 19941106, 8493700},
        {"Sun Nov  6 08:49:37 1994", 19941106, 8493700},
        {"Sun Nov 16 08:49:37 1994", 19941116, 8493700},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 20000229, 23595900},
        {"Sat, 29 Oct 1994 19:43:31 GMT; length=34343", 19941029, 19433100},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        int32_t date = -1, time = -1;
        ASSERT_TRUE(http_date_parse_exact(c.text, date, time));
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
    }
    // Most rows spoil one detail of a valid form: a day the month lacks, a time out of range, a
    // year before 1970, a missing leading zero or asctime's missing second blank. "08:49 GMT" is
    // refused here although http_date_parse takes it with 0 seconds.
    const char* bad[] = {
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 99 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 99999 08:49:37 GMT",
        "Sun, 29 Feb 1900 08:49:37 GMT", "Sun, 31 Apr 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT", "Sun, 06 Nov 1994 08:49 GMT",    "Sun, 06 Nov 1969 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT x", "Sunday, 06-Nov-1994 08:49:37 GMT", "Sun, 06-Nov-94 08:49:37 GMT",
        "Sun Nov 6 08:49:37 1994", "Sun Nov  6 08:49:37 94", "", "Sun,", "1994-11-06T08:49:37Z",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        int32_t date = -1, time = -1;
        EXPECT_FALSE(http_date_parse_exact(text, date, time));
        // A refusal must leave the caller's date as it was.
        EXPECT_EQ(date, -1);
    }
    int32_t date = -1, time = -1;
    EXPECT_FALSE(http_date_parse_exact(nullptr, date, time));
}

TEST_F(Dates, HttpDateRoundTrip) {
    TimeZone::set(CET);
    struct Case { int32_t date, time; };
    // The times carry no hundredths, because the text has none to bring back. 01:00 on 30 October
    // comes before the repeated hour from 02:00 to 03:00, in which a local time could return as
    // the other of its two moments. The last row lies beyond the 32-bit limit of January 2038.
    constexpr Case cases[] = {{19941106, 9493700}, {19940701, 14000000}, {20000229, 0},
                              {19940327, 3300000}, {19941030, 1000000},  {20381231, 23595900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        // The text lies in the static buffer of http_date_string and must be used before that
        // function is called again, including in the failure messages below.
        const char* text = http_date_string(c.date, c.time);
        int32_t date = 0, time = 0;
        ASSERT_TRUE(http_date_parse(text, date, time)) << text;
        EXPECT_EQ(date, c.date) << text;
        EXPECT_EQ(time, c.time) << text;
    }
}

TEST_F(Dates, PinZoneKeepsAGivenZone) {
    TimeZone::set(CET);
    dates_pin_zone();
    EXPECT_STREQ(std::getenv("TZ"), CET);
    // The first call had to leave the given zone alone; only with TZ removed does the second call
    // have something to set.
    unsetenv("TZ");
    dates_pin_zone();
    EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
}

TEST_F(Dates, MonthNumber) {
    // Starts at 1 because month_names[0] is the empty string, which is tested below as an unknown
    // month.
    for (int m = 1; m <= 12; ++m) EXPECT_EQ(month_number(month_names[m]), m);
    // The whole text must match: a prefix, a longer word, a trailing blank or another case all
    // give -1.
    for (const char* text : {"nov", "NOV", "Nove", "No", "", "Nov "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(month_number(text), -1);
    }
    EXPECT_EQ(month_number(nullptr), -1);
}

}  // namespace

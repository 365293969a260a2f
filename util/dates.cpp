// Dates, times, calendar time and the HTTP date forms; see util/dates.h.
#include "util/dates.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/strings.h"

// Slot 0 is empty so that a month number from 1 to 12 is the index; code holding a `tm_mon` has to
// add one.
const char* const month_names[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday is 0, matching the result of `day_of_week`.
const char* const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

std::time_t system_clock() { return std::time(nullptr); }
// Every reading of the current time in this code goes through this pointer, so replacing it moves
// the log time, the zone and the past and future tests together.
date_clock clock_source = system_clock;

// Counts for a common year; `day_of_year` adds the leap day itself.
constexpr int32_t days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Out-of-range values are meaningless but must not be undefined: the wide results are
// narrowed modulo 2^32 as C++20 defines it.
constexpr int32_t narrow(int64_t value) { return static_cast<int32_t>(value); }

// A date is the decimal number YYYYMMDD, so 19941106 splits into 1994, 11 and 6. Such numbers
// compare in calendar order, which the past and future tests rely on.
constexpr int32_t date_year(int32_t date) { return date / 10000; }
constexpr int32_t date_month(int32_t date) { return date / 100 % 100; }
constexpr int32_t date_day(int32_t date) { return date % 100; }

// `tm_year` is widened first, because multiplying a large year by 10000 would overflow an int.
int32_t date_of(const std::tm& tm) {
    return narrow((int64_t{tm.tm_year} + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}
// Gives HHMMSScc with the hundredths always zero: 08:49:37 becomes 8493700.
int32_t time_of(const std::tm& tm) { return ((tm.tm_hour * 100 + tm.tm_min) * 100 + tm.tm_sec) * 100; }

// The inverse of `date_of` and `time_of`, except that hundredths are dropped. Fields are not
// checked here; `mktime` and `timegm` normalise them later. The -1 lets `mktime` work out whether
// summer time applies, and a caller working in GMT must set it to 0.
std::tm broken_down(int32_t date, int32_t time) {
    std::tm tm{};
    tm.tm_year = date_year(date) - 1900;
    tm.tm_mon = date_month(date) - 1;
    tm.tm_mday = date_day(date);
    tm.tm_hour = time / 1000000;
    tm.tm_min = time / 10000 % 100;
    tm.tm_sec = time / 100 % 100;
    tm.tm_isdst = -1;
    return tm;
}

// The current local date and time from one reading of the clock, so that the two agree
// across midnight. False when the clock cannot be converted.
bool now_local(std::tm& tm) {
    std::time_t now = clock_source();
    return localtime_r(&now, &tm) != nullptr;
}

// Zeros stand for a clock that could not be converted; both are set together, so a caller never
// sees half a result.
void now_date_time(int32_t& date, int32_t& time) {
    std::tm tm;
    if (now_local(tm)) {
        date = date_of(tm);
        time = time_of(tm);
    } else {
        date = 0;
        time = 0;
    }
}

// Five characters and a zero: sign, two digits of hours, two of minutes.
void format_zone(long seconds_east, char* out) {
    // The sign comes from whole minutes, so an offset of less than a minute west still prints as
    // +0000. For -12600 seconds this gives -210 minutes, then 3 hours and 30 minutes: "-0330".
    long minutes = seconds_east / 60;
    out[0] = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    // The remainder keeps the hours to two digits, so each character written below really is a
    // digit.
    long hours = minutes / 60 % 100;
    minutes %= 60;
    out[1] = static_cast<char>('0' + hours / 10);
    out[2] = static_cast<char>('0' + hours % 10);
    out[3] = static_cast<char>('0' + minutes / 10);
    out[4] = static_cast<char>('0' + minutes % 10);
    out[5] = '\0';
}

// Both zero means "start from now". The time is added in hundredths and whole days are carried
// into the day number: 20210309 at 23:00 plus two hours is 8280000 + 720000 = 9000000, one day and
// 360000, so 01:00 on 20210310.
void add_normalised(int32_t& date, int32_t& time, int64_t days, int64_t hundredths) {
    if (date == 0 && time == 0) now_date_time(date, time);
    int64_t day = int64_t{date_to_day_number(date)} + days;
    int64_t h = int64_t{time_to_hundredths(time)} + hundredths;
    int64_t carry = h / HUNDREDTHS_PER_DAY;
    h %= HUNDREDTHS_PER_DAY;
    // Division truncates toward zero, so a negative sum leaves a negative remainder. 01:00 minus
    // two hours gives -360000; adding a day makes it 8280000, which is 23:00, and the borrowed day
    // comes off the carry.
    if (h < 0) {
        h += HUNDREDTHS_PER_DAY;
        --carry;
    }
    date = day_number_to_date(narrow(day + carry));
    time = hundredths_to_time(narrow(h));
}

// Matches exactly three characters in the case used by `month_names`. The search starts at 1 to
// pass over the empty slot.
int month_of(const char* name, std::size_t length) {
    if (length != 3) return -1;
    for (int m = 1; m <= 12; ++m)
        if (std::memcmp(name, month_names[m], 3) == 0) return m;
    return -1;
}

// A reader with the habits of sscanf for the HTTP date forms: a number or a word first skips
// blanks, a literal must come next; after the first failure nothing more is read. Words are
// read in place (never copied), so no length of a client's word can overrun anything.
struct date_scanner {
    // Points into the caller's zero-terminated text; the loops stop at the zero because it is
    // neither blank nor digit.
    const char* p;
    bool failed = false;

    void skip_blanks() {
        while (char_is_blank(*p)) ++p;
    }
    // A decimal number with an optional sign; it saturates far outside any field's range.
    int64_t number() {
        if (failed) return 0;
        skip_blanks();
        // Reads ahead with a copy, so a sign without digits leaves `p` at the start of the failed
        // field.
        const char* q = p;
        bool negative = *q == '-';
        if (*q == '-' || *q == '+') ++q;
        if (!char_is_digit(*q)) {
            failed = true;
            return 0;
        }
        int64_t value = 0;
        // Digits beyond the limit are still consumed but no longer counted. The value stays below
        // 10^10, so the later multiplications for a date fit in 64 bits.
        for (; char_is_digit(*q); ++q)
            if (value < 1000000000) value = value * 10 + (*q - '0');
        p = q;
        return negative ? -value : value;
    }
    // A run of non-blank characters: start in `word`, length in `length`.
    void word(const char*& word, std::size_t& length) {
        // Both results are set before the failure test, so after an earlier failure the caller
        // gets an empty word, which `month_of` turns into -1.
        word = p;
        length = 0;
        if (failed) return;
        skip_blanks();
        const char* q = p;
        while (*q && !char_is_blank(*q)) ++q;
        if (q == p) {
            failed = true;
            return;
        }
        word = p;
        length = static_cast<std::size_t>(q - p);
        p = q;
    }
    // Skips no blanks of its own, so a blank before a colon fails while one after it is passed
    // over by the next `number`.
    void literal(char c) {
        if (failed) return;
        if (*p == c)
            ++p;
        else
            failed = true;
    }
};

// atoi over part of a word: optional sign, then digits; 0 when there are none.
int64_t span_number(const char* text, std::size_t length) {
    std::size_t i = 0;
    bool negative = false;
    // The index moves past the sign inside the comparison, whichever sign it is.
    if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < length && char_is_digit(text[i]); ++i)
        if (value < 1000000000) value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

// Saturates where `narrow` wraps: an absurd year stays at the limit and cannot wrap round into a
// plausible date.
int32_t clamp32(int64_t value) {
    constexpr int64_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value < low ? low : value > high ? high : value);
}

}  // namespace

// Null puts the system clock back.
void date_clock_set(date_clock clock) { clock_source = clock ? clock : system_clock; }

std::time_t current_timer() { return clock_source(); }

// An existing TZ is left alone. `tzset` is called because `localtime_r`, unlike `localtime`, is
// not required to read the variable itself.
void dates_pin_zone() {
    if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 0);
    tzset();
}

// Reads the clock on its own, as does `now_time`. Calling the two in turn can straddle midnight,
// so code that needs a matching pair takes it from `now_date_time`.
int32_t today_date() {
    int32_t date, time;
    now_date_time(date, time);
    return date;
}

int32_t now_time() {
    int32_t date, time;
    now_date_time(date, time);
    return time;
}

bool is_leap_year(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// 20200301 gives 1 + 59 + 1 = 61, as the leap day counts from March on. A month outside 1 to 12
// gives 0 and is never used as an index.
int32_t day_of_year(int32_t date) {
    int32_t month = date_month(date);
    if (month < 1 || month > 12) return 0;
    return date_day(date) + days_before_month[month - 1] + (month > 2 && is_leap_year(date_year(date)) ? 1 : 0);
}

int32_t day_of_week(int32_t date) {
    int64_t y = date_year(date), m = date_month(date), d = date_day(date);
    // The year is taken to begin in March, so the leap day falls at its end and January and
    // February belong to the year before.
    if (m > 2) {
        m -= 2;
    } else {
        m += 10;
        y -= 1;
    }
    int64_t c = y / 100, yy = y % 100;
    // For 19941106 the terms are 6 + 23 - 38 + 23 + 4 + 94 + 77 = 189, a multiple of seven, so
    // Sunday. Adding 77 leaves the remainder unchanged and offsets the negative century term; what
    // is still negative is corrected in the next line.
    int64_t w = (d + (13 * m - 1) / 5 - 2 * c + yy / 4 + c / 4 + yy + 77) % 7;
    return narrow(w < 0 ? w + 7 : w);
}

// `s` shifts the day of the year so that dividing by seven steps on a Monday. In 2021 it is 3:
// 20210103 gives 6 / 7 = 0, 20210104 gives 7 / 7 = 1 and 20210309 gives 71 / 7 = 10. Days before
// the first counted week therefore have number 0.
int32_t week_number(int32_t date) {
    int64_t c = int64_t{date_year(date)} - 1501;
    int64_t s = (365 * c + c / 4 - c / 100 + (c - 300) / 400 - 29867) % 7;
    return narrow((day_of_year(date) + s) / 7);
}

// Gives the Julian day number, so that dates can be added and subtracted as plain integers:
// 19700101 becomes 306 + 25202 + 693960 + 1 + 1721119 = 2440588. Months are counted from March as
// 0, which leaves the leap day last.
int32_t date_to_day_number(int32_t date) {
    int64_t cc = date / 1000000, yy = date / 10000 % 100, mm = date_month(date), dd = date_day(date);
    if (mm > 2) {
        mm -= 3;
    } else {
        mm += 9;
        if (yy > 0) {
            --yy;
        } else {
            // January and February of a century year belong to year 99 of the century before.
            yy = 99;
            --cc;
        }
    }
    return narrow((153 * mm + 2) / 5 + 1461 * yy / 4 + 146097 * cc / 4 + dd + 1721119);
}

// Undoes `date_to_day_number` by peeling off centuries, years, months and days in turn; the two
// must use the same constant offset. 2440588 yields century 19, year 69, month 10 and day 1.
int32_t day_number_to_date(int32_t day_number) {
    int64_t j = int64_t{day_number} - 1721119;
    int64_t y = (4 * j - 1) / 146097;
    j = 4 * j - 1 - 146097 * y;
    int64_t d = j / 4;
    j = (4 * d + 3) / 1461;
    d = 4 * d + 3 - 1461 * j;
    d = (d + 4) / 4;
    int64_t m = (5 * d - 3) / 153;
    d = 5 * d - 3 - 153 * m;
    d = (d + 5) / 5;
    y = 100 * y + j;
    // Months still count from March as 0, so 10 and 11 are January and February of the next
    // calendar year: month 10 of 1969 becomes January 1970.
    if (m < 10) {
        m += 3;
    } else {
        m -= 9;
        ++y;
    }
    return narrow(y * 10000 + m * 100 + d);
}

// Failure is reported as 0, which `timer_to_local_date`, `timer_to_local_time` and
// `timer_to_gmt_date` take to mean "no time".
std::time_t local_to_timer(int32_t date, int32_t time) {
    std::tm tm = broken_down(date, time);
    std::time_t timer = std::mktime(&tm);
    return timer == static_cast<std::time_t>(-1) ? 0 : timer;
}

// A timer of 0 means "not set" and gives 0, while a timer that cannot be converted gives the date
// of the epoch.
int32_t timer_to_local_date(std::time_t timer) {
    if (timer == 0) return 0;
    std::tm tm;
    return localtime_r(&timer, &tm) ? date_of(tm) : 19700101;
}

int32_t timer_to_local_time(std::time_t timer) {
    // Without this test an unset timer would show the zone's offset, such as 1000000 one hour east
    // of Greenwich.
    if (timer == 0) return 0;
    std::tm tm;
    return localtime_r(&timer, &tm) ? time_of(tm) : 0;
}

int32_t timer_to_gmt_date(std::time_t timer) {
    if (timer == 0) return 0;
    std::tm tm;
    if (gmtime_r(&timer, &tm) || localtime_r(&timer, &tm)) return date_of(tm);
    return 19700101;
}

// Needs no test for 0, since the epoch is midnight in GMT and gives 0 anyway.
int32_t timer_to_gmt_time(std::time_t timer) {
    std::tm tm;
    if (gmtime_r(&timer, &tm) || localtime_r(&timer, &tm)) return time_of(tm);
    return 0;
}

// Both results come from one timer, so the date moves along when the shift crosses midnight.
void local_to_gmt(int32_t date, int32_t time, int32_t& gmt_date, int32_t& gmt_time) {
    std::time_t timer = local_to_timer(date, time);
    gmt_date = timer_to_gmt_date(timer);
    gmt_time = timer_to_gmt_time(timer);
}

void gmt_to_local(int32_t gmt_date, int32_t gmt_time, int32_t& date, int32_t& time) {
    std::tm tm = broken_down(gmt_date, gmt_time);
    // GMT has no summer time, so the -1 from `broken_down` is overridden.
    tm.tm_isdst = 0;
    errno = 0;
    std::time_t timer = timegm(&tm);
    // -1 is also the valid timer for the last second of 1969, so only `errno`, cleared just before
    // the call, tells a failure from that moment.
    if ((timer == static_cast<std::time_t>(-1) && errno != 0) || !localtime_r(&timer, &tm)) {
        date = 19700101;
        time = 0;
        return;
    }
    date = date_of(tm);
    time = time_of(tm);
}

// 8493700 becomes 8 * 360000 + 49 * 6000 + 37 * 100 = 3177700, and `hundredths_to_time` turns that
// back.
int32_t time_to_hundredths(int32_t time) {
    int64_t t = time;
    return narrow(t / 1000000 * 360000 + t / 10000 % 100 * 6000 + t / 100 % 100 * 100 + t % 100);
}

int32_t hundredths_to_time(int32_t hundredths) {
    int64_t h = hundredths;
    return narrow(h / 360000 * 1000000 + h / 6000 % 60 * 10000 + h / 100 % 60 * 100 + h % 100);
}

void date_time_add(int32_t& date, int32_t& time, int32_t days, int32_t hundredths) {
    add_normalised(date, time, days, hundredths);
}

void date_time_subtract(int32_t& date, int32_t& time, int32_t days, int32_t hundredths) {
    // Widened before the sign is changed, because the lowest 32-bit value has no positive
    // counterpart.
    add_normalised(date, time, -int64_t{days}, -int64_t{hundredths});
}

// First moment minus second, with days and hundredths taken separately and nothing carried between
// them. 20210310 at 01:00 against 20210309 at 23:00 gives 1 day and -7920000 hundredths, so the
// two must be used together.
void date_time_difference(int32_t date1, int32_t time1, int32_t date2, int32_t time2, int32_t& days,
                          int32_t& hundredths) {
    days = narrow(int64_t{date_to_day_number(date1)} - date_to_day_number(date2));
    hundredths = narrow(int64_t{time_to_hundredths(time1)} - time_to_hundredths(time2));
}

// The present moment is neither future nor past. The clock gives whole seconds, so a time with
// hundredths inside the current second already counts as future.
bool date_time_is_future(int32_t date, int32_t time) {
    int32_t today, now;
    now_date_time(today, now);
    return date > today || (date == today && time > now);
}

bool date_time_is_past(int32_t date, int32_t time) {
    int32_t today, now;
    now_date_time(today, now);
    return date < today || (date == today && time < now);
}

// The text lives in a static buffer that the next call overwrites. A clock that cannot be
// converted gives +0000.
const char* zone_string() {
    static char buffer[8];
    std::tm tm;
    format_zone(now_local(tm) ? tm.tm_gmtoff : 0, buffer);
    return buffer;
}

const char* log_time_string() {
    static char buffer[64];
    // Made once a second (and again when TZ changes): every record of that second has the
    // same text.
    static std::time_t made_for = -1;
    static char made_zone[64];
    std::time_t now = clock_source();
    const char* tz = std::getenv("TZ");
    if (!tz) tz = "";
    // The test of `buffer[0]` matters on the first call: a clock reading of -1 equals the initial
    // `made_for`, yet no text has been made. A TZ too long for `made_zone` is stored cut and never
    // matches, so the text is then simply made afresh each time.
    if (now == made_for && std::strncmp(tz, made_zone, sizeof made_zone) == 0 && buffer[0]) return buffer;
    made_for = now;
    std::snprintf(made_zone, sizeof made_zone, "%s", tz);
    std::tm tm;
    // If the time cannot be converted, the record shows the epoch in GMT instead of unset fields.
    if (localtime_r(&now, &tm) == nullptr) {
        std::time_t epoch = 0;
        gmtime_r(&epoch, &tm);
        tm.tm_gmtoff = 0;
    }
    char zone[8];
    format_zone(tm.tm_gmtoff, zone);
    std::snprintf(buffer, sizeof buffer, "%02d/%s/%04d:%02d:%02d:%02d %s", tm.tm_mday, month_names[tm.tm_mon + 1],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
    return buffer;
}

// Takes local time and prints GMT. The text is static and lasts until the next call.
const char* http_date_string(int32_t date, int32_t time) {
    static char buffer[64];
    int32_t gmt_date, gmt_time;
    local_to_gmt(date, time, gmt_date, gmt_time);
    int32_t weekday = day_of_week(gmt_date), month = date_month(gmt_date), year = date_year(gmt_date);
    // The weekday and month are checked before they index the name tables; a date that could not
    // be converted ends here as "?".
    if (gmt_date <= 0 || weekday < 0 || weekday > 6 || month < 1 || month > 12 || year > 9999) return "?";
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[weekday],
                  date_day(gmt_date), month_names[month], year, gmt_time / 1000000, gmt_time / 10000 % 100,
                  gmt_time / 100 % 100);
    return buffer;
}

// Lenient: it starts at the first space, so the weekday in front is skipped unread, and the shape
// of what follows selects the form. False is returned only for null or for text without a space;
// fields that could not be read stay 0, or -1 for the month, and are normalised by `gmt_to_local`.
// `http_date_parse_exact` is the strict counterpart.
bool http_date_parse(const char* text, int32_t& date, int32_t& time) {
    if (!text) return false;
    const char* space = std::strchr(text, ' ');
    if (!space) return false;
    date_scanner scan{space};
    scan.skip_blanks();
    const char* start = scan.p;

    int64_t year = 0, day = 0, hours = 0, minutes = 0, seconds = 0;
    int month = -1;
    const char* word;
    std::size_t length;
    if (char_is_alpha(start[0])) {
        // asctime: Nov  6 08:49:37 1994
        scan.word(word, length);
        month = month_of(word, length);
        day = scan.number();
        hours = scan.number();
        scan.literal(':');
        minutes = scan.number();
        scan.literal(':');
        seconds = scan.number();
        year = scan.number();
    } else if (start[0] && start[1] && start[2] == '-') {
        // RFC 850: 06-Nov-94 08:49:37 GMT
        scan.word(word, length);
        day = span_number(word, length < 2 ? length : 2);
        // The length is tested first, so the three characters of the month lie within the word.
        if (length >= 6) month = month_of(word + 3, 3);
        int64_t in_century = length > 7 ? span_number(word + 7, length - 7) : 0;
        // Two-digit years turn at 70: 94 is 1994 and 69 is 2069.
        year = (in_century >= 70 ? 1900 : 2000) + in_century;
        hours = scan.number();
        scan.literal(':');
        minutes = scan.number();
        scan.literal(':');
        seconds = scan.number();
    } else {
        // RFC 1123: 06 Nov 1994 08:49:37 GMT
        day = scan.number();
        scan.word(word, length);
        month = month_of(word, length);
        year = scan.number();
        hours = scan.number();
        scan.literal(':');
        minutes = scan.number();
        scan.literal(':');
        seconds = scan.number();
    }
    int32_t gmt_date = clamp32((year * 100 + month) * 100 + day);
    int32_t gmt_time = clamp32(((hours * 100 + minutes) * 100 + seconds) * 100);
    gmt_to_local(gmt_date, gmt_time, date, time);
    return true;
}

int month_number(const char* abbreviation) {
    return abbreviation ? month_of(abbreviation, std::strlen(abbreviation)) : -1;
}

namespace {

// A strict reader of one HTTP date form: every character is where the form puts it.
struct exact_scanner {
    const char* p;
    bool ok = true;

    bool literal(char c) {
        if (ok && *p == c) {
            ++p;
            return true;
        }
        ok = false;
        return false;
    }
    // Exactly `count` digits.
    int digits(int count) {
        int value = 0;
        for (int i = 0; i < count && ok; ++i) {
            if (!char_is_digit(*p)) {
                ok = false;
                return 0;
            }
            value = value * 10 + (*p++ - '0');
        }
        return value;
    }
    // A run of letters, returned with its length.
    std::size_t letters(const char*& word) {
        word = p;
        while (ok && char_is_alpha(*p)) ++p;
        std::size_t length = static_cast<std::size_t>(p - word);
        if (!length) ok = false;
        return length;
    }
    // "HH:MM:SS".
    void clock(int& hours, int& minutes, int& seconds) {
        hours = digits(2);
        literal(':');
        minutes = digits(2);
        literal(':');
        seconds = digits(2);
    }
};

constexpr const char* full_day_names[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                           "Saturday"};

// Lengths must agree, so an abbreviation never passes for a full name or the reverse.
bool is_day_name(const char* word, std::size_t length, bool full) {
    for (int d = 0; d < 7; ++d) {
        const char* name = full ? full_day_names[d] : day_names[d];
        if (std::strlen(name) == length && std::memcmp(word, name, length) == 0) return true;
    }
    return false;
}

// The month must be 1 to 12, as it is used as an index; the caller has already turned away an
// unknown month name.
int32_t days_in_month(int32_t year, int32_t month) {
    static constexpr int32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

}  // namespace

// The opening word selects the form: three letters and a comma, a longer name and a comma, or
// three letters without one. The weekday must be a real name but is not compared with the date.
// `date` and `time` are written only on success.
bool http_date_parse_exact(const char* text, int32_t& date, int32_t& time) {
    if (!text) return false;
    exact_scanner scan{text};
    const char* word = nullptr;
    std::size_t length = scan.letters(word);
    int year = 0, month = -1, day = 0, hours = 0, minutes = 0, seconds = 0;
    if (scan.ok && *scan.p == ',' && length == 3) {
        // RFC 1123: Sun, 06 Nov 1994 08:49:37 GMT
        if (!is_day_name(word, length, false)) return false;
        scan.literal(',');
        scan.literal(' ');
        day = scan.digits(2);
        scan.literal(' ');
        // The month is looked up only while the scan is good, and `p` moves past the three letters
        // only once they have matched.
        month = scan.ok ? month_of(scan.p, 3) : -1;
        if (month < 0) return false;
        scan.p += 3;
        scan.literal(' ');
        year = scan.digits(4);
        scan.literal(' ');
        scan.clock(hours, minutes, seconds);
        scan.literal(' ');
        scan.literal('G');
        scan.literal('M');
        scan.literal('T');
    } else if (scan.ok && *scan.p == ',') {
        // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        if (!is_day_name(word, length, true)) return false;
        scan.literal(',');
        scan.literal(' ');
        day = scan.digits(2);
        scan.literal('-');
        month = scan.ok ? month_of(scan.p, 3) : -1;
        if (month < 0) return false;
        scan.p += 3;
        scan.literal('-');
        int in_century = scan.digits(2);
        year = (in_century >= 70 ? 1900 : 2000) + in_century;
        scan.literal(' ');
        scan.clock(hours, minutes, seconds);
        scan.literal(' ');
        scan.literal('G');
        scan.literal('M');
        scan.literal('T');
    } else if (scan.ok && length == 3) {
        // asctime: Sun Nov  6 08:49:37 1994
        if (!is_day_name(word, length, false)) return false;
        scan.literal(' ');
        month = scan.ok ? month_of(scan.p, 3) : -1;
        if (month < 0) return false;
        scan.p += 3;
        scan.literal(' ');
        // This form pads a one-digit day with a blank, so two blanks in a row announce a single
        // digit.
        if (scan.ok && *scan.p == ' ') {
            ++scan.p;
            day = scan.digits(1);
        } else {
            day = scan.digits(2);
        }
        scan.literal(' ');
        scan.clock(hours, minutes, seconds);
        scan.literal(' ');
        year = scan.digits(4);
    } else {
        return false;
    }
    if (!scan.ok) return false;
    // Old clients add "; length=..." after the date; anything else is not a date.
    while (char_is_blank(*scan.p)) ++scan.p;
    if (*scan.p && *scan.p != ';') return false;
    // 29 February passes only in a leap year. Second 60 is let through for leap seconds, and
    // `timegm` turns it into the start of the next minute.
    if (year < 1970 || day < 1 || day > days_in_month(year, month) || hours > 23 || minutes > 59 || seconds > 60)
        return false;
    // No clamping is needed, as the year has four digits and the other fields were just checked:
    // at most 99991231 and 23596000.
    gmt_to_local((year * 100 + month) * 100 + day, ((hours * 100 + minutes) * 100 + seconds) * 100, date, time);
    return true;
}

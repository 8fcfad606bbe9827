/*
 * Pins the parsers for ISO 8601 UTC times, HTTP dates and Retry-After values, and the two wait
 * formatters, to exact counts of seconds since the epoch or to exact text. A rejected input gives
 * an empty optional, which the tests check through operator bool or has_value. The year window
 * 2000 to 2200 is checked at both edges for all three parsers, since parse_retry_after also
 * accepts an HTTP date.
 */
#include <gtest/gtest.h>

#include "commons/time_formats.hpp"

using namespace std::chrono_literals;
using namespace nuvrel::commons;

TEST(TimeFormats, ParsesTheExchangesTimesAndRejectsTheRest)
{
    EXPECT_EQ(parse_iso8601_utc("2001-09-09T01:46:41Z")->time_since_epoch(), 1000000001s);
    // A one-digit fraction works too: .5 adds 500 ms to 1769415460 s.
    EXPECT_EQ(parse_iso8601_utc("2026-01-26T08:17:40.5Z")->time_since_epoch(), 1769415460500ms);
    EXPECT_EQ(parse_http_date("Mon, 26 Jan 2026 08:17:40 GMT")->time_since_epoch(), 1769415460s);
    // Rejected here: a date without a time, month 13, 30 February, an offset other than Z, a dot
    // with no digits, and a non-digit in the year.
    for (const char* bad :
         {"", "2026-01-26", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
          "2026-01-26T08:17:40+01:00", "2026-01-26T08:17:40.Z", "x026-01-26T08:17:40Z"})
        EXPECT_FALSE(parse_iso8601_utc(bad)) << bad;
    // An unknown month, a zone other than GMT and the long-weekday form with a two-digit year all
    // fail.
    for (const char* bad : {"", "Mon, 26 Foo 2026 08:17:40 GMT", "Mon, 26 Jan 2026 08:17:40 UTC",
                            "Monday, 26-Jan-26 08:17:40 GMT"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;

    const wall_time now(1769415460s);
    EXPECT_EQ(parse_retry_after("30", now), 30s);
    // However long, a number is a wait: the caller holds it to its own limit.
    EXPECT_EQ(parse_retry_after("999999", now), 999999s);
    // Past 999999 the wait is capped at 1000000 s, and a digit string too long for any integer
    // type gets the same cap instead of failing.
    EXPECT_EQ(parse_retry_after("9999999", now), 1000000s);
    EXPECT_EQ(parse_retry_after("99999999999999999999999", now), 1000000s);
    // A date 30 s after now gives 30 s; a date already past gives 0 s rather than a negative wait.
    EXPECT_EQ(parse_retry_after("Mon, 26 Jan 2026 08:18:10 GMT", now), 30s);
    EXPECT_EQ(parse_retry_after("Mon, 26 Jan 2026 08:00:00 GMT", now), 0s);
    EXPECT_FALSE(parse_retry_after("soon", now));
    // Words and a minus sign are both rejected.
    EXPECT_FALSE(parse_retry_after("-5", now));
}

// A time outside the years 2000 to 2200 is none: far out, it would not even fit the clock.
TEST(TimeFormats, TimesOutsideTheSaneYearsAreNoTimes)
{
    // Each row gives the same instant in both formats; is_time says whether both parsers, and
    // parse_retry_after with the HTTP form, accept it.
    const struct {
        const char* iso;
        const char* http;
        bool is_time;
    } cases[] = {
        {"1700-01-01T00:00:00Z", "Fri, 01 Jan 1700 00:00:00 GMT", false},
        {"1969-12-31T23:59:59.999Z", "Wed, 31 Dec 1969 23:59:59 GMT", false},
        {"1999-12-31T23:59:59Z", "Fri, 31 Dec 1999 23:59:59 GMT", false},
        {"2000-01-01T00:00:00Z", "Sat, 01 Jan 2000 00:00:00 GMT", true},
        {"2200-12-31T23:59:59.999999999Z", "Wed, 31 Dec 2200 23:59:59 GMT", true},
        {"2201-01-01T00:00:00Z", "Thu, 01 Jan 2201 00:00:00 GMT", false},
        {"2262-04-11T23:47:17Z", "Fri, 11 Apr 2262 23:47:17 GMT", false},
        {"2262-12-31T23:59:59Z", "Wed, 31 Dec 2262 23:59:59 GMT", false},
        {"9999-12-31T23:59:59.999Z", "Fri, 31 Dec 9999 23:59:59 GMT", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_iso8601_utc(c.iso).has_value(), c.is_time) << c.iso;
        EXPECT_EQ(parse_http_date(c.http).has_value(), c.is_time) << c.http;
        const wall_time now(1769415460s);
        EXPECT_EQ(parse_retry_after(c.http, now).has_value(), c.is_time) << c.http;
    }
    // The edges in numbers: 946684800 s opens 2000, and 7289654399 s is the last second of 2200.
    EXPECT_EQ(parse_iso8601_utc("2000-01-01T00:00:00Z")->time_since_epoch(), 946684800s);
    EXPECT_EQ(parse_http_date("Wed, 31 Dec 2200 23:59:59 GMT")->time_since_epoch(), 7289654399s);
}

TEST(TimeFormats, WaitsReadInSecondsOrInMinutesAndSeconds)
{
    // seconds_text keeps one decimal; 250 ms shows as 0.2 s, not 0.3 s.
    EXPECT_EQ(seconds_text(16s), "16.0 s");
    EXPECT_EQ(seconds_text(250ms), "0.2 s");
    // minutes_text drops partial seconds: 3597.9 s reads 59 min 57 s and 61.001 s reads 1 min 1 s.
    // Minutes are not folded into hours, and a negative wait reads as zero.
    const struct {
        std::chrono::duration<double> wait;
        const char* text;
    } cases[] = {
        {60s, "1 min 0 s"},
        {3597.9s, "59 min 57 s"},
        {3598s, "59 min 58 s"},
        {1h, "60 min 0 s"},
        {61.001s, "1 min 1 s"},
        {90s, "1 min 30 s"},
        {std::chrono::duration<double>(-1), "0 min 0 s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(minutes_text(c.wait), c.text) << c.wait.count();
}

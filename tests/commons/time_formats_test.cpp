#include <gtest/gtest.h>

#include "commons/time_formats.hpp"

using namespace std::chrono_literals;
using namespace nuvrel::commons;

TEST(TimeFormats, ParsesTheExchangesTimesAndRejectsTheRest)
{
    EXPECT_EQ(parse_iso8601_utc("1970-01-01T00:00:01Z")->time_since_epoch(), 1s);
    EXPECT_EQ(parse_iso8601_utc("2026-01-26T08:17:40.5Z")->time_since_epoch(), 1769415460500ms);
    EXPECT_EQ(parse_http_date("Mon, 26 Jan 2026 08:17:40 GMT")->time_since_epoch(), 1769415460s);
    for (const char* bad :
         {"", "2026-01-26", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
          "2026-01-26T08:17:40+01:00", "2026-01-26T08:17:40.Z", "x026-01-26T08:17:40Z"})
        EXPECT_FALSE(parse_iso8601_utc(bad)) << bad;
    for (const char* bad : {"", "Mon, 26 Foo 2026 08:17:40 GMT", "Mon, 26 Jan 2026 08:17:40 UTC",
                            "Monday, 26-Jan-26 08:17:40 GMT"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;

    const wall_time now(1769415460s);
    EXPECT_EQ(parse_retry_after("30", now), 30s);
    EXPECT_EQ(parse_retry_after("Mon, 26 Jan 2026 08:18:10 GMT", now), 30s);
    EXPECT_EQ(parse_retry_after("Mon, 26 Jan 2026 08:00:00 GMT", now), 0s);
    EXPECT_FALSE(parse_retry_after("soon", now));
    EXPECT_FALSE(parse_retry_after("-5", now));
}

TEST(TimeFormats, WaitsReadInSecondsOrInMinutesAndSeconds)
{
    EXPECT_EQ(seconds_text(16s), "16.0 s");
    EXPECT_EQ(seconds_text(250ms), "0.2 s");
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

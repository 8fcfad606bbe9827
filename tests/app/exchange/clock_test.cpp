#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app/exchange/clock.hpp"

using namespace std::chrono_literals;
using nuvrel::commons::wall_time;

TEST(ExchangeClock, LearnsTheOffsetAndWarnsOncePerMove)
{
    ExchangeClock clock;
    const wall_time local(1769415460s);
    EXPECT_EQ(clock.now(local), local);
    EXPECT_TRUE(clock.take_warning().empty());

    // The exchange is two minutes ahead; its Date header is cut to the second.
    clock.observe_date("Mon, 26 Jan 2026 08:19:40 GMT", local);
    EXPECT_EQ(*clock.offset(), 120500ms);
    const auto warning = clock.take_warning();
    EXPECT_NE(warning.find("The local clock is 120.5 s behind the exchange's clock"),
              std::string::npos)
        << warning;
    EXPECT_TRUE(clock.take_warning().empty());

    // The welcome refines it, and a later Date that agrees keeps the finer value.
    clock.observe_timestamp(local + 120200ms, local);
    clock.observe_date("Mon, 26 Jan 2026 08:19:40 GMT", local);
    EXPECT_EQ(*clock.offset(), 120200ms);
    EXPECT_TRUE(clock.take_warning().empty());

    // A move of more than 5 s warns again; now the local clock is ahead.
    clock.observe_timestamp(local - 120s, local);
    EXPECT_NE(clock.take_warning().find("120.0 s ahead of the exchange's clock"),
              std::string::npos);
    EXPECT_EQ(clock.now(local), local - 120s);

    ExchangeClock close;
    close.observe_timestamp(local + 4s, local);
    EXPECT_TRUE(close.take_warning().empty());
}

TEST(ExchangeClock, AClockMoreThanADayOffIsNotBelievedAndSaysSoOnce)
{
    const wall_time local(1769415460s); // Mon, 26 Jan 2026 08:17:40 GMT
    const struct {
        const char* name;
        std::function<void(ExchangeClock&)> observe;
        const char* says;
    } cases[] = {
        {"a Date 10 days ahead",
         [&](ExchangeClock& c) { c.observe_date("Thu, 05 Feb 2026 08:17:40 GMT", local); },
         "The exchange's clock reads 10.0 days ahead of the local clock."},
        {"a welcome 2 days behind",
         [&](ExchangeClock& c) { c.observe_timestamp(local - 48h, local); },
         "The exchange's clock reads 2.0 days behind the local clock."},
        // Not a time at all: nothing to believe or to say.
        {"a Date of 1700",
         [&](ExchangeClock& c) { c.observe_date("Fri, 01 Jan 1700 00:00:00 GMT", local); }, ""},
        {"a Date of 9999",
         [&](ExchangeClock& c) { c.observe_date("Fri, 31 Dec 9999 23:59:59 GMT", local); }, ""},
    };
    for (const auto& c : cases) {
        ExchangeClock clock;
        c.observe(clock);
        EXPECT_FALSE(clock.offset()) << c.name;
        // Requests are signed on the local clock, their expiry a minute ahead of it.
        EXPECT_EQ(clock.now(local), local) << c.name;
        const auto warning = clock.take_warning();
        if (*c.says == '\0') {
            EXPECT_EQ(warning, "") << c.name;
            continue;
        }
        EXPECT_EQ(warning.find(c.says), 0u) << c.name << ": " << warning;
        EXPECT_NE(warning.find("A difference of more than a day is not believed: requests are "
                               "signed on the local clock"),
                  std::string::npos)
            << warning;
        c.observe(clock);
        EXPECT_EQ(clock.take_warning(), "") << c.name;
    }

    // A clock believed before stays as it was.
    ExchangeClock clock;
    clock.observe_timestamp(local + 3s, local);
    clock.observe_timestamp(local + 36h, local);
    EXPECT_EQ(clock.offset(), std::chrono::nanoseconds(3s));
    EXPECT_NE(clock.take_warning().find("1.5 days ahead of the local clock"), std::string::npos);
    // Exactly a day is still believed.
    clock.observe_timestamp(local - 24h, local);
    EXPECT_EQ(clock.offset(), std::chrono::nanoseconds(-24h));
}

// A date in Retry-After is measured on the exchange's clock: against the Date header of the
// same answer, or against the offset learnt before when the answer has none.
TEST(ExchangeClock, RetryAfterIsMeasuredOnTheExchangesClock)
{
    const wall_time local(1769415460s); // Mon, 26 Jan 2026 08:17:40 GMT
    const struct {
        const char* name;
        std::optional<std::chrono::seconds> learnt_offset;
        const char* retry_after;
        const char* date;
        std::optional<std::chrono::milliseconds> wait;
    } cases[] = {
        {"seconds", {}, "120", "", 120s},
        {"seconds, exchange 10 days ahead", {}, "120", "Thu, 05 Feb 2026 08:17:40 GMT", 120s},
        {"date", {}, "Mon, 26 Jan 2026 08:18:40 GMT", "Mon, 26 Jan 2026 08:17:40 GMT", 60s},
        {"date, no Date header", {}, "Mon, 26 Jan 2026 08:18:40 GMT", "", 60s},
        {"date, exchange 10 days ahead",
         {},
         "Thu, 05 Feb 2026 08:18:40 GMT",
         "Thu, 05 Feb 2026 08:17:40 GMT",
         60s},
        {"date, exchange 2 min behind",
         {},
         "Mon, 26 Jan 2026 08:16:40 GMT",
         "Mon, 26 Jan 2026 08:15:40 GMT",
         60s},
        {"date, offset learnt, no Date header", 120s, "Mon, 26 Jan 2026 08:20:40 GMT", "", 60s},
        {"date, offset learnt, Date of 1700", 120s, "Mon, 26 Jan 2026 08:20:40 GMT",
         "Fri, 01 Jan 1700 00:00:00 GMT", 60s},
        {"date already past",
         {},
         "Mon, 26 Jan 2026 08:17:00 GMT",
         "Mon, 26 Jan 2026 08:17:40 GMT",
         0s},
        {"date of 9999", {}, "Fri, 31 Dec 9999 23:59:59 GMT", "Mon, 26 Jan 2026 08:17:40 GMT", {}},
    };
    for (const auto& c : cases) {
        ExchangeClock clock;
        if (c.learnt_offset)
            clock.observe_timestamp(local + *c.learnt_offset, local);
        EXPECT_EQ(clock.retry_after(c.retry_after, c.date, local), c.wait) << c.name;
    }
}

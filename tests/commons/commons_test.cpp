/*
 * Checks the commons helpers against fixed inputs: trimming trailing whitespace, hex encoding, UTC
 * timestamps with milliseconds, and what an exception keeps from its constructor arguments. The
 * trim and hex tests run tables, and a failure names the input that caused it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commons/commons.hpp"
#include "commons/exception.hpp"

using namespace std::string_literals;
using gmt_time = nuvrel::commons::wall_time;

TEST(Rtrims, RemovesOnlyTrailingWhitespace)
{
    // The s-literal keeps the embedded NUL, so rtrims must work on the full std::string length and
    // not stop at the first zero byte.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"word", "word"},
        {"word ", "word"},
        {"  lead", "  lead"},
        {"in ner", "in ner"},
        {"tail \t\n\v\f\r", "tail"},
        {" \t\r\n", ""},
        {"a\0 "s, "a\0"s},
        {"\xa0", "\xa0"}, // not whitespace in the "C" locale
    };
    for (const auto& c : cases)
        EXPECT_EQ(nuvrel::commons::rtrims(c.in), c.out) << '"' << c.in << '"';
}

TEST(Hexify, TwoDigitsPerByteUpperCaseByDefault)
{
    using nuvrel::commons::hex_case;
    const struct {
        std::string in, upper, lower;
    } cases[] = {
        {"", "", ""},
        {"abc", "616263", "616263"},
        {"\x00\xff"s, "00FF", "00ff"},
        {"\x00\xab\x0f\x10"s, "00AB0F10", "00ab0f10"},
        {"\x01\x23\x45\x67\x89\xab\xcd\xef"s, "0123456789ABCDEF", "0123456789abcdef"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nuvrel::commons::hexify(c.in), c.upper);
        EXPECT_EQ(nuvrel::commons::hexify(c.in, hex_case::upper), c.upper);
        EXPECT_EQ(nuvrel::commons::hexify(c.in, hex_case::lower), c.lower);
    }
    // 32 equal bytes give 64 digits, two per byte whatever the value.
    EXPECT_EQ(nuvrel::commons::hexify(std::string(32, '\x5a')).size(), 64u);
}

TEST(GmtTimestamp, MillisecondsAlwaysThreeDigits)
{
    using namespace std::chrono;
    const gmt_time base = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;
    EXPECT_EQ(nuvrel::commons::time_point_to_gmt_timestamp(base), "2024-01-02T03:04:05.000Z");
    EXPECT_EQ(nuvrel::commons::time_point_to_gmt_timestamp(base + 7ms), "2024-01-02T03:04:05.007Z");
    // 999999999 ns is just under a second and still reads .999, so the fraction is truncated, not
    // rounded up into the next second.
    EXPECT_EQ(nuvrel::commons::time_point_to_gmt_timestamp(base + 999999999ns),
              "2024-01-02T03:04:05.999Z");
    // A default-constructed time point is the epoch itself.
    EXPECT_EQ(nuvrel::commons::time_point_to_gmt_timestamp(gmt_time{}), "1970-01-01T00:00:00.000Z");
}

TEST(Exception, TraceStartsWithTheGivenLocation)
{
    const nuvrel::exception located("boom", "here()");
    EXPECT_STREQ(located.what(), "boom");
    EXPECT_EQ(located.stacktrace, std::vector<std::string>{"here()"});
    EXPECT_TRUE(located.original_message.empty());

    // An empty location leaves the trace empty rather than holding one empty entry.
    const nuvrel::exception nowhere("boom", "");
    EXPECT_TRUE(nowhere.stacktrace.empty());
}

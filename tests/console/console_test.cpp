/*
 * Tests the console layer: how style codes become escape sequences, how wrap lays text out in
 * columns, the timestamp format, the exact bytes of log, error and exception entries, the journal
 * priority prefix and journal detection, and that concurrent callers never interleave entries.
 * Output is checked by capturing standard output. A timestamp is either made fixed, by setting TZ
 * to UTC and passing a time, or masked where the current time is printed. The Timestamp fixture
 * restores TZ afterwards because the environment is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "console/console.hpp"
#include "tests/support/stdout_capture.hpp"

namespace console = nuvrel::console;
using nuvrel::testing::mask_timestamps;
using nuvrel::testing::StdoutCapture;

namespace {

// The escape sequences that expected outputs are built from: reset, bright white text, and bright
// white on red for the error banner.
const std::string R = "\033[0m";
const std::string WHITE = "\033[97m";
const std::string BANNER = "\033[41;97m";

// Runs write while a StdoutCapture exists and returns what its text() holds afterwards.
template <typename F>
std::string captured(F&& write)
{
    StdoutCapture capture;
    write();
    return capture.text();
}

} // namespace

TEST(Style, JoinsCodesIntoOneSequence)
{
    // An empty list yields the reset sequence; several codes are joined with ';' inside one
    // sequence, as in 41;97.
    EXPECT_EQ(console::style_sequence({}), R);
    EXPECT_EQ(console::style_sequence({console::FG_BRIGHT_WHITE}), WHITE);
    EXPECT_EQ(console::style_sequence({console::BG_RED, console::FG_BRIGHT_WHITE}), BANNER);
    // style writes that same sequence to standard output.
    EXPECT_EQ(captured([] {
                  console::style({console::BG_RED, console::FG_BRIGHT_WHITE});
              }),
              BANNER);
}

// What NO_COLOR leaves of an entry: the text, without a single escape byte.
TEST(WithoutStyles, RemovesEveryEscapeSequenceAndNothingElse)
{
    // A '[' without ESC is plain text, an unfinished sequence at the very end is dropped, and an
    // ESC not followed by '[' stays.
    const struct {
        std::string styled;
        std::string plain;
    } cases[] = {
        {"", ""},
        {"plain text [0m", "plain text [0m"},
        {R + "a" + R, "a"},
        {"\n " + BANNER + " ERROR " + R + " x\n", "\n  ERROR  x\n"},
        {WHITE + "\n " + WHITE + R, "\n "},
        {"\033[1;2;3;4;5;6;7;8;9mbold", "bold"},
        {"cut \033[", "cut "},
        {"lone \033 escape", "lone \033 escape"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console::without_styles(c.styled), c.plain) << c.styled;
}

// One wrap call and its expected bytes: indent spaces, wrap width, style codes, whether the first
// line skips its indent, and whether text past the first line is kept.
struct WrapCase {
    const char* name;
    std::string text;
    std::uint8_t indent;
    std::uint8_t width;
    console::styles_t styles;
    bool skip_first_indent;
    bool full_text;
    std::string expected;
};

TEST(Wrap, Layouts)
{
    const std::string a90(90, 'a');
    const std::string x96(96, 'x');
    const std::string x97(97, 'x');
    // Each line is built as indent, then the style sequence (reset when there are no styles), then
    // text. A word that would pass the width moves to the next line, and the space before it stays
    // at the end of the old line. With width 96, ninety a's, a space and five b's make exactly 96
    // columns and stay together; a sixth b makes 97, so the b's wrap. A carriage return starts a
    // new line and restyles it.
    const WrapCase cases[] = {
        {"three words", "abc def ghi", 2, 7, {}, false, true, "  " + R + "abc def \n  ghi" + R},
        {"empty text keeps its frame", "", 2, 96, {"97"}, false, true, "  " + WHITE + R},
        {"carriage return resets and restyles",
         "ab\rcd",
         1,
         96,
         {"97"},
         false,
         true,
         " " + WHITE + "ab" + R + "\n " + WHITE + "cd" + R},
        {"trailing carriage return adds no line", "ab\r", 0, 96, {}, false, true, R + "ab" + R},
        {"two carriage returns leave an empty line",
         "a\r\rb",
         1,
         96,
         {},
         false,
         true,
         " " + R + "a" + R + "\n " + R + R + "\n " + R + "b" + R},
        {"over-long first word gets its own line",
         "abcdefghij xy",
         2,
         5,
         {},
         false,
         true,
         "  " + R + "\n  abcdefghij \n  xy" + R},
        {"second of two spaces opens a line",
         "ab  cd",
         1,
         2,
         {},
         false,
         true,
         " " + R + "ab \n  \n cd" + R},
        {"full_text false cuts at width", "abcdefgh", 0, 4, {}, false, false, R + "abcd" + R},
        {"full_text false keeps short text", "ab cd ef", 0, 5, {}, false, false, R + "ab cd" + R},
        {"skip_first_indent", "abc def", 3, 4, {"41"}, true, true, "\033[41mabc \n   def" + R},
        {"wrap keeps styles through the indentation",
         "ab cd",
         1,
         3,
         {"41"},
         false,
         true,
         " \033[41mab \n cd" + R},
        {"other control bytes are plain columns",
         "a\tb\nc",
         0,
         96,
         {},
         false,
         true,
         R + "a\tb\nc" + R},
        {"96 columns fit", x96, 0, 96, {}, false, true, R + x96 + R},
        {"97 columns break first", x97, 0, 96, {}, false, true, R + "\n" + x97 + R},
        {"second word reaching 96 stays",
         a90 + " bbbbb",
         0,
         96,
         {},
         false,
         true,
         R + a90 + " bbbbb" + R},
        {"second word reaching 97 wraps",
         a90 + " bbbbbb",
         0,
         96,
         {},
         false,
         true,
         R + a90 + " \nbbbbbb" + R},
    };
    // Each failure names its case.
    for (const auto& c : cases)
        EXPECT_EQ(
            console::wrap(c.text, c.indent, c.width, c.styles, c.skip_first_indent, c.full_text),
            c.expected)
            << c.name;
}

TEST(BoundedPrint, WritesTheWrappedText)
{
    // bounded_print writes exactly what wrap returns for the same arguments.
    EXPECT_EQ(captured([] { console::bounded_print("abc def ghi", 2, 7, {"97"}, false, true); }),
              "  " + WHITE + "abc def \n  ghi" + R);
}

TEST(Print, IsBoundedPrintAtWidth96)
{
    // print wraps at 96 columns: 95 a's, a space and "bb" make 98 columns, so "bb" goes to a new
    // line indented by one space.
    const std::string words = std::string(95, 'a') + " bb";
    EXPECT_EQ(captured([&] { console::print(words, {"97"}, 1, false); }),
              " " + WHITE + std::string(95, 'a') + " \n bb" + R);
    // println ends the wrapped text with a newline; without styles the line opens with the reset.
    EXPECT_EQ(captured([] { console::println("hi", 2); }), "  " + R + "hi" + R + "\n");
    EXPECT_EQ(captured([] { console::println("hi", {"97"}, 0); }), WHITE + "hi" + R + "\n");
}

class Timestamp : public ::testing::Test {
protected:
    // With TZ set to UTC, the local time that timestamp prints equals the UTC time passed in;
    // tzset makes the C library read the changed variable.
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ"))
            saved_tz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Puts back the earlier TZ, or removes it if there was none, since the environment outlives
    // the test.
    void TearDown() override
    {
        if (saved_tz_)
            ::setenv("TZ", saved_tz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Stays empty when TZ was unset, so TearDown can tell an unset variable from a set one.
    std::optional<std::string> saved_tz_;
};

TEST_F(Timestamp, FormatsLocalTimeWithThreeMillisecondDigits)
{
    using namespace std::chrono;
    const auto at = sys_days{2024y / 3 / 5} + 9h + 7min + 1s;
    // The layout is day.month.two-digit-year, then the time with milliseconds padded to three
    // digits; 999999 us is truncated to 999, not rounded.
    EXPECT_EQ(console::timestamp(at + 42ms), "05.03.24 09:07:01.042");
    EXPECT_EQ(console::timestamp(at + 5ms), "05.03.24 09:07:01.005");
    EXPECT_EQ(console::timestamp(at + 999999us), "05.03.24 09:07:01.999");
    EXPECT_EQ(console::timestamp(at), "05.03.24 09:07:01.000");
}

TEST(TimestampNow, HasTheFixedShape)
{
    const auto now = console::timestamp();
    // 21 characters: eight for the date, a space and twelve for the time.
    EXPECT_EQ(now.size(), 21u);
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3})")))
        << now;
}

// The entries at a fixed time in UTC, so that whole strings compare.
class Entry : public Timestamp {
protected:
    // 09:07:01.042 on 5 March 2024, which ts spells out under the fixture's UTC zone.
    static std::chrono::system_clock::time_point at()
    {
        using namespace std::chrono;
        return sys_days{2024y / 3 / 5} + 9h + 7min + 1s + 42ms;
    }
    const std::string ts = "05.03.24 09:07:01.042";
};

TEST_F(Entry, LogLayout)
{
    // A log entry is the timestamp between two resets, a space, then the message in bright white,
    // closed by a reset and a newline; an empty message keeps that frame.
    EXPECT_EQ(console::format_log("hello world", at()),
              R + ts + R + " " + WHITE + "hello world" + R + "\n");
    EXPECT_EQ(console::format_log("", at()), R + ts + R + " " + WHITE + R + "\n");
    // A word too long for the width moves below the timestamp.
    const std::string huge(100, 'z');
    // The 100-column word exceeds the width, so the break comes straight after the opening style
    // and the word follows indented by one space.
    EXPECT_EQ(console::format_log(huge, at()), R + ts + R + " " + WHITE + "\n " + huge + R + "\n");
}

TEST_F(Entry, ErrorLayout)
{
    // An error block opens with a blank line and the title padded by spaces inside the red banner.
    // Then come the timestamp and a colon, the message indented by two spaces, and one more blank
    // line.
    EXPECT_EQ(console::format_error("Connection refused", "ERROR x()", at()),
              "\n " + BANNER + " ERROR x() " + R + " " + ts + ":\n" + "  " + R +
                  "Connection refused" + R + "\n\n");
}

TEST_F(Entry, ExceptionLayouts)
{
    // full has a two-entry trace and an original message, so every section appears. bare has
    // neither: the ORIGINAL MESSAGE section is left out, the STACKTRACE heading still appears, and
    // " in " is dropped along with the empty location.
    nuvrel::exception full("it broke", "inner()");
    full.stacktrace.push_back("outer()");
    full.original_message = "first cause";
    EXPECT_EQ(console::format_exception(full, "main()", at()),
              "\n " + BANNER + " UNHANDLED EXCEPTION " + R + " in main() on " + ts + ":\n" + //
                  "  " + WHITE + "it broke" + R + "\n" +                                     //
                  "\n " + R + "ORIGINAL MESSAGE:" + R + "\n" +                               //
                  "  " + R + "first cause" + R + "\n" +                                      //
                  "\n " + R + "STACKTRACE:" + R + "\n" +                                     //
                  "  " + R + "inner()" + R + "\n" +                                          //
                  "  " + R + "outer()" + R + "\n\n");

    const nuvrel::exception bare("it broke", "");
    EXPECT_EQ(console::format_exception(bare, "", at()),
              "\n " + BANNER + " UNHANDLED EXCEPTION " + R + " on " + ts + ":\n" + //
                  "  " + WHITE + "it broke" + R + "\n" +                           //
                  "\n " + R + "STACKTRACE:" + R + "\n\n");
}

// The printing entry points write exactly their formatted entry to standard output.
TEST(Entries, ReachStandardOutputWhole)
{
    // now only fills the timestamp slot; mask_timestamps hides the difference from the time each
    // entry actually printed.
    const auto now = std::chrono::system_clock::now();
    nuvrel::exception e("it broke", "inner()");
    e.original_message = "first cause";
    EXPECT_EQ(mask_timestamps(captured([] { console::log("hello world"); })),
              mask_timestamps(console::format_log("hello world", now)));
    EXPECT_EQ(mask_timestamps(captured([] { console::error("Connection refused", "ERROR x()"); })),
              mask_timestamps(console::format_error("Connection refused", "ERROR x()", now)));
    EXPECT_EQ(mask_timestamps(captured([&] { console::exception(e, "main()"); })),
              mask_timestamps(console::format_exception(e, "main()", now)));
    // Outside the journal a warning block is an error block, byte for byte.
    EXPECT_EQ(mask_timestamps(captured([] { console::warning("Clock off", "WARNING x"); })),
              mask_timestamps(console::format_error("Clock off", "WARNING x", now)));
}

TEST(Journal, EveryLineStartsWithItsPriority)
{
    // with_priority puts <n> in front of every line, empty ones included. A last line without a
    // newline still gets the prefix, nothing follows a final newline, and empty input stays empty.
    const struct {
        std::string entry;
        int priority;
        std::string written;
    } cases[] = {
        {"one line\n", 6, "<6>one line\n"},
        {"\n block\n  text\n\n", 3, "<3>\n<3> block\n<3>  text\n<3>\n"},
        {"unfinished", 4, "<4>unfinished"},
        {"", 2, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console::with_priority(c.entry, c.priority), c.written) << c.entry;
}

TEST(Journal, IsTheStreamThatJournalStreamNames)
{
    // A pipe provides a descriptor whose device and inode can be read with fstat; the value
    // "device:inode" must match both numbers exactly.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    struct stat status {};
    ASSERT_EQ(::fstat(ends[1], &status), 0);
    const auto device = std::to_string(status.st_dev);
    const auto inode = std::to_string(status.st_ino);
    EXPECT_TRUE(console::is_journal_stream((device + ":" + inode).c_str(), ends[1]));
    // An inode or device one off, trailing characters, a missing inode, an empty string and
    // non-numbers all fail, and so does a null value.
    const std::string others[] = {device + ":" + std::to_string(status.st_ino + 1),
                                  std::to_string(status.st_dev + 1) + ":" + inode,
                                  device + ":" + inode + "x",
                                  device,
                                  "",
                                  "x:y"};
    for (const auto& other : others)
        EXPECT_FALSE(console::is_journal_stream(other.c_str(), ends[1])) << other;
    EXPECT_FALSE(console::is_journal_stream(nullptr, ends[1]));
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(Console, ConcurrentOutputStaysWhole)
{
    // 4 threads each doing 200 rounds of one log and one error give 1600 units.
    constexpr int threads = 4;
    constexpr int rounds = 200;
    const auto out = captured([] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t] {
                for (int i = 0; i < rounds; ++i) {
                    console::log("thread " + std::to_string(t) + " line " + std::to_string(i));
                    console::error("message " + std::to_string(i), "TITLE " + std::to_string(t));
                }
            });
        for (auto& w : workers)
            w.join();
    });

    // The output must be a sequence of whole log lines and whole error blocks.
    const std::regex unit(
        "\033\\[0m<ts>\033\\[0m \033\\[97mthread \\d line \\d+\033\\[0m\n"
        "|\n \033\\[41;97m TITLE \\d \033\\[0m <ts>:\n  \033\\[0mmessage \\d+\033\\[0m\n\n");
    const auto masked = mask_timestamps(out);
    int units = 0;
    auto at = masked.cbegin();
    std::smatch match;
    // match_continuous anchors each match at the current position, so torn or interleaved bytes
    // stop the walk before the end and the first check fails at that offset.
    while (at != masked.cend() && std::regex_search(at, masked.cend(), match, unit,
                                                    std::regex_constants::match_continuous)) {
        at = match[0].second;
        ++units;
    }
    EXPECT_EQ(at, masked.cend()) << "broken output at offset " << (at - masked.cbegin());
    // Also counts the units, so that a lost entry is caught even though the remaining output still
    // parses.
    EXPECT_EQ(units, threads * rounds * 2);
}

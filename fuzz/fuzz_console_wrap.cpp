// Fuzzes the word wrapping behind nuvrel::console::bounded_print: the pure nuvrel::console::wrap.
//
// Input layout (FuzzedDataProvider takes numbers from the end, bytes from the front):
//   last byte          indentation
//   byte before it     width
//   then               skip_first_indent (bit 0), full_text (bit 0)
//   then               number of style codes, modulo 4
//   then, per code     a choice modulo 33: one of the 32 colour constants, or 32 for a code of
//                      arbitrary bytes, whose length (modulo 5) is the next byte from the end and
//                      whose bytes come from the front
//   the rest, in order the text
//
// Each input's wrapped text is checked, and any violation aborts with a description naming the
// property:
//   1. Every byte of the text (cut to `width` bytes unless full_text) except carriage returns is
//      written, in order, and nothing else is written but the pieces of the layout: the
//      indentation (unless skip_first_indent) and the style sequence at the start, a newline and
//      the indentation before a wrapped word, the reset, a newline, the indentation and the style
//      sequence for each carriage return that more text follows, and the reset at the end.
//   2. Width: a word joins the current line only if the column plus its length without trailing
//      whitespace is at most `width`. So every line holds at most `width` columns plus the
//      trailing whitespace of its last word (normally one space), or a single over-long word.
//      Only carriage returns and wraps end lines; a newline byte of the text is one column.
//   3. No early wrap: a line break comes only before a word that does not fit.
//   4. An over-long word is preceded by a line break even at the start of a line.
//
// Properties 2 to 4 decide from the column alone whether a line break precedes a word, and
// property 1 fixes every other byte, so together they determine the whole output. The checker
// therefore walks the text word by word, knowing at which output offset each word and each
// inserted piece must be, and compares the bytes there. It never splits the output on its own
// bytes, which would be ambiguous: the text may hold newlines, escape bytes, '[', 'm' and
// spaces. A correct wrap is never flagged, and any byte that differs is.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"

namespace {

namespace console = nuvrel::console;

constexpr std::array<const char*, 32> colours = {
    console::FG_BLACK,   console::FG_BRIGHT_BLACK,
    console::BG_BLACK,   console::BG_BRIGHT_BLACK,
    console::FG_RED,     console::FG_BRIGHT_RED,
    console::BG_RED,     console::BG_BRIGHT_RED,
    console::FG_GREEN,   console::FG_BRIGHT_GREEN,
    console::BG_GREEN,   console::BG_BRIGHT_GREEN,
    console::FG_YELLOW,  console::FG_BRIGHT_YELLOW,
    console::BG_YELLOW,  console::BG_BRIGHT_YELLOW,
    console::FG_BLUE,    console::FG_BRIGHT_BLUE,
    console::BG_BLUE,    console::BG_BRIGHT_BLUE,
    console::FG_MAGENTA, console::FG_BRIGHT_MAGENTA,
    console::BG_MAGENTA, console::BG_BRIGHT_MAGENTA,
    console::FG_CYAN,    console::FG_BRIGHT_CYAN,
    console::BG_CYAN,    console::BG_BRIGHT_CYAN,
    console::FG_WHITE,   console::FG_BRIGHT_WHITE,
    console::BG_WHITE,   console::BG_BRIGHT_WHITE,
};

constexpr std::string_view reset = "\033[0m";

struct Case {
    std::string text;
    std::uint8_t indent = 0;
    std::uint8_t width = 0;
    console::styles_t styles;
    bool skip_first_indent = false;
    bool full_text = false;
};

Case decode(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Case c;
    c.indent = in.ConsumeIntegral<std::uint8_t>();
    c.width = in.ConsumeIntegral<std::uint8_t>();
    c.skip_first_indent = in.ConsumeBool();
    c.full_text = in.ConsumeBool();
    const int count = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
        const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, colours.size());
        if (pick < colours.size())
            c.styles.emplace_back(colours[pick]);
        else
            c.styles.push_back(in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 4)));
    }
    c.text = in.ConsumeRemainingBytesAsString();
    return c;
}

// ---- the checker ----------------------------------------------------------------------------

std::string style_sequence(const console::styles_t& codes)
{
    std::string s = "\033[";
    if (codes.empty())
        s += '0';
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i > 0)
            s += ';';
        s += codes[i];
    }
    return s + 'm';
}

// isspace in the "C" locale.
bool c_space(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

std::size_t trimmed_size(std::string_view word)
{
    std::size_t n = word.size();
    while (n > 0 && c_space(word[n - 1]))
        --n;
    return n;
}

// The parts between carriage returns; a carriage return at the very end opens no new part.
std::vector<std::string_view> cr_parts(std::string_view text)
{
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto cr = text.find('\r');
        parts.push_back(text.substr(0, cr));
        text = cr == std::string_view::npos ? std::string_view{} : text.substr(cr + 1);
    }
    return parts;
}

// Words: up to and including each space, and whatever follows the last space.
std::vector<std::string_view> words_of(std::string_view part)
{
    std::vector<std::string_view> words;
    while (!part.empty()) {
        const auto space = part.find(' ');
        const auto n = space == std::string_view::npos ? part.size() : space + 1;
        words.push_back(part.substr(0, n));
        part.remove_prefix(n);
    }
    return words;
}

std::string escaped(std::string_view bytes, std::size_t limit = 2048)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\\')
            s += "\\\\";
        else if (b == '\n')
            s += "\\n";
        else if (b == '\r')
            s += "\\r";
        else if (b == 033)
            s += "\\e";
        else if (b >= 0x20 && b < 0x7f)
            s += static_cast<char>(b);
        else {
            s += "\\x";
            s += hex[b >> 4];
            s += hex[b & 15];
        }
    }
    if (bytes.size() > limit)
        s += "...(" + std::to_string(bytes.size()) + " bytes)";
    return s;
}

[[noreturn]] void violation(const Case& c, std::string_view out, const std::string& what)
{
    std::string styles;
    for (const auto& code : c.styles)
        styles += " \"" + escaped(code) + "\"";
    std::fprintf(stderr,
                 "\n==== wrap property violated ====\n%s\n"
                 "indent=%u width=%u skip_first_indent=%d full_text=%d styles=[%s ]\n"
                 "text   (%zu bytes): \"%s\"\noutput (%zu bytes): \"%s\"\n",
                 what.c_str(), c.indent, c.width, c.skip_first_indent, c.full_text, styles.c_str(),
                 c.text.size(), escaped(c.text).c_str(), out.size(), escaped(out).c_str());
    std::abort();
}

void check(const Case& c, std::string_view out)
{
    std::string_view text = c.text;
    if (!c.full_text)
        text = text.substr(0, c.width);
    const std::string indentation(c.indent, ' ');
    const std::string styles = style_sequence(c.styles);
    const std::string wrap = "\n" + indentation;
    const std::string cr_break = std::string(reset) + "\n" + indentation + styles;

    const auto holds = [&](std::size_t pos, std::string_view piece) {
        return pos <= out.size() && out.compare(pos, piece.size(), piece) == 0;
    };
    const auto found = [&](std::size_t pos) {
        return ", found \"" + escaped(out.substr(pos, 32)) + "\" at output offset " +
               std::to_string(pos);
    };

    std::size_t pos = 0;
    if (!c.skip_first_indent) {
        if (!holds(pos, indentation))
            violation(c, out, "property 1: the output does not begin with the indentation");
        pos += indentation.size();
    }
    if (!holds(pos, styles))
        violation(c, out, "property 1: the style sequence does not open the output" + found(pos));
    pos += styles.size();

    std::size_t column = 0;
    std::size_t text_offset = 0; // of the current word in the (cut) text
    const auto parts = cr_parts(text);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (p > 0) {
            if (!holds(pos, cr_break))
                violation(c, out,
                          "property 1: expected the reset, a newline, the indentation and the "
                          "style sequence for the carriage return at text offset " +
                              std::to_string(text_offset - 1) + found(pos));
            pos += cr_break.size();
            column = 0;
        }
        for (const auto word : words_of(parts[p])) {
            const std::size_t trimmed = trimmed_size(word);
            const bool fits = column + trimmed <= c.width;
            const bool same_line = holds(pos, word);
            const bool next_line = holds(pos, wrap) && holds(pos + wrap.size(), word);
            const auto where = [&] {
                return "the word \"" + escaped(word) + "\" at text offset " +
                       std::to_string(text_offset) + " (column " + std::to_string(column) + ", " +
                       std::to_string(trimmed) + " columns without trailing whitespace, width " +
                       std::to_string(c.width) + ")";
            };
            if (fits && !same_line)
                violation(c, out,
                          (next_line ? "property 3: a line break comes early, before "
                                     : "property 1: the output does not continue with ") +
                              where() + found(pos));
            if (!fits && !next_line)
                violation(c, out,
                          (!same_line    ? "property 1: the output does not continue with a "
                                           "newline, the indentation and "
                           : column == 0 ? "property 4: no line break before the over-long "
                                           "word at the start of a line, "
                                         : "property 2: the line runs over the width with ") +
                              where() + found(pos));
            if (fits) {
                pos += word.size();
                column += word.size();
            } else {
                pos += wrap.size() + word.size();
                column = word.size();
            }
            text_offset += word.size();
        }
        text_offset += 1; // the carriage return
    }

    if (pos + reset.size() != out.size() || !holds(pos, reset))
        violation(c, out,
                  "property 1: expected the reset as the last bytes of the output" + found(pos));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Case c = decode(data, size);
    check(c, console::wrap(c.text, c.indent, c.width, c.styles, c.skip_first_indent, c.full_text));
    return 0;
}

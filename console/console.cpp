#include "console/console.hpp"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "commons/commons.hpp"

namespace nuvrel::console {

std::mutex stdout_mtx;

namespace {

constexpr std::uint8_t LINE_WIDTH = 96;

const std::string RESET = "\033[0m";

// A line of `text` at the console's width, and its end.
std::string line(const std::string& text, const styles_t& styles, std::uint8_t indent)
{
    return wrap(text, indent, LINE_WIDTH, styles, false, true) + '\n';
}

std::string line(const std::string& text, std::uint8_t indent)
{
    return line(text, {}, indent);
}

// The only place that writes to standard output; the caller holds stdout_mtx.
void write_locked(const std::string& entry)
{
    std::cout.write(entry.data(), static_cast<std::streamsize>(entry.size()));
    std::cout.flush();
}

void write(const std::string& entry)
{
    const std::lock_guard lock(stdout_mtx);
    write_locked(entry);
}

} // namespace

std::string style_sequence(const styles_t& codes)
{
    std::string sequence = "\033[";
    if (codes.empty())
        sequence += '0';
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i > 0)
            sequence += ';';
        sequence += codes[i];
    }
    sequence += 'm';
    return sequence;
}

std::string wrap(std::string_view text, std::uint8_t indent, std::uint8_t width,
                 const styles_t& styles, bool skip_first_indent, bool full_text)
{
    const std::string indentation(indent, ' ');
    const std::string styling = style_sequence(styles);
    std::string_view remainder = text;
    if (!full_text)
        remainder = remainder.substr(0, width);

    std::string out;
    out.reserve(indentation.size() + styling.size() + remainder.size() + RESET.size() + 16);
    if (!skip_first_indent)
        out += indentation;
    out += styling;

    std::size_t column = 0;
    while (!remainder.empty()) {
        const auto cr = remainder.find('\r');
        std::string_view part = remainder.substr(0, cr);
        remainder = cr == std::string_view::npos ? std::string_view{} : remainder.substr(cr + 1);

        while (!part.empty()) {
            const auto space = part.find(' ');
            const auto word = part.substr(0, space == std::string_view::npos ? space : space + 1);
            part.remove_prefix(word.size());

            // Trailing whitespace does not count against the width.
            const auto measured = commons::rtrims(std::string(word)).size();
            if (width < column + measured) {
                out += '\n';
                out += indentation;
                column = 0;
            }
            out += word;
            column += word.size();
        }

        // A carriage return that more text follows: close the styled line and reopen it.
        if (!remainder.empty()) {
            out += RESET;
            out += '\n';
            out += indentation;
            out += styling;
            column = 0;
        }
    }
    out += RESET;
    return out;
}

std::string timestamp(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto millis = duration_cast<milliseconds>(when - seconds).count();

    const std::time_t whole = system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&whole, &local);

    char text[32]{};
    std::strftime(text, sizeof text, "%d.%m.%y %T", &local);
    char fraction[8]{};
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    return std::string(text) + fraction;
}

std::string timestamp()
{
    return timestamp(std::chrono::system_clock::now());
}

std::string format_log(const std::string& message, std::chrono::system_clock::time_point when)
{
    return wrap(timestamp(when), 0, LINE_WIDTH, {}, false, true) +
           line(message, {FG_BRIGHT_WHITE}, 1);
}

std::string format_error(const std::string& message, const std::string& title,
                         std::chrono::system_clock::time_point when)
{
    return "\n" + wrap(" " + title + " ", 1, LINE_WIDTH, {BG_RED, FG_BRIGHT_WHITE}, false, true) +
           " " + timestamp(when) + ":\n" + line(message, 2) + "\n";
}

std::string format_exception(const nuvrel::exception& e, const std::string& where,
                             std::chrono::system_clock::time_point when)
{
    std::string out = "\n";
    out += wrap(" UNHANDLED EXCEPTION ", 1, LINE_WIDTH, {BG_RED, FG_BRIGHT_WHITE}, false, true);
    if (!where.empty())
        out += " in " + where;
    out += " on " + timestamp(when) + ":\n";
    out += line(e.what(), {FG_BRIGHT_WHITE}, 2);
    if (!e.original_message.empty()) {
        out += '\n';
        out += line("ORIGINAL MESSAGE:", 1);
        out += line(e.original_message, 2);
    }
    out += '\n';
    out += line("STACKTRACE:", 1);
    for (const auto& place : e.stacktrace)
        out += line(place, 2);
    out += '\n';
    return out;
}

void style(const styles_t& codes)
{
    write(style_sequence(codes));
}

void bounded_print(const std::string& text, std::uint8_t indent, std::uint8_t width,
                   const styles_t& styles, bool skip_first_indent, bool full_text)
{
    write(wrap(text, indent, width, styles, skip_first_indent, full_text));
}

void print(const std::string& text, const styles_t& styles, std::uint8_t indent,
           bool skip_first_indent)
{
    write(wrap(text, indent, LINE_WIDTH, styles, skip_first_indent, true));
}

void println(const std::string& text, const styles_t& styles, std::uint8_t indent)
{
    write(line(text, styles, indent));
}

void println(const std::string& text, std::uint8_t indent)
{
    write(line(text, indent));
}

// The time is taken under the lock so that the entries' timestamps rise in output order.
void log(const std::string& message)
{
    const std::lock_guard lock(stdout_mtx);
    write_locked(format_log(message, std::chrono::system_clock::now()));
}

void error(const std::string& message, const std::string& title)
{
    const std::lock_guard lock(stdout_mtx);
    write_locked(format_error(message, title, std::chrono::system_clock::now()));
}

void exception(const nuvrel::exception& e, const std::string& where)
{
    const std::lock_guard lock(stdout_mtx);
    write_locked(format_exception(e, where, std::chrono::system_clock::now()));
}

} // namespace nuvrel::console

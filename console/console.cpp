#include "console/console.hpp"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string_view>

#include "commons/commons.hpp"

namespace nuvrel::console {

std::mutex stdout_mtx;

namespace {

constexpr std::uint8_t LINE_WIDTH = 96;

void write(std::string_view text)
{
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void end_of_line()
{
    std::cout << '\n' << std::flush;
}

void reset()
{
    style({});
}

} // namespace

void style(const styles_t& codes)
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
    write(sequence);
}

void bounded_print(const std::string& text, std::uint8_t indent, std::uint8_t width,
                   const styles_t& styles, bool skip_first_indent, bool full_text)
{
    const std::string indentation(indent, ' ');
    std::string_view remainder = text;
    if (!full_text)
        remainder = remainder.substr(0, width);

    if (!skip_first_indent)
        write(indentation);
    style(styles);

    std::size_t column = 0;
    while (!remainder.empty()) {
        const auto cr = remainder.find('\r');
        std::string_view line = remainder.substr(0, cr);
        remainder = cr == std::string_view::npos ? std::string_view{} : remainder.substr(cr + 1);

        while (!line.empty()) {
            const auto space = line.find(' ');
            const auto word = line.substr(0, space == std::string_view::npos ? space : space + 1);
            line.remove_prefix(word.size());

            // Trailing whitespace does not count against the width.
            const auto measured = commons::rtrims(std::string(word)).size();
            if (width < column + measured) {
                end_of_line();
                write(indentation);
                column = 0;
            }
            write(word);
            column += word.size();
        }

        // A carriage return that more text follows: close the styled line and reopen it.
        if (!remainder.empty()) {
            reset();
            end_of_line();
            write(indentation);
            style(styles);
            column = 0;
        }
    }
    reset();
}

void print(const std::string& text, const styles_t& styles, std::uint8_t indent,
           bool skip_first_indent)
{
    bounded_print(text, indent, LINE_WIDTH, styles, skip_first_indent, true);
}

void println(const std::string& text, const styles_t& styles, std::uint8_t indent)
{
    bounded_print(text, indent, LINE_WIDTH, styles, false, true);
    end_of_line();
}

void println(const std::string& text, std::uint8_t indent)
{
    println(text, {}, indent);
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

void log(const std::string& message)
{
    const std::lock_guard lock(stdout_mtx);
    print(timestamp(), {}, 0, false);
    println(message, {FG_BRIGHT_WHITE}, 1);
}

void error(const std::string& message, const std::string& title)
{
    const std::lock_guard lock(stdout_mtx);
    end_of_line();
    print(std::string(" ").append(title).append(" "), {BG_RED, FG_BRIGHT_WHITE}, 1, false);
    write(" ");
    write(timestamp());
    write(":");
    end_of_line();
    println(message, 2);
    end_of_line();
}

void exception(const nuvrel::exception& e, const std::string& where)
{
    const std::lock_guard lock(stdout_mtx);
    end_of_line();
    print(" UNHANDLED EXCEPTION ", {BG_RED, FG_BRIGHT_WHITE}, 1, false);
    if (!where.empty()) {
        write(" in ");
        write(where);
    }
    write(" on ");
    write(timestamp());
    write(":");
    end_of_line();
    println(e.what(), {FG_BRIGHT_WHITE}, 2);
    if (!e.original_message.empty()) {
        end_of_line();
        println("ORIGINAL MESSAGE:", 1);
        println(e.original_message, 2);
    }
    end_of_line();
    println("STACKTRACE:", 1);
    for (const auto& place : e.stacktrace)
        println(place, 2);
    end_of_line();
}

} // namespace nuvrel::console

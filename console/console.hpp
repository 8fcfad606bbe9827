#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/exception.hpp"

// Coloured, word-wrapped, timestamped output to standard output. `log`, `warning`, `error`
// and `exception` are the entry points the rest of the system uses; everything
// else declared here is exported for the tests and the fuzzer alone: the pure
// formatting functions, whose bytes they check directly, the journal's priorities,
// and the smaller printing functions (`style`, `print`, `println`, `bounded_print`).
//
// Each entry is formatted by a pure function into one string, which is handed under
// `stdout_mtx` to the one thread that writes standard output, so lines of
// different threads never mix.
//
// Output never stalls the program: a call returns once its entry is written, or
// after 100 ms at most while standard output is blocked. An entry not yet begun
// by then is dropped, and a log line counts the dropped entries once output flows
// again; an entry already begun is finished first, so none is ever cut. An entry
// whose write fails (closed pipe, bad descriptor) is dropped silently.
namespace nuvrel::console {

// SGR parameters, one colour at a time: foreground, bright foreground,
// background, bright background.
inline constexpr char FG_BLACK[] = "30";
inline constexpr char FG_BRIGHT_BLACK[] = "90";
inline constexpr char BG_BLACK[] = "40";
inline constexpr char BG_BRIGHT_BLACK[] = "100";
inline constexpr char FG_RED[] = "31";
inline constexpr char FG_BRIGHT_RED[] = "91";
inline constexpr char BG_RED[] = "41";
inline constexpr char BG_BRIGHT_RED[] = "101";
inline constexpr char FG_GREEN[] = "32";
inline constexpr char FG_BRIGHT_GREEN[] = "92";
inline constexpr char BG_GREEN[] = "42";
inline constexpr char BG_BRIGHT_GREEN[] = "102";
inline constexpr char FG_YELLOW[] = "33";
inline constexpr char FG_BRIGHT_YELLOW[] = "93";
inline constexpr char BG_YELLOW[] = "43";
inline constexpr char BG_BRIGHT_YELLOW[] = "103";
inline constexpr char FG_BLUE[] = "34";
inline constexpr char FG_BRIGHT_BLUE[] = "94";
inline constexpr char BG_BLUE[] = "44";
inline constexpr char BG_BRIGHT_BLUE[] = "104";
inline constexpr char FG_MAGENTA[] = "35";
inline constexpr char FG_BRIGHT_MAGENTA[] = "95";
inline constexpr char BG_MAGENTA[] = "45";
inline constexpr char BG_BRIGHT_MAGENTA[] = "105";
inline constexpr char FG_CYAN[] = "36";
inline constexpr char FG_BRIGHT_CYAN[] = "96";
inline constexpr char BG_CYAN[] = "46";
inline constexpr char BG_BRIGHT_CYAN[] = "106";
inline constexpr char FG_WHITE[] = "37";
inline constexpr char FG_BRIGHT_WHITE[] = "97";
inline constexpr char BG_WHITE[] = "47";
inline constexpr char BG_BRIGHT_WHITE[] = "107";

using styles_t = std::vector<std::string>;

// The one lock around every complete piece of console output.
extern std::mutex stdout_mtx;

// ---- Formatting: pure functions, the exact bytes that the printing functions below write ----

// "\033[<codes joined by ;>m", or the reset "\033[0m" for no codes.
std::string style_sequence(const styles_t& codes);

// `text` wrapped at `width` columns after an indentation of `indent` spaces.
// Only a carriage return breaks a line by itself; a word longer than the width
// gets a line of its own and is never cut. Unless `full_text`, only the first
// `width` bytes of `text` are taken.
std::string wrap(std::string_view text, std::uint8_t indent, std::uint8_t width,
                 const styles_t& styles, bool skip_first_indent, bool full_text);

// The entries of `log`, `error` and `exception`, stamped with `when`.
std::string format_log(const std::string& message, std::chrono::system_clock::time_point when);
std::string format_error(const std::string& message, const std::string& title,
                         std::chrono::system_clock::time_point when);
std::string format_exception(const nuvrel::exception& e, const std::string& where,
                             std::chrono::system_clock::time_point when);

// `text` without its escape sequences (ESC "[" parameters final byte), every other byte kept.
std::string without_styles(std::string_view text);

// Syslog priorities, as the journal reads them from the start of a line (sd-daemon(3)).
inline constexpr int PRIORITY_CRITICAL = 2; // the exception report
inline constexpr int PRIORITY_ERROR = 3;    // error blocks
inline constexpr int PRIORITY_WARNING = 4;  // warning blocks
inline constexpr int PRIORITY_INFO = 6;     // log lines

// `entry` with "<priority>" in front of each of its lines, empty ones included.
std::string with_priority(std::string_view entry, int priority);

// True when `journal_stream` (the value of JOURNAL_STREAM, "<device>:<inode>") names the file
// open on `fd`: systemd connected it to the journal.
bool is_journal_stream(const char* journal_stream, int fd);

// True when standard output is the journal: entries are then not wrapped, their lines that
// show nothing (the empty lines around a block) are left out, and every line starts with its
// priority, so that each journal entry is a whole message. Read once, at the first call.
bool journal_output();

// False when NO_COLOR is set and not empty (no-color.org): every entry is then written
// without escape sequences. Read once, at the first call.
bool colours_enabled();

// Local time as "dd.mm.yy HH:MM:SS.mmm", always 21 characters.
std::string timestamp();
std::string timestamp(std::chrono::system_clock::time_point when);

// ---- Printing: each call writes its formatted string in one piece, as described above ----

void style(const styles_t& codes);
void bounded_print(const std::string& text, std::uint8_t indent, std::uint8_t width,
                   const styles_t& styles, bool skip_first_indent, bool full_text);
void print(const std::string& text, const styles_t& styles, std::uint8_t indent,
           bool skip_first_indent);
void println(const std::string& text, const styles_t& styles, std::uint8_t indent);
void println(const std::string& text, std::uint8_t indent);

// One timestamped line.
void log(const std::string& message);
// A block with `title` on a red banner and `message` below it.
void error(const std::string& message, const std::string& title);
// The same block for something the program works around; only the journal's priority differs.
void warning(const std::string& message, const std::string& title);
// The framed report of an exception that reached a thread's outer level.
void exception(const nuvrel::exception& e, const std::string& where);

} // namespace nuvrel::console

#include "console/console.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commons/commons.hpp"

namespace nuvrel::console {

std::mutex stdout_mtx;

namespace {

constexpr std::uint8_t LINE_WIDTH = 96;
// The journal keeps each entry's lines whole: a reason split over two lines would be two
// messages there.
constexpr std::size_t NO_WRAP = std::numeric_limits<std::size_t>::max();

constexpr std::string_view RESET = "\033[0m";

std::string wrap_at(std::string_view text, std::uint8_t indent, std::size_t width,
                    const styles_t& styles, bool skip_first_indent, bool full_text);

// A line of `text` at `width`, and its end.
std::string line(const std::string& text, const styles_t& styles, std::uint8_t indent,
                 std::size_t width)
{
    return wrap_at(text, indent, width, styles, false, true) + '\n';
}

std::string line(const std::string& text, std::uint8_t indent, std::size_t width)
{
    return line(text, {}, indent, width);
}

// The width of the entries written now: the console's, or none for the journal.
std::size_t entry_width()
{
    return journal_output() ? NO_WRAP : LINE_WIDTH;
}

// `entry` without its lines that show nothing: the journal would keep each as an empty
// message, at the entry's priority.
std::string without_blank_lines(std::string_view entry)
{
    std::string out;
    out.reserve(entry.size());
    while (!entry.empty()) {
        const auto end = entry.find('\n');
        const auto line = entry.substr(0, end == std::string_view::npos ? entry.size() : end + 1);
        entry.remove_prefix(line.size());
        const auto shown = without_styles(line);
        if (shown.find_first_not_of(" \n") != std::string::npos)
            out += line;
    }
    return out;
}

std::string log_entry(const std::string& message, std::chrono::system_clock::time_point when,
                      std::size_t width)
{
    return wrap_at(timestamp(when), 0, width, {}, false, true) +
           line(message, {FG_BRIGHT_WHITE}, 1, width);
}

std::string error_entry(const std::string& message, const std::string& title,
                        std::chrono::system_clock::time_point when, std::size_t width)
{
    // Appended piece by piece, as exception_entry does: GCC 12 at -O2 warns falsely
    // (-Wrestrict) about the chain of operator+ this would otherwise be.
    const std::string banner =
        wrap_at(" " + title + " ", 1, width, {BG_RED, FG_BRIGHT_WHITE}, false, true);
    const std::string stamp = timestamp(when);
    const std::string text = line(message, 2, width);
    std::string out;
    out.reserve(banner.size() + stamp.size() + text.size() + 5);
    out += '\n';
    out += banner;
    out += ' ';
    out += stamp;
    out += ":\n";
    out += text;
    out += '\n';
    return out;
}

std::string exception_entry(const nuvrel::exception& e, const std::string& where,
                            std::chrono::system_clock::time_point when, std::size_t width)
{
    std::string out = "\n";
    out += wrap_at(" UNHANDLED EXCEPTION ", 1, width, {BG_RED, FG_BRIGHT_WHITE}, false, true);
    if (!where.empty())
        out += " in " + where;
    out += " on " + timestamp(when) + ":\n";
    out += line(e.what(), {FG_BRIGHT_WHITE}, 2, width);
    if (!e.original_message.empty()) {
        out += '\n';
        out += line("ORIGINAL MESSAGE:", 1, width);
        out += line(e.original_message, 2, width);
    }
    out += '\n';
    out += line("STACKTRACE:", 1, width);
    for (const auto& place : e.stacktrace)
        out += line(place, 2, width);
    out += '\n';
    return out;
}

// How long a caller waits for its entry to be written before it gives the entry up.
constexpr auto HANDOFF_LIMIT = std::chrono::milliseconds(100);

// Writes all of `bytes` to standard output through interruptions and partial writes. False
// when the output has failed (closed pipe, bad descriptor, I/O error); the rest is abandoned.
bool write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Another process sharing the descriptor made it non-blocking: wait for room.
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&out, 1, -1) < 0 && errno != EINTR)
                return false;
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::string loss_report(std::uint64_t dropped)
{
    return dropped == 1 ? "1 console entry was dropped while standard output was blocked"
                        : std::to_string(dropped) +
                              " console entries were dropped while standard output was blocked";
}

// Owns standard output: one thread, started at the first entry, writes the entries handed to
// it in order with blocking writes and without the lock, so that a stalled reader holds up only
// this thread. A caller waits at most HANDOFF_LIMIT for its entry; an entry the thread has not
// begun by then is dropped and counted, and one it has begun is finished whenever the output
// flows, so no entry is ever cut. The next thing written after a loss is a log line that counts
// it. The object is never destroyed and the thread is detached: the process exits without
// waiting for a write that may never end.
class writer {
public:
    static writer& instance()
    {
        static writer& the = *new writer;
        return the;
    }

    // `lock` holds stdout_mtx; the wait releases it.
    void deliver(std::unique_lock<std::mutex>& lock, std::string entry, int priority)
    {
        const auto deadline = std::chrono::steady_clock::now() + HANDOFF_LIMIT;
        entry = as_written(std::move(entry), priority);
        if (!start()) {
            write_all(entry);
            return;
        }
        const std::uint64_t id = ++last_id_;
        queue_.push_back({id, std::move(entry)});
        work_.notify_one();
        if (done_.wait_until(lock, deadline, [&] { return written_through_ >= id; }))
            return;
        const auto waiting = std::find_if(queue_.begin(), queue_.end(),
                                          [&](const pending& p) { return p.id == id; });
        if (waiting != queue_.end()) {
            queue_.erase(waiting);
            ++dropped_;
            work_.notify_one();
        }
    }

private:
    struct pending {
        std::uint64_t id;
        std::string bytes;
    };

    writer() = default;

    static std::string as_written(std::string entry, int priority)
    {
        if (!colours_enabled())
            entry = without_styles(entry);
        if (journal_output())
            entry = with_priority(without_blank_lines(entry), priority);
        return entry;
    }

    bool start()
    {
        if (started_)
            return true;
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
            return false; // the caller writes for itself
        }
        return true;
    }

    void run()
    {
        // Signals belong to the program's other threads; a write to a closed pipe then fails
        // with EPIPE here instead of raising SIGPIPE.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);

        pthread_setname_np(pthread_self(), "console-writer"); // for ps, gdb and the tests

        std::unique_lock lock(stdout_mtx);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0; });
            std::uint64_t id = 0;
            std::string bytes;
            if (dropped_ > 0) {
                bytes = as_written(log_entry(loss_report(dropped_),
                                             std::chrono::system_clock::now(), entry_width()),
                                   PRIORITY_INFO);
                dropped_ = 0;
            } else {
                id = queue_.front().id;
                bytes = std::move(queue_.front().bytes);
                queue_.pop_front();
            }
            lock.unlock();
            write_all(bytes); // a failed entry is dropped: there is nowhere left to say so
            lock.lock();
            if (id != 0) {
                written_through_ = id;
                done_.notify_all();
            }
        }
    }

    // All guarded by stdout_mtx.
    std::condition_variable work_; // an entry or a loss report is due
    std::condition_variable done_; // written_through_ has moved
    std::deque<pending> queue_;    // handed over, not yet begun
    std::uint64_t last_id_ = 0;
    std::uint64_t written_through_ = 0; // every entry up to this id is written or failed
    std::uint64_t dropped_ = 0;         // since the last loss report
    bool started_ = false;
};

void write(std::string entry)
{
    std::unique_lock lock(stdout_mtx);
    writer::instance().deliver(lock, std::move(entry), PRIORITY_INFO);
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
    return wrap_at(text, indent, width, styles, skip_first_indent, full_text);
}

namespace {

std::string wrap_at(std::string_view text, std::uint8_t indent, std::size_t width,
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

} // namespace

std::string without_styles(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\033' || i + 1 == text.size() || text[i + 1] != '[') {
            out += text[i];
            continue;
        }
        // Parameter and intermediate bytes up to the final byte, which ends the sequence.
        std::size_t end = i + 2;
        while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7e))
            ++end;
        i = end;
    }
    return out;
}

std::string with_priority(std::string_view entry, int priority)
{
    // Appended rather than "<" + ...: GCC 12 at -O3 takes the temporary's insert for an
    // overlapping copy (-Wrestrict).
    std::string prefix = "<";
    prefix += std::to_string(priority);
    prefix += '>';
    std::string out;
    out.reserve(entry.size() + 8 * prefix.size());
    while (!entry.empty()) {
        const auto end = entry.find('\n');
        const auto line = entry.substr(0, end == std::string_view::npos ? entry.size() : end + 1);
        out += prefix;
        out += line;
        entry.remove_prefix(line.size());
    }
    return out;
}

bool is_journal_stream(const char* journal_stream, int fd)
{
    if (journal_stream == nullptr)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &end) != 2)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    return status.st_dev == device && status.st_ino == inode;
}

bool journal_output()
{
    static const bool journal = is_journal_stream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);
    return journal;
}

bool colours_enabled()
{
    static const bool enabled = [] {
        const char* no_color = std::getenv("NO_COLOR");
        return no_color == nullptr || *no_color == '\0';
    }();
    return enabled;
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
    return log_entry(message, when, LINE_WIDTH);
}

std::string format_error(const std::string& message, const std::string& title,
                         std::chrono::system_clock::time_point when)
{
    return error_entry(message, title, when, LINE_WIDTH);
}

std::string format_exception(const nuvrel::exception& e, const std::string& where,
                             std::chrono::system_clock::time_point when)
{
    return exception_entry(e, where, when, LINE_WIDTH);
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
    write(line(text, styles, indent, LINE_WIDTH));
}

void println(const std::string& text, std::uint8_t indent)
{
    write(line(text, indent, LINE_WIDTH));
}

// The time is taken under the lock so that the entries' timestamps rise in output order.
void log(const std::string& message)
{
    std::unique_lock lock(stdout_mtx);
    writer::instance().deliver(
        lock, log_entry(message, std::chrono::system_clock::now(), entry_width()), PRIORITY_INFO);
}

void error(const std::string& message, const std::string& title)
{
    std::unique_lock lock(stdout_mtx);
    writer::instance().deliver(
        lock, error_entry(message, title, std::chrono::system_clock::now(), entry_width()),
        PRIORITY_ERROR);
}

void warning(const std::string& message, const std::string& title)
{
    std::unique_lock lock(stdout_mtx);
    writer::instance().deliver(
        lock, error_entry(message, title, std::chrono::system_clock::now(), entry_width()),
        PRIORITY_WARNING);
}

void exception(const nuvrel::exception& e, const std::string& where)
{
    std::unique_lock lock(stdout_mtx);
    writer::instance().deliver(
        lock, exception_entry(e, where, std::chrono::system_clock::now(), entry_width()),
        PRIORITY_CRITICAL);
}

} // namespace nuvrel::console

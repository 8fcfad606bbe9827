#include "app/pacing/connection_ledger.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// More than any number of processes would write in an hour.
constexpr std::size_t FILE_LIMIT = 1 << 20;

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The exclusive lock on "<ledger>.lock" for as long as the object lives. Taken without blocking,
// retried for a while, so that a stopped process that holds it cannot hold this one up.
class FileLock {
public:
    explicit FileLock(const std::string& path)
        : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd < 0) {
            problem = system_error("cannot open " + path);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + ConnectionLedger::LOCK_PATIENCE;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                problem = errno == EWOULDBLOCK ? "cannot lock " + path + " within 1 s"
                                               : system_error("cannot lock " + path);
                ::close(fd);
                fd = -1;
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    ~FileLock()
    {
        if (fd >= 0)
            ::close(fd); // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd >= 0; }
    std::string problem;

private:
    int fd;
};

bool is_boot_id(std::string_view text)
{
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

std::optional<std::int64_t> number(std::string_view text)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return value;
}

// "<boot id> <ms since boot> <ms since 1970>", nothing else.
template <typename Entry>
std::optional<Entry> parse(std::string_view line)
{
    const auto first = line.find(' ');
    const auto second = first == line.npos ? line.npos : line.find(' ', first + 1);
    if (second == line.npos)
        return std::nullopt;
    const auto boot_id = line.substr(0, first);
    const auto since_boot = number(line.substr(first + 1, second - first - 1));
    const auto wall = number(line.substr(second + 1));
    if (!is_boot_id(boot_id) || !since_boot || !wall)
        return std::nullopt;
    return Entry{std::string(boot_id), *since_boot, *wall};
}

std::string boot_id()
{
    std::string id;
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            id.assign(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    }
    while (!id.empty() && id.back() == '\n')
        id.pop_back();
    return is_boot_id(id) ? id : "unknown";
}

} // namespace

ConnectionLedger::Stamp ConnectionLedger::system_stamp()
{
    static const std::string id = boot_id();
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const auto since_boot =
        std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    return {id, std::chrono::duration_cast<milliseconds>(since_boot),
            std::chrono::duration_cast<milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())};
}

ConnectionLedger::ConnectionLedger(std::string path, Clock clock, Reporter reporter)
    : file(std::move(path))
    , clock(std::move(clock))
    , reporter(std::move(reporter))
{}

std::string ConnectionLedger::open()
{
    FileLock lock(file + ".lock");
    if (!lock.held())
        return lock.problem;
    std::string problem;
    const auto contents = read(problem);
    if (!contents)
        return problem;
    note_malformed(*contents);
    known = recent(contents->entries, clock());
    if (!write(known, problem))
        return problem;
    return {};
}

std::vector<ConnectionLedger::milliseconds> ConnectionLedger::ages()
{
    // A rename replaces the file whole, so a reader needs no lock.
    const auto now = clock();
    std::string problem;
    if (const auto contents = read(problem)) {
        note_malformed(*contents);
        known = contents->entries;
    } else {
        failed(problem);
    }
    std::vector<milliseconds> result;
    for (const auto* entries : {&known, &pending})
        for (const auto& entry : *entries)
            if (const auto a = age(entry, now))
                result.push_back(*a);
    return result;
}

bool ConnectionLedger::record_within(int limit)
{
    std::string problem;
    std::optional<Contents> contents;
    FileLock lock(file + ".lock");
    if (lock.held())
        contents = read(problem);
    else
        problem = lock.problem;
    // The stamp is taken under the lock: the lines of other processes are never newer.
    const auto now = clock();
    if (contents) {
        note_malformed(*contents);
        known = contents->entries;
    }
    auto entries = recent(known, now);
    const auto mine = recent(pending, now);
    entries.insert(entries.end(), mine.begin(), mine.end());
    if (static_cast<int>(entries.size()) >= limit)
        return false;
    const Entry attempt{now.boot_id, now.since_boot.count(), now.wall.count()};
    entries.push_back(attempt);
    if (contents && write(entries, problem)) {
        known = std::move(entries);
        pending.clear();
        succeeded();
    } else {
        pending = mine;
        pending.push_back(attempt);
        failed(problem);
    }
    return true;
}

std::optional<ConnectionLedger::Contents> ConnectionLedger::read(std::string& problem)
{
    Contents contents;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return contents; // nothing recorded yet
    if (fd < 0) {
        problem = system_error("cannot read " + file);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (text.size() < FILE_LIMIT) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = system_error("cannot read " + file);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    std::string_view rest = text;
    int line_number = 0;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
        ++line_number;
        if (auto entry = parse<Entry>(line)) {
            contents.entries.push_back(std::move(*entry));
        } else {
            if (contents.malformed++ == 0)
                contents.first_malformed = line_number;
        }
    }
    return contents;
}

bool ConnectionLedger::write(const std::vector<Entry>& entries, std::string& problem)
{
    std::string text;
    for (const auto& e : entries)
        text +=
            e.boot_id + ' ' + std::to_string(e.since_boot) + ' ' + std::to_string(e.wall) + '\n';
    const std::string temporary = file + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        problem = system_error("cannot create " + temporary);
        return false;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            problem = system_error("cannot write " + temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // On disk before the rename, so that a crash leaves the old file or the new one.
    if (::fsync(fd) != 0) {
        problem = system_error("cannot write " + temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        problem = system_error("cannot replace " + file);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// How long ago the attempt was made, or nothing when it is older than WINDOW or cannot be true.
std::optional<ConnectionLedger::milliseconds> ConnectionLedger::age(const Entry& entry,
                                                                    const Stamp& now) const
{
    milliseconds result;
    if (entry.boot_id == now.boot_id) {
        result = now.since_boot - milliseconds(entry.since_boot);
        if (result < milliseconds(0))
            return std::nullopt;
    } else {
        result = std::max(now.wall - milliseconds(entry.wall), now.since_boot);
    }
    if (result >= WINDOW)
        return std::nullopt;
    return result;
}

std::vector<ConnectionLedger::Entry> ConnectionLedger::recent(const std::vector<Entry>& entries,
                                                              const Stamp& now) const
{
    std::vector<Entry> kept;
    for (const auto& entry : entries)
        if (age(entry, now))
            kept.push_back(entry);
    return kept;
}

void ConnectionLedger::note_malformed(const Contents& contents)
{
    if (contents.malformed == 0) {
        warned_malformed = false;
        return;
    }
    if (warned_malformed)
        return;
    warned_malformed = true;
    const std::string lines = contents.malformed == 1
                                  ? "1 malformed line"
                                  : std::to_string(contents.malformed) + " malformed lines";
    reporter.warning("The connection ledger \"" + file + "\" holds " + lines +
                         " (the first is line " + std::to_string(contents.first_malformed) +
                         "), skipped: each line must read \"<boot id> <ms since boot> <ms since "
                         "1970>\". The next write leaves them out.",
                     WARNING_TITLE);
}

void ConnectionLedger::failed(const std::string& problem)
{
    if (failing)
        return;
    failing = true;
    reporter.warning("The connection ledger \"" + file + "\" cannot be used: " + problem +
                         ". Until it can be written again, this process keeps its connection "
                         "attempts in memory and counts them with the attempts it last read.",
                     WARNING_TITLE);
}

void ConnectionLedger::succeeded()
{
    if (!failing)
        return;
    failing = false;
    reporter.log("The connection ledger \"" + file + "\" is written again");
}

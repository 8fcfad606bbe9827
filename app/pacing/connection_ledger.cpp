#include "app/pacing/connection_ledger.hpp"

#include "app/pacing/boot_clock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The exclusive lock on "<ledger>.lock" for as long as the object lives. flock needs no write
// access, so a lock file made by another user (a run as root) serves as well. Taken without
// blocking and retried for a moment only: a lock that another process holds longer is `busy`,
// and the caller asks again at a later pass.
class FileLock {
public:
    explicit FileLock(const std::string& path) : fd(open_lock_file(path))
    {
        if (fd < 0) {
            problem = system_error("cannot open " + path);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + ConnectionLedger::LOCK_PATIENCE;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                problem = system_error("cannot lock " + path);
                release();
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                busy = true;
                release();
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd >= 0; }
    // Another process holds it; otherwise, when not held, `problem` says why.
    bool busy = false;
    std::string problem;

private:
    // For writing where it may be (NFS emulates flock with locks that need it), for reading
    // otherwise.
    static int open_lock_file(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS))
            return fd;
        return ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    }

    void release()
    {
        if (fd >= 0)
            ::close(fd); // releases the lock
        fd = -1;
    }

    int fd;
};

// The folder that holds `file`, where its temporary files go.
std::string folder_of(const std::string& file)
{
    const auto slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// The rename is on disk once the folder is: a power loss then leaves the new file. Nothing to do
// when it fails: the new file is in place for every reader already.
void sync_folder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Whether no retry can make `file` usable: its folder is missing, is no folder, or this process
// may not write in it. A full disk or an I/O error may pass.
bool beyond_retry(const std::string& file)
{
    const auto folder = folder_of(file);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return true;
    return ::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS);
}

// The permissions a file made with 0644 gets under this process's umask.
unsigned umasked_file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0644U & ~static_cast<unsigned>(mask);
}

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
    const auto since_boot = BootClock::now().time_since_epoch();
    return {id, std::chrono::duration_cast<milliseconds>(since_boot),
            std::chrono::duration_cast<milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())};
}

ConnectionLedger::ConnectionLedger(std::string path, Clock clock, Reporter reporter)
    : file(std::move(path))
    , clock(std::move(clock))
    , reporter(std::move(reporter))
    , file_mode(umasked_file_mode())
{}

std::string ConnectionLedger::open()
{
    std::string problem = prepare();
    if (problem.empty() || beyond_retry(file))
        return problem;
    // What may pass (a full disk, an I/O error) is what the passes meet at run time too: one
    // warning, the attempts kept in memory, and the file written once it can be.
    failed(problem);
    return {};
}

std::string ConnectionLedger::prepare()
{
    FileLock lock(file + ".lock");
    if (!lock.held() && !lock.busy)
        return lock.problem;
    std::string problem;
    const auto contents = read(problem);
    if (!contents)
        return problem;
    note_malformed(*contents);
    known = recent(contents->entries, clock());
    // Another process holds the lock: it is writing the file, and the passes wait for it.
    if (lock.busy)
        return {};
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

ConnectionLedger::Record ConnectionLedger::record_within(int limit)
{
    return update(limit);
}

void ConnectionLedger::flush()
{
    if (!pending.empty())
        update(std::nullopt);
}

// Under the lock: reads the file, adds an attempt made now when `limit` leaves room for it, and
// writes the file with the attempts kept in memory. Without the lock, because another process
// holds it, nothing is counted: the lines read before may be stale.
ConnectionLedger::Record ConnectionLedger::update(std::optional<int> limit)
{
    FileLock lock(file + ".lock");
    // The stamp is taken under the lock: the lines of other processes are never newer.
    const auto now = clock();
    if (lock.busy) {
        lock_busy(now);
        return Record::busy;
    }
    lock_free();
    std::string problem = lock.problem;
    std::optional<Contents> contents;
    if (lock.held())
        contents = read(problem);
    if (contents) {
        note_malformed(*contents);
        known = contents->entries;
    }
    auto entries = recent(known, now);
    const auto mine = recent(pending, now);
    entries.insert(entries.end(), mine.begin(), mine.end());
    const bool admitted = limit && static_cast<int>(entries.size()) < *limit;
    pending = mine;
    if (admitted) {
        const Entry attempt{now.boot_id, now.since_boot.count(), now.wall.count()};
        entries.push_back(attempt);
        pending.push_back(attempt);
    }
    if (pending.empty())
        return Record::full; // nothing of this process's to write
    if (contents && write(entries, problem)) {
        known = std::move(entries);
        pending.clear();
        succeeded();
    } else {
        failed(problem);
    }
    return admitted ? Record::recorded : Record::full;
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
    // A name no one can guess, made here: nothing that another user planted is written through.
    std::string temporary = file + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        problem = system_error("cannot create a temporary file beside " + file);
        return false;
    }
    const bool written = write_temporary(fd, text, problem);
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        problem = system_error("cannot replace " + file);
        ::unlink(temporary.c_str());
        return false;
    }
    sync_folder(folder_of(file));
    return true;
}

// The whole text, readable by the processes that share the ledger, on disk before the rename,
// so that a crash leaves the old file or the new one.
bool ConnectionLedger::write_temporary(int fd, const std::string& text, std::string& problem)
{
    if (::fchmod(fd, file_mode) != 0) {
        problem = system_error("cannot write a temporary file beside " + file);
        return false;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            problem = system_error("cannot write a temporary file beside " + file);
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) {
        problem = system_error("cannot write a temporary file beside " + file);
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

void ConnectionLedger::lock_busy(const Stamp& now)
{
    if (!busy_since)
        busy_since = now.since_boot;
    if (warned_busy || now.since_boot - *busy_since < LOCK_HELD_WARNING)
        return;
    warned_busy = true;
    reporter.warning("The lock of the connection ledger \"" + file + ".lock\" has been held by " +
                         "another process for " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            now.since_boot - *busy_since)
                                            .count()) +
                         " s. No connection attempt starts until it is released.",
                     WARNING_TITLE);
}

void ConnectionLedger::lock_free()
{
    busy_since.reset();
    if (!warned_busy)
        return;
    warned_busy = false;
    reporter.log("The lock of the connection ledger \"" + file + ".lock\" is free again");
}

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One hourly connection budget for every process of this host that names the same file
// (BITMEX_CONNECTION_LEDGER). Each attempt is recorded in the file before it starts, and the
// count of the last hour's attempts is checked in the same step, under an exclusive lock
// (flock on "<path>.lock"), so two processes never take the last slot twice. The file survives
// restarts, so a restart loop cannot exceed the budget either.
//
// The file holds one line per attempt: "<boot id> <ms since boot> <ms since 1970>\n". The age of
// an attempt made during the current boot is measured on CLOCK_BOOTTIME, which no step of the
// wall clock moves and which goes on counting through a suspend: a step of the wall clock
// changes no age at all. An attempt of an earlier boot is at least as old as the current boot,
// so its age is the wall clock's difference but never less than the time since this boot; a
// wall clock that is wrong after a reboot can thus hold attempts back for at most the first
// hour of the boot. Lines of the current boot that claim a time after now cannot be true and
// are dropped. Every write leaves out the lines older than an hour (and malformed ones), and
// replaces the file by a complete temporary file renamed over it, so no reader ever sees half a
// file. The temporary file has a name of its own, made by mkstemp in the ledger's folder, so
// nothing planted there is written through.
//
// A lock held by another process is never waited for long (the caller is the supervision loop):
// the caller is told, records nothing and asks again at a later pass. Nothing after open() stops
// the program: a ledger that cannot be read, locked or written (a full disk, a removed folder, a
// permission) gives one warning, and the attempts of this process are then kept in memory (and
// counted with the last lines read) until the lock is held again and a write succeeds, which
// also puts them in the file.
class ConnectionLedger {
public:
    using milliseconds = std::chrono::milliseconds;
    static constexpr auto WINDOW = std::chrono::hours(1);
    // How long a caller waits for another process to release the lock: a write takes less.
    static constexpr auto LOCK_PATIENCE = std::chrono::milliseconds(50);
    // A lock held this long by another process is worth a warning: no attempt starts meanwhile.
    static constexpr auto LOCK_HELD_WARNING = std::chrono::seconds(10);
    static constexpr char WARNING_TITLE[] = "WARNING connection ledger";

    // A moment as the ledger records it.
    struct Stamp {
        std::string boot_id; // the kernel's boot id; "unknown" where it cannot be read
        milliseconds since_boot{0};
        milliseconds wall{0}; // since 1970
    };
    using Clock = std::function<Stamp()>;
    // Where the ledger's warning blocks and log lines go.
    struct Reporter {
        std::function<void(const std::string& message, const std::string& title)> warning;
        std::function<void(const std::string& line)> log;
    };

    ConnectionLedger(std::string path, Clock clock, Reporter reporter);

    // Creates the file (and its lock file) when missing, reads it and writes it back without
    // its old lines (unless another process holds the lock: it is writing the file). Empty on
    // success, otherwise why the ledger can never be used: its folder is missing or cannot be
    // written. A failure that may pass (a full disk, an I/O error) is empty too, after the
    // warning that a failure at run time gives: the attempts are kept in memory until the
    // file can be written.
    std::string open();

    // The ages of the attempts of the last hour, whichever process made them.
    std::vector<milliseconds> ages();

    enum class Record {
        recorded, // the attempt may start: it is in the file, or kept in memory
        full,     // `limit` attempts already fall in the last hour: nothing recorded
        busy,     // another process holds the lock: nothing recorded, ask again later
    };
    // Records an attempt made now, unless `limit` attempts already fall in the last hour
    // (another process may have taken the last slot).
    Record record_within(int limit);
    // Puts the attempts kept in memory in the file, when there are any and the lock is free.
    void flush();

    const std::string& path() const { return file; }

    // The machine's clocks: CLOCK_BOOTTIME, the wall clock and the boot id.
    static Stamp system_stamp();

private:
    struct Entry {
        std::string boot_id;
        std::int64_t since_boot = 0;
        std::int64_t wall = 0;
    };
    struct Contents {
        std::vector<Entry> entries;
        int malformed = 0;
        int first_malformed = 0; // its line number
    };

    std::string prepare();
    Record update(std::optional<int> limit);
    std::optional<Contents> read(std::string& problem);
    bool write(const std::vector<Entry>& entries, std::string& problem);
    bool write_temporary(int fd, const std::string& text, std::string& problem);
    std::optional<milliseconds> age(const Entry& entry, const Stamp& now) const;
    std::vector<Entry> recent(const std::vector<Entry>& entries, const Stamp& now) const;
    void note_malformed(const Contents& contents);
    void failed(const std::string& problem);
    void succeeded();
    void lock_busy(const Stamp& now);
    void lock_free();

    std::string file;
    Clock clock;
    Reporter reporter;
    // The lines last read, and this process's attempts not yet in the file.
    std::vector<Entry> known;
    std::vector<Entry> pending;
    bool failing = false;
    bool warned_malformed = false;
    // Since when another process has held the lock, on CLOCK_BOOTTIME; whether it was said.
    std::optional<milliseconds> busy_since;
    bool warned_busy = false;
    // The permissions of the files this process makes, as its umask leaves them.
    unsigned file_mode;
};

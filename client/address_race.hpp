#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel::ipn {

// The order in which to try the addresses of a host (RFC 8305, section 4): the families
// alternate, starting with the family of the resolver's first answer, and each family keeps
// the resolver's order. `is_v6[i]` tells the family of the resolver's i-th address; the result
// holds the indexes of the addresses in the order to try them.
std::vector<std::size_t> interleaved_order(const std::vector<bool>& is_v6);

// The connect stage over several addresses of one host (Happy Eyeballs, RFC 8305): the first
// attempt starts at once and each next one a stagger later while the earlier ones still run,
// or at once when an attempt fails; the first attempt to connect wins. The
// stage fails when every address has failed, or when its time limit runs out first.
//
// Only the decisions live here: the caller starts and cancels the attempts, keeps one timer
// for wake_at() and tells what happened, with the time of its own clock.
class AddressRace {
public:
    using clock = std::chrono::steady_clock;
    static constexpr auto STAGGER = std::chrono::milliseconds(250);

    // `addresses` as they are shown in the error ("127.0.0.1:443", "[::1]:443"), in the order
    // to try them.
    AddressRace(std::vector<std::string> addresses, clock::time_point start, clock::duration limit,
                clock::duration stagger = STAGGER);

    // The attempt to start at `now`, by index, if one is due; each is returned once.
    std::optional<std::size_t> due(clock::time_point now);
    // When due() has something to start next, or the time limit when it has not.
    clock::time_point wake_at() const;

    // Attempt `index` failed with `error` (the system's message, shown with its first letter
    // lowered); the next attempt is due at once.
    void failed(std::size_t index, const std::string& error);
    // Attempt `index` connected: it wins, and the attempts that still run are to be cancelled.
    void connected(std::size_t index);

    // The attempts started and not yet over (the losers, once one has won).
    std::vector<std::size_t> running() const;
    std::optional<std::size_t> winner() const { return winner_; }
    // True once an attempt has won, every address has failed, or `now` is past the limit.
    bool over(clock::time_point now) const;
    // Every address tried with its own error, "127.0.0.1:443 timed out; [::1]:443 connection
    // refused"; an attempt still running counts as timed out.
    std::string error_text() const;

private:
    enum class State { waiting, running, failed, won };

    std::vector<std::string> addresses_;
    std::vector<State> states_;
    std::vector<std::string> errors_;
    clock::time_point deadline_;
    clock::duration stagger_;
    // When the next waiting attempt starts, if any is left.
    clock::time_point next_start_;
    std::size_t started_ = 0;
    std::optional<std::size_t> winner_;
};

} // namespace nuvrel::ipn

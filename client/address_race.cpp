/*
 * Keeps the Happy Eyeballs bookkeeping and does no I/O itself. interleaved_order picks the order
 * in which to try the addresses. AddressRace records whether each address is waiting, running,
 * failed or won. The caller loops on due() to start attempts and keeps a timer for wake_at(). It
 * reports each outcome through failed() or connected() until over() is true, then reads winner(),
 * running() and error_text(). Attempts start in index order, and started_ counts how many have
 * started.
 */
#include "client/address_race.hpp"

#include <algorithm>
#include <cctype>

namespace nuvrel::ipn {

std::vector<std::size_t> interleaved_order(const std::vector<bool>& is_v6)
{
    std::vector<std::size_t> first_family, other_family;
    for (std::size_t i = 0; i < is_v6.size(); ++i)
        (is_v6[i] == is_v6.front() ? first_family : other_family).push_back(i);
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < std::max(first_family.size(), other_family.size()); ++k) {
        if (k < first_family.size())
            order.push_back(first_family[k]);
        if (k < other_family.size())
            order.push_back(other_family[k]);
    }
    return order;
}

AddressRace::AddressRace(std::vector<std::string> addresses, clock::time_point start,
                         clock::duration limit, clock::duration stagger)
    : addresses_(std::move(addresses))
    , states_(addresses_.size(), State::waiting)
    , errors_(addresses_.size())
    , deadline_(start + limit)
    , stagger_(stagger)
    , next_start_(start)
{}

std::optional<std::size_t> AddressRace::due(clock::time_point now)
{
    if (over(now) || started_ == addresses_.size() || now < next_start_)
        return std::nullopt;
    states_[started_] = State::running;
    next_start_ = now + stagger_;
    return started_++;
}

AddressRace::clock::time_point AddressRace::wake_at() const
{
    return started_ < addresses_.size() ? std::min(next_start_, deadline_) : deadline_;
}

void AddressRace::failed(std::size_t index, const std::string& error)
{
    // Reports for an attempt that is not running (never started, already failed or already won)
    // are ignored, so a duplicate report changes nothing.
    if (index >= started_ || states_[index] != State::running)
        return;
    states_[index] = State::failed;
    errors_[index] = error;
    if (!errors_[index].empty())
        errors_[index][0] =
            static_cast<char>(std::tolower(static_cast<unsigned char>(errors_[index][0])));
    // The earliest time point makes the next due() start the next address at once instead of
    // waiting out the stagger. wake_at() then returns a time already past.
    next_start_ = clock::time_point::min();
}

void AddressRace::connected(std::size_t index)
{
    // Only the first connection wins. A later one stays running, so running() hands it to the
    // caller to close.
    if (index >= started_ || states_[index] != State::running || winner_)
        return;
    states_[index] = State::won;
    winner_ = index;
}

std::vector<std::size_t> AddressRace::running() const
{
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < started_; ++i)
        if (states_[i] == State::running)
            indexes.push_back(i);
    return indexes;
}

bool AddressRace::over(clock::time_point now) const
{
    if (winner_ || now >= deadline_)
        return true;
    return started_ == addresses_.size() &&
           std::none_of(states_.begin(), states_.end(),
                        [](State state) { return state == State::running; });
}

std::string AddressRace::error_text() const
{
    if (addresses_.empty())
        return "no address to connect to";
    std::string text;
    // Addresses still waiting were never tried and are left out of the text.
    for (std::size_t i = 0; i < started_; ++i) {
        if (states_[i] == State::won)
            continue;
        text += (text.empty() ? "" : "; ") + addresses_[i] + " " +
                (states_[i] == State::failed ? errors_[i] : "timed out");
    }
    return text;
}

} // namespace nuvrel::ipn

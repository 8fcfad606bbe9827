#include "app/exchange/dead_mans_switch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "app/exchange/requests.hpp"
#include "commons/time_formats.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char RAN_OUT_TITLE[] = "ERROR dead man's switch ran out";

// How long a refresh needs to reach the exchange, at most: a retry goes out this long before
// the deadline.
constexpr std::chrono::milliseconds REACH = 2s;
// Between retries of an error answer that named no wait.
constexpr std::chrono::milliseconds RETRY_PAUSE = 1s;
// How long past the deadline a refresh still unanswered may take to be confirmed before the
// passes tell the lapse: its answer says on the exchange's clock whether it came in time.
constexpr std::chrono::milliseconds ANSWER_GRACE = 500ms;

std::string timestamp(DeadMansSwitch::wall_time when)
{
    return nuvrel::commons::time_point_to_gmt_timestamp(when);
}

} // namespace

DeadMansSwitch::DeadMansSwitch(std::chrono::seconds timeout, std::optional<Heartbeat> heartbeat)
    : timeout(timeout)
    , heartbeat_file(std::move(heartbeat))
{}

// In milliseconds: a switch of a few seconds is refreshed every quarter of it, not every pass.
std::chrono::milliseconds DeadMansSwitch::quarter() const
{
    return std::chrono::milliseconds(timeout) / 4;
}

void DeadMansSwitch::connection_opened()
{
    const std::lock_guard lock(mutex);
    refused_here = false;
    sent_here = false;
    awaiting = false;
    next.reset();
}

std::optional<std::string> DeadMansSwitch::due(clock::time_point now)
{
    const std::lock_guard lock(mutex);
    if (refused_here || (heartbeat_file && heartbeat_fresh != true))
        return std::nullopt;
    if (timeout.count() == 0) {
        if (sent_here)
            return std::nullopt;
        sent_here = true;
        return cancel_all_after_request(std::chrono::milliseconds(0));
    }
    if (next && now < *next)
        return std::nullopt;
    next = now + quarter();
    sent_here = true;
    awaiting = true;
    return cancel_all_after_request(timeout);
}

DeadMansSwitch::Notice DeadMansSwitch::confirmed(const ExchangeMessage& success)
{
    const std::lock_guard lock(mutex);
    Notice notice;
    // The stop's request is the one answered with no deadline.
    if (disarming && !success.cancel_time) {
        deadline.reset();
        disarm_answer = Disarmed::yes;
        disarm_answered.notify_all();
        return notice;
    }
    if (timeout.count() == 0 || !success.cancel_time)
        return notice;
    awaiting = false;
    // A deadline that passed before this confirmation, and that no pass has told of yet:
    // the exchange may have acted on it.
    if (deadline && success.now && *success.now > *deadline && told != deadline) {
        notice.error_title = RAN_OUT_TITLE;
        notice.error_message = "The switch was not refreshed in time: the exchange may have "
                               "cancelled all orders of this key at " +
                               timestamp(*deadline) + ". It is armed again.";
        notice.lapsed = true;
        told = deadline;
    }
    deadline = success.cancel_time;
    if (!announced) {
        announced = true;
        notice.log_line =
            "Dead man's switch armed: the exchange cancels all orders of this key if not "
            "refreshed within " +
            std::to_string(timeout.count()) + " s";
    }
    return notice;
}

bool DeadMansSwitch::permanent(int status)
{
    return status == 400 || status == 401 || status == 403;
}

void DeadMansSwitch::refused(const ExchangeMessage& error, clock::time_point now,
                             wall_time exchange_now)
{
    const std::lock_guard lock(mutex);
    if (disarming) {
        disarm_answer = Disarmed::refused;
        disarm_answered.notify_all();
        return;
    }
    awaiting = false;
    if (permanent(error.status)) {
        refused_here = true;
        return;
    }
    // Retried at the usual cadence, unless that comes too close to the deadline.
    if (!deadline || !next || timeout.count() == 0)
        return;
    const auto left = std::chrono::duration_cast<clock::duration>(*deadline - exchange_now);
    if (left <= clock::duration::zero())
        return;
    const auto latest = now + left - std::min<clock::duration>(REACH, quarter());
    if (*next <= latest)
        return;
    const auto earliest = now + error.retry_after.value_or(std::min(RETRY_PAUSE, quarter()));
    next = std::max(now, std::min(earliest, latest));
}

DeadMansSwitch::Notice DeadMansSwitch::check(wall_time exchange_now)
{
    const std::lock_guard lock(mutex);
    Notice notice;
    if (timeout.count() == 0 || !deadline || exchange_now < *deadline || told == deadline)
        return notice;
    // A refresh under way may have reached the exchange in time; its confirmation tells.
    if (awaiting && exchange_now < *deadline + ANSWER_GRACE)
        return notice;
    told = deadline;
    // The next confirmation says so again: the switch is armed anew.
    announced = false;
    notice.error_title = RAN_OUT_TITLE;
    notice.error_message =
        "The switch was not refreshed in time: the exchange may have cancelled all orders of "
        "this key at " +
        timestamp(*deadline) + ".";
    notice.lapsed = true;
    return notice;
}

DeadMansSwitch::Notice DeadMansSwitch::heartbeat(std::optional<std::chrono::nanoseconds> age,
                                                 const std::string& problem, wall_time exchange_now)
{
    const std::lock_guard lock(mutex);
    Notice notice;
    if (!heartbeat_file)
        return notice;
    const auto& [path, max_age] = *heartbeat_file;
    if (age && *age <= max_age) {
        if (heartbeat_fresh == false) {
            notice.log_line =
                "Heartbeat " + path + " is fresh again: the dead man's switch is refreshed";
            // At once, not at the cadence.
            next.reset();
        }
        heartbeat_fresh = true;
        return notice;
    }
    if (heartbeat_fresh == false)
        return notice;
    heartbeat_fresh = false;
    std::string state;
    if (age)
        state = "is " + nuvrel::commons::seconds_text(*age) + " old, more than the " +
                std::to_string(max_age.count()) + " s allowed";
    else if (problem == std::strerror(ENOENT))
        state = "is missing";
    else
        state = "cannot be read (" + problem + ")";
    notice.warning_title = "WARNING heartbeat stale";
    notice.warning_message = "The heartbeat file " + path + " " + state +
                             ": the dead man's switch is not refreshed until it is fresh again";
    if (deadline && exchange_now < *deadline)
        notice.warning_message += ", and the exchange cancels all orders of this key at " +
                                  timestamp(*deadline) + " unless it is fresh before";
    notice.warning_message += ".";
    return notice;
}

bool DeadMansSwitch::heartbeat_stale() const
{
    const std::lock_guard lock(mutex);
    return heartbeat_file && heartbeat_fresh == false;
}

std::string DeadMansSwitch::disarm()
{
    const std::lock_guard lock(mutex);
    disarming = true;
    disarm_answer.reset();
    return cancel_all_after_request(std::chrono::milliseconds(0));
}

DeadMansSwitch::Disarmed DeadMansSwitch::wait_disarmed(clock::time_point until)
{
    std::unique_lock lock(mutex);
    disarm_answered.wait_until(lock, until, [this] { return disarm_answer.has_value(); });
    return disarm_answer.value_or(Disarmed::unanswered);
}

std::string DeadMansSwitch::stop_line(wall_time exchange_now) const
{
    const std::lock_guard lock(mutex);
    if (timeout.count() == 0 || !deadline)
        return {};
    if (exchange_now >= *deadline)
        return "Dead man's switch ran out at " + timestamp(*deadline) +
               ": the exchange may have cancelled all orders of this key then";
    return "Dead man's switch stays armed: the exchange cancels all orders of this key at " +
           timestamp(*deadline) + " unless it is refreshed before";
}

std::optional<std::chrono::nanoseconds>
file_age(const std::string& path, DeadMansSwitch::wall_time now, std::string& problem)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    // Held to two centuries either way of the epoch, which nanoseconds in 64 bits can count.
    constexpr std::time_t CENTURIES = 200LL * 366 * 24 * 3600;
    const auto seconds = std::clamp<std::time_t>(status.st_mtim.tv_sec, -CENTURIES, CENTURIES);
    const DeadMansSwitch::wall_time modified{std::chrono::seconds(seconds) +
                                             std::chrono::nanoseconds(status.st_mtim.tv_nsec)};
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
    return age < std::chrono::nanoseconds(0) ? -age : age;
}

#include "app/exchange/dead_mans_switch.hpp"

#include "app/exchange/requests.hpp"

DeadMansSwitch::DeadMansSwitch(std::chrono::seconds timeout) : timeout(timeout) {}

void DeadMansSwitch::connection_opened()
{
    const std::lock_guard lock(mutex);
    refused_here = false;
    sent_here = false;
    next.reset();
}

std::optional<std::string> DeadMansSwitch::due(clock::time_point now)
{
    const std::lock_guard lock(mutex);
    if (refused_here)
        return std::nullopt;
    if (timeout.count() == 0) {
        if (sent_here)
            return std::nullopt;
        sent_here = true;
        return cancel_all_after_request(std::chrono::milliseconds(0));
    }
    if (next && now < *next)
        return std::nullopt;
    // In milliseconds: a switch of a few seconds is refreshed every quarter of it, not every pass.
    next = now + std::chrono::milliseconds(timeout) / 4;
    sent_here = true;
    return cancel_all_after_request(timeout);
}

DeadMansSwitch::Notice DeadMansSwitch::confirmed(const ExchangeMessage& success)
{
    const std::lock_guard lock(mutex);
    Notice notice;
    if (timeout.count() == 0 || !success.cancel_time)
        return notice;
    // A deadline that passed before this confirmation: the exchange may have acted on it.
    if (deadline && success.now && *success.now > *deadline)
        notice = {
            "", "ERROR dead man's switch ran out",
            "The switch was not refreshed in time: the exchange may have cancelled all orders "
            "of this key at " +
                nuvrel::commons::time_point_to_gmt_timestamp(*deadline) + ". It is armed again."};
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

void DeadMansSwitch::refused()
{
    const std::lock_guard lock(mutex);
    refused_here = true;
}

std::string DeadMansSwitch::stop_line() const
{
    const std::lock_guard lock(mutex);
    if (timeout.count() == 0 || !deadline)
        return {};
    return "Dead man's switch stays armed: the exchange cancels all orders of this key at " +
           nuvrel::commons::time_point_to_gmt_timestamp(*deadline) +
           " unless it is refreshed before";
}

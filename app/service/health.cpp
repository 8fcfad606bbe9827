/*
 * Turns the connection's state into a health verdict and a JSON body. Each failed check adds a
 * short problem text, and the answer is ok only when none was added.
 */
#include "app/service/health.hpp"

#include <vector>

#include <nlohmann/json.hpp>

Health assess_health(const HealthInputs& in)
{
    std::vector<std::string> problems;
    // Without a connection, authentication, subscription and feed age are not judged.
    if (!in.connected)
        problems.emplace_back("not connected");
    else if (!in.authenticated)
        problems.emplace_back("not authenticated");
    if (in.connected && !in.subscribed)
        problems.emplace_back("not subscribed");
    if (in.connected && in.subscribed && in.stale_after.count() > 0) {
        // Flooring to whole seconds means 59.9 s passes a 60 s limit, while 60.2 s fails as 60 s.
        const auto age = in.table_age ? std::chrono::floor<std::chrono::seconds>(*in.table_age)
                                      : std::chrono::seconds::max();
        if (!in.table_age)
            problems.emplace_back("no table data yet");
        else if (age >= in.stale_after)
            problems.emplace_back("no table data for " + std::to_string(age.count()) +
                                  " s (BITMEX_STALE_AFTER is " +
                                  std::to_string(in.stale_after.count()) + " s)");
    }
    if (in.switch_deadline_ahead && !*in.switch_deadline_ahead)
        problems.emplace_back("the dead man's switch has no confirmed deadline ahead");

    Health health;
    health.ok = problems.empty();
    const nlohmann::ordered_json body = {
        {"status", health.ok ? "ok" : "failing"},
        {"connected", in.connected},
        {"authenticated", in.connected && in.authenticated},
        {"subscribed", in.connected && in.subscribed},
        {"problems", problems},
    };
    health.json = body.dump() + "\n";
    return health;
}

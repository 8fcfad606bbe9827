#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/service/health.hpp"

using namespace std::chrono_literals;

namespace {

HealthInputs well()
{
    HealthInputs in;
    in.connected = in.authenticated = in.subscribed = true;
    in.table_age = 2s;
    in.stale_after = 60s;
    return in;
}

} // namespace

// Each thing that is not well fails the answer and says so; anything else is ok.
TEST(Health, FailsOnWhatIsNotWellAndSaysWhat)
{
    const struct {
        const char* name;
        HealthInputs in;
        std::vector<std::string> problems;
    } cases[] = {
        {"well", well(), {}},
        {"disconnected",
         [] {
             auto in = well();
             in.connected = false;
             return in;
         }(),
         {"not connected"}},
        {"unauthenticated",
         [] {
             auto in = well();
             in.authenticated = in.subscribed = false;
             return in;
         }(),
         {"not authenticated", "not subscribed"}},
        {"stale",
         [] {
             auto in = well();
             in.table_age = 75s;
             return in;
         }(),
         {"no table data for 75 s (BITMEX_STALE_AFTER is 60 s)"}},
        {"no data yet",
         [] {
             auto in = well();
             in.table_age.reset();
             return in;
         }(),
         {"no table data yet"}},
        {"age not judged",
         [] {
             auto in = well();
             in.table_age = 2h;
             in.stale_after = 0s;
             return in;
         }(),
         {}},
        {"switch confirmed",
         [] {
             auto in = well();
             in.switch_deadline_ahead = true;
             return in;
         }(),
         {}},
        {"switch unconfirmed",
         [] {
             auto in = well();
             in.switch_deadline_ahead = false;
             return in;
         }(),
         {"the dead man's switch has no confirmed deadline ahead"}},
    };
    for (const auto& c : cases) {
        const auto health = assess_health(c.in);
        EXPECT_EQ(health.ok, c.problems.empty()) << c.name;
        const auto body = nlohmann::json::parse(health.json);
        EXPECT_EQ(body["status"], c.problems.empty() ? "ok" : "failing") << c.name;
        EXPECT_EQ(body["connected"], c.in.connected) << c.name;
        EXPECT_EQ(body["authenticated"], c.in.connected && c.in.authenticated) << c.name;
        EXPECT_EQ(body["subscribed"], c.in.connected && c.in.subscribed) << c.name;
        EXPECT_EQ(body["problems"].get<std::vector<std::string>>(), c.problems) << c.name;
    }
}

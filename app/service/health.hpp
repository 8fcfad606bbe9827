#pragma once

#include <chrono>
#include <optional>
#include <string>

// What GET /healthz answers: whether a trading program may rely on the connection now.
struct HealthInputs {
    bool connected = false;     // the WebSocket connection is open
    bool authenticated = false; // the exchange accepted its authentication
    bool subscribed = false;    // and confirmed its subscription
    // How long ago the subscription's last table data came; none yet on this connection.
    std::optional<std::chrono::steady_clock::duration> table_age;
    // BITMEX_STALE_AFTER; 0: the feed's age is not judged.
    std::chrono::seconds stale_after{60};
    // With the dead man's switch armed: whether a deadline that the exchange confirmed lies
    // ahead. None when the switch is not armed.
    std::optional<bool> switch_deadline_ahead;
};

struct Health {
    bool ok = false;
    // {"status":"ok"|"failing","connected":..,"authenticated":..,"subscribed":..,
    //  "problems":[...]}: short texts saying what is not well; never a secret.
    std::string json;
};

Health assess_health(const HealthInputs& in);

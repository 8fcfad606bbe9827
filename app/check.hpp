#pragma once

#include <chrono>
#include <string>

#include "app/service/settings.hpp"

namespace nuvrel::ipn {
class WebSocketClient;
} // namespace nuvrel::ipn

// bitmex-keepalive --check: one connection with the program's settings and route (proxy, ledger,
// hourly budget) that proves the endpoint, the route and the key before a deployment. It
// connects once, authenticates, subscribes, waits for the subscription's partial and closes
// normally, with a line for each step. It never sends "cancelAllAfter" and never tries again.
// Returns the exit status: 0 when every step passed, 1 after the failing step's block, 2 for a
// ledger that can never be used.
inline constexpr auto CHECK_LIMIT = std::chrono::seconds(30);
int run_check(const BitmexSettings& settings, nuvrel::ipn::WebSocketClient& client);

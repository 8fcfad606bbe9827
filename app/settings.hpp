#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the program needs from its environment to reach the exchange.
struct BitmexSettings {
    std::string endpoint;
    std::string api_key;
    std::string api_secret;
};

// One setting that is missing or malformed, and what is wrong with it. The
// description never holds the value of a secret.
struct SettingError {
    std::string name;
    std::string problem;
};

inline constexpr char DEFAULT_BITMEX_ENDPOINT[] = "wss://ws.bitmex.com/realtime";

// Reads BITMEX_API_ENDPOINT (optional), BITMEX_API_KEY and BITMEX_API_SECRET
// through `lookup` (std::getenv in the program). On success `errors` is empty.
using EnvironmentLookup = std::function<const char*(const char*)>;
BitmexSettings read_settings(const EnvironmentLookup& lookup, std::vector<SettingError>& errors);

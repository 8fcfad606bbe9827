#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/proxy.hpp"

// What the program needs from its environment to reach the exchange.
struct BitmexSettings {
    std::string endpoint;
    std::string api_key;
    std::string api_secret;
    int max_connections_per_hour = 40;
    // False when BITMEX_RECONNECT is "immediate": every ended connection is replaced at
    // the next pass, with no backoff and no hourly budget (for servers of one's own).
    bool paced_reconnects = true;
    // BITMEX_CANCEL_ALL_AFTER: the dead man's switch's timeout; 0 turns it off on every
    // connection; unset, the program leaves the switch alone.
    std::optional<std::chrono::seconds> cancel_all_after;
    // BITMEX_CANCEL_ALL_AFTER_ON_STOP: "disarm" turns the switch off when the program stops;
    // "keep" (the default) leaves it armed.
    bool disarm_on_stop = false;
    // BITMEX_HEARTBEAT_FILE: an absolute path whose modification time the trading program keeps
    // fresh; the switch is refreshed only while the file is at most heartbeat_max_age old
    // (BITMEX_HEARTBEAT_MAX_AGE, by default a quarter of the switch's timeout, at least 1 s).
    std::optional<std::string> heartbeat_file;
    std::chrono::seconds heartbeat_max_age{0};
    // BITMEX_STALE_AFTER: how long a subscribed connection's feed may stay silent before the
    // connection is replaced; 0 turns the check off.
    std::chrono::seconds stale_after{60};
    // BITMEX_METRICS_ADDRESS: where to serve the metrics ("127.0.0.1:9464", "[::1]:9464");
    // unset, no metrics are served.
    std::optional<std::string> metrics_address;
    // BITMEX_CONNECTION_LEDGER: the file that shares the hourly connection budget with every
    // process naming it; unset, the budget is this process's own, in memory.
    std::optional<std::string> connection_ledger;
    // The proxy to reach the exchange through (BITMEX_PROXY, or wss_proxy, https_proxy and
    // all_proxy unless no_proxy names the exchange's host); none: directly.
    std::optional<nuvrel::ipn::Proxy> proxy;
};

// One setting that is missing or malformed, and what is wrong with it. The
// description never holds the value of a secret.
struct SettingError {
    std::string name;
    std::string problem;
};

inline constexpr char DEFAULT_BITMEX_ENDPOINT[] = "wss://ws.bitmex.com/realtime";
// The exchange allows 60 connections an hour per address; the default leaves room for
// other programs on the same address.
inline constexpr int MAX_CONNECTIONS_PER_HOUR_LIMIT = 60;
// The longest dead man's switch timeout the program sets: a day.
inline constexpr int CANCEL_ALL_AFTER_LIMIT = 86400;

// The oldest that BITMEX_HEARTBEAT_MAX_AGE lets the heartbeat file be: a day.
inline constexpr int HEARTBEAT_MAX_AGE_LIMIT = 86400;

// The longest silence of the feed that BITMEX_STALE_AFTER may tolerate: an hour, as far as
// the tolerance ever doubles.
inline constexpr int STALE_AFTER_LIMIT = 3600;

// The most a file named by BITMEX_API_KEY_FILE or BITMEX_API_SECRET_FILE may hold.
inline constexpr std::size_t CREDENTIAL_FILE_LIMIT = 4096;

// The contents of the file at `path`, at most `limit` bytes of it; std::nullopt with
// `problem` set (the system's reason) when it cannot be read.
using FileReader = std::function<std::optional<std::string>(
    const std::string& path, std::size_t limit, std::string& problem)>;
std::optional<std::string> read_file(const std::string& path, std::size_t limit,
                                     std::string& problem);

// The proxy that the URL `value` of the setting `name` describes:
// scheme://[user:password@]host[:port], the scheme http (the default when there is none),
// https, socks5 or socks5h; user and password percent-decoded; the port 80, 443 or 1080 by
// the scheme when absent. std::nullopt with `problem` set when it is malformed; the problem
// never quotes any part of the value, which may hold a user and a password.
std::optional<nuvrel::ipn::Proxy> parse_proxy(const std::string& name, const std::string& value,
                                              std::string& problem);

// The proxy for the exchange's host `host`: the first of BITMEX_PROXY ("direct": none),
// wss_proxy, WSS_PROXY, https_proxy, HTTPS_PROXY, all_proxy and ALL_PROXY that is set and not
// empty decides; the last six only unless no_proxy (or NO_PROXY) matches the host, as
// nuvrel::ipn::no_proxy_matches() reads it. A malformed URL is an error of the variable that
// holds it.
std::optional<nuvrel::ipn::Proxy>
choose_proxy(const std::function<const char*(const char*)>& lookup, const std::string& host,
             std::vector<SettingError>& errors);

// Reads BITMEX_API_ENDPOINT (optional), BITMEX_API_KEY, BITMEX_API_SECRET and
// BITMEX_MAX_CONNECTIONS_PER_HOUR, BITMEX_RECONNECT, BITMEX_CANCEL_ALL_AFTER,
// BITMEX_CANCEL_ALL_AFTER_ON_STOP, BITMEX_HEARTBEAT_FILE, BITMEX_HEARTBEAT_MAX_AGE,
// BITMEX_STALE_AFTER, BITMEX_METRICS_ADDRESS, BITMEX_CONNECTION_LEDGER and the proxy settings that
// choose_proxy() reads (all optional) through `lookup` (std::getenv in the program). On success
// `errors` is empty. The key and the secret may instead come from the files that
// BITMEX_API_KEY_FILE and BITMEX_API_SECRET_FILE name, read through `reader`, one trailing newline
// removed.
using EnvironmentLookup = std::function<const char*(const char*)>;
BitmexSettings read_settings(const EnvironmentLookup& lookup, std::vector<SettingError>& errors,
                             const FileReader& reader = read_file);

// A warning for each file named by BITMEX_API_KEY_FILE or BITMEX_API_SECRET_FILE that its group
// or other users may read, as ssh gives for a private key: the variable, the path and the mode
// ("0644"), never the contents. Files that cannot be examined give none: reading them is what
// read_settings() reports on.
std::vector<SettingError> credential_file_warnings(const EnvironmentLookup& lookup);

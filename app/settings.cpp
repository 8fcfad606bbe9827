/*
 * Checks the program's environment settings and collects every problem instead of stopping at the
 * first. read_settings() looks up the endpoint (falling back to the default), the key and secret,
 * and the optional connection limit, reconnect mode and cancel-all-after timeout. Each value that
 * fails a check adds one SettingError, named after its variable, and reading goes on. The helpers
 * in the anonymous namespace do the checking: a credential's message never quotes its value, while
 * the other messages quote the rejected text.
 */
#include "app/settings.hpp"

#include <boost/url/parse.hpp>

namespace {

bool is_visible_ascii(char c)
{
    // Visible ASCII runs from '!' to '~'. Space, control characters and DEL fail the test, and so
    // does every byte above 0x7e, whether char is signed (the byte is negative) or unsigned (it is
    // above 0x7f).
    return c > ' ' && c < 0x7f;
}

// Reports only where the first bad character is, never what it is. For "ab c" the answer is
// "character 3 of 4 is not".
std::optional<std::string> credential_problem(const char* value)
{
    if (value == nullptr)
        return "is not set";
    const std::string text = value;
    if (text.empty())
        return "is empty";
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!is_visible_ascii(text[i]))
            return "must be printable ASCII without whitespace, but character " +
                   std::to_string(i + 1) + " of " + std::to_string(text.size()) + " is not";
    return std::nullopt;
}

std::optional<std::string> endpoint_problem(const std::string& endpoint)
{
    const auto url = boost::urls::parse_uri(endpoint);
    if (!url)
        return "\"" + endpoint + "\" is not a URL (" + url.error().message() + ")";
    if (url->scheme_id() != boost::urls::scheme::wss)
        return "\"" + endpoint + "\" must use the scheme wss";
    if (url->encoded_host().empty())
        return "\"" + endpoint + "\" has no host";
    return std::nullopt;
}

// A whole number from `low` to `high`, in plain decimal digits.
std::optional<int> whole_number(const std::string& text, int low, int high)
{
    // Allowing nine digits at most keeps std::stoi below 1,000,000,000, which no int overflows.
    // Signs and spaces are rejected ("+5" and "-1" fail), but leading zeros are accepted, so "007"
    // gives 7.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int value = std::stoi(text);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

BitmexSettings read_settings(const EnvironmentLookup& lookup, std::vector<SettingError>& errors)
{
    BitmexSettings settings;

    const char* endpoint = lookup("BITMEX_API_ENDPOINT");
    // Only an unset variable falls back to the default. A value that is set is checked exactly as
    // given.
    settings.endpoint = endpoint != nullptr ? endpoint : DEFAULT_BITMEX_ENDPOINT;
    if (auto problem = endpoint_problem(settings.endpoint))
        errors.push_back({"BITMEX_API_ENDPOINT", "BITMEX_API_ENDPOINT " + *problem});

    // A table lets both credentials share one loop. When a credential fails its check, its target
    // is left empty.
    const struct {
        const char* name;
        std::string* target;
        const char* hint;
    } credentials[] = {
        {"BITMEX_API_KEY", &settings.api_key, "the ID of an API key of your BitMEX account"},
        {"BITMEX_API_SECRET", &settings.api_secret, "the secret of that API key"},
    };
    for (const auto& credential : credentials) {
        const char* value = lookup(credential.name);
        if (auto problem = credential_problem(value))
            errors.push_back({credential.name, std::string(credential.name) + " " + *problem +
                                                   ": set it to " + credential.hint});
        else
            *credential.target = value;
    }

    // When this is unset, the default of 40 stands. A set value must lie from 1 to 60, or it
    // becomes an error and the default stays.
    if (const char* limit = lookup("BITMEX_MAX_CONNECTIONS_PER_HOUR")) {
        if (const auto value = whole_number(limit, 1, MAX_CONNECTIONS_PER_HOUR_LIMIT))
            settings.max_connections_per_hour = *value;
        else
            errors.push_back({"BITMEX_MAX_CONNECTIONS_PER_HOUR",
                              "BITMEX_MAX_CONNECTIONS_PER_HOUR \"" + std::string(limit) +
                                  "\" must be a whole number from 1 to " +
                                  std::to_string(MAX_CONNECTIONS_PER_HOUR_LIMIT)});
    }

    // The match is case-sensitive. "paced" keeps the default of true, and anything other than the
    // two words is an error.
    if (const char* reconnect = lookup("BITMEX_RECONNECT")) {
        const std::string mode = reconnect;
        if (mode == "immediate")
            settings.paced_reconnects = false;
        else if (mode != "paced")
            errors.push_back({"BITMEX_RECONNECT", "BITMEX_RECONNECT \"" + mode +
                                                      "\" must be \"paced\" or \"immediate\""});
    }

    // 0 is accepted and stored as zero seconds, which turns the switch off. When unset,
    // cancel_all_after stays std::nullopt.
    if (const char* timeout = lookup("BITMEX_CANCEL_ALL_AFTER")) {
        if (const auto value = whole_number(timeout, 0, CANCEL_ALL_AFTER_LIMIT))
            settings.cancel_all_after = std::chrono::seconds(*value);
        else
            errors.push_back({"BITMEX_CANCEL_ALL_AFTER",
                              "BITMEX_CANCEL_ALL_AFTER \"" + std::string(timeout) +
                                  "\" must be a whole number of seconds from 0 (switch off) to " +
                                  std::to_string(CANCEL_ALL_AFTER_LIMIT)});
    }
    // The settings come back even when errors were recorded, so the caller must check `errors`
    // before using them.
    return settings;
}

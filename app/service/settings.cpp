/*
 * Turns environment variables into BitmexSettings, checking each one and appending a SettingError
 * for every problem instead of stopping at the first, so a single run reports them all. The
 * variable lookup and the file reader come in as callbacks, which read_settings() uses for every
 * variable and credential file; read_file() is a reader for real files. Some settings depend on
 * earlier ones: the heartbeat checks need the switch's timeout, and the proxy choice needs the
 * endpoint's host. credential_file_warnings() looks separately at the permissions of the
 * credential files.
 */
#include "app/service/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

namespace {

bool is_visible_ascii(char c)
{
    // Spaces, control characters and bytes from 0x7f up all fail. With a signed char a high byte
    // is negative and fails the first test; with an unsigned char it fails the second.
    return c > ' ' && c < 0x7f;
}

std::optional<std::string> credential_problem(const std::string* value)
{
    if (value == nullptr)
        return "is not set";
    const std::string& text = *value;
    if (text.empty())
        return "is empty";
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!is_visible_ascii(text[i]))
            return "must be printable ASCII without whitespace, but character " +
                   std::to_string(i + 1) + " of " + std::to_string(text.size()) + " is not";
    return std::nullopt;
}

// A whole number from `low` to `high`, in plain decimal digits.
std::optional<int> whole_number(const std::string& text, int low, int high)
{
    // At most nine digits keeps std::stoi within int range, since 999999999 fits. No sign is
    // accepted, but leading zeros are, so "007" gives 7.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int value = std::stoi(text);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

bool is_port(const std::string& text)
{
    // The length cap turns down padded ports that whole_number would accept: "000080" is 80 but
    // six characters long.
    return text.size() <= 5 && whole_number(text, 1, 65535).has_value();
}

// The port as the URL writes it. The parser ends the port at its first other character and
// takes the rest for a path ("h:44x/realtime": port "44", path "x/realtime"), so a path right
// after a port that does not start with '/' is the rest of the port.
std::string port_text(const boost::urls::url_view& url)
{
    if (!url.has_port())
        return "";
    const std::string path(url.encoded_path());
    if (path.empty() || path.front() == '/')
        return url.port();
    // "h:44x/realtime" gives "44" plus "x", so "44x", which then fails is_port; "h:443/realtime"
    // gives "443".
    return std::string(url.port()) + path.substr(0, path.find('/'));
}

std::optional<std::string> endpoint_problem(const std::string& endpoint)
{
    const auto url = boost::urls::parse_uri(endpoint);
    if (!url)
        return "\"" + endpoint + "\" is not a URL (" + url.error().message() + ")";
    // Only wss passes; ws and https are refused.
    if (url->scheme_id() != boost::urls::scheme::wss)
        return "\"" + endpoint + "\" must use the scheme wss";
    if (url->encoded_host().empty())
        return "\"" + endpoint + "\" has no host";
    // An empty port stands for the scheme's, 443.
    if (const std::string port = port_text(*url); !port.empty() && !is_port(port))
        return "\"" + endpoint + "\" has the port \"" + port +
               "\", which must be a whole number from 1 to 65535";
    return std::nullopt;
}

// An IP address and a port from 1 to 65535 to listen on: "127.0.0.1:9464", "[::1]:9464".
bool is_listen_address(const std::string& address)
{
    // parse_authority takes host[:port] with no scheme. A user part, a host name or a missing port
    // are all refused; a missing port fails because is_port("") is false.
    const auto authority = boost::urls::parse_authority(address);
    if (!authority || authority->has_userinfo())
        return false;
    const auto type = authority->host_type();
    if (type != boost::urls::host_type::ipv4 && type != boost::urls::host_type::ipv6)
        return false;
    return is_port(authority->port());
}

std::string lowered(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<nuvrel::ipn::Proxy::Scheme> proxy_scheme(const std::string& name)
{
    using Scheme = nuvrel::ipn::Proxy::Scheme;
    // A scheme outside these four gives none, which parse_proxy reports.
    for (const auto scheme : {Scheme::http, Scheme::https, Scheme::socks5, Scheme::socks5h})
        if (name == nuvrel::ipn::scheme_name(scheme))
            return scheme;
    return std::nullopt;
}

std::string default_proxy_port(nuvrel::ipn::Proxy::Scheme scheme)
{
    using Scheme = nuvrel::ipn::Proxy::Scheme;
    switch (scheme) {
    case Scheme::http:
        return "80";
    case Scheme::https:
        return "443";
    default:
        // socks5 and socks5h both fall back to the same SOCKS port.
        return "1080";
    }
}

// The exchange's host as the endpoint names it; empty when the endpoint is malformed.
std::string endpoint_host(const std::string& endpoint)
{
    const auto url = boost::urls::parse_uri(endpoint);
    // endpoint_problem already reports a malformed endpoint; this host only feeds the no_proxy
    // check.
    return url ? std::string(url->host_address()) : std::string();
}

// RFC 1929 gives the user and the password one byte of length each.
constexpr std::size_t SOCKS_CREDENTIAL_LIMIT = 255;

// A proxy URL read otherwise than meant usually holds a user or password with a reserved
// character written as it is: an '@' then lies beyond the user information that the parser
// found, if it found any.
std::string encoding_hint(const std::string& value, bool has_userinfo)
{
    // When user information was found, one '@' is expected; without it, any '@' is suspect. So a
    // value with two '@' and a parsed user part gets the hint.
    if (std::count(value.begin(), value.end(), '@') <= (has_userinfo ? 1 : 0))
        return "";
    return " (in the user and password, / ? # @ and spaces must be percent-encoded: %2F %3F %23 "
           "%40 %20)";
}

// BITMEX_HEARTBEAT_FILE and BITMEX_HEARTBEAT_MAX_AGE, once the switch's timeout is known.
void read_heartbeat(const std::function<const char*(const char*)>& lookup, BitmexSettings& settings,
                    std::vector<SettingError>& errors)
{
    const char* file = lookup("BITMEX_HEARTBEAT_FILE");
    const char* max_age = lookup("BITMEX_HEARTBEAT_MAX_AGE");
    // With no file nothing is set, and a lone max age is an error because it would have nothing to
    // check.
    if (file == nullptr) {
        if (max_age != nullptr)
            errors.push_back({"BITMEX_HEARTBEAT_MAX_AGE",
                              "BITMEX_HEARTBEAT_MAX_AGE is set without BITMEX_HEARTBEAT_FILE: set "
                              "both, or neither"});
        return;
    }
    const std::string path = file;
    // Relies on read_settings() having read BITMEX_CANCEL_ALL_AFTER first; a timeout of 0 turns
    // the switch off and does not arm it.
    const bool armed = settings.cancel_all_after && settings.cancel_all_after->count() > 0;
    if (path.empty() || path.front() != '/')
        errors.push_back({"BITMEX_HEARTBEAT_FILE",
                          "BITMEX_HEARTBEAT_FILE \"" + path + "\" must be an absolute path"});
    else if (!armed)
        errors.push_back({"BITMEX_HEARTBEAT_FILE",
                          "BITMEX_HEARTBEAT_FILE needs the dead man's switch: set "
                          "BITMEX_CANCEL_ALL_AFTER to 1 or more seconds"});
    else
        settings.heartbeat_file = path;
    // A bad path does not stop the max age from being checked, so both problems show in one run.
    if (max_age == nullptr) {
        // The default is a quarter of the timeout, and at least a second: 60 s gives 15 s, while 3
        // s gives 0 by integer division and so 1 s. When the switch is not armed, the max age
        // stays unset.
        if (armed)
            settings.heartbeat_max_age =
                std::max(std::chrono::seconds(1), *settings.cancel_all_after / 4);
    } else if (const auto value = whole_number(max_age, 1, HEARTBEAT_MAX_AGE_LIMIT)) {
        settings.heartbeat_max_age = std::chrono::seconds(*value);
    } else {
        errors.push_back(
            {"BITMEX_HEARTBEAT_MAX_AGE", "BITMEX_HEARTBEAT_MAX_AGE \"" + std::string(max_age) +
                                             "\" must be a whole number of seconds from 1 to " +
                                             std::to_string(HEARTBEAT_MAX_AGE_LIMIT)});
    }
}

} // namespace

std::optional<nuvrel::ipn::Proxy> parse_proxy(const std::string& name, const std::string& value,
                                              std::string& problem)
{
    const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
    const auto url = boost::urls::parse_uri(text);
    if (!url) {
        problem =
            name + " is not a URL (" + url.error().message() + ")" + encoding_hint(value, false);
        return std::nullopt;
    }
    // Errors never quote the value: any part of it may be a user's or a password's.
    const auto scheme = proxy_scheme(lowered(std::string(url->scheme())));
    if (!scheme) {
        problem = name + " must use the scheme http, https, socks5 or socks5h";
        return std::nullopt;
    }
    nuvrel::ipn::Proxy proxy;
    proxy.scheme = *scheme;
    // The proxy records which variable it came from by its name, never by its value.
    proxy.origin = name;
    proxy.host = url->host_address();
    if (proxy.host.empty()) {
        problem = name + " has no host";
        return std::nullopt;
    }
    // An explicit port goes through port_text, so characters stuck to the port are caught by
    // is_port rather than taken for a path.
    proxy.port = url->has_port() ? port_text(*url) : default_proxy_port(*scheme);
    if (!is_port(proxy.port)) {
        problem = name + " has a port that is not a whole number from 1 to 65535" +
                  encoding_hint(value, url->has_userinfo());
        return std::nullopt;
    }
    if ((!url->encoded_path().empty() && url->encoded_path() != "/") || url->has_query() ||
        url->has_fragment()) {
        problem = name +
                  " must be scheme://[user:password@]host[:port], with no path, query or "
                  "fragment" +
                  encoding_hint(value, url->has_userinfo());
        return std::nullopt;
    }
    // user() and password() return the decoded forms, so %40 in the value becomes '@' here, and
    // the SOCKS limit below counts decoded bytes.
    proxy.user = url->user();
    proxy.password = url->password();
    const bool socks = *scheme == nuvrel::ipn::Proxy::Scheme::socks5 ||
                       *scheme == nuvrel::ipn::Proxy::Scheme::socks5h;
    if (socks && (proxy.user.size() > SOCKS_CREDENTIAL_LIMIT ||
                  proxy.password.size() > SOCKS_CREDENTIAL_LIMIT)) {
        problem = name + ": a SOCKS5 proxy takes a user and a password of at most " +
                  std::to_string(SOCKS_CREDENTIAL_LIMIT) + " bytes each";
        return std::nullopt;
    }
    return proxy;
}

std::optional<nuvrel::ipn::Proxy>
choose_proxy(const std::function<const char*(const char*)>& lookup, const std::string& host,
             std::vector<SettingError>& errors)
{
    // An empty variable counts as unset, so exporting NAME= with no value turns nothing on.
    const auto set = [&lookup](const char* name) -> const char* {
        const char* value = lookup(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    const auto parsed = [&errors](const char* name,
                                  const std::string& value) -> std::optional<nuvrel::ipn::Proxy> {
        std::string problem;
        auto proxy = parse_proxy(name, value, problem);
        if (!proxy)
            errors.push_back({name, problem});
        return proxy;
    };
    if (const char* value = set("BITMEX_PROXY"))
        return std::string(value) == "direct" ? std::nullopt : parsed("BITMEX_PROXY", value);
    // The first set variable in this order decides. If its value is invalid, the error is recorded
    // and no later variable is tried.
    for (const char* name :
         {"wss_proxy", "WSS_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = set(name);
        if (value == nullptr)
            continue;
        // no_proxy and NO_PROXY are read only once some proxy variable is set; the lower-case one
        // wins when both are set.
        const char* exceptions = set("no_proxy") != nullptr ? set("no_proxy") : set("NO_PROXY");
        if (exceptions != nullptr && nuvrel::ipn::no_proxy_matches(exceptions, host))
            return std::nullopt;
        return parsed(name, value);
    }
    return std::nullopt;
}

std::optional<std::string> read_file(const std::string& path, std::size_t limit,
                                     std::string& problem)
{
    // O_CLOEXEC keeps the descriptor from passing to any program started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    std::string contents;
    char buffer[1024];
    // Reading stops at `limit` bytes, so a caller that must detect a longer file asks for one byte
    // more, as read_settings() does.
    while (contents.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - contents.size()));
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

BitmexSettings read_settings(const EnvironmentLookup& lookup, std::vector<SettingError>& errors,
                             const FileReader& reader)
{
    BitmexSettings settings;

    const char* endpoint = lookup("BITMEX_API_ENDPOINT");
    // Only an unset variable gets the default; a set but empty one is checked as it is and fails
    // as not a URL.
    settings.endpoint = endpoint != nullptr ? endpoint : DEFAULT_BITMEX_ENDPOINT;
    if (auto problem = endpoint_problem(settings.endpoint))
        errors.push_back({"BITMEX_API_ENDPOINT", "BITMEX_API_ENDPOINT " + *problem});

    const struct {
        const char* name;
        std::string* target;
        const char* hint;
    } credentials[] = {
        {"BITMEX_API_KEY", &settings.api_key, "the ID of an API key of your BitMEX account"},
        {"BITMEX_API_SECRET", &settings.api_secret, "the secret of that API key"},
    };
    for (const auto& credential : credentials) {
        const std::string name = credential.name;
        const std::string file_name = name + "_FILE";
        const char* value = lookup(credential.name);
        const char* file = lookup(file_name.c_str());
        // Setting both a value and a file is an error, and neither is used.
        if (value != nullptr && file != nullptr) {
            errors.push_back(
                {name, name + " and " + file_name + " are both set: keep one of them"});
            continue;
        }
        if (file == nullptr) {
            const std::string text = value != nullptr ? value : "";
            // An unset value passes nullptr, which credential_problem reports as not set; an empty
            // one is reported as empty.
            if (auto problem = credential_problem(value != nullptr ? &text : nullptr))
                errors.push_back({name, name + " " + *problem + ": set it to " + credential.hint});
            else
                *credential.target = text;
            continue;
        }
        // Only the path and the position of a bad byte are ever shown, never the contents.
        const std::string path = file;
        if (path.empty()) {
            errors.push_back(
                {file_name,
                 file_name + " is empty: set it to the path of a file holding " + credential.hint});
            continue;
        }
        std::string reason;
        // Asking for one byte beyond the limit tells a file of exactly the limit from a longer
        // one.
        auto contents = reader(path, CREDENTIAL_FILE_LIMIT + 1, reason);
        if (!contents) {
            errors.push_back(
                {file_name, file_name + " \"" + path + "\" cannot be read: " + reason});
            continue;
        }
        if (contents->size() > CREDENTIAL_FILE_LIMIT) {
            errors.push_back({file_name, file_name + " \"" + path + "\" is longer than " +
                                             std::to_string(CREDENTIAL_FILE_LIMIT) + " bytes"});
            continue;
        }
        // Only one trailing newline is dropped: "abc\n" gives "abc", while "abc\n\n" keeps a
        // newline and then fails the printable check.
        if (!contents->empty() && contents->back() == '\n')
            contents->pop_back();
        if (auto problem = credential_problem(&*contents))
            errors.push_back({file_name, file_name + ": the file \"" + path + "\" " + *problem +
                                             ": it must hold " + credential.hint});
        else
            *credential.target = std::move(*contents);
    }

    // Each optional setting below keeps BitmexSettings' default when its variable is unset; an
    // invalid value records an error and also leaves the default.
    if (const char* limit = lookup("BITMEX_MAX_CONNECTIONS_PER_HOUR")) {
        if (const auto value = whole_number(limit, 1, MAX_CONNECTIONS_PER_HOUR_LIMIT))
            settings.max_connections_per_hour = *value;
        else
            errors.push_back({"BITMEX_MAX_CONNECTIONS_PER_HOUR",
                              "BITMEX_MAX_CONNECTIONS_PER_HOUR \"" + std::string(limit) +
                                  "\" must be a whole number from 1 to " +
                                  std::to_string(MAX_CONNECTIONS_PER_HOUR_LIMIT)});
    }

    if (const char* reconnect = lookup("BITMEX_RECONNECT")) {
        const std::string mode = reconnect;
        // "paced" leaves the default untouched; only "immediate" changes it.
        if (mode == "immediate")
            settings.paced_reconnects = false;
        else if (mode != "paced")
            errors.push_back({"BITMEX_RECONNECT", "BITMEX_RECONNECT \"" + mode +
                                                      "\" must be \"paced\" or \"immediate\""});
    }

    // Must come before read_heartbeat(), which needs this timeout.
    if (const char* timeout = lookup("BITMEX_CANCEL_ALL_AFTER")) {
        // 0 is accepted and kept as a zero timeout, which read_heartbeat treats as the switch
        // being off.
        if (const auto value = whole_number(timeout, 0, CANCEL_ALL_AFTER_LIMIT))
            settings.cancel_all_after = std::chrono::seconds(*value);
        else
            errors.push_back({"BITMEX_CANCEL_ALL_AFTER",
                              "BITMEX_CANCEL_ALL_AFTER \"" + std::string(timeout) +
                                  "\" must be a whole number of seconds from 0 (switch off) to " +
                                  std::to_string(CANCEL_ALL_AFTER_LIMIT)});
    }

    if (const char* on_stop = lookup("BITMEX_CANCEL_ALL_AFTER_ON_STOP")) {
        const std::string choice = on_stop;
        if (choice == "disarm")
            settings.disarm_on_stop = true;
        else if (choice != "keep")
            errors.push_back(
                {"BITMEX_CANCEL_ALL_AFTER_ON_STOP", "BITMEX_CANCEL_ALL_AFTER_ON_STOP \"" + choice +
                                                        "\" must be \"keep\" or \"disarm\""});
    }

    read_heartbeat(lookup, settings, errors);

    if (const char* silence = lookup("BITMEX_STALE_AFTER")) {
        // 0 is stored as a zero duration, which the message names as turning the check off.
        if (const auto value = whole_number(silence, 0, STALE_AFTER_LIMIT))
            settings.stale_after = std::chrono::seconds(*value);
        else
            errors.push_back(
                {"BITMEX_STALE_AFTER", "BITMEX_STALE_AFTER \"" + std::string(silence) +
                                           "\" must be a whole number of seconds from 1 to " +
                                           std::to_string(STALE_AFTER_LIMIT) +
                                           ", or 0 to turn the check off"});
    }

    if (const char* address = lookup("BITMEX_METRICS_ADDRESS")) {
        // Only the form is checked here; whether the address can be bound is found out when
        // serve() listens.
        if (is_listen_address(address))
            settings.metrics_address = address;
        else
            errors.push_back({"BITMEX_METRICS_ADDRESS",
                              "BITMEX_METRICS_ADDRESS \"" + std::string(address) +
                                  "\" must be an IP address and a port from 1 to 65535, such as "
                                  "127.0.0.1:9464 or [::1]:9464"});
    }

    // Whether the file can be used is found out when the program opens it; every keep-alive
    // must name it alike, whatever its working folder.
    if (const char* ledger = lookup("BITMEX_CONNECTION_LEDGER")) {
        // An unset variable leaves the ledger off. A set one must be an absolute path, and an
        // empty value gets its own message.
        if (*ledger == '/')
            settings.connection_ledger = ledger;
        else if (*ledger != '\0')
            errors.push_back(
                {"BITMEX_CONNECTION_LEDGER", "BITMEX_CONNECTION_LEDGER \"" + std::string(ledger) +
                                                 "\" must be an absolute path, such as "
                                                 "/var/lib/bitmex-keepalive/connections"});
        else
            errors.push_back(
                {"BITMEX_CONNECTION_LEDGER",
                 "BITMEX_CONNECTION_LEDGER is empty: set it to the path of a file that "
                 "every keep-alive of this host names, or leave it unset"});
    }

    // Comes last because no_proxy matching needs the endpoint's host, taken from the endpoint as
    // finally chosen, the default included.
    settings.proxy = choose_proxy(lookup, endpoint_host(settings.endpoint), errors);
    return settings;
}

std::vector<SettingError> credential_file_warnings(const EnvironmentLookup& lookup)
{
    std::vector<SettingError> warnings;
    const struct {
        const char* name;
        const char* holds;
    } files[] = {{"BITMEX_API_KEY_FILE", "key"}, {"BITMEX_API_SECRET_FILE", "secret"}};
    for (const auto& file : files) {
        const char* path = lookup(file.name);
        struct stat status {};
        // stat follows symbolic links, so the mode is that of the file the path leads to. An
        // unset, empty or unstatable path is skipped without a warning.
        if (path == nullptr || *path == '\0' || ::stat(path, &status) != 0)
            continue;
        // Only the group and other read bits matter; write or execute bits alone give no warning.
        const auto readable = status.st_mode & (S_IRGRP | S_IROTH);
        if (readable == 0)
            continue;
        char mode[8];
        // The permission bits, special bits included, as four octal digits: a mode of 0644 prints
        // "0644".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        // A mode of 0640 reads as its group, 0604 as other users, and 0644 as both.
        const std::string who = readable == S_IRGRP   ? "its group"
                                : readable == S_IROTH ? "other users"
                                                      : "its group and other users";
        warnings.push_back({file.name, std::string(file.name) + " \"" + path + "\" has the mode " +
                                           mode + ": " + who + " can read the " + file.holds +
                                           ". Let its owner alone read it: chmod 600 " + path});
    }
    return warnings;
}

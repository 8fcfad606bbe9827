/*
 * Holds the pure logic of the proxy stage and touches no socket. It matches hosts against a
 * no_proxy list, formats proxy addresses and HTTP Basic credentials, and words the errors a proxy
 * causes. It also builds and judges the SOCKS5 messages of RFC 1928 and RFC 1929.
 * socks5::Handshake strings those messages into a state machine. Each step sets the bytes to send
 * and how many to read back, and judge() checks the answer and either picks the next step or
 * returns the error that ends the tunnel.
 */
#include "client/proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include <arpa/inet.h>
#include <openssl/evp.h>

namespace nuvrel::ipn {

namespace {

// These are protocol values from RFC 1928 (version, methods, command, address types) and RFC 1929
// (subnegotiation version).
constexpr std::uint8_t VERSION = 5;
constexpr std::uint8_t NO_AUTHENTICATION = 0x00;
constexpr std::uint8_t USER_PASSWORD = 0x02;
constexpr std::uint8_t NO_ACCEPTABLE_METHOD = 0xff;
constexpr std::uint8_t PASSWORD_VERSION = 1;
constexpr std::uint8_t CONNECT = 1;
constexpr std::uint8_t IPV4 = 1;
constexpr std::uint8_t DOMAIN_NAME = 3;
constexpr std::uint8_t IPV6 = 4;

std::string credentials_hint(const Proxy& proxy)
{
    return "Check the user and password in " + proxy.origin;
}

void append_field(socks5::Bytes& bytes, const std::string& text)
{
    // RFC 1928 and 1929 give each field one byte of length.
    const auto length = std::min<std::size_t>(text.size(), 255);
    bytes.push_back(static_cast<std::uint8_t>(length));
    bytes.insert(bytes.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
}

void append_port(socks5::Bytes& bytes, std::uint16_t port)
{
    // The port is written in network byte order: 443 becomes 0x01, 0xbb.
    bytes.push_back(static_cast<std::uint8_t>(port >> 8));
    bytes.push_back(static_cast<std::uint8_t>(port & 0xff));
}

// An IP address as inet_pton() reads it: the first 4 bytes for IPv4, all 16 for IPv6.
struct IpAddress {
    std::size_t size = 0;
    std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddress> ip_address(const std::string& text)
{
    IpAddress address;
    // IPv4 is tried first. A text that parses as neither family yields nullopt, and callers then
    // treat it as a host name.
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1)
        address.size = 4;
    else if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1)
        address.size = 16;
    else
        return std::nullopt;
    return address;
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "::1" of "[::1]"; any other text as it is.
std::string without_brackets(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return text.substr(1, text.size() - 2);
    return text;
}

// Whether the no_proxy entry "10.0.0.1", "10.0.0.0/8", "::1" or "[fd00::]/8" holds `host`:
// the same family, and the first bits of the prefix (all of them without one) agree.
bool range_holds(const std::string& entry, const IpAddress& host)
{
    const auto slash = entry.find('/');
    const auto network = ip_address(without_brackets(entry.substr(0, slash)));
    if (!network || network->size != host.size)
        return false;
    std::size_t bits = host.size * 8;
    if (slash != std::string::npos) {
        const char* first = entry.data() + slash + 1;
        const char* last = entry.data() + entry.size();
        std::size_t prefix = 0;
        const auto [end, error] = std::from_chars(first, last, prefix);
        // An empty prefix, a non-numeric one, one followed by other characters, or one longer than
        // the address makes the entry match nothing.
        if (first == last || error != std::errc() || end != last || prefix > bits)
            return false;
        bits = prefix;
    }
    const auto whole = static_cast<std::ptrdiff_t>(bits / 8);
    if (!std::equal(host.bytes.begin(), host.bytes.begin() + whole, network->bytes.begin()))
        return false;
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    // The byte at bits / 8 is read only when bits is not a multiple of 8. A full 128-bit prefix
    // therefore never indexes past the 16 bytes. A prefix of 0 holds every address of the same
    // family.
    return bits % 8 == 0 || ((host.bytes[bits / 8] ^ network->bytes[bits / 8]) & mask) == 0;
}

// Whether the no_proxy entry "bitmex.com", ".bitmex.com" or "bitmex.com." names `host` (in
// lower case, without a trailing dot) or a name above it.
bool name_holds(std::string entry, const std::string& host)
{
    if (!entry.empty() && entry.back() == '.')
        entry.pop_back();
    if (!entry.empty() && entry.front() == '.')
        entry.erase(0, 1);
    entry = lowered(entry);
    // An entry that ends up empty, such as "." alone or a blank entry between commas, names
    // nothing.
    if (entry.empty())
        return false;
    return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                             host[host.size() - entry.size() - 1] == '.');
}

} // namespace

bool no_proxy_matches(const std::string& list, const std::string& host)
{
    // Brackets and case go first, so "[::1]" and "::1" compare alike. The trailing dot is dropped
    // only from names, since an address parsed by inet_pton never has one.
    std::string name = lowered(without_brackets(host));
    const auto address = ip_address(name);
    if (!address && !name.empty() && name.back() == '.')
        name.pop_back();
    std::size_t at = 0;
    // Using `<=` makes the text after the last comma an entry too. An empty list gives one empty
    // entry, which matches nothing.
    while (at <= list.size()) {
        const auto end = std::min(list.find(',', at), list.size());
        std::string entry = list.substr(at, end - at);
        at = end + 1;
        // If the entry is all blanks, this first erase empties it, and the second erase then
        // removes nothing more.
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (entry == "*")
            return true;
        if (address ? range_holds(entry, *address) : name_holds(entry, name))
            return true;
    }
    return false;
}

const char* scheme_name(Proxy::Scheme scheme)
{
    switch (scheme) {
    case Proxy::Scheme::http:
        return "http";
    case Proxy::Scheme::https:
        return "https";
    case Proxy::Scheme::socks5:
        return "socks5";
    case Proxy::Scheme::socks5h:
        return "socks5h";
    }
    // This is reached only for a value outside the enum's four schemes.
    return "";
}

std::string host_and_port(const std::string& host, const std::string& port)
{
    // Any ':' marks an IPv6 literal, which needs brackets: "::1" and "443" give "[::1]:443".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::string Proxy::address() const
{
    return host_and_port(host, port);
}

std::string Proxy::shown() const
{
    return std::string(scheme_name(scheme)) + "://" + address();
}

std::string basic_authorization(const std::string& user, const std::string& password)
{
    const std::string plain = user + ":" + password;
    // EVP_EncodeBlock writes 4 characters for each started 3-byte group, plus a terminating NUL,
    // hence the extra byte. The resize then drops the NUL. Example: "u:p" is 3 bytes and encodes
    // to 4 characters.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                       static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

std::string connect_refusal(const Proxy& proxy, const std::string& target, int status,
                            const std::string& reason)
{
    std::string text = "The proxy " + proxy.shown() + " refused the tunnel to " + target + ": " +
                       std::to_string(status) + (reason.empty() ? "" : " " + reason);
    // 407 asks for credentials; some proxies (tinyproxy) answer wrong ones with 401.
    if (status == 407 || status == 401)
        text += ". " + credentials_hint(proxy);
    return text;
}

namespace socks5 {

Bytes greeting(const Proxy& proxy)
{
    // With credentials both methods are offered, and the proxy picks one; without them only
    // no-auth is offered.
    if (proxy.has_credentials())
        return {VERSION, 2, NO_AUTHENTICATION, USER_PASSWORD};
    return {VERSION, 1, NO_AUTHENTICATION};
}

std::optional<std::string> method_problem(const Proxy& proxy, const Bytes& choice)
{
    if (choice.size() != 2 || choice[0] != VERSION)
        return "The proxy " + proxy.shown() + " does not answer as a SOCKS5 proxy";
    // User/password is accepted only when credentials exist, which is also the only case in which
    // greeting() offered it.
    if (choice[1] == NO_AUTHENTICATION || (choice[1] == USER_PASSWORD && proxy.has_credentials()))
        return std::nullopt;
    // No-auth was the only method offered and the proxy refused it. The error therefore tells how
    // to put credentials into the proxy's origin.
    if (choice[1] == NO_ACCEPTABLE_METHOD && !proxy.has_credentials())
        return "The proxy " + proxy.shown() + " wants a user and password: set them in " +
               proxy.origin + " as " + scheme_name(proxy.scheme) + "://user:password@" +
               proxy.address();
    return "The proxy " + proxy.shown() + " accepts none of the offered authentication methods";
}

bool password_chosen(const Bytes& choice)
{
    // Only the method byte is read, since method_problem() has already checked the size and
    // version.
    return choice.size() == 2 && choice[1] == USER_PASSWORD;
}

Bytes password_request(const Proxy& proxy)
{
    Bytes bytes{PASSWORD_VERSION};
    append_field(bytes, proxy.user);
    append_field(bytes, proxy.password);
    return bytes;
}

std::optional<std::string> password_problem(const Proxy& proxy, const Bytes& answer)
{
    // Status 0 is success, and only the size and that status byte are checked.
    if (answer.size() == 2 && answer[1] == 0)
        return std::nullopt;
    return "The proxy " + proxy.shown() + " refused the user and password. " +
           credentials_hint(proxy);
}

Bytes connect_to_name(const std::string& host, std::uint16_t port)
{
    // Address type 3 sends the name as a length-prefixed field, so the proxy resolves it. Byte 2
    // is reserved and zero.
    Bytes bytes{VERSION, CONNECT, 0, DOMAIN_NAME};
    append_field(bytes, host);
    append_port(bytes, port);
    return bytes;
}

Bytes connect_to_address(const Bytes& address, std::uint16_t port)
{
    // The vector is value-initialised, so the reserved byte 2 stays zero. An IPv4 address gives 10
    // bytes in all, and an IPv6 one gives 22.
    Bytes bytes(4 + address.size() + 2);
    bytes[0] = VERSION;
    bytes[1] = CONNECT;
    bytes[3] = address.size() == 16 ? IPV6 : IPV4;
    std::copy(address.begin(), address.end(), bytes.begin() + 4);
    bytes[bytes.size() - 2] = static_cast<std::uint8_t>(port >> 8);
    bytes[bytes.size() - 1] = static_cast<std::uint8_t>(port & 0xff);
    return bytes;
}

std::optional<std::size_t> reply_rest(const Bytes& head)
{
    if (head.size() < REPLY_HEAD || head[0] != VERSION)
        return std::nullopt;
    // The head holds the first byte of the bound address; the port's two bytes end the reply.
    switch (head[3]) {
    case IPV4:
        // Example: IPv4 leaves 3 address bytes after the head plus 2 port bytes, 5 in all. IPv6
        // leaves 17.
        return 4 - 1 + 2;
    case IPV6:
        return 16 - 1 + 2;
    case DOMAIN_NAME:
        // For a name, head[4] is its length byte, so the whole name follows, then the port.
        return head[4] + 2u;
    default:
        // An unknown address type yields nullopt, which judge() reports as not being a SOCKS5
        // answer.
        return std::nullopt;
    }
}

std::optional<std::string> reply_problem(const Proxy& proxy, const std::string& target,
                                         const Bytes& head)
{
    if (head.size() < 2 || head[0] != VERSION)
        return "The proxy " + proxy.shown() + " does not answer as a SOCKS5 proxy";
    // REP 0 is success. Any other code is worded by reply_text() with its number: 5 gives
    // "connection refused (SOCKS reply 5)".
    if (head[1] == 0)
        return std::nullopt;
    return "The proxy " + proxy.shown() + " did not connect to " + target + ": " +
           reply_text(head[1]) + " (SOCKS reply " + std::to_string(head[1]) + ")";
}

std::string reply_text(std::uint8_t code)
{
    switch (code) {
    case 0:
        return "succeeded";
    case 1:
        return "general SOCKS server failure";
    case 2:
        return "connection not allowed by ruleset";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable";
    case 5:
        return "connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    default:
        return "unassigned reply code";
    }
}

Handshake::Handshake(Proxy proxy, std::string target, Bytes connect)
    : proxy_(std::move(proxy))
    , target_(std::move(target))
    , connect_(std::move(connect))
{
    // The first step sends the greeting and reads back the 2-byte method choice.
    expect(Step::method, greeting(proxy_), 2);
}

// judge() expects answer_ to be filled for the current step. A returned text ends the handshake. A
// nullopt means the step passed, and step_, request_ and answer_ now describe the next step. The
// steps run in the order method, password when chosen, reply head, bound address, done.
std::optional<std::string> Handshake::judge()
{
    switch (step_) {
    case Step::method:
        if (auto problem = method_problem(proxy_, answer_))
            return problem;
        if (password_chosen(answer_))
            expect(Step::password, password_request(proxy_), 2);
        else
            expect(Step::reply, connect_, REPLY_HEAD);
        return std::nullopt;
    case Step::password:
        if (auto problem = password_problem(proxy_, answer_))
            return problem;
        expect(Step::reply, connect_, REPLY_HEAD);
        return std::nullopt;
    case Step::reply:
        if (auto problem = reply_problem(proxy_, target_, answer_))
            return problem;
        // The rest of the reply, the address that the proxy bound, is read but not needed.
        if (const auto rest = reply_rest(answer_)) {
            // This step sends nothing and only reads the rest of the reply.
            expect(Step::bound, {}, *rest);
            return std::nullopt;
        }
        return "The proxy " + proxy_.shown() + " does not answer as a SOCKS5 proxy";
    case Step::bound:
    case Step::done:
        // After the bound address has been read, judge() only settles on done, and further calls
        // leave it there.
        step_ = Step::done;
        return std::nullopt;
    }
    return std::nullopt;
}

void Handshake::expect(Step step, Bytes request, std::size_t answer)
{
    step_ = step;
    request_ = std::move(request);
    // answer_ is zero-filled to exactly the number of bytes this step reads back.
    answer_.assign(answer, 0);
}

} // namespace socks5

} // namespace nuvrel::ipn

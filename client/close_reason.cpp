/*
 * Turns the code and text of a server's close frame into one sentence for the connection's reason,
 * using a private table of code names.
 */
#include "client/close_reason.hpp"

#include "commons/commons.hpp"

namespace nuvrel::ipn {

namespace {

// Names of the close codes a server may send (RFC 6455, section 7.4.1, and the IANA registry).
const char* close_code_name(std::uint16_t code)
{
    switch (code) {
    case 1001:
        return "going away";
    case 1002:
        return "protocol error";
    case 1003:
        return "unsupported data";
    case 1007:
        return "invalid payload data";
    case 1008:
        return "policy violation";
    case 1009:
        return "message too big";
    case 1010:
        return "mandatory extension";
    case 1011:
        return "internal error";
    case 1012:
        return "service restart";
    case 1013:
        return "try again later";
    case 1014:
        return "bad gateway";
    default:
        // Any code outside the table, such as 1004 or a private 4000, is shown by its number
        // alone.
        return nullptr;
    }
}

} // namespace

std::string server_close_reason(std::uint16_t code, std::string_view text)
{
    // Zero stands for a close frame that carried no code, which counts as a normal close.
    constexpr std::uint16_t NONE = 0;
    constexpr std::uint16_t NORMAL = 1000;
    if (code == NORMAL || code == NONE)
        return "Normally closed by server";
    std::string reason = "Closed by server with code " + std::to_string(code);
    if (const char* name = close_code_name(code))
        reason += std::string(" (") + name + ")";
    if (!text.empty())
        reason += ": " + commons::printable(std::string(text));
    return reason;
}

} // namespace nuvrel::ipn

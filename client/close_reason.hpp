#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvrel::ipn {

// Why the server closed, as the connection's reason says it: "Normally closed by server" for a
// normal close (1000, or a close frame without a code), otherwise its code, the code's name
// where it has one, and its own text: "Closed by server with code 1011 (internal error): busy".
std::string server_close_reason(std::uint16_t code, std::string_view text);

} // namespace nuvrel::ipn

#pragma once

#include <chrono>
#include <string>

#include "commons/commons.hpp"

// Every text the program sends to the exchange. The requests are compact JSON objects.

// The keep-alive text; the exchange answers "pong".
inline constexpr char PING[] = "ping";

// The topic every connection subscribes to: the BitMEX index of the bitcoin price.
inline constexpr char INDEX_TOPIC[] = "instrument:.BXBT";

// {"args":[key,expires,signature],"op":"authKeyExpires"}, with `expires` in whole seconds since
// the epoch and `signature` as bitmex_get_sign() makes it.
std::string authentication_request(const std::string& key,
                                   const nuvrel::commons::wall_time& expires,
                                   const std::string& signature);

// {"args":[topic],"op":"subscribe"}
std::string subscription_request(const std::string& topic);

// {"op":"cancelAllAfter","args":milliseconds}: the dead man's switch, 0 to turn it off.
std::string cancel_all_after_request(std::chrono::milliseconds timeout);

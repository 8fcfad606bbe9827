#pragma once

#include <string>

#include "commons/commons.hpp"

// Signature of an exchange request: upper-case hex of HMAC-SHA256 under the API
// secret over verb + path + expiry (whole seconds since the epoch) + body.
std::string bitmex_get_sign(const std::string& secret, const std::string& verb,
                            const std::string& path, const nuvrel::commons::wall_time& expires,
                            const std::string& body);

// Whole seconds since the epoch, truncated toward zero, as requests carry them.
long long bitmex_expiry_seconds(const nuvrel::commons::wall_time& expires);

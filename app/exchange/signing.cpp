/*
 * Gives requests their expiry as whole seconds and their signature: an HMAC-SHA256 keyed by the
 * secret over verb, path, expiry and body, turned into hex.
 */
#include "app/exchange/signing.hpp"

#include "digest/hmac.hpp"

long long bitmex_expiry_seconds(const nuvrel::commons::wall_time& expires)
{
    // duration_cast truncates toward zero.
    return std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
}

std::string bitmex_get_sign(const std::string& secret, const std::string& verb,
                            const std::string& path, const nuvrel::commons::wall_time& expires,
                            const std::string& body)
{
    // For example, "GET", "/realtime", an expiry of 60 s and an empty body give the text
    // "GET/realtime60".
    const auto text = verb + path + std::to_string(bitmex_expiry_seconds(expires)) + body;
    return nuvrel::commons::hexify(
        nuvrel::hmac::get_hmac(secret, text, nuvrel::hmac::TypeHash::SHA256, false, false));
}

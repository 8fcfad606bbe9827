#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "commons/commons.hpp"
#include "digest/sha2.hpp"

// Keyed-hash message authentication codes (RFC 2104) over the SHA-2 digests, and hex text.
// Keys, messages and results are byte strings; NUL bytes are ordinary bytes.
namespace nuvrel::hmac {

// The fixed underlying type keeps any int value well defined, so that unknown values can be
// detected and answered with an empty result.
enum TypeHash : int { SHA256 = 0, SHA512 = 1 };

// Two hex digits per byte, high four bits first, in lower or upper case.
inline std::string to_hex(const std::string& bytes, bool uppercase)
{
    return commons::hexify(bytes, uppercase ? commons::hex_case::upper : commons::hex_case::lower);
}

namespace detail {

inline const std::uint8_t* bytes_of(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// HMAC with block size B and digest size L. The padded key and the pads live on the stack and
// are fed to the digest piece by piece, so no concatenated copies are made.
template <class Digest, std::size_t B, std::size_t L>
std::string hmac_of(const std::string& key, const std::string& message)
{
    std::uint8_t padded_key[B] = {};
    if (key.size() > B) {
        Digest h{};
        h.init();
        h.update(bytes_of(key), key.size());
        h.final(padded_key);
    } else {
        for (std::size_t i = 0; i < key.size(); ++i)
            padded_key[i] = static_cast<std::uint8_t>(key[i]);
    }

    std::uint8_t pad[B];
    for (std::size_t i = 0; i < B; ++i)
        pad[i] = padded_key[i] ^ 0x36;
    Digest h{};
    h.init();
    h.update(pad, B);
    h.update(bytes_of(message), message.size());
    std::uint8_t inner[L];
    h.final(inner);

    for (std::size_t i = 0; i < B; ++i)
        pad[i] = padded_key[i] ^ 0x5c;
    h.init();
    h.update(pad, B);
    h.update(inner, L);
    std::uint8_t outer[L];
    h.final(outer);
    return std::string(reinterpret_cast<const char*>(outer), L);
}

} // namespace detail

// Raw digest: 32 bytes for SHA256, 64 for SHA512, empty for any other value.
inline std::string get_hash(const std::string& data, TypeHash type)
{
    switch (type) {
    case TypeHash::SHA256:
        return hmac_hash::digest_of<hmac_hash::SHA256>(data);
    case TypeHash::SHA512:
        return hmac_hash::digest_of<hmac_hash::SHA512>(data);
    }
    return {};
}

// HMAC of `message` under `key`: raw (32 or 64 bytes) or as hex text in the case `uppercase`
// chooses; empty for a `type` other than SHA256 and SHA512.
inline std::string get_hmac(std::string key, const std::string& message, TypeHash type, bool as_hex,
                            bool uppercase)
{
    std::string code;
    switch (type) {
    case TypeHash::SHA256:
        code = detail::hmac_of<hmac_hash::SHA256, 64, 32>(key, message);
        break;
    case TypeHash::SHA512:
        code = detail::hmac_of<hmac_hash::SHA512, 128, 64>(key, message);
        break;
    default:
        return {};
    }
    if (as_hex)
        return to_hex(code, uppercase);
    return code;
}

} // namespace nuvrel::hmac

#pragma once

#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace nuvrel::testing {

// libcrypto's HMAC of `message` under `key`, raw: the reference that the tests hold
// the project's own signing code to.
inline std::string reference_hmac(const EVP_MD* md, const std::string& key,
                                  const std::string& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
             &length) == nullptr)
        throw std::runtime_error("libcrypto's HMAC failed");
    return std::string(reinterpret_cast<char*>(out), length);
}

} // namespace nuvrel::testing

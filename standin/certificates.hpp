#pragma once

#include <string>

namespace nuvrel::standin {

// A certificate and its private key, both as PEM text.
struct Pem {
    std::string certificate;
    std::string private_key;
};

// A throwaway public key infrastructure made at run time for loopback tests.
// Every key is an EC P-256 key; certificates are valid from one hour ago to one day ahead.
struct TestPki {
    // PEM of the throwaway CA that clients should trust.
    std::string ca_certificate;
    // Signed by the CA; subjectAltName DNS:localhost, IP:127.0.0.1, IP:::1.
    Pem server;
    // Signed by the CA; subjectAltName DNS:other.invalid only.
    Pem other_name;
    // Same names as `server`, but signed by a second CA that nobody trusts.
    Pem untrusted;
};

// Makes a fresh CA, a second untrusted CA and the three server certificates.
// Throws std::runtime_error with OpenSSL's error text when anything fails.
TestPki make_test_pki();

// Writes `text` to `path` (created or truncated, mode 0600).
// Throws std::runtime_error naming the path and the system error on failure.
void write_file(const std::string& path, const std::string& text);

} // namespace nuvrel::standin

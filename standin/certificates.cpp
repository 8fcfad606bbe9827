/*
 * Builds a throwaway public key infrastructure in memory with OpenSSL and hands it back as PEM
 * text. Each identity gets a fresh EC P-256 key and a v3 certificate. The two CAs sign their own
 * certificates, and each server certificate is signed with a CA's key. Every OpenSSL call goes
 * through check, which turns a null pointer or a non-positive result into a std::runtime_error
 * carrying the earliest queued OpenSSL error. The unique_ptr aliases free each object on every
 * exit path, including those throws. write_file stores the text on disk, readable by the owner
 * only.
 */
#include "standin/certificates.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nuvrel::standin {
namespace {

// Turns an OpenSSL free function, given as a template argument, into a stateless unique_ptr
// deleter, so each handle type below carries its free function in its type and needs no deleter
// passed in.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* object) const
    {
        Free(object);
    }
};

using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// One hour of slack before now absorbs clock skew between the test and the client.
constexpr long valid_before_now = 60L * 60L;
// Certificates stop verifying one day after make_test_pki made them.
constexpr long valid_after_now = 24L * 60L * 60L;

// Only the earliest queued error goes into the message; the whole queue is then cleared so
// leftover errors cannot show up in a later failure's text.
[[noreturn]] void fail(const std::string& what)
{
    char text[256] = "no OpenSSL error recorded";
    if (const unsigned long code = ERR_get_error(); code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("test certificates: " + what + ": " + text);
}

// Returns the pointer unchanged, so a call can be wrapped inline as a constructor argument, as in
// Key(check(...)).
template <class T>
T* check(T* object, const char* what)
{
    if (object == nullptr)
        fail(what);
    return object;
}

// OpenSSL reports success of most calls as a positive number.
void check(int result, const char* what)
{
    if (result <= 0)
        fail(what);
}

// Generates a named-curve key with the default library context and no property query.
Key make_key()
{
    return Key(
        check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EC P-256 key generation"));
}

void set_random_serial(X509* certificate)
{
    const Bignum serial(check(BN_new(), "BN_new"));
    // 127 bits with the top bit set: positive, non-zero and unique in practice.
    check(BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), "random serial number");
    // Writes into the serial number object the certificate already owns, so the temporary Bignum
    // can be freed on return.
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)), "serial number");
}

void set_subject(X509* certificate, const std::string& common_name)
{
    X509_NAME* name = X509_get_subject_name(certificate);
    // Length -1 makes OpenSSL measure the C string; location -1 with set 0 appends a new entry, so
    // the subject reads O, then CN.
    const auto add = [name](const char* field, const std::string& value) {
        check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                         -1, 0),
              "subject name");
    };
    add("O", "nuvrel stand-in");
    add("CN", common_name);
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Giving the context both issuer and subject lets "hash" use the subject's public key and
    // "keyid:always" copy the issuer's subject key identifier.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const Extension extension(
        check(X509V3_EXT_conf_nid(nullptr, &context, nid, value), "certificate extension"));
    check(X509_add_ext(certificate, extension.get(), -1), "adding a certificate extension");
}

std::string pem_of(X509* certificate)
{
    // The string copies the BIO's buffer, since data points into memory freed with the BIO.
    const Bio bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    check(PEM_write_bio_X509(bio.get(), certificate), "writing a certificate as PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key)
{
    const Bio bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    // The key is written as PEM without a cipher or passphrase, so anyone who can read the text
    // can use it.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "writing a private key as PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A key with its certificate; an issuer signs others with it.
struct Identity {
    Key key;
    Certificate certificate;
};

using Extensions = std::vector<std::pair<int, const char*>>;

// Builds a v3 certificate for a fresh key. Without an issuer it is self-signed.
Identity make_identity(const std::string& common_name, const Identity* issuer,
                       const Extensions& extensions)
{
    Identity made{make_key(), Certificate(check(X509_new(), "X509_new"))};
    X509* certificate = made.certificate.get();

    check(X509_set_version(certificate, X509_VERSION_3), "certificate version");
    set_random_serial(certificate);
    check(X509_gmtime_adj(X509_getm_notBefore(certificate), -valid_before_now), "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate), valid_after_now), "notAfter");
    set_subject(certificate, common_name);
    // In the self-signed case the certificate is its own issuer, both for the issuer name and for
    // the extension context.
    X509* issuer_certificate = issuer != nullptr ? issuer->certificate.get() : certificate;
    check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer_certificate)),
          "issuer name");
    // The public key must be set before the extensions, because the subject key identifier "hash"
    // is computed from it.
    check(X509_set_pubkey(certificate, made.key.get()), "public key");

    for (const auto& [nid, value] : extensions)
        add_extension(certificate, issuer_certificate, nid, value);

    EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : made.key.get();
    // Signing comes last; changing any field afterwards would invalidate the signature.
    check(X509_sign(certificate, signing_key, EVP_sha256()), "signing a certificate");
    return made;
}

Identity make_ca(const std::string& common_name)
{
    // CA:TRUE and keyCertSign let this identity sign the server certificates, and its subject key
    // identifier is what each server's authority key identifier copies.
    return make_identity(common_name, nullptr,
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"}});
}

Pem make_server(const Identity& ca, const std::string& common_name, const char* names)
{
    // names is a subjectAltName value in OpenSSL's config syntax; only PEM is returned, so the
    // server's key and certificate objects are freed on return.
    const Identity server = make_identity(common_name, &ca,
                                          {{NID_basic_constraints, "critical,CA:FALSE"},
                                           {NID_key_usage, "critical,digitalSignature"},
                                           {NID_ext_key_usage, "serverAuth"},
                                           {NID_subject_alt_name, names},
                                           {NID_subject_key_identifier, "hash"},
                                           {NID_authority_key_identifier, "keyid:always"}});
    return Pem{pem_of(server.certificate.get()), pem_of(server.key.get())};
}

// "IP:::1" is read as type IP with value ::1, because the type ends at the first colon.
constexpr const char* local_names = "DNS:localhost,IP:127.0.0.1,IP:::1";

} // namespace

TestPki make_test_pki()
{
    const Identity ca = make_ca("nuvrel stand-in test CA");
    // The second CA's certificate is never exported, so a client cannot build a chain for
    // `untrusted`.
    const Identity stranger = make_ca("nuvrel stand-in untrusted CA");

    TestPki pki;
    pki.ca_certificate = pem_of(ca.certificate.get());
    pki.server = make_server(ca, "localhost", local_names);
    // Signed by the trusted CA but named only other.invalid, so it fails host name checks for
    // localhost.
    pki.other_name = make_server(ca, "other.invalid", "DNS:other.invalid");
    pki.untrusted = make_server(stranger, "localhost", local_names);
    return pki;
}

void write_file(const std::string& path, const std::string& text)
{
    const auto failure = [&path](const char* what) {
        // errno is read when the error is built, so each caller builds it before ::close can
        // change errno.
        return std::runtime_error(std::string("cannot ") + what + " " + path + ": " +
                                  std::strerror(errno));
    };

    // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw failure("create");
    // An existing file keeps its old mode through O_CREAT, so set it explicitly.
    if (::fchmod(fd, 0600) != 0) {
        const auto error = failure("set the mode of");
        ::close(fd);
        throw error;
    }

    std::size_t written = 0;
    // Loops over partial writes and retries on EINTR; empty text leaves an empty file.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const auto error = failure("write");
            ::close(fd);
            throw error;
        }
        written += static_cast<std::size_t>(n);
    }
    // A failing close is reported, since a write error can be delayed until close.
    if (::close(fd) != 0)
        throw failure("close");
}

} // namespace nuvrel::standin

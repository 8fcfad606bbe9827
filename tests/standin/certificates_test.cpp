/*
 * Checks the test PKI from make_test_pki and the write_file helper by parsing their PEM text with
 * OpenSSL. One PKI is built once per suite in SetUpTestSuite, and every TestCertificates test
 * shares it. The helpers turn PEM text into owned X509 and EVP_PKEY handles. verify builds a trust
 * store holding only the CA and runs a chain, purpose and name check. The name tests are
 * table-driven over DNS and IP names for the server and other_name leaves, and the untrusted leaf
 * must fail at its issuer every time. The last two tests cover the contents, file mode and error
 * message of the file writer.
 */
#include "standin/certificates.hpp"
#include "tests/support/temporary_ca.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using nuvrel::standin::make_test_pki;
using nuvrel::standin::TestPki;

// Deleters let unique_ptr release OpenSSL objects with their own free functions, so an assertion
// that returns early still frees them.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Reads the first PEM certificate through a read-only memory BIO over the string's bytes. Returns
// an empty handle when nothing parses, which the key test checks before it uses the handle.
Certificate parse_certificate(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Certificate certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return certificate;
}

// Works like parse_certificate, but reads a private key; no passphrase callback or callback
// argument is passed.
Key parse_key(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

enum class Name { dns, ip };

// Verifies `leaf` against `ca` as a TLS server certificate for `name`; returns the
// X509_V_ERR code (X509_V_OK on success).
int verify(const std::string& ca, const std::string& leaf, Name kind, const std::string& name)
{
    const Certificate root = parse_certificate(ca);
    const Certificate server = parse_certificate(leaf);
    // The CA is the only certificate in the store, so a leaf issued by anything else fails with
    // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root.get());
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, server.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    // The SSL server purpose makes the check also look at the leaf's usage extensions, not only
    // its chain.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // A DNS name is matched against the leaf's host names and IP text against its IP address
    // entries; flags 0 keep OpenSSL's default host matching.
    if (kind == Name::dns)
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    else
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    // X509_verify_cert returns 1 on success; otherwise the context error names the check that
    // failed, for example X509_V_ERR_HOSTNAME_MISMATCH for a wrong host.
    const int result =
        X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return result;
}

class TestCertificates : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so every test here sees the same CA and leaves; the
    // freshness test builds a second PKI of its own to compare against.
    static void SetUpTestSuite() { pki = make_test_pki(); }
    static inline TestPki pki;
};

// One row of the name table: the name to check and whether each of the two leaves issued by the CA
// should pass it.
struct NameCase {
    const char* label;
    Name kind;
    const char* name;
    bool server_ok;     // pki.server
    bool other_name_ok; // pki.other_name
};

// Lets gtest print the label for a failing parameter instead of a byte dump.
std::ostream& operator<<(std::ostream& out, const NameCase& c)
{
    return out << c.label;
}

class CertificateNames : public TestCertificates, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CertificateNames, ChainAndNameAgainstTheCa)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(verify(pki.ca_certificate, pki.server.certificate, c.kind, c.name) == X509_V_OK,
              c.server_ok);
    EXPECT_EQ(verify(pki.ca_certificate, pki.other_name.certificate, c.kind, c.name) == X509_V_OK,
              c.other_name_ok);
    // The untrusted certificate carries the same names but never chains to the CA.
    EXPECT_EQ(verify(pki.ca_certificate, pki.untrusted.certificate, c.kind, c.name),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// The localhost and loopback names pass only for server, other.invalid passes only for other_name,
// and the unrelated names pass for neither. The lambda turns each label into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Names, CertificateNames,
    ::testing::Values(NameCase{"localhost", Name::dns, "localhost", true, false},
                      NameCase{"ipv4_loopback", Name::ip, "127.0.0.1", true, false},
                      NameCase{"ipv6_loopback", Name::ip, "::1", true, false},
                      NameCase{"other_invalid", Name::dns, "other.invalid", false, true},
                      NameCase{"unrelated_name", Name::dns, "example.com", false, false},
                      NameCase{"unrelated_ip", Name::ip, "127.0.0.2", false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Each chain is valid here, so the error left in the context is the name mismatch, and it differs
// for DNS and IP.
TEST_F(TestCertificates, NameMismatchIsReportedAsSuch)
{
    EXPECT_EQ(verify(pki.ca_certificate, pki.other_name.certificate, Name::dns, "localhost"),
              X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(verify(pki.ca_certificate, pki.server.certificate, Name::ip, "10.0.0.1"),
              X509_V_ERR_IP_ADDRESS_MISMATCH);
}

// X509_check_ca returns 1 when basic constraints mark the certificate as a CA, and 0 for a
// certificate that is not a CA.
TEST_F(TestCertificates, CaIsACaAndServersAreNot)
{
    EXPECT_EQ(X509_check_ca(parse_certificate(pki.ca_certificate).get()), 1);
    EXPECT_EQ(X509_check_ca(parse_certificate(pki.server.certificate).get()), 0);
    EXPECT_EQ(X509_check_ca(parse_certificate(pki.other_name.certificate).get()), 0);
    EXPECT_EQ(X509_check_ca(parse_certificate(pki.untrusted.certificate).get()), 0);
    EXPECT_EQ(X509_check_purpose(parse_certificate(pki.server.certificate).get(),
                                 X509_PURPOSE_SSL_SERVER, 0),
              1);
}

TEST_F(TestCertificates, KeysAreEcP256AndMatchTheirCertificates)
{
    // Takes pointers to the certificate and key pairs, so the initializer list does not copy them.
    for (const auto* pem : {&pki.server, &pki.other_name, &pki.untrusted}) {
        const Certificate certificate = parse_certificate(pem->certificate);
        const Key key = parse_key(pem->private_key);
        // Stops the test if either parse failed, because the checks below use both handles.
        ASSERT_TRUE(certificate && key);
        // Returns 1 only when the private key pairs with the certificate's public key.
        EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
    }
}

TEST_F(TestCertificates, ValidFromAnHourAgoForADay)
{
    const Certificate certificate = parse_certificate(pki.server.certificate);
    int days = 0;
    int seconds = 0;
    // With a null first time, ASN1_TIME_diff measures from now to notBefore. A start one hour back
    // gives days 0 and seconds near -3600, which must fall within about 100 s of that.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(certificate.get())), 1);
    // ASN1_TIME_diff gives days and seconds the same sign, so this sum is the signed offset in
    // seconds; multiplying by 86400L makes it a long.
    const long before = days * 86400L + seconds;
    EXPECT_LE(before, -3500);
    EXPECT_GE(before, -3700);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate.get())), 1);
    // notAfter must lie within 100 s of one day from now.
    const long after = days * 86400L + seconds;
    EXPECT_GE(after, 86400 - 100);
    EXPECT_LE(after, 86400 + 100);
}

TEST_F(TestCertificates, EveryRunMakesFreshKeysAndSerials)
{
    const TestPki again = make_test_pki();
    EXPECT_NE(again.ca_certificate, pki.ca_certificate);
    EXPECT_NE(again.server.private_key, pki.server.private_key);
    const Certificate first = parse_certificate(pki.server.certificate);
    const Certificate second = parse_certificate(again.server.certificate);
    // ASN1_INTEGER_cmp returns 0 only when the two serial numbers are equal.
    EXPECT_NE(
        ASN1_INTEGER_cmp(X509_get0_serialNumber(first.get()), X509_get0_serialNumber(second.get())),
        0);
}

TEST(WriteFile, WritesTheTextPrivately)
{
    const nuvrel::testing::TemporaryDirectory directory("standin-write");
    const std::string path = directory.file("ca.pem");
    {
        // Starts from an older, longer file with mode 0644, so the test passes only if write_file
        // truncates the file and narrows its permissions.
        std::ofstream existing(path);
        existing << "old contents that are longer than the new ones";
    }
    ::chmod(path.c_str(), 0644);

    nuvrel::standin::write_file(path, "new\n");

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "new\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masks out the file-type bits and keeps only the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WriteFile, ThrowsNamingThePath)
{
    try {
        // The directory does not exist, so opening the file fails; the message must contain the
        // full path.
        nuvrel::standin::write_file("/nonexistent-dir-for-standin/ca.pem", "x");
        // Reached only if write_file returned without throwing.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir-for-standin/ca.pem"),
                  std::string::npos);
    }
}

} // namespace

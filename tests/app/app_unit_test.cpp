/*
 * Checks the request signer and the settings reader. The signer's hex digest must equal a
 * reference HMAC-SHA256 computed over the verb, the path, the expiry in whole seconds and the
 * body, joined in that order. The settings reader is fed a lookup over an in-memory map in place
 * of the process environment. It must report each bad value once, under its variable's name,
 * without echoing the secret.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/settings.hpp"
#include "app/signing.hpp"
#include "commons/commons.hpp"
#include "tests/support/hmac_reference.hpp"

using namespace std::chrono_literals;
using nuvrel::commons::wall_time;

namespace {

// Builds the expected signature by running the reference HMAC with SHA-256 and hex-encoding the
// result, so the signer under test is compared against an independent implementation.
std::string libcrypto_signature(const std::string& secret, const std::string& text)
{
    return nuvrel::commons::hexify(nuvrel::testing::reference_hmac(EVP_sha256(), secret, text));
}

// Used as a valid secret and also as a string that must never appear in any error message.
const std::string SECRET = "s3cr3t-Secret_0123456789abcdefghijklmnopqrstuvwx";

} // namespace

TEST(BitmexSign, MatchesLibcryptoOverTheSignedText)
{
    // The text field is the exact message that gets signed. The fraction of a second is cut toward
    // zero: 1700000001.999999999 s gives 1700000001, and -1.5 s gives -1, not -2.
    const struct {
        wall_time expires;
        std::string verb, path, body, text;
    } cases[] = {
        {wall_time(1700000000s), "GET", "/realtime", "", "GET/realtime1700000000"},
        // The fraction of a second is dropped, never rounded up.
        {wall_time(1700000000s + 1999999999ns), "GET", "/realtime", "", "GET/realtime1700000001"},
        {wall_time(0s), "POST", "/api/v1/order", "{\"a\":1}", "POST/api/v1/order0{\"a\":1}"},
        {wall_time(-1500ms), "GET", "/realtime", "", "GET/realtime-1"},
    };
    for (const auto& c : cases) {
        const auto sign = bitmex_get_sign(SECRET, c.verb, c.path, c.expires, c.body);
        EXPECT_EQ(sign, libcrypto_signature(SECRET, c.text)) << c.text;
        // SHA-256 yields 32 bytes, which is 64 hex digits. Only uppercase digits are accepted.
        EXPECT_EQ(sign.size(), 64u);
        EXPECT_EQ(sign.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sign;
    }
    // The expiry on its own follows the same truncation as the signed text.
    EXPECT_EQ(bitmex_expiry_seconds(wall_time(1700000000s + 1999999999ns)), 1700000001);
}

class Settings : public ::testing::Test {
protected:
    // Each call clears the errors and replaces the map. The lookup returns pointers into strings
    // the map owns, and returns nullptr when a name is missing, which the reader treats as not
    // set.
    BitmexSettings read(std::map<std::string, std::string> env)
    {
        errors.clear();
        environment = std::move(env);
        return read_settings(
            [this](const char* name) -> const char* {
                const auto found = environment.find(name);
                return found == environment.end() ? nullptr : found->second.c_str();
            },
            errors);
    }

    std::map<std::string, std::string> environment;
    std::vector<SettingError> errors;
};

TEST_F(Settings, AcceptsCredentialsAndDefaultsTheEndpoint)
{
    // BITMEX_API_ENDPOINT is absent here, so the reader must fall back to the production URL.
    const auto settings = read({{"BITMEX_API_KEY", "Key_-123"}, {"BITMEX_API_SECRET", SECRET}});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(settings.endpoint, "wss://ws.bitmex.com/realtime");
    EXPECT_EQ(settings.api_key, "Key_-123");
    EXPECT_EQ(settings.api_secret, SECRET);

    const auto testnet = read({{"BITMEX_API_KEY", "k"},
                               {"BITMEX_API_SECRET", "s"},
                               {"BITMEX_API_ENDPOINT", "wss://ws.testnet.bitmex.com/realtime"}});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(testnet.endpoint, "wss://ws.testnet.bitmex.com/realtime");
}

TEST_F(Settings, NamesEachBadSettingWithoutShowingTheSecret)
{
    // The tab sits at zero-based index 11 of 17 characters, so the message must report character
    // 12 of 17.
    const std::string bad_secret = "very_secret\tvalue";
    const struct {
        std::map<std::string, std::string> env;
        std::string name, says;
    } cases[] = {
        {{{"BITMEX_API_SECRET", SECRET}}, "BITMEX_API_KEY", "is not set"},
        {{{"BITMEX_API_KEY", ""}, {"BITMEX_API_SECRET", SECRET}}, "BITMEX_API_KEY", "is empty"},
        {{{"BITMEX_API_KEY", "key"}}, "BITMEX_API_SECRET", "is not set"},
        {{{"BITMEX_API_KEY", "key"}, {"BITMEX_API_SECRET", bad_secret}}, "BITMEX_API_SECRET",
         "character 12 of 17 is not"},
        {{{"BITMEX_API_KEY", "k\xc3\xa9y"}, {"BITMEX_API_SECRET", SECRET}}, "BITMEX_API_KEY",
         "printable ASCII"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}, {"BITMEX_API_ENDPOINT", "https://ws.bitmex.com/realtime"}},
         "BITMEX_API_ENDPOINT", "must use the scheme wss"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}, {"BITMEX_API_ENDPOINT", "wss:///realtime"}},
         "BITMEX_API_ENDPOINT", "has no host"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}, {"BITMEX_API_ENDPOINT", "ws.bitmex.com/realtime"}},
         "BITMEX_API_ENDPOINT", "is not a URL"},
        {{{"BITMEX_API_KEY", "k"}, {"BITMEX_API_SECRET", "s"}, {"BITMEX_API_ENDPOINT", ""}},
         "BITMEX_API_ENDPOINT", "is not a URL"},
    };
    for (const auto& c : cases) {
        read(c.env);
        // Each case breaks exactly one setting, so exactly one error is expected.
        ASSERT_EQ(errors.size(), 1u) << c.name << " " << c.says;
        EXPECT_EQ(errors[0].name, c.name);
        EXPECT_NE(errors[0].problem.find(c.name), std::string::npos) << errors[0].problem;
        EXPECT_NE(errors[0].problem.find(c.says), std::string::npos) << errors[0].problem;
        // Checks that no fragment of the bad secret leaks into the message.
        EXPECT_EQ(errors[0].problem.find("secret\t"), std::string::npos) << errors[0].problem;
        EXPECT_EQ(errors[0].problem.find(SECRET), std::string::npos) << errors[0].problem;
    }

    // An empty environment yields one error for the key and one for the secret. The endpoint has a
    // default and adds none.
    read({});
    EXPECT_EQ(errors.size(), 2u);
}

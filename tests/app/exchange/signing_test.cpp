/*
 * Checks that bitmex_get_sign matches an HMAC-SHA256 computed separately through libcrypto over
 * verb, path, expiry seconds and body concatenated, and that the signature is 64 uppercase hex
 * digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/exchange/signing.hpp"
#include "commons/commons.hpp"
#include "tests/support/hmac_reference.hpp"

using namespace std::chrono_literals;
using nuvrel::commons::wall_time;

namespace {

std::string libcrypto_signature(const std::string& secret, const std::string& text)
{
    return nuvrel::commons::hexify(nuvrel::testing::reference_hmac(EVP_sha256(), secret, text));
}

const std::string SECRET = "s3cr3t-Secret_0123456789abcdefghijklmnopqrstuvwx";

} // namespace

TEST(BitmexSign, MatchesLibcryptoOverTheSignedText)
{
    // Expiry seconds are truncated toward zero: 1.999999999 s past a whole second gives that
    // second, and -1.5 s gives -1 rather than -2.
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
        EXPECT_EQ(sign.size(), 64u);
        EXPECT_EQ(sign.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sign;
    }
    // bitmex_expiry_seconds gives the same truncated seconds that appear in the signed text.
    EXPECT_EQ(bitmex_expiry_seconds(wall_time(1700000000s + 1999999999ns)), 1700000001);
}

#include <gtest/gtest.h>

#include "app/exchange/requests.hpp"

using namespace std::chrono_literals;
using nuvrel::commons::wall_time;

// The exact texts on the wire: compact JSON; the exchange's own order for cancelAllAfter.
TEST(ExchangeRequests, AreCompactJsonWithArgsFirst)
{
    EXPECT_EQ(subscription_request(INDEX_TOPIC),
              R"({"args":["instrument:.BXBT"],"op":"subscribe"})");
    EXPECT_EQ(authentication_request("KEY-ID-123", wall_time(1700000060s + 999ms), "ABCDEF"),
              R"({"args":["KEY-ID-123",1700000060,"ABCDEF"],"op":"authKeyExpires"})");
    EXPECT_EQ(cancel_all_after_request(60s), R"({"op":"cancelAllAfter","args":60000})");
    EXPECT_EQ(cancel_all_after_request(0s), R"({"op":"cancelAllAfter","args":0})");
    EXPECT_STREQ(PING, "ping");
}

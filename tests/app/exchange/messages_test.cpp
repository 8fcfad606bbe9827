/*
 * Checks classify_exchange_message, which turns one raw text frame into an ExchangeMessage with a
 * kind, an operation or table, and the fields the program reads. Also checks describe_rejection,
 * which turns an error answer into a title and message. Shapes come from the shared support header
 * plus inline variants: older welcome forms, answers without the echoed request, malformed or
 * truncated input, and oversized frames. The tests fix which fields survive classification and the
 * action of table rows. They also require that rejection texts never repeat the echoed key id or
 * signature and that they replace control characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/exchange/messages.hpp"
#include "tests/support/exchange_shapes.hpp"

using namespace std::chrono_literals;
using nuvrel::commons::wall_time;
namespace shapes = nuvrel::testing::shapes;

namespace {

// An echoed authentication request whose key id and signature strings are searched for later, to
// confirm describe_rejection does not copy them into its message.
const std::string AUTH_REQUEST =
    R"("request":{"op":"authKeyExpires","args":["KEY-ID-123",1769415520,"abcdef0123456789"]})";

} // namespace

TEST(ExchangeMessages, ClassifiesRealShapes)
{
    // A table frame padded with 4 MiB of spaces. Table data is classified whatever its size, while
    // the info frame padded with 1 MiB near the end of the list is classified as other.
    const std::string big_table =
        R"({"table":"orderBookL2","action":"partial","data":[)" + std::string(4 << 20, ' ') + "]}";
    const struct {
        std::string text;
        // Case rules: success must be true. A subscribe member must be a string to name the op. A
        // switch confirmation needs now together with a cancelTime that is a timestamp or 0, and
        // no echo of another op. An error member outweighs the switch fields.
        MessageKind kind;
        // Holds the table name for table kinds and the operation text for every other kind; the
        // loop compares whichever one matches the kind.
        std::string op_or_table;
    } cases[] = {
        // As the exchange documents them.
        {shapes::PONG, MessageKind::pong, ""},
        {shapes::WELCOME, MessageKind::welcome, ""},
        {shapes::AUTH_ACCEPTED, MessageKind::success, "authKeyExpires"},
        {shapes::SUBSCRIBED, MessageKind::success, "subscribe"},
        {shapes::SIGNATURE_NOT_VALID, MessageKind::error, "authKeyExpires"},
        {shapes::INVALID_API_KEY, MessageKind::error, "authKeyExpires"},
        {shapes::KEY_DISABLED, MessageKind::error, "authKeyExpires"},
        {shapes::REQUEST_EXPIRED, MessageKind::error, "authKeyExpires"},
        {shapes::UNKNOWN_TABLE, MessageKind::error, "subscribe"},
        {shapes::RATE_LIMITED, MessageKind::error, "subscribe"},
        {shapes::CANCEL_ALL_AFTER_ARMED, MessageKind::success, "cancelAllAfter"},
        {shapes::CANCEL_ALL_AFTER_OFF, MessageKind::success, "cancelAllAfter"},
        {shapes::TABLE_PARTIAL, MessageKind::table, "instrument"},
        {shapes::TABLE_UPDATE, MessageKind::table, "instrument"},
        // Older and other forms.
        {R"({"info":"Welcome to the BitMEX Realtime API.","version":"2.0.0","timestamp":"2026-01-26T08:17:40.000Z","docs":"https://www.bitmex.com/app/wsAPI","limit":{"remaining":39}})",
         MessageKind::welcome, ""},
        {R"({"info":"Welcome to the BitMEX Realtime API.","version":1.2,"timestamp":"2026-01-26T08:17:40.000Z","limit":{}})",
         MessageKind::welcome, ""},
        {R"({"info":"Welcome to the BitMEX Realtime API.","version":"2024-01-01T00:00:00.000Z"})",
         MessageKind::welcome, ""},
        {R"({"success":true,)" + AUTH_REQUEST + "}", MessageKind::success, "authKeyExpires"},
        {R"({"success":true,"subscribe":"instrument:.BXBT","request":{"op":"subscribe","args":["instrument:.BXBT"]}})",
         MessageKind::success, "subscribe"},
        {R"({"status":401,"error":"Signature not valid.","meta":{},)" + AUTH_REQUEST + "}",
         MessageKind::error, "authKeyExpires"},
        {R"({"status":400,"error":"Unknown table: nope","meta":{},"request":{"op":"subscribe","args":["nope"]}})",
         MessageKind::error, "subscribe"},
        {R"({"status":429,"error":"Rate limit exceeded, retry in 1 seconds.","meta":{"retryAfter":1},"request":{"op":"subscribe","args":[]}})",
         MessageKind::error, "subscribe"},
        {R"({"status":400,"error":"Unable to parse request"})", MessageKind::error, ""},
        // Without the echoed request, an answer is known by its own members.
        {R"({"success":true,"subscribe":"instrument:.BXBT"})", MessageKind::success, "subscribe"},
        {R"({"now":"2015-09-02T14:18:43.536Z","cancelTime":"2015-09-02T14:19:43.536Z"})",
         MessageKind::success, "cancelAllAfter"},
        {R"({"now":"2015-09-02T14:19:11.617Z","cancelTime":0})", MessageKind::success,
         "cancelAllAfter"},
        {R"({"success":true})", MessageKind::success, ""},
        {R"({"success":true,"subscribe":7})", MessageKind::success, ""},
        {R"({"table":"instrument","action":"update","data":[{"symbol":".BXBT","lastPrice":97000.5}]})",
         MessageKind::table, "instrument"},
        {R"({ "table" : "trade", "action":"insert","data":[]})", MessageKind::table, "trade"},
        {big_table, MessageKind::table, "orderBookL2"},
        // Malformed, truncated, empty, unknown or oversized: ignored, never an error.
        {"", MessageKind::other, ""},
        {"ping", MessageKind::other, ""},
        {"{", MessageKind::other, ""},
        {R"({"status":401,"error":"Signature not)", MessageKind::other, ""},
        {R"({"table":"instr)", MessageKind::other, ""},
        {"[1,2,3]", MessageKind::other, ""},
        {R"({"success":false})", MessageKind::other, ""},
        // Near the confirmation of cancelAllAfter, but not it.
        {R"({"now":"2015-09-02T14:18:43.536Z","cancelTime":"2015-09-02T14:19:43.536Z","request":{"op":"subscribe"}})",
         MessageKind::other, ""},
        {R"({"cancelTime":0,"request":{"op":"cancelAllAfter","args":0}})", MessageKind::other, ""},
        {R"({"now":"2015-09-02T14:19:11.617Z","cancelTime":5,"request":{"op":"cancelAllAfter"}})",
         MessageKind::other, ""},
        {R"({"now":"2015-09-02T14:19:11.617Z","cancelTime":0,"status":403,"error":"Forbidden","request":{"op":"cancelAllAfter"}})",
         MessageKind::error, "cancelAllAfter"},
        {R"({"something":"new"})", MessageKind::other, ""},
        {R"({"info":"x",)" + std::string(1 << 20, ' ') + "}", MessageKind::other, ""},
        {std::string("\xff\xfe{\0}", 5), MessageKind::other, ""},
    };
    // For non-table kinds, operation_name of the parsed op must give the same text. Known op texts
    // and their enum values therefore agree, and messages naming no op give an empty name.
    for (const auto& c : cases) {
        const auto message = classify_exchange_message(c.text);
        // Only the first 80 characters label a failure, because some texts run to megabytes.
        const auto label = c.text.substr(0, 80);
        EXPECT_EQ(message.kind, c.kind) << label;
        EXPECT_EQ(message.kind == MessageKind::table ? message.table : message.op_text,
                  c.op_or_table)
            << label;
        if (message.kind != MessageKind::table) {
            EXPECT_EQ(operation_name(message.op), c.op_or_table) << label;
        }
    }
}

TEST(ExchangeMessages, KeepsWhatTheProgramNeeds)
{
    const auto welcome = classify_exchange_message(
        R"({"info":"Welcome to the BitMEX Realtime API.","timestamp":"2026-01-26T08:17:40.250Z"})");
    ASSERT_TRUE(welcome.timestamp);
    // The welcome timestamp keeps its milliseconds, including the .250 fraction.
    EXPECT_EQ(welcome.timestamp->time_since_epoch(), 1769415460250ms);

    const auto limited = classify_exchange_message(
        R"({"status":429,"error":"Rate limit exceeded, retry in 1 seconds.","meta":{"retryAfter":"1.5"}})");
    EXPECT_EQ(limited.status, 429);
    // retryAfter given as the string "1.5" is read as 1500 ms, so fractional seconds survive.
    EXPECT_EQ(limited.retry_after, 1500ms);

    const auto subscribed = classify_exchange_message(
        R"({"success":true,"subscribe":"instrument:.BXBT","request":{"op":"subscribe","args":["instrument:.BXBT"]}})");
    // subscribed holds the topic string the answer names.
    EXPECT_EQ(subscribed.subscribed, "instrument:.BXBT");

    // The dead man's switch as the exchange confirms it, and with a "success" member as well.
    for (
        const auto& armed :
        {shapes::CANCEL_ALL_AFTER_ARMED,
         std::string(
             R"({"now":"2015-09-02T14:18:43.536Z","cancelTime":"2015-09-02T14:19:43.536Z","success":true,"request":{"op":"cancelAllAfter","args":60000}})")}) {
        // An extra success member keeps the kind at success and does not hide the switch fields.
        const auto switch_set = classify_exchange_message(armed);
        EXPECT_EQ(switch_set.kind, MessageKind::success) << armed;
        EXPECT_EQ(switch_set.op, ExchangeMessage::Operation::cancelAllAfter);
        ASSERT_TRUE(switch_set.now && switch_set.cancel_time) << armed;
        // cancel_time minus now gives the delay the switch was armed with: 60 s in both shapes.
        EXPECT_EQ(*switch_set.cancel_time - *switch_set.now, 60s);
    }
    const auto switch_off = classify_exchange_message(shapes::CANCEL_ALL_AFTER_OFF);
    EXPECT_TRUE(switch_off.now);
    // A cancelTime of 0 means the switch is off, so now is set and cancel_time stays empty.
    EXPECT_FALSE(switch_off.cancel_time);

    // An op the program never sends is kept as text for the error block, never as one of its own.
    const auto unknown = classify_exchange_message(
        R"({"status":400,"error":"Unknown op","meta":{},"request":{"op":"authKeyExpiresX"}})");
    EXPECT_EQ(unknown.op, ExchangeMessage::Operation::other);
    EXPECT_EQ(unknown.op_text, "authKeyExpiresX");
    // With no echoed request, op is none rather than other. This separates "no request named" from
    // "a request the program does not send".
    EXPECT_EQ(classify_exchange_message(R"({"status":429,"error":"x"})").op,
              ExchangeMessage::Operation::none);
}

// The action tells the partial that starts a subscription's data from the data that follows.
TEST(ExchangeMessages, KeepsTheActionOfTableData)
{
    const struct {
        std::string text;
        const char* action;
    } cases[] = {
        {shapes::TABLE_PARTIAL, "partial"},
        {shapes::TABLE_UPDATE, "update"},
        {R"({"table":"instrument","action":"insert","data":[)" + std::string(1 << 20, ' ') + "]}",
         "insert"},
        {R"({ "table" : "trade", "action":"delete","data":[]})", "delete"},
        {R"({"table":"instrument","data":[]})", ""},
        {R"({"table":"instrument","action":"upd)", ""},
    };
    // A missing or truncated action still gives the table kind with an empty action. A truncated
    // table name, by contrast, gives other in the classification test.
    for (const auto& c : cases) {
        const auto message = classify_exchange_message(c.text);
        EXPECT_EQ(message.kind, MessageKind::table) << c.text.substr(0, 80);
        EXPECT_EQ(message.action, c.action) << c.text.substr(0, 80);
    }
}

TEST(ExchangeMessages, RejectionsNameWhatToCheckAndNothingSecret)
{
    // Authentication errors get a hint naming the variable or clock to check. Other errors are
    // quoted as given, and a 429 adds that the program slows down. Without an echoed request the
    // title says "a request".
    const struct {
        std::string answer, title, message;
    } cases[] = {
        {R"({"status":401,"error":"Signature not valid.","meta":{},)" + AUTH_REQUEST + "}",
         "ERROR Bitmex API rejected authKeyExpires",
         "401 Signature not valid. Check BITMEX_API_SECRET: it must be the secret of the key in "
         "BITMEX_API_KEY."},
        {R"({"status":401,"error":"Invalid API Key.","meta":{},)" + AUTH_REQUEST + "}",
         "ERROR Bitmex API rejected authKeyExpires",
         "401 Invalid API Key. Check BITMEX_API_KEY: the key must exist, be enabled and belong to "
         "this endpoint's network (live or testnet)."},
        {R"({"status":403,"error":"This key is disabled.","meta":{},)" + AUTH_REQUEST + "}",
         "ERROR Bitmex API rejected authKeyExpires",
         "403 This key is disabled. Check BITMEX_API_KEY: the key must exist, be enabled and "
         "belong to this endpoint's network (live or testnet)."},
        {R"({"status":401,"error":"Signature expired.","meta":{},)" + AUTH_REQUEST + "}",
         "ERROR Bitmex API rejected authKeyExpires",
         "401 Signature expired. Check the local clock: the request's expiry had passed on the "
         "exchange's clock."},
        {R"({"status":400,"error":"Unknown table: nope","meta":{},"request":{"op":"subscribe","args":["nope"]}})",
         "ERROR Bitmex API rejected subscribe", "400 Unknown table: nope"},
        {R"({"status":429,"error":"Rate limit exceeded, retry in 1 seconds.","meta":{"retryAfter":1}})",
         "ERROR Bitmex API rejected a request",
         "429 Rate limit exceeded, retry in 1 seconds. The exchange limits the rate of requests; "
         "the program slows down."},
        {"{\"status\":400,\"error\":\"\\u001b[2Jbad\",\"request\":{\"op\":\"x\\u001b\"}}",
         "ERROR Bitmex API rejected x?", "400 ?[2Jbad"},
    };
    // The last case puts escape characters in both the error and the op; the expected title and
    // message show each replaced by a question mark.
    for (const auto& c : cases) {
        const auto rejection = describe_rejection(classify_exchange_message(c.answer));
        EXPECT_EQ(rejection.title, c.title) << c.answer;
        EXPECT_EQ(rejection.message, c.message) << c.answer;
        // These searches run for every case. In cases without the echoed request, the strings
        // could not appear anyway.
        EXPECT_EQ(rejection.message.find("KEY-ID-123"), std::string::npos);
        EXPECT_EQ(rejection.message.find("abcdef0123456789"), std::string::npos);
    }
}

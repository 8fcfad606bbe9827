#include "commons/commons.hpp"
#include "standin/exchange.hpp"
#include "tests/support/exchange_shapes.hpp"
#include "tests/support/hmac_reference.hpp"
#include "tests/support/standin_fixture.hpp"
#include "tests/support/test_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

namespace nuvrel::testing {
namespace {

using namespace std::chrono_literals;
using namespace standin;
using Json = nlohmann::json;

// The longest time any single wait for a message or condition may take.
constexpr auto bound = 5000ms;
// The credentials that options() gives the exchange; requests signed with anything else must be
// rejected.
const std::string key = "StandInKey0123456789abcd";
const std::string secret = "StandInSecret0123456789abcdefghijklmnopqrstuvwxyz";

// Independent of the exchange's own code: the libcrypto reference, upper-case hex.
std::string sign(const std::string& with_secret, std::int64_t expires)
{
    // The signed text is "GET/realtime" followed by the decimal expiry. For example, expires
    // 1700000000 signs "GET/realtime1700000000" with HMAC-SHA256.
    return commons::hexify(
        reference_hmac(EVP_sha256(), with_secret, "GET/realtime" + std::to_string(expires)));
}

std::string lower(std::string text)
{
    // Casts to unsigned char first, because passing a negative char to tolower is undefined.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::int64_t unix_now()
{
    // Whole seconds since the Unix epoch, the unit the expires argument carries.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The request as the program sends it: compact JSON, "args" before "op".
std::string auth_request(const std::string& with_key, const Json& expires,
                         const std::string& signature)
{
    // nlohmann::json keeps object members in key order, so "args" is dumped before "op". Because
    // expires is taken as JSON, callers can send a string or a fractional number.
    return Json{{"args", {with_key, expires, signature}}, {"op", "authKeyExpires"}}.dump();
}

// Written in the same compact, key-ordered form as dump(), so the echoed request can be compared
// with it.
const std::string subscription = R"({"args":["instrument:.BXBT"],"op":"subscribe"})";

// Where `actual` departs from the members of `documented`: "" when every object has the same
// members, recursively, with values of the same JSON type (arrays compared by their first
// element, numbers of any kind alike).
std::string departure(const Json& documented, const Json& actual, const std::string& path = "")
{
    // Integer and floating numbers count as the same type, so 1 and 1.5 do not depart from each
    // other.
    if (documented.type() != actual.type() && !(documented.is_number() && actual.is_number()))
        return path + " is " + actual.type_name() + " where the exchange has " +
               documented.type_name();
    if (documented.is_object()) {
        // Checks members in three passes, missing, extra, then nested, and returns the first
        // departure found, such as "/data is missing".
        for (const auto& [name, value] : documented.items())
            if (!actual.contains(name))
                return path + "/" + name + " is missing";
        for (const auto& [name, value] : actual.items())
            if (!documented.contains(name))
                return path + "/" + name + " is not the exchange's";
        for (const auto& [name, value] : documented.items())
            if (auto found = departure(value, actual[name], path + "/" + name); !found.empty())
                return found;
    }
    // Only the first elements are compared, and an empty array on either side counts as a match.
    if (documented.is_array() && !documented.empty() && !actual.empty())
        return departure(documented[0], actual[0], path + "/0");
    return {};
}

// A wait_for predicate: true once the first connection's record shows it has ended.
bool first_connection_ended(const std::vector<ExchangeRecord>& records)
{
    return !records.empty() && records[0].connection.ended_flag;
}

class ExchangeTest : public StandinTest {
protected:
    // The options every test starts from: the fixed credentials and, unless one is given, a
    // close_every of zero. Only the scheduled-close test passes a period.
    static Exchange::Options options(std::chrono::milliseconds close_every = 0ms)
    {
        Exchange::Options o;
        o.api_key = key;
        o.api_secret = secret;
        o.close_every = close_every;
        return o;
    }

    // Starts the exchange and a client of it that has connected and read the welcome.
    void open(const Exchange::Options& with = options())
    {
        // emplace replaces any earlier exchange or client in the fixture.
        exchange.emplace(pki(), with);
        client.emplace(client_for(exchange->server()));
        // The client's connect, send and close return an empty string on success and an error text
        // otherwise.
        ASSERT_EQ(client->connect(), "");
        const auto welcome = client->next_message(bound);
        ASSERT_TRUE(welcome.has_value());
        // value() yields "" when "info" is absent, so a malformed welcome fails the assertion
        // instead of throwing.
        ASSERT_EQ(Json::parse(welcome->data).value("info", ""),
                  "Welcome to the BitMEX Realtime API.");
    }

    // On timeout this records a non-fatal failure and returns a null Json, which loops test with
    // is_null to stop reading.
    Json next_json()
    {
        const auto message = client->next_message(bound);
        EXPECT_TRUE(message.has_value()) << client->read_error();
        return message ? Json::parse(message->data) : Json();
    }

    // The client goes first: it ends before the exchange it talks to.
    std::optional<Exchange> exchange;
    std::optional<TestClient> client;
};

// Builds its own exchange and client instead of calling open(), because the welcome's fields are
// the subject of this test.
TEST_F(ExchangeTest, WelcomesEveryConnection)
{
    Exchange exchange(pki(), options());
    TestClient client(client_for(exchange.server()));
    ASSERT_EQ(client.connect(), "");
    const auto message = client.next_message(bound);
    ASSERT_TRUE(message.has_value());
    const Json welcome = Json::parse(message->data);
    EXPECT_EQ(welcome["info"], "Welcome to the BitMEX Realtime API.");
    EXPECT_EQ(welcome["docs"], "https://www.bitmex.com/app/wsAPI");
    // An ISO 8601 UTC time with milliseconds, such as 2024-01-02T03:04:05.678Z.
    EXPECT_TRUE(std::regex_match(welcome["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST_F(ExchangeTest, AnswersPingWithPong)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(client->send("ping"), "");
    const auto pong = client->next_message(bound);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->data, "pong");
    // The exchange updates its records on its own schedule, so wait_for polls the predicate until
    // it holds or the bound runs out.
    ASSERT_TRUE(exchange->wait_for(
        [](const auto& records) { return !records.empty() && records[0].pings == 1; }, bound));
}

struct GoodSignature {
    const char* label;
    bool upper_case;
};

std::ostream& operator<<(std::ostream& out, const GoodSignature& c)
{
    return out << c.label;
}

class AcceptedSignatures : public ExchangeTest,
                           public ::testing::WithParamInterface<GoodSignature> {};

TEST_P(AcceptedSignatures, AuthenticateTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(open());
    // One minute ahead, so the signature has not expired when the exchange checks it.
    const std::int64_t expires = unix_now() + 60;
    const std::string signature =
        GetParam().upper_case ? sign(secret, expires) : lower(sign(secret, expires));
    const std::string request = auth_request(key, expires, signature);
    ASSERT_EQ(client->send(request), "");

    const Json answer = next_json();
    EXPECT_EQ(answer["success"], true);
    // Compared as parsed JSON, so the echo must carry the same values, not the same bytes.
    EXPECT_EQ(answer["request"], Json::parse(request));

    const ExchangeRecord record = exchange->records().at(0);
    EXPECT_TRUE(record.authenticated);
    EXPECT_EQ(record.auth_error, "");
    EXPECT_EQ(record.auth_expires, expires);
    EXPECT_GE(record.authenticated_at, record.connection.accepted);
    // Only incoming messages are recorded, so the authentication request is the first and only
    // one.
    ASSERT_EQ(record.connection.messages.size(), 1u);
    EXPECT_EQ(record.connection.messages[0].data, request);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptedSignatures,
                         ::testing::Values(GoodSignature{"upper_case_hex", true},
                                           GoodSignature{"lower_case_hex", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// request is a function, so each expiry is taken from the clock when its test runs rather than
// when the table is built.
struct BadAuth {
    const char* label;
    std::function<std::string()> request;
    int status;
    std::string error;
};

std::ostream& operator<<(std::ostream& out, const BadAuth& c)
{
    return out << c.label;
}

class RejectedAuth : public ExchangeTest, public ::testing::WithParamInterface<BadAuth> {};

TEST_P(RejectedAuth, IsAnsweredWithAnErrorObject)
{
    const BadAuth& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    const std::string request = c.request();
    ASSERT_EQ(client->send(request), "");

    const Json answer = next_json();
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(answer["meta"], Json::object());
    EXPECT_EQ(answer["request"], Json::parse(request));
    EXPECT_FALSE(answer.contains("success"));

    const ExchangeRecord record = exchange->records().at(0);
    EXPECT_FALSE(record.authenticated);
    EXPECT_EQ(record.auth_error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedAuth,
    ::testing::Values(
        BadAuth{"wrong_signature",
                [] {
                    const auto expires = unix_now() + 60;
                    std::string signature = sign(secret, expires);
                    // Any first hex digit other than 'A' becomes 'A', and 'A' becomes 'B', so the
                    // signature always changes value, in upper or lower case.
                    signature[0] = signature[0] == 'A' ? 'B' : 'A';
                    return auth_request(key, expires, signature);
                },
                401, "Signature not valid."},
        BadAuth{"signed_with_another_secret",
                [] {
                    const auto expires = unix_now() + 60;
                    return auth_request(key, expires, sign("another secret", expires));
                },
                401, "Signature not valid."},
        BadAuth{"signature_of_another_expiry",
                [] {
                    const auto expires = unix_now() + 60;
                    // Signs the next second's expiry but sends this one, so only the signed text
                    // differs.
                    return auth_request(key, expires, sign(secret, expires + 1));
                },
                401, "Signature not valid."},
        BadAuth{"wrong_key",
                [] {
                    const auto expires = unix_now() + 60;
                    return auth_request("SomeOtherKey", expires, sign(secret, expires));
                },
                401, "Invalid API Key."},
        BadAuth{"expired",
                [] {
                    // One second in the past, yet signed correctly, so only the expiry is at
                    // fault.
                    const auto expires = unix_now() - 1;
                    return auth_request(key, expires, sign(secret, expires));
                },
                401, "Signature expired."},
        BadAuth{"expires_as_string",
                [] {
                    const auto expires = unix_now() + 60;
                    // The correct number sent as a JSON string must still be rejected.
                    return auth_request(key, std::to_string(expires), sign(secret, expires));
                },
                401, "Invalid expires: an integer count of seconds since the epoch is expected."},
        BadAuth{"expires_with_fraction",
                [] {
                    const auto expires = unix_now() + 60;
                    // Adding 0.5 turns the expiry into a double, which is dumped as a number with
                    // a fraction.
                    return auth_request(key, expires + 0.5, sign(secret, expires));
                },
                401, "Invalid expires: an integer count of seconds since the epoch is expected."},
        BadAuth{"two_args", [] { return R"({"args":["key",1],"op":"authKeyExpires"})"; }, 400,
                "Invalid args: expected [apiKey, expires, signature]."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ExchangeTest, SubscriptionIsAnsweredAndUpdatesFollow)
{
    ASSERT_NO_FATAL_FAILURE(open());
    const auto expires = unix_now() + 60;
    // Authentication and subscription are sent back to back; their answers are read in the same
    // order.
    ASSERT_EQ(client->send(auth_request(key, expires, sign(secret, expires))), "");
    ASSERT_EQ(client->send(subscription), "");

    EXPECT_EQ(next_json()["success"], true);
    const Json subscribed = next_json();
    EXPECT_EQ(subscribed["success"], true);
    EXPECT_EQ(subscribed["subscribe"], "instrument:.BXBT");
    EXPECT_EQ(subscribed["request"], Json::parse(subscription));
    // The partial message carries the table's starting contents before any update.
    const Json partial = next_json();
    EXPECT_EQ(partial["table"], "instrument");
    EXPECT_EQ(partial["action"], "partial");

    // Reads two updates; each must carry one row for the subscribed symbol.
    for (int i = 0; i < 2; ++i) {
        const Json update = next_json();
        EXPECT_EQ(update["table"], "instrument");
        EXPECT_EQ(update["action"], "update");
        ASSERT_EQ(update["data"].size(), 1u);
        EXPECT_EQ(update["data"][0]["symbol"], ".BXBT");
        EXPECT_TRUE(update["data"][0]["lastPrice"].is_number());
        EXPECT_TRUE(update["data"][0]["timestamp"].is_string());
    }

    const ExchangeRecord record = exchange->records().at(0);
    EXPECT_EQ(record.subscriptions, std::vector<std::string>{"instrument:.BXBT"});
    // The subscription happens after authentication, so its timestamp is not earlier.
    EXPECT_GE(record.subscribed_at, record.authenticated_at);
    EXPECT_GE(record.updates_sent, 2);
}

// Each answer has the members of the exchange's own, as its documentation shows them.
TEST_F(ExchangeTest, AnswersWithTheMembersTheExchangeDocuments)
{
    namespace shapes = nuvrel::testing::shapes;
    // Does not use open(), because the welcome is one of the shapes checked below.
    exchange.emplace(pki(), options());
    client.emplace(client_for(exchange->server()));
    ASSERT_EQ(client->connect(), "");
    const auto expires = unix_now() + 60;
    // cancelAllAfter with 60000 arms the switch and with 0 turns it off; the misspelled table name
    // draws the unknown-table answer.
    const std::string requests[] = {
        auth_request(key, expires, sign(secret, expires)),
        subscription,
        R"({"args":60000,"op":"cancelAllAfter"})",
        R"({"args":0,"op":"cancelAllAfter"})",
        R"({"args":["instrumentt:.BXBT"],"op":"subscribe"})",
    };
    for (const auto& request : requests)
        ASSERT_EQ(client->send(request), "");
    // Sent last, so the pong follows every JSON answer.
    ASSERT_EQ(client->send("ping"), "");

    // In the order of the requests; table data may come between them.
    const std::pair<const char*, const std::string&> expected[] = {
        {"welcome", shapes::WELCOME},
        {"authentication", shapes::AUTH_ACCEPTED},
        {"subscription", shapes::SUBSCRIBED},
        {"partial", shapes::TABLE_PARTIAL},
        {"switch armed", shapes::CANCEL_ALL_AFTER_ARMED},
        {"switch off", shapes::CANCEL_ALL_AFTER_OFF},
        {"unknown table", shapes::UNKNOWN_TABLE},
    };
    // Keeps the last update seen, so the update shape can be checked once at the end.
    std::optional<Json> update;
    for (const auto& [what, shape] : expected) {
        auto message = next_json();
        // Updates may arrive between answers; they are skipped so each answer meets its own shape.
        while (message.value("action", "") == "update") {
            update = message;
            message = next_json();
        }
        EXPECT_EQ(departure(Json::parse(shape), message), "") << what << ": " << message;
    }
    // The pong is plain text, so it is read raw rather than through next_json.
    const auto pong = client->next_message(bound);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->data, shapes::PONG);
    // If no update came among the answers, reads until one does. A timeout yields null, and the
    // assertion ends the test.
    while (!update) {
        auto message = next_json();
        ASSERT_FALSE(message.is_null());
        if (message.value("action", "") == "update")
            update = message;
    }
    EXPECT_EQ(departure(Json::parse(shapes::TABLE_UPDATE), *update), "") << *update;

    // A second connection, needed because the first one is already authenticated, for the shape of
    // a rejected signature.
    TestClient refused(client_for(exchange->server()));
    ASSERT_EQ(refused.connect(), "");
    ASSERT_TRUE(refused.next_message(bound).has_value()); // the welcome
    ASSERT_EQ(refused.send(auth_request(key, expires, sign("not the secret", expires))), "");
    const auto answer = refused.next_message(bound);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(departure(Json::parse(shapes::SIGNATURE_NOT_VALID), Json::parse(answer->data)), "")
        << answer->data;
}

TEST_F(ExchangeTest, ASubscriptionStartsOnce)
{
    ASSERT_NO_FATAL_FAILURE(open());
    for (const auto& request : {subscription, subscription})
        ASSERT_EQ(client->send(request), "");

    // Only answers are kept; any message that has a "table" member is skipped.
    std::vector<Json> answers; // table data left out
    while (answers.size() < 2) {
        const Json message = next_json();
        ASSERT_FALSE(message.is_null());
        if (!message.contains("table"))
            answers.push_back(message);
    }
    EXPECT_EQ(answers[0]["subscribe"], "instrument:.BXBT");
    EXPECT_EQ(answers[1]["status"], 400);
    EXPECT_EQ(answers[1]["error"], "You are already subscribed to this topic: instrument:.BXBT");
    EXPECT_EQ(exchange->records().at(0).subscriptions,
              std::vector<std::string>{"instrument:.BXBT"});
}

TEST_F(ExchangeTest, NoUpdatesWithoutASubscription)
{
    ASSERT_NO_FATAL_FAILURE(open());
    // Longer than the one second between updates.
    EXPECT_FALSE(client->next_message(1500ms).has_value());
    EXPECT_EQ(exchange->records().at(0).updates_sent, 0);
}

// What the tests of a quiet feed need: the feed stops after its updates, and everything else
// is still answered.
TEST_F(ExchangeTest, AFeedThatStopsAfterItsUpdatesStillAnswers)
{
    // Sends one update per connection and then nothing more on the table.
    auto quiet = options();
    quiet.updates_per_connection = 1;
    ASSERT_NO_FATAL_FAILURE(open(quiet));
    ASSERT_EQ(client->send(subscription), "");
    EXPECT_EQ(next_json()["subscribe"], "instrument:.BXBT");
    EXPECT_EQ(next_json()["action"], "partial");
    EXPECT_EQ(next_json()["action"], "update");
    // Longer than the one second between updates.
    EXPECT_FALSE(client->next_message(1500ms).has_value());
    ASSERT_EQ(client->send("ping"), "");
    const auto pong = client->next_message(bound);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->data, "pong");
    const auto record = exchange->records().at(0);
    EXPECT_EQ(record.updates_sent, 1);
    // The only update came after subscribing, so the last table time is later than the
    // subscription time.
    EXPECT_GT(record.last_table_at, record.subscribed_at);
}

TEST_F(ExchangeTest, ARequestLeftUnansweredGetsNothing)
{
    auto silent = options();
    // Names an op that the exchange takes in and counts but never answers.
    silent.unanswered = "subscribe";
    ASSERT_NO_FATAL_FAILURE(open(silent));
    ASSERT_EQ(client->send(subscription), "");
    // Sent without authentication and with "op" before "args"; it draws the 401 read below.
    ASSERT_EQ(client->send(R"({"op":"cancelAllAfter","args":60000})"), "");
    // The next request is answered; the subscription never is.
    EXPECT_EQ(next_json()["status"], 401);
    // Nothing else arrives: no subscription answer, no partial and no updates.
    EXPECT_FALSE(client->next_message(1500ms).has_value());
    const auto record = exchange->records().at(0);
    EXPECT_EQ(record.unanswered, 1);
    EXPECT_TRUE(record.subscriptions.empty());
    EXPECT_EQ(record.updates_sent, 0);
}

// error_prefix only has to start the error text, because some errors append details.
struct BadRequest {
    const char* label;
    std::string request;
    int status;
    std::string error_prefix;
};

std::ostream& operator<<(std::ostream& out, const BadRequest& c)
{
    return out << c.label;
}

class BadRequests : public ExchangeTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequests, GetAnErrorObject)
{
    const BadRequest& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(client->send(c.request), "");
    const Json answer = next_json();
    EXPECT_EQ(answer["status"], c.status);
    // rfind with position 0 succeeds only at the start, which makes this a starts-with check.
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << answer;
    EXPECT_EQ(answer["meta"], Json::object());
    // The request is echoed whenever it was JSON at all.
    const Json request = Json::parse(c.request, nullptr, false);
    EXPECT_EQ(answer.contains("request"), !request.is_discarded());
    if (!request.is_discarded()) {
        EXPECT_EQ(answer["request"], request);
    }
    // Counts error answers on the connection; each case causes exactly one.
    EXPECT_EQ(exchange->records().at(0).errors_sent, 1);
}

// The unknown table nosuch is named alone, but a bad symbol of the known instrument table is named
// with its whole topic.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequests,
    ::testing::Values(
        BadRequest{"invalid_json", "{not json", 400, "Unable to parse request"},
        BadRequest{"no_op", R"({"args":[]})", 400, "Unknown or missing op."},
        BadRequest{"unknown_op", R"({"op":"teleport"})", 400, "Unknown or missing op: teleport"},
        BadRequest{"subscribe_without_args", R"({"op":"subscribe"})", 400,
                   "Invalid args: topics are expected."},
        BadRequest{"subscribe_to_no_topic", R"({"args":[],"op":"subscribe"})", 400,
                   "Invalid args: topics are expected."},
        BadRequest{"subscribe_with_a_number", R"({"args":["instrument:.BXBT",7],"op":"subscribe"})",
                   400, "Invalid args: topics are expected."},
        BadRequest{"unknown_table", R"({"args":["nosuch:XBTUSD"],"op":"subscribe"})", 400,
                   "Unknown table: nosuch"},
        BadRequest{"unknown_topic_of_a_known_table",
                   R"({"args":["instrument:XBTUSD"],"op":"subscribe"})", 400,
                   "Unknown table: instrument:XBTUSD"},
        BadRequest{"private_table", R"({"args":["position"],"op":"subscribe"})", 400,
                   "Unknown table: position"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ExchangeTest, ClosesEachConnectionOnSchedule)
{
    // The exchange closes each connection 300 ms after it opens.
    ASSERT_NO_FATAL_FAILURE(open(options(300ms)));
    const auto opened = std::chrono::steady_clock::now();
    // Waits at most the bound for the exchange to end the connection's read side.
    EXPECT_FALSE(client->wait_for_read_end(bound).empty());
    const auto lasted = std::chrono::steady_clock::now() - opened;
    EXPECT_TRUE(client->read_closed());
    EXPECT_EQ(client->close_code(), 1000);
    // Allows 50 ms of timer slack below the 300 ms schedule and generous slack above it.
    EXPECT_GE(lasted, 250ms);
    EXPECT_LT(lasted, 1500ms);

    // Once the exchange has recorded the end, an empty connection error shows that it closed
    // cleanly.
    ASSERT_TRUE(exchange->wait_for(first_connection_ended, bound));
    EXPECT_EQ(exchange->records().at(0).connection.error, "");
}

TEST_F(ExchangeTest, LogsToStandardErrorWithoutTheSecret)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        ASSERT_NO_FATAL_FAILURE(open());
        const auto expires = unix_now() + 60;
        ASSERT_EQ(client->send(auth_request(key, expires, sign(secret, expires))), "");
        // A second request with a bad signature, so a rejection line is logged too.
        ASSERT_EQ(client->send(auth_request(key, expires, "00")), "");
        next_json();
        next_json();
        ASSERT_EQ(client->close(1000, "done"), "");
        ASSERT_TRUE(exchange->wait_for(first_connection_ended, bound));
        // Destroys the client and then the exchange inside the capture, so the closing lines are
        // captured as well.
        client.reset();
        exchange.reset();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("[stand-in exchange] connection 0 opened"), std::string::npos) << err;
    EXPECT_NE(err.find("the signature checked out"), std::string::npos) << err;
    EXPECT_NE(err.find("rejected (Signature not valid.)"), std::string::npos) << err;
    EXPECT_NE(err.find("[stand-in exchange] connection 0 closed: close code 1000 \"done\""),
              std::string::npos)
        << err;
    // Neither a log line nor a rejected request may show the secret.
    EXPECT_EQ(err.find(secret), std::string::npos);
    // Every line carries the prefix.
    std::size_t start = 0;
    // Walks the output line by line; a last line without a newline is still checked, and start
    // then jumps to the end.
    while (start < err.size()) {
        const auto end = err.find('\n', start);
        EXPECT_EQ(err.compare(start, 20, "[stand-in exchange] "), 0)
            << err.substr(start, end - start);
        start = end == std::string::npos ? err.size() : end + 1;
    }
}

TEST(ExchangeSignature, MatchesLibcrypto)
{
    // expected_signature gives lower-case hex, so the reference is lowered before the two are
    // compared.
    EXPECT_EQ(Exchange::expected_signature(secret, 1700000000), lower(sign(secret, 1700000000)));
}

} // namespace
} // namespace nuvrel::testing

/*
 * Turns each text received from the exchange into an ExchangeMessage, and builds the error block
 * shown for a rejected request. classify_exchange_message tries the cheap cases first: the exact
 * text "pong", then a table opening matched as a string prefix, so table data is never parsed.
 * Only texts of at most 64 KiB that start with '{' are parsed as JSON, without exceptions, and
 * sorted into table, welcome, success or error; anything else stays other. A success takes its op
 * from the echoed request, or else from its own members. describe_rejection joins the op, status,
 * error text and a hint chosen from substrings of that text or the status.
 */
#include "app/exchange/messages.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "commons/time_formats.hpp"

namespace {

using nlohmann::json;

// Control answers are small; anything this large that is not table data is not one.
constexpr std::size_t MAX_PARSED_SIZE = 64 * 1024;

// The text of a string member `opening` (`"name":"`) that stands at `at`, up to its closing
// quote; std::nullopt when `text` has something else there.
std::optional<std::string_view> leading_string(std::string_view text, std::size_t at,
                                               std::string_view opening)
{
    // A text shorter than the opening compares unequal, because substr stops at the end of the
    // text.
    if (text.substr(at, opening.size()) != opening)
        return std::nullopt;
    const auto start = at + opening.size();
    // The name ends at the first quote after the opening; it is empty when that quote follows the
    // opening at once.
    const auto end = text.find('"', start);
    if (end == std::string_view::npos)
        return std::nullopt;
    return text.substr(start, end - start);
}

// Table data opens with {"table":"<name>","action":"<action>", as the exchange writes it.
// Returns the name, and the action when it follows.
std::optional<std::pair<std::string_view, std::string_view>> table_opening(std::string_view text)
{
    constexpr std::string_view table = R"({"table":")";
    const auto name = leading_string(text, 0, table);
    if (!name)
        return std::nullopt;
    // The action is looked for just past the name's closing quote. For
    // {"table":"instrument","action":"update", the opening is 10 characters and the name is 10, so
    // the search starts at 21, where ,"action":" begins.
    const auto action = leading_string(text, table.size() + name->size() + 1, R"(,"action":")");
    // A table opening without an action still counts as table data, with an empty action.
    return std::pair{*name, action.value_or(std::string_view())};
}

// Empty when the member is missing or is not a string.
std::string string_member(const json& object, const char* name)
{
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// std::nullopt when the member is missing or is not a string; otherwise the result of
// parse_iso8601_utc on its text.
std::optional<nuvrel::commons::wall_time> time_member(const json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return nuvrel::commons::parse_iso8601_utc(it->get_ref<const std::string&>());
}

// Empty unless "request" is an object with a string "op".
std::string request_op(const json& object)
{
    const auto it = object.find("request");
    return it != object.end() && it->is_object() ? string_member(*it, "op") : std::string();
}

using Operation = ExchangeMessage::Operation;

// Only a JSON boolean true counts; "true" as text or the number 1 does not.
bool says_success(const json& object)
{
    const auto success = object.find("success");
    return success != object.end() && success->is_boolean() && success->get<bool>();
}

// The exchange confirms its dead man's switch without a "success" member:
// {"now":"...","cancelTime":"..." (or 0 when turned off),"request":{"op":"cancelAllAfter",...}}.
// Its own members say what it is: an echo, when there is one, must not name another request.
bool confirms_cancel_all_after(const json& object)
{
    // An object with status or error is an error answer, never this confirmation.
    if (object.contains("status") || object.contains("error"))
        return false;
    const auto now = object.find("now");
    const auto cancel_time = object.find("cancelTime");
    if (now == object.end() || !now->is_string() || cancel_time == object.end())
        return false;
    // The switch is off when cancelTime is the number zero.
    const bool off = cancel_time->is_number() && *cancel_time == 0;
    const auto echoed = request_op(object);
    // cancelTime must be a string deadline or that zero, and an echo naming any other op rules the
    // confirmation out.
    return (cancel_time->is_string() || off) &&
           (echoed.empty() || echoed == operation_name(Operation::cancelAllAfter));
}

// Only the three ops that operation_name spells are recognised; any other non-empty text is other.
Operation operation_named(std::string_view text)
{
    if (text.empty())
        return Operation::none;
    for (const auto op :
         {Operation::authKeyExpires, Operation::subscribe, Operation::cancelAllAfter})
        if (text == operation_name(op))
            return op;
    return Operation::other;
}

void take_request_op(const json& object, ExchangeMessage& message)
{
    message.op_text = request_op(object);
    message.op = operation_named(message.op_text);
}

// A success that echoes no request still says what it answers: a subscription's names its topic,
// the dead man's switch's its deadline. The exchange has dropped members before.
void take_answered_op(const json& object, ExchangeMessage& message)
{
    // An echoed op always wins; the answer's own members are used only when it echoes none.
    take_request_op(object, message);
    if (message.op != Operation::none)
        return;
    // Needs subscribed to be set beforehand; a named topic is taken as subscribe before the
    // cancelAllAfter shape is tried.
    if (!message.subscribed.empty())
        message.op = Operation::subscribe;
    else if (confirms_cancel_all_after(object))
        message.op = Operation::cancelAllAfter;
    // op_text is refilled from the deduced op, so it stays empty when nothing matched.
    message.op_text = operation_name(message.op);
}

// meta.retryAfter, in seconds; the exchange has sent it as a number and as text.
std::optional<std::chrono::milliseconds> retry_after(const json& object)
{
    const auto meta = object.find("meta");
    if (meta == object.end() || !meta->is_object())
        return std::nullopt;
    const auto it = meta->find("retryAfter");
    if (it == meta->end())
        return std::nullopt;
    // Starting at -1 makes a retryAfter that is neither a number nor text fail the range check
    // below.
    double seconds = -1;
    if (it->is_number())
        seconds = it->get<double>();
    else if (it->is_string())
        seconds = std::strtod(it->get_ref<const std::string&>().c_str(), nullptr);
    // Kept only within 0 to 86400 seconds. The text "1.5" gives 1500 ms; a fraction of a
    // millisecond is cut off by the cast.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 86400)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

bool mentions(const std::string& text, const char* word)
{
    return text.find(word) != std::string::npos;
}

std::string hint(const ExchangeMessage& error)
{
    const auto& text = error.error;
    // The first matching case wins, so an expiry text in a 403 answer gets the clock hint, not the
    // key hint.
    if (mentions(text, "xpire"))
        return "Check the local clock: the request's expiry had passed on the exchange's clock.";
    if (mentions(text, "ignature"))
        return "Check BITMEX_API_SECRET: it must be the secret of the key in BITMEX_API_KEY.";
    if (mentions(text, "API Key") || mentions(text, "key is disabled") || error.status == 403)
        return "Check BITMEX_API_KEY: the key must exist, be enabled and belong to this "
               "endpoint's network (live or testnet).";
    if (error.status == 429)
        return "The exchange limits the rate of requests; the program slows down.";
    // No hint for other errors, so describe_rejection appends nothing.
    return {};
}

} // namespace

std::string_view operation_name(ExchangeMessage::Operation op)
{
    switch (op) {
    case Operation::authKeyExpires:
        return "authKeyExpires";
    case Operation::subscribe:
        return "subscribe";
    case Operation::cancelAllAfter:
        return "cancelAllAfter";
    // none and other have no name on the wire and return an empty view.
    case Operation::none:
    case Operation::other:
        break;
    }
    return {};
}

ExchangeMessage classify_exchange_message(std::string_view text)
{
    ExchangeMessage message;
    // Only the exact text; anything around it falls through to the other checks.
    if (text == "pong") {
        message.kind = MessageKind::pong;
        return message;
    }
    // Checked before the size limit, so table data of any length is classified without parsing.
    if (const auto opening = table_opening(text)) {
        message.kind = MessageKind::table;
        message.table = std::string(opening->first);
        message.action = std::string(opening->second);
        return message;
    }
    // Empty, oversized and non-object texts stay other without being parsed.
    if (text.size() > MAX_PARSED_SIZE || text.empty() || text.front() != '{')
        return message;

    // With exceptions off, invalid JSON yields a discarded value, which is not an object.
    const json object = json::parse(text, nullptr, false);
    if (!object.is_object())
        return message;

    // Catches table objects whose opening differs from the exchange's usual spelling, for example
    // with spaces or members in another order.
    if (const auto table = object.find("table"); table != object.end() && table->is_string()) {
        message.kind = MessageKind::table;
        message.table = table->get<std::string>();
        message.action = string_member(object, "action");
    } else if (object.contains("info") && string_member(object, "info").starts_with("Welcome")) {
        message.kind = MessageKind::welcome;
        message.timestamp = time_member(object, "timestamp");
    } else if (says_success(object) || confirms_cancel_all_after(object)) {
        message.kind = MessageKind::success;
        // Set before take_answered_op, which reads it to deduce subscribe.
        message.subscribed = string_member(object, "subscribe");
        take_answered_op(object, message);
        message.now = time_member(object, "now");
        // A cancelTime of 0 is not a string, so cancel_time stays empty when the switch was turned
        // off.
        message.cancel_time = time_member(object, "cancelTime");
    } else if (const auto status = object.find("status");
               status != object.end() && status->is_number_integer() && object.contains("error")) {
        message.kind = MessageKind::error;
        message.status = status->get<int>();
        message.error = string_member(object, "error");
        take_request_op(object, message);
        message.retry_after = retry_after(object);
    }
    return message;
}

Rejection describe_rejection(const ExchangeMessage& error)
{
    Rejection rejection;
    // The op text goes through printable before it is shown; an answer without an op is named "a
    // request".
    rejection.title = "ERROR Bitmex API rejected " +
                      (error.op_text.empty() ? std::string("a request")
                                             : nuvrel::commons::printable(error.op_text));
    rejection.message =
        std::to_string(error.status) + " " + nuvrel::commons::printable(error.error);
    // The hint follows the exchange's text after one space, only for the cases hint knows.
    if (const auto text = hint(error); !text.empty())
        rejection.message += " " + text;
    return rejection;
}

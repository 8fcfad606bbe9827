#include "app/exchange/requests.hpp"

#include <nlohmann/json.hpp>

#include "app/exchange/messages.hpp"
#include "app/exchange/signing.hpp"

namespace {

using Operation = ExchangeMessage::Operation;

// An object's keys come out sorted: "args" before "op".
std::string request(Operation op, nlohmann::json args)
{
    const nlohmann::json object = {
        {"op", operation_name(op)},
        {"args", std::move(args)},
    };
    return object.dump();
}

} // namespace

std::string authentication_request(const std::string& key,
                                   const nuvrel::commons::wall_time& expires,
                                   const std::string& signature)
{
    return request(Operation::authKeyExpires,
                   nlohmann::json::array({key, bitmex_expiry_seconds(expires), signature}));
}

std::string subscription_request(const std::string& topic)
{
    return request(Operation::subscribe, nlohmann::json::array({topic}));
}

std::string cancel_all_after_request(std::chrono::milliseconds timeout)
{
    // Members in the order of the exchange's own examples, as this request has always gone out.
    const nlohmann::ordered_json object = {
        {"op", operation_name(Operation::cancelAllAfter)},
        {"args", timeout.count()},
    };
    return object.dump();
}

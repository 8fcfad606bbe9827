#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commons/commons.hpp"

// What one text from the exchange is, and the little the program needs of it.
enum class MessageKind {
    pong,    // the text "pong"
    welcome, // {"info":"Welcome to the BitMEX Realtime API.",...}
    success, // {"success":true,...,"request":{...}}
    error,   // {"status":401,"error":"...","meta":{...},"request":{...}}
    table,   // {"table":"instrument","action":"update","data":[...]}
    other,   // not JSON, or a shape the program does not know: counted and ignored
};

struct ExchangeMessage {
    MessageKind kind = MessageKind::other;

    // welcome: the exchange's time when it sent the welcome, if it said.
    std::optional<nuvrel::commons::wall_time> timestamp;

    // success and error: the op of the echoed request ("authKeyExpires", "subscribe", ...),
    // empty when there is none. Its args are never kept: they hold the key and signature.
    std::string op;
    // success of a subscription: the topic, e.g. "instrument:.BXBT".
    std::string subscribed;
    // success of "cancelAllAfter": the exchange's time and the deadline it set, if any.
    std::optional<nuvrel::commons::wall_time> now, cancel_time;

    // error: the HTTP-like status, the exchange's own text, and meta.retryAfter if given.
    int status = 0;
    std::string error;
    std::optional<std::chrono::milliseconds> retry_after;

    // table: its name, e.g. "instrument".
    std::string table;
};

// Classifies one received text. Table data, the bulk of the traffic and up to megabytes
// long, is recognised by its opening without parsing the rest.
ExchangeMessage classify_exchange_message(std::string_view text);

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
    success, // {"success":true,...,"request":{...}}, or the confirmation of cancelAllAfter

    error, // {"status":401,"error":"...","meta":{...},"request":{...}}
    table, // {"table":"instrument","action":"update","data":[...]}
    other, // not JSON, or a shape the program does not know: counted and ignored
};

struct ExchangeMessage {
    // The requests the program sends, as the exchange echoes them in its answers.
    enum class Operation {
        none,           // the answer echoes no request
        authKeyExpires, // the authentication
        subscribe,
        cancelAllAfter, // the dead man's switch
        other,          // a request the program never sends
    };

    MessageKind kind = MessageKind::other;

    // welcome: the exchange's time when it sent the welcome, if it said.
    std::optional<nuvrel::commons::wall_time> timestamp;

    // success and error: the op of the echoed request, and its text as the exchange wrote it
    // (empty when there is none). A success without the echo names the op its own members
    // answer ("subscribe" for one that names a topic). The echo's args are never kept: they hold
    // the key and signature.
    Operation op = Operation::none;
    std::string op_text;
    // success of a subscription: the topic, e.g. "instrument:.BXBT".
    std::string subscribed;
    // success of "cancelAllAfter": the exchange's time and the deadline it set; no deadline
    // when the switch was turned off (cancelTime 0).
    std::optional<nuvrel::commons::wall_time> now, cancel_time;

    // error: the HTTP-like status, the exchange's own text, and meta.retryAfter if given.
    int status = 0;
    std::string error;
    std::optional<std::chrono::milliseconds> retry_after;

    // table: its name, e.g. "instrument", and its action: "partial", "update", "insert" or
    // "delete" (empty when it has none).
    std::string table;
    std::string action;
};

// The name of an operation on the wire: "authKeyExpires", "subscribe", "cancelAllAfter"; "" for
// none and other. The one place where the program spells them.
std::string_view operation_name(ExchangeMessage::Operation op);

// Classifies one received text. Table data, the bulk of the traffic and up to megabytes
// long, is recognised by its opening without parsing the rest.
ExchangeMessage classify_exchange_message(std::string_view text);

// The error block for an error answer: its title and its text, with a hint naming what
// to check for the known cases. Nothing of the echoed request but its op is shown.
struct Rejection {
    std::string title;
    std::string message;
};
Rejection describe_rejection(const ExchangeMessage& error);

#pragma once

// The exchange's messages as its documentation and announcements show them, member for member,
// with the values of its examples. The classifier's tests read them as the program will meet
// them, and the stand-in exchange's tests hold its answers to the same members, so that neither
// can drift from the exchange, or from the other, without a test saying so.

#include <string>

namespace nuvrel::testing::shapes {

// The first message of every connection. Since 30 March 2026 `limit` is an empty object.
inline const std::string WELCOME =
    R"({"info":"Welcome to the BitMEX Realtime API.","version":"2.0.0","timestamp":"2026-01-26T08:17:40.000Z","docs":"https://www.bitmex.com/app/wsAPI","heartbeatEnabled":false,"limit":{},"appName":"ws-feedhandler-xxxxxxxxxx-xxxxx"})";

inline const std::string PONG = "pong";

inline const std::string AUTH_REQUEST =
    R"({"op":"authKeyExpires","args":["KEY-ID-123",1700000060,"ABCDEF0123456789"]})";

inline const std::string AUTH_ACCEPTED =
    R"({"success":true,"request":{"op":"authKeyExpires","args":["KEY-ID-123",1700000060,"ABCDEF0123456789"]}})";

inline const std::string SUBSCRIBED =
    R"({"success":true,"subscribe":"instrument:.BXBT","request":{"op":"subscribe","args":["instrument:.BXBT"]}})";

// Any request refused: status, error, meta (often empty) and the echoed request.
inline const std::string SIGNATURE_NOT_VALID =
    R"({"status":401,"error":"Signature not valid.","meta":{},"request":{"op":"authKeyExpires","args":["KEY-ID-123",1700000060,"ABCDEF0123456789"]}})";
inline const std::string INVALID_API_KEY =
    R"({"status":401,"error":"Invalid API Key.","meta":{},"request":{"op":"authKeyExpires","args":["KEY-ID-123",1700000060,"ABCDEF0123456789"]}})";
inline const std::string KEY_DISABLED =
    R"({"status":403,"error":"This key is disabled.","meta":{},"request":{"op":"authKeyExpires","args":["KEY-ID-123",1700000060,"ABCDEF0123456789"]}})";
inline const std::string REQUEST_EXPIRED =
    R"({"status":401,"error":"This request has expired - `expires` is in the past. Current time: 1700000123","meta":{},"request":{"op":"authKeyExpires","args":["KEY-ID-123",1700000060,"ABCDEF0123456789"]}})";
inline const std::string UNKNOWN_TABLE =
    R"({"status":400,"error":"Unknown table: instrumentt","meta":{},"request":{"op":"subscribe","args":["instrumentt:.BXBT"]}})";
inline const std::string RATE_LIMITED =
    R"({"status":429,"error":"Rate limit exceeded, retry in 1 seconds.","meta":{"retryAfter":1},"request":{"op":"subscribe","args":["instrument:.BXBT"]}})";

// The dead man's switch: confirmed without a "success" member; cancelTime 0 when turned off.
inline const std::string CANCEL_ALL_AFTER_ARMED =
    R"({"now":"2015-09-02T14:18:43.536Z","cancelTime":"2015-09-02T14:19:43.536Z","request":{"op":"cancelAllAfter","args":60000}})";
inline const std::string CANCEL_ALL_AFTER_OFF =
    R"({"now":"2015-09-02T14:19:11.617Z","cancelTime":0,"request":{"op":"cancelAllAfter","args":0}})";

// Table data: the image of the table, then its changes.
inline const std::string TABLE_PARTIAL =
    R"({"table":"instrument","action":"partial","keys":["symbol"],"types":{"symbol":"symbol","lastPrice":"float","timestamp":"timestamp"},"foreignKeys":{},"attributes":{"symbol":"unique","timestamp":"sorted"},"filter":{"symbol":".BXBT"},"data":[{"symbol":".BXBT","lastPrice":97000.5,"timestamp":"2026-12-13T12:00:00.000Z"}]})";
inline const std::string TABLE_UPDATE =
    R"({"table":"instrument","action":"update","data":[{"symbol":".BXBT","lastPrice":97000.5,"timestamp":"2026-12-13T12:00:01.000Z"}]})";

} // namespace nuvrel::testing::shapes

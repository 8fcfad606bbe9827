#pragma once

// Conditions on the stand-in server's connection records, for its wait_for.

#include <vector>

#include <gtest/gtest.h>

#include "standin/server.hpp"

namespace nuvrel::testing {

// The one record a test expects, once the server has it.
inline standin::ConnectionRecord only_record(const standin::Server& server)
{
    const auto records = server.connections();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? standin::ConnectionRecord{} : records.front();
}

// Server actions reach only connections whose WebSocket handshake the server has
// finished, which can be a moment after the client sees it done.
inline bool first_open(const std::vector<standin::ConnectionRecord>& records)
{
    return !records.empty() && records.front().websocket_ok;
}

inline bool first_ended(const std::vector<standin::ConnectionRecord>& records)
{
    return !records.empty() && records.front().ended_flag;
}

} // namespace nuvrel::testing

#pragma once

// The real program as a child process against the stand-in exchange: the fixture and the small
// helpers that the app's end-to-end tests share.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "standin/exchange.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/occurrences.hpp"
#include "tests/support/program_fixture.hpp"

using namespace std::chrono_literals;
using nuvrel::standin::Exchange;
using nuvrel::standin::ExchangeRecord;
using nuvrel::standin::Fault;
using nuvrel::testing::ChildProcess;
using nuvrel::testing::count;
using nuvrel::testing::exchange_options;
using nuvrel::testing::exited;
using nuvrel::testing::KEY;
using nuvrel::testing::SECRET;
using nuvrel::testing::unwrapped;
using Records = std::vector<ExchangeRecord>;
using Clock = std::chrono::steady_clock;
using Program = nuvrel::testing::ProgramTest;

inline const std::string SUBSCRIBE = R"({"args":["instrument:.BXBT"],"op":"subscribe"})";

inline std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The server shows a message only once the exchange has handled it, so waits
// that go on to read the messages wait for the messages themselves.
inline bool authenticated_and_subscribed(const ExchangeRecord& r)
{
    return r.authenticated && !r.subscriptions.empty() && r.connection.messages.size() >= 2;
}

inline std::vector<Clock::time_point> pings_received(const ExchangeRecord& r)
{
    std::vector<Clock::time_point> pings;
    for (const auto& m : r.connection.messages)
        if (m.data == "ping")
            pings.push_back(m.at);
    return pings;
}

inline const std::string BANNER = "\033[41;97m ";

// Waits until the program's output holds `what` `times` times, or the timeout passes.
inline bool wait_output(const ChildProcess& program, const std::string& what, std::size_t times,
                        std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (count(program.output(), what) < times) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline std::vector<Clock::time_point> accepted(const Records& records)
{
    std::vector<Clock::time_point> times;
    for (const auto& r : records)
        times.push_back(r.connection.accepted);
    return times;
}

inline std::vector<Clock::time_point> sent(const ExchangeRecord& r, const std::string& prefix)
{
    std::vector<Clock::time_point> times;
    for (const auto& m : r.connection.messages)
        if (m.data.rfind(prefix, 0) == 0)
            times.push_back(m.at);
    return times;
}

inline const std::string CANCEL_ALL_AFTER = R"({"op":"cancelAllAfter")";

// Whether this process may give the program a private /etc/hosts or /etc/resolv.conf (unshare
// --mount) and serve on port 53.
inline bool is_root()
{
    return ::geteuid() == 0;
}

// /etc/resolv.conf naming one name server, on port 53 of `address` (a loopback address of the
// test's own), with the most patient options that glibc takes: its getaddrinfo would wait
// minutes (30 s, 5 attempts, for each of A and AAAA) for a name server that never answers.
inline std::string patient_resolv_conf(const std::string& address)
{
    return "nameserver " + address + "\noptions timeout:30 attempts:5\n";
}

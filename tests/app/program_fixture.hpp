#pragma once

// The real program as a child process against the stand-in exchange: the fixture and
// the small helpers its tests share.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standin/exchange.hpp"
#include "tests/support/ca_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/occurrences.hpp"

using namespace std::chrono_literals;
using nuvrel::standin::Exchange;
using nuvrel::standin::ExchangeRecord;
using nuvrel::standin::Fault;
using nuvrel::testing::ChildProcess;
using nuvrel::testing::count;
using nuvrel::testing::exited;
using Records = std::vector<ExchangeRecord>;
using Clock = std::chrono::steady_clock;

inline const std::string KEY = "TestKey0123456789abcdefg";
inline const std::string SECRET = "TestSecret-0123456789_abcdefghijklmnopqrstuvwxyz";
inline const std::string SUBSCRIBE = R"({"args":["instrument:.BXBT"],"op":"subscribe"})";

inline std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

class Program : public nuvrel::testing::CaTest {
protected:
    static Exchange::Options exchange_options(std::chrono::milliseconds close_every = 0ms,
                                              Fault fault = Fault::none)
    {
        Exchange::Options options;
        options.server.fault = fault;
        options.api_key = KEY;
        options.api_secret = SECRET;
        options.close_every = close_every;
        options.log = false;
        return options;
    }

    std::unique_ptr<Exchange> start_exchange(std::chrono::milliseconds close_every = 0ms,
                                             Fault fault = Fault::none)
    {
        return start_exchange(exchange_options(close_every, fault));
    }

    std::unique_ptr<Exchange> start_exchange(const Exchange::Options& options)
    {
        return std::make_unique<Exchange>(pki(), options);
    }

    // The fixture owns the programs, so TearDown can check their output.
    // `standard_output`, when given, is the descriptor the program writes its output to.
    ChildProcess& start_program(const std::string& endpoint,
                                std::map<std::string, std::string> settings = {},
                                int standard_output = -1)
    {
        std::map<std::string, std::string> environment = {
            {"BITMEX_API_ENDPOINT", endpoint},
            {"BITMEX_API_KEY", KEY},
            {"BITMEX_API_SECRET", SECRET},
            {"SSL_CERT_FILE", ca_file()},
        };
        for (auto& [name, value] : settings)
            environment[name] = value;
        programs.push_back(std::make_unique<ChildProcess>(
            BITMEX_KEEPALIVE, environment, std::vector<std::string>{"SSL_CERT_DIR"},
            std::vector<std::string>{}, standard_output));
        return *programs.back();
    }

    // Stops the program and checks that the secret never showed.
    void TearDown() override
    {
        for (auto& program : programs) {
            program->signal(SIGKILL);
            program->wait_exit(2s);
            EXPECT_EQ(program->output().find(SECRET), std::string::npos);
            EXPECT_EQ(program->errors().find(SECRET), std::string::npos);
        }
    }

    std::vector<std::unique_ptr<ChildProcess>> programs;
};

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

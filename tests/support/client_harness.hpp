#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/websocket_client.hpp"
#include "console/console.hpp"
#include "standin/server.hpp"
#include "tests/support/ca_fixture.hpp"
#include "tests/support/records.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/occurrences.hpp"

namespace nuvrel::testing {

using namespace std::chrono_literals;
using ipn::WebSocketClient;

// What the client's callbacks reported, with a bounded wait for each condition.
class Events {
public:
    void attach(WebSocketClient& client)
    {
        client.open_handler = [this](WebSocketClient*) { update([this] { ++opened; }); };
        client.message_handler = [this](WebSocketClient*, const std::string& m) {
            update([&] { messages.push_back(m); });
        };
        client.close_handler = [this](WebSocketClient*, const std::string& r) {
            update([&] { reasons.push_back(r); });
        };
        client.end_handler = [this](WebSocketClient*, const ipn::ConnectionEnd& e) {
            update([&] { ends.push_back(e); });
        };
    }

    template <typename F>
    void update(F&& change)
    {
        {
            const std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    // Waits until `done()` holds (evaluated under the lock) or the timeout passes.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }

    bool wait_closed(std::size_t count = 1, std::chrono::milliseconds timeout = 5s)
    {
        return wait([&] { return reasons.size() >= count; }, timeout);
    }
    bool wait_opened(int count = 1, std::chrono::milliseconds timeout = 5s)
    {
        return wait([&] { return opened >= count; }, timeout);
    }

    std::mutex mutex;
    std::condition_variable changed;
    int opened = 0;
    std::vector<std::string> messages;
    std::vector<std::string> reasons;
    std::vector<ipn::ConnectionEnd> ends;
};

// "stage_failure in tls", for comparing how connections ended.
inline std::string describe(const ipn::ConnectionEnd& end)
{
    using Cause = ipn::ConnectionEnd::Cause;
    using Stage = ipn::ConnectionEnd::Stage;
    static const std::map<Cause, const char*> causes{
        {Cause::server_close, "server_close"}, {Cause::stage_failure, "stage_failure"},
        {Cause::io_error, "io_error"},         {Cause::dead_peer, "dead_peer"},
        {Cause::client_stop, "client_stop"},   {Cause::exception, "exception"}};
    static const std::map<Stage, const char*> stages{
        {Stage::none, "none"},   {Stage::resolve, "resolve"},     {Stage::connect, "connect"},
        {Stage::tls, "tls"},     {Stage::websocket, "websocket"}, {Stage::read, "read"},
        {Stage::write, "write"}, {Stage::close, "close"},         {Stage::proxy, "proxy"},
        {Stage::start, "start"}};
    return std::string(causes.at(end.cause)) + " in " + stages.at(end.stage);
}

inline std::vector<std::string> describe(const std::vector<ipn::ConnectionEnd>& ends)
{
    std::vector<std::string> texts;
    for (const auto& end : ends)
        texts.push_back(describe(end));
    return texts;
}

// A stand-in server and a quiet client of it whose callbacks feed `events`.
// Members go in reverse order: the client ends before the server it talks to.
// Tests name the parts with `auto& [server, events, client] = rig;`.
struct Rig {
    explicit Rig(const standin::TestPki& pki, standin::Server::Options options = {})
        : server(pki, std::move(options))
        , client(server.url())
    {
        client.verbose = false;
        events.attach(client);
    }

    // Connects and waits for the `count`th opening.
    bool open(int count = 1)
    {
        client.connect();
        return events.wait_opened(count);
    }

    standin::Server server;
    Events events;
    WebSocketClient client;
};

// The client reads the trust store location when it is constructed: the fixture's
// CA is trusted before any test makes one.
using ClientTest = CaTest;

// The console's rendering of log lines, timestamps masked.
inline std::string logged(const std::vector<std::string>& lines)
{
    StdoutCapture capture;
    for (const auto& line : lines)
        console::log(line);
    return mask_timestamps(capture.text());
}

inline const std::string BANNER = "\033[41;97m";

inline bool wait_status(WebSocketClient& client, int status, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (client.get_status() != status) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace nuvrel::testing

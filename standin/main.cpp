// standin-server: the stand-in server as a program of its own, for scripts and the demo.
// It makes a throwaway PKI, writes the CA certificate where asked, listens, prints one
// line "listening on wss://HOST:PORT/realtime" to standard output, and runs until
// SIGINT or SIGTERM. Everything else it says goes to standard error.

#include "standin/certificates.hpp"
#include "standin/exchange.hpp"
#include "standin/server.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace nuvrel::standin;

constexpr int exit_usage = 2;

constexpr const char* usage = R"(Usage: standin-server [options]

A TLS 1.3 WebSocket server on loopback with a throwaway certificate authority.

Options:
  --address ADDR          address to listen on (default 127.0.0.1; ::1 for IPv6)
  --port N                port to listen on (default 0: any free port)
  --ca-out FILE           write the CA certificate that clients should trust to FILE
  --fault NAME            misbehave for every connection: none, stall_before_tls,
                          stall_before_websocket, refuse_upgrade, tls12_only,
                          untrusted_certificate, wrong_name (default none)
  --exchange              act as the stand-in BitMEX realtime API
  --api-key KEY           the API key the exchange accepts (with --exchange)
  --api-secret-env VAR    environment variable holding the API secret
                          (default BITMEX_API_SECRET; never pass the secret itself)
  --close-every SECONDS   close each connection this long after it opened
                          (with --exchange; default 30, 0 = never)
  --help                  show this text

When ready it prints "listening on wss://HOST:PORT/realtime" on standard output.
It stops on SIGINT or SIGTERM with exit status 0.
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Settings {
    std::string address = "127.0.0.1";
    unsigned short port = 0;
    std::string ca_out;
    Fault fault = Fault::none;
    bool exchange = false;
    std::string api_key;
    std::string api_secret_env = "BITMEX_API_SECRET";
    std::optional<double> close_every_seconds;
    bool help = false;
};

unsigned short parse_port(const std::string& text)
{
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-' || value > 65535)
        throw UsageError("--port needs a number from 0 to 65535, not \"" + text + "\"");
    return static_cast<unsigned short>(value);
}

double parse_seconds(const std::string& text)
{
    std::size_t used = 0;
    double value = -1;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || !(value >= 0) || value > 86400.0 * 365)
        throw UsageError("--close-every needs a number of seconds (0 or more), not \"" + text +
                         "\"");
    return value;
}

Settings parse_arguments(const std::vector<std::string>& arguments)
{
    Settings settings;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        std::optional<std::string> inline_value;
        if (const auto equals = option.find('=');
            option.rfind("--", 0) == 0 && equals != std::string::npos) {
            inline_value = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        const auto value = [&]() -> std::string {
            if (inline_value)
                return *inline_value;
            if (i + 1 >= arguments.size())
                throw UsageError(option + " needs a value");
            return arguments[++i];
        };
        const auto flag = [&] {
            if (inline_value)
                throw UsageError(option + " takes no value");
        };

        if (option == "--help" || option == "-h") {
            flag();
            settings.help = true;
        } else if (option == "--address") {
            settings.address = value();
        } else if (option == "--port") {
            settings.port = parse_port(value());
        } else if (option == "--ca-out") {
            settings.ca_out = value();
        } else if (option == "--fault") {
            const std::string name = value();
            const auto fault = parse_fault(name);
            if (!fault)
                throw UsageError("--fault: unknown fault \"" + name + "\"");
            settings.fault = *fault;
        } else if (option == "--exchange") {
            flag();
            settings.exchange = true;
        } else if (option == "--api-key") {
            settings.api_key = value();
        } else if (option == "--api-secret-env") {
            settings.api_secret_env = value();
        } else if (option == "--close-every") {
            settings.close_every_seconds = parse_seconds(value());
        } else {
            throw UsageError("unknown argument \"" + option + "\"");
        }
    }

    if (settings.help)
        return settings;
    if (settings.address.empty())
        throw UsageError("--address must not be empty");
    if (settings.ca_out.empty())
        throw UsageError("--ca-out is required: clients need the CA certificate to trust");
    if (!settings.exchange && (!settings.api_key.empty() || settings.close_every_seconds))
        throw UsageError("--api-key and --close-every need --exchange");
    if (settings.exchange && settings.api_key.empty())
        throw UsageError("--exchange needs --api-key");
    if (settings.exchange && settings.api_secret_env.empty())
        throw UsageError("--api-secret-env must name an environment variable");
    return settings;
}

std::string read_secret(const Settings& settings)
{
    const char* secret = std::getenv(settings.api_secret_env.c_str());
    if (secret == nullptr || *secret == '\0')
        throw UsageError("the environment variable " + settings.api_secret_env +
                         " (the API secret) is not set or empty");
    return secret;
}

void log(const std::string& line)
{
    std::cerr << "[stand-in server] " << line << std::endl;
}

// Without --exchange the server says what happens on each connection, nothing more.
Server::Hooks plain_hooks()
{
    Server::Hooks hooks;
    hooks.on_open = [](Connection& connection) {
        log("connection " + std::to_string(connection.id()) + " opened");
    };
    hooks.on_message = [](Connection& connection, const std::string& data) {
        log("connection " + std::to_string(connection.id()) + " received " +
            std::to_string(data.size()) + " bytes");
    };
    hooks.on_end = [](const ConnectionRecord& record) {
        log("connection " + std::to_string(record.id) + " ended" +
            (record.error.empty() ? "" : ": " + record.error));
    };
    return hooks;
}

// Blocks SIGINT and SIGTERM in every thread (threads inherit the mask) so that the main
// thread alone receives them, in sigwait.
sigset_t block_stop_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

int run(const Settings& settings)
{
    const sigset_t stop_signals = block_stop_signals();

    const TestPki pki = make_test_pki();
    write_file(settings.ca_out, pki.ca_certificate);

    Server::Options server_options;
    server_options.address = settings.address;
    server_options.port = settings.port;
    server_options.fault = settings.fault;

    std::unique_ptr<Exchange> exchange;
    std::unique_ptr<Server> server;
    std::string url;
    if (settings.exchange) {
        Exchange::Options options;
        options.server = server_options;
        options.api_key = settings.api_key;
        options.api_secret = read_secret(settings);
        if (settings.close_every_seconds)
            options.close_every = std::chrono::milliseconds(
                static_cast<long long>(*settings.close_every_seconds * 1000));
        exchange = std::make_unique<Exchange>(pki, options);
        url = exchange->url();
    } else {
        server = std::make_unique<Server>(pki, server_options, plain_hooks());
        url = server->url();
    }

    std::cout << "listening on " << url << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    std::cerr << "[stand-in server] stopping on " << (received == SIGINT ? "SIGINT" : "SIGTERM")
              << std::endl;
    exchange.reset();
    server.reset();
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char* argv[])
{
    Settings settings;
    try {
        settings = parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
        if (settings.help) {
            std::cout << usage;
            return EXIT_SUCCESS;
        }
        if (settings.exchange)
            read_secret(settings); // fail early, before anything is written
        return run(settings);
    } catch (const UsageError& e) {
        std::cerr << "standin-server: " << e.what() << "\n"
                  << "Try 'standin-server --help' for more information.\n";
        return exit_usage;
    } catch (const std::exception& e) {
        std::cerr << "standin-server: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
}

// standin-server: the stand-in exchange as a program of its own, for the demo. It makes a
// throwaway PKI, writes the CA certificate where asked, listens, prints one line
// "listening on wss://HOST:PORT/realtime" to standard output, and runs until SIGINT or
// SIGTERM. Everything else it says goes to standard error.

#include "standin/certificates.hpp"
#include "standin/exchange.hpp"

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

// Exit status for a bad command line; main returns it on a UsageError, while other failures return
// EXIT_FAILURE.
constexpr int exit_usage = 2;

constexpr const char* usage = R"(Usage: standin-server [options]

The stand-in BitMEX realtime API: a TLS 1.3 WebSocket server on loopback with a
throwaway certificate authority.

Options:
  --address ADDR          address to listen on (default 127.0.0.1; ::1 for IPv6)
  --port N                port to listen on (default 0: any free port)
  --ca-out FILE           write the CA certificate that clients should trust to FILE
  --api-key KEY           the API key the exchange accepts
  --api-secret-env VAR    environment variable holding the API secret
                          (default BITMEX_API_SECRET; never pass the secret itself)
  --close-every SECONDS   close each connection this long after it opened
                          (default 30, 0 = never)
  --help                  show this text

When ready it prints "listening on wss://HOST:PORT/realtime" on standard output.
It stops on SIGINT or SIGTERM with exit status 0.
)";

// Marks mistakes in the command line, which main reports with a pointer to --help and exit_usage,
// apart from any other failure.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Settings {
    std::string address = "127.0.0.1";
    unsigned short port = 0;
    std::string ca_out;
    std::string api_key;
    std::string api_secret_env = "BITMEX_API_SECRET";
    // Left empty when --close-every is not given, so run keeps the Exchange default of 30 s.
    std::optional<double> close_every_seconds;
    bool help = false;
};

unsigned short parse_port(const std::string& text)
{
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        // std::stoul accepts a leading minus sign and wraps it around, hence the separate '-'
        // check below; `used` short of the length rejects trailing text, e.g. "80x" stops at 2.
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        // With `used` at 0 the check below fails for any text that did not parse.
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
    // !(value >= 0) rejects negatives and also NaN, which std::stod parses from "nan"; the cap is
    // one year of seconds.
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
        // Only an argument starting with "--" is split at its first '=': "--port=8080" becomes
        // option "--port" with value "8080", while "-h=x" stays whole and is reported as unknown.
        if (const auto equals = option.find('=');
            option.rfind("--", 0) == 0 && equals != std::string::npos) {
            inline_value = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        // Takes the inline value if there is one, otherwise consumes the next argument and
        // advances i past it so the loop does not read it as an option.
        const auto value = [&]() -> std::string {
            if (inline_value)
                return *inline_value;
            if (i + 1 >= arguments.size())
                throw UsageError(option + " needs a value");
            return arguments[++i];
        };
        // Called by options without a value, so "--help=yes" is refused instead of silently
        // ignored.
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

    // Returns before the required-option checks so that --help alone is enough.
    if (settings.help)
        return settings;
    if (settings.address.empty())
        throw UsageError("--address must not be empty");
    if (settings.ca_out.empty())
        throw UsageError("--ca-out is required: clients need the CA certificate to trust");
    if (settings.api_key.empty())
        throw UsageError("--api-key is required: the one key the exchange accepts");
    if (settings.api_secret_env.empty())
        throw UsageError("--api-secret-env must name an environment variable");
    return settings;
}

std::string read_secret(const Settings& settings)
{
    // The error below names only the variable, so the secret never reaches the output.
    const char* secret = std::getenv(settings.api_secret_env.c_str());
    if (secret == nullptr || *secret == '\0')
        throw UsageError("the environment variable " + settings.api_secret_env +
                         " (the API secret) is not set or empty");
    return secret;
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
    // Done before the Exchange starts its threads, because only threads created after this inherit
    // the blocked mask.
    const sigset_t stop_signals = block_stop_signals();

    const TestPki pki = make_test_pki();
    // The CA file exists before the "listening" line is printed, so a client that waits for that
    // line can load it.
    write_file(settings.ca_out, pki.ca_certificate);

    Exchange::Options options;
    options.server.address = settings.address;
    options.server.port = settings.port;
    options.api_key = settings.api_key;
    options.api_secret = read_secret(settings);
    if (settings.close_every_seconds)
        options.close_every =
            std::chrono::milliseconds(static_cast<long long>(*settings.close_every_seconds * 1000));
    auto exchange = std::make_unique<Exchange>(pki, options);
    // std::endl flushes, so a process reading standard output through a pipe sees the line at
    // once.
    std::cout << "listening on " << exchange->url() << std::endl;

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives; `received` holds which one.
    sigwait(&stop_signals, &received);
    std::cerr << "[stand-in server] stopping on " << (received == SIGINT ? "SIGINT" : "SIGTERM")
              << std::endl;
    // Destroys the Exchange explicitly so its timer and server stop before the exit status is
    // returned.
    exchange.reset();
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
        // Checks the secret before run writes the CA file, so a missing secret leaves nothing on
        // disk.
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

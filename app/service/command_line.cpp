/*
 * Parses the command line and answers the requests that need no settings. --help, --version and a
 * usage error print their text and give an exit status. A plain run and --check are left to the
 * caller, which acts on the action that parse_command_line returns.
 */
#include "app/service/command_line.hpp"

#include <cstdio>

#include <boost/version.hpp>
#include <openssl/opensslv.h>

CommandLine parse_command_line(int argc, const char* const* argv)
{
    CommandLine line;
    // No argument at all means a normal run.
    if (argc <= 1)
        return line;
    const std::string first = argv[1];
    // Each option must stand alone: with any further argument the line is a usage error.
    if (argc == 2 && first == "--help")
        line.action = CommandLine::help;
    else if (argc == 2 && first == "--version")
        line.action = CommandLine::version;
    else if (argc == 2 && first == "--check")
        line.action = CommandLine::check;
    else {
        line.action = CommandLine::usage_error;
        // For a known option followed by more, the first extra argument is named, so "--help x"
        // reports "x"; otherwise the unknown first argument itself is named.
        line.unknown =
            first == "--help" || first == "--version" || first == "--check" ? argv[2] : first;
    }
    return line;
}

std::string help_text()
{
    // A raw string literal, printed verbatim: its exit status 2 is EXIT_USAGE, and its usage line
    // is repeated in usage_error_text, so keep them in step.
    return R"(Usage: bitmex-keepalive [--help | --version | --check]

Holds one authenticated connection to the BitMEX realtime WebSocket API and keeps it
alive: it authenticates every connection, subscribes to instrument:.BXBT, pings every
5 s and replaces any connection that ends, within the exchange's connection limits.
It runs until SIGINT, SIGTERM or SIGHUP, which close the connection normally.

  --check    before a deployment: with the same settings and route (proxy, ledger,
             hourly budget), connect once, authenticate, subscribe, wait for the
             subscription's partial and close normally, with a line for each step.
             It never sends cancelAllAfter and never tries again
  --help     this text
  --version  the program's version and those of its libraries

Settings, from the environment:
  BITMEX_API_KEY                   API key ID (or BITMEX_API_KEY_FILE)
  BITMEX_API_SECRET                its secret; never printed (or BITMEX_API_SECRET_FILE)
  BITMEX_API_KEY_FILE              a file holding the key, one trailing newline removed
  BITMEX_API_SECRET_FILE           a file holding the secret, one trailing newline removed
  BITMEX_API_ENDPOINT              wss URL; default wss://ws.bitmex.com/realtime
  BITMEX_MAX_CONNECTIONS_PER_HOUR  1 to 60; default 40
  BITMEX_RECONNECT                 paced (default) or immediate (servers of your own only)
  BITMEX_CANCEL_ALL_AFTER          dead man's switch: 1 to 86400 s, or 0 to turn it off
  BITMEX_CANCEL_ALL_AFTER_ON_STOP  keep (default): a stop leaves the switch armed; disarm:
                                   a stop turns it off first
  BITMEX_HEARTBEAT_FILE            absolute path of a file that the trading program
                                   touches to say it is alive: the switch is refreshed
                                   only while the file is fresh (needs the switch)
  BITMEX_HEARTBEAT_MAX_AGE         how old that file may be: 1 to 86400 s; default a
                                   quarter of BITMEX_CANCEL_ALL_AFTER, at least 1
  BITMEX_STALE_AFTER               seconds without data from the subscription before the
                                   connection is replaced: 1 to 3600, default 60; 0: never
  BITMEX_METRICS_ADDRESS           IP:port serving Prometheus metrics at /metrics and the
                                   health at /healthz (200 or 503, JSON), such as
                                   127.0.0.1:9464 or [::1]:9464; unset, none are served. An
                                   address in use or not yet on the host is tried again
                                   every 5 s
  BITMEX_CONNECTION_LEDGER         a file recording every connection attempt: all the
                                   keep-alives naming it share one hourly budget, kept
                                   across restarts; unset, each keeps its own in memory.
                                   An absolute path in an existing folder; a full disk
                                   only holds the attempts in memory until it can be written
  BITMEX_PROXY                     proxy URL: http://, https://, socks5:// or socks5h://,
                                   with user:password@ if it asks for them; or direct
  wss_proxy, https_proxy, all_proxy
                                   used in this order (each also in upper case) when
                                   BITMEX_PROXY is unset, unless no_proxy names the host
  NO_COLOR                         when not empty, no colour escape sequences
  SSL_CERT_FILE, SSL_CERT_DIR      trusted CA certificates; default: the system's store
A key or secret file that its group or others may read is a warning.
Under systemd (NOTIFY_SOCKET) it reports readiness, its state and a watchdog; when its
output is the journal (JOURNAL_STREAM), each line carries its priority, and lines are
neither wrapped nor empty.

Exit status:
  0  stopped by a signal; with --check, every step passed
  1  with --check, a step failed (its block says which)
  2  a setting is missing, malformed or can never work, or the command line is not
     understood
)";
}

const char* program_version()
{
    // BITMEX_KEEPALIVE_VERSION must be a string literal macro, since version_text joins it to
    // adjacent literals; its text is fixed at build time.
    return BITMEX_KEEPALIVE_VERSION;
}

std::string version_text()
{
    // Boost writes its library version with underscores, and these become dots for the reader.
    std::string boost = BOOST_LIB_VERSION; // "1_81"
    for (auto& c : boost)
        if (c == '_')
            c = '.';
    // The adjacent literals join at compile time into one C string, which becomes a std::string
    // through the + with boost.
    return "bitmex-keepalive " BITMEX_KEEPALIVE_VERSION "\nbuilt with " OPENSSL_VERSION_TEXT
           " and Boost " +
           boost + "\n";
}

std::string usage_error_text(const std::string& unknown)
{
    // The unknown argument is quoted as given, even when it is empty.
    return "bitmex-keepalive: unknown argument \"" + unknown +
           "\"\nUsage: bitmex-keepalive [--help | --version | --check]\n";
}

int answer_command_line(const CommandLine& line)
{
    switch (line.action) {
    case CommandLine::help:
        // fputs adds no newline, so each text carries its own.
        std::fputs(help_text().c_str(), stdout);
        return 0;
    case CommandLine::version:
        std::fputs(version_text().c_str(), stdout);
        return 0;
    case CommandLine::usage_error:
        std::fputs(usage_error_text(line.unknown).c_str(), stderr);
        // Only a usage error goes to standard error and gives a nonzero status.
        return EXIT_USAGE;
    case CommandLine::run:
    // Nothing is printed for these, and 0 here means the caller goes on, not that the program
    // succeeded.
    case CommandLine::check:
        break;
    }
    return 0;
}

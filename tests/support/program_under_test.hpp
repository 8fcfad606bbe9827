#pragma once

// The program under test: bitmex-keepalive (at BITMEX_KEEPALIVE, which the build defines) as a
// child process, pointed at a stand-in exchange that accepts the one test key. The end-to-end
// tests, the soak test and the program benchmark start it from here; the tests do so through
// the fixture in tests/support/program_fixture.hpp.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standin/exchange.hpp"
#include "tests/support/child_process.hpp"

namespace nuvrel::testing {

// The key that the stand-in exchange accepts and the program signs with, and its secret.
inline const std::string KEY = "TestKey0123456789abcdefg";
inline const std::string SECRET = "TestSecret-0123456789_abcdefghijklmnopqrstuvwxyz";

// A stand-in exchange for the program: it accepts KEY and SECRET, closes a connection only when
// told to or `close_every` after it opened (0: never), serves every connection with `fault`,
// and writes nothing to standard error.
inline standin::Exchange::Options
exchange_options(std::chrono::milliseconds close_every = std::chrono::milliseconds(0),
                 standin::Fault fault = standin::Fault::none)
{
    standin::Exchange::Options options;
    options.server.fault = fault;
    options.api_key = KEY;
    options.api_secret = SECRET;
    options.close_every = close_every;
    options.log = false;
    return options;
}

// The settings that point the program at `endpoint` with KEY and SECRET, trusting the CA
// certificate in `ca_file`.
inline std::map<std::string, std::string> program_settings(const std::string& endpoint,
                                                           const std::string& ca_file)
{
    return {{"BITMEX_API_ENDPOINT", endpoint},
            {"BITMEX_API_KEY", KEY},
            {"BITMEX_API_SECRET", SECRET},
            {"SSL_CERT_FILE", ca_file}};
}

// Every environment variable the program reads. None passes from this process to the program:
// it sees only the settings it is started with.
inline const std::vector<std::string> PROGRAM_VARIABLES = {
    "BITMEX_API_ENDPOINT",
    "BITMEX_API_KEY",
    "BITMEX_API_KEY_FILE",
    "BITMEX_API_SECRET",
    "BITMEX_API_SECRET_FILE",
    "BITMEX_CANCEL_ALL_AFTER",
    "BITMEX_CANCEL_ALL_AFTER_ON_STOP",
    "BITMEX_CONNECTION_LEDGER",
    "BITMEX_HEARTBEAT_FILE",
    "BITMEX_HEARTBEAT_MAX_AGE",
    "BITMEX_MAX_CONNECTIONS_PER_HOUR",
    "BITMEX_METRICS_ADDRESS",
    "BITMEX_PROXY",
    "BITMEX_RECONNECT",
    "JOURNAL_STREAM",
    "NO_COLOR",
    "NOTIFY_SOCKET",
    "SSL_CERT_DIR",
    "SSL_CERT_FILE",
    "WATCHDOG_PID",
    "WATCHDOG_USEC",
    "wss_proxy",
    "WSS_PROXY",
    "https_proxy",
    "HTTPS_PROXY",
    "all_proxy",
    "ALL_PROXY",
    "no_proxy",
    "NO_PROXY",
};

// The program with `settings` for the variables it reads, and `arguments`. A `standard_output`
// descriptor, when given, takes the place of the output that ChildProcess::output() reads.
inline std::unique_ptr<ChildProcess>
launch_program(const std::map<std::string, std::string>& settings,
               const std::vector<std::string>& arguments = {}, int standard_output = -1)
{
    return std::make_unique<ChildProcess>(BITMEX_KEEPALIVE, settings, PROGRAM_VARIABLES, arguments,
                                          standard_output);
}

// The program as launch_program() starts it, in a private mount namespace where each system
// file named in `files` (such as /etc/hosts or /etc/resolv.conf) is the file given for it, so
// that host names resolve as a test chooses. Needs root (unshare --mount).
//
// `setup`, when given, is a shell command run in that namespace before the program starts, such
// as mounting a small full file system over a folder; the program starts only if it succeeds.
inline std::unique_ptr<ChildProcess>
launch_program_with_files(const std::map<std::string, std::string>& settings,
                          const std::map<std::string, std::string>& files,
                          const std::string& setup = "")
{
    // sh -c SCRIPT PROGRAM FILE...: $0 is the program, $1... the files in place of the system's.
    std::string script;
    std::vector<std::string> arguments{BITMEX_KEEPALIVE};
    for (const auto& [system_file, file] : files) {
        arguments.push_back(file);
        script += "mount --bind \"$" + std::to_string(arguments.size() - 1) + "\" '" + system_file +
                  "' && ";
    }
    if (!setup.empty())
        script += "{ " + setup + "; } && ";
    script += "exec \"$0\"";
    arguments.insert(arguments.begin(),
                     {"--mount", "--propagation", "private", "/bin/sh", "-c", script});
    return std::make_unique<ChildProcess>("/usr/bin/unshare", settings, PROGRAM_VARIABLES,
                                          arguments);
}

// The program as launch_program() starts it, its /etc/hosts being the file `hosts`.
inline std::unique_ptr<ChildProcess>
launch_program_with_hosts(const std::map<std::string, std::string>& settings,
                          const std::string& hosts)
{
    return launch_program_with_files(settings, {{"/etc/hosts", hosts}});
}

// Whether the secret shows in anything the program wrote, to standard output or standard error.
inline bool shows_secret(const ChildProcess& program)
{
    return program.output().find(SECRET) != std::string::npos ||
           program.errors().find(SECRET) != std::string::npos;
}

} // namespace nuvrel::testing

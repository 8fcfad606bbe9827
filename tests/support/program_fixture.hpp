#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standin/exchange.hpp"
#include "tests/support/ca_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/program_under_test.hpp"
#include "tests/support/temporary_directory.hpp"

namespace nuvrel::testing {

// Tests of the program under test against stand-in exchanges of their own. The fixture owns the
// programs it starts: once a test is over it stops each one and checks that the secret never
// showed in what it wrote.
class ProgramTest : public CaTest {
protected:
    static std::unique_ptr<standin::Exchange>
    start_exchange(std::chrono::milliseconds close_every = std::chrono::milliseconds(0),
                   standin::Fault fault = standin::Fault::none)
    {
        return start_exchange(exchange_options(close_every, fault));
    }

    static std::unique_ptr<standin::Exchange>
    start_exchange(const standin::Exchange::Options& options)
    {
        return std::make_unique<standin::Exchange>(pki(), options);
    }

    // The settings that point the program at `endpoint` with the test key, trusting the
    // fixture's CA.
    static std::map<std::string, std::string> settings(const std::string& endpoint)
    {
        return program_settings(endpoint, ca_file());
    }

    // The program against `endpoint`; `extra` settings are added to the test key's or take
    // their place. `standard_output`, when given, is the descriptor the program writes to.
    ChildProcess& start_program(const std::string& endpoint,
                                const std::map<std::string, std::string>& extra = {},
                                int standard_output = -1)
    {
        auto all = settings(endpoint);
        for (const auto& [name, value] : extra)
            all[name] = value;
        return start_program_with(all, {}, standard_output);
    }

    // The program with exactly `all` for the variables it reads, and `arguments`.
    ChildProcess& start_program_with(const std::map<std::string, std::string>& all,
                                     const std::vector<std::string>& arguments = {},
                                     int standard_output = -1)
    {
        programs.push_back(launch_program(all, arguments, standard_output));
        return *programs.back();
    }

    // The program against `endpoint` with `extra` settings, its /etc/hosts holding `hosts`
    // (lines "address name"). Needs root.
    ChildProcess& start_program_with_hosts(const std::string& endpoint, const std::string& hosts,
                                           const std::map<std::string, std::string>& extra = {})
    {
        return start_program_with_files(endpoint, {{"/etc/hosts", hosts}}, extra);
    }

    // The program against `endpoint` with `extra` settings, each system file named in `files`
    // (such as /etc/hosts or /etc/resolv.conf) holding the text given for it. Needs root.
    ChildProcess& start_program_with_files(const std::string& endpoint,
                                           const std::map<std::string, std::string>& files,
                                           const std::map<std::string, std::string>& extra = {})
    {
        system_files.push_back(std::make_unique<TemporaryDirectory>("nuvrel-files"));
        std::map<std::string, std::string> replacements;
        for (const auto& [system_file, text] : files) {
            const auto file =
                system_files.back()->file(std::filesystem::path(system_file).filename().string());
            standin::write_file(file, text);
            replacements[system_file] = file;
        }
        auto all = settings(endpoint);
        for (const auto& [name, value] : extra)
            all[name] = value;
        programs.push_back(launch_program_with_files(all, replacements));
        return *programs.back();
    }

    // The program against `endpoint` with `extra` settings, in a private mount namespace where
    // the shell command `setup` has run first (see launch_program_with_files). Needs root.
    ChildProcess& start_program_after(const std::string& endpoint, const std::string& setup,
                                      const std::map<std::string, std::string>& extra = {})
    {
        auto all = settings(endpoint);
        for (const auto& [name, value] : extra)
            all[name] = value;
        programs.push_back(launch_program_with_files(all, {}, setup));
        return *programs.back();
    }

    void TearDown() override
    {
        for (auto& program : programs) {
            program->signal(SIGKILL);
            program->wait_exit(std::chrono::seconds(2));
            EXPECT_FALSE(shows_secret(*program));
        }
    }

    std::vector<std::unique_ptr<ChildProcess>> programs;
    std::vector<std::unique_ptr<TemporaryDirectory>> system_files;
};

} // namespace nuvrel::testing

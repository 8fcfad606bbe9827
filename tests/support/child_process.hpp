#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/file_text.hpp"

extern char** environ;

namespace nuvrel::testing {

// How a child process ended: with an exit status, or killed by a signal.
struct ExitStatus {
    int code = 0;   // the exit status when `signal` is 0
    int signal = 0; // the signal that ended the process, 0 when it exited
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

inline ExitStatus exited(int code)
{
    return {code, 0};
}

// "exit status 2" or "killed by signal 9 (Killed)", so a failed check says which.
inline std::ostream& operator<<(std::ostream& out, const ExitStatus& status)
{
    if (status.signal == 0)
        return out << "exit status " << status.code;
    return out << "killed by signal " << status.signal << " (" << ::strsignal(status.signal) << ")";
}

// A program run as a child process with a chosen environment; its standard
// output and standard error go to unlinked temporary files that the test reads.
class ChildProcess {
public:
    // `environment` is added to this process's environment with every variable
    // named in `removed` taken out first; `arguments` follow the program's path. A
    // `standard_output` descriptor, when given, takes the place of the output file; a
    // `standard_input` descriptor, when given, is what the child reads (else this
    // process's own standard input).
    ChildProcess(const std::string& path, const std::map<std::string, std::string>& environment,
                 const std::vector<std::string>& removed = {},
                 const std::vector<std::string>& arguments = {}, int standard_output = -1,
                 int standard_input = -1)
        : out_(std::tmpfile())
        , err_(std::tmpfile())
    {
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto name = entry.substr(0, entry.find('='));
            bool drop = environment.count(name) > 0;
            for (const auto& r : removed)
                drop = drop || name == r;
            if (!drop)
                entries.push_back(entry);
        }
        for (const auto& [name, value] : environment)
            entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(
            &actions, standard_output >= 0 ? standard_output : ::fileno(out_), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ::fileno(err_), STDERR_FILENO);
        if (standard_input >= 0)
            posix_spawn_file_actions_adddup2(&actions, standard_input, STDIN_FILENO);
        std::vector<std::string> words{path};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        started_ = std::chrono::steady_clock::now();
        const int failed =
            ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0)
            throw std::runtime_error("cannot start " + path + ": " + std::strerror(failed));
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess()
    {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::fclose(out_);
        std::fclose(err_);
    }

    pid_t pid() const { return pid_; }
    // Does nothing once wait_exit has seen the child end: its id may belong to another
    // process by then.
    void signal(int number)
    {
        if (!status_)
            ::kill(pid_, number);
    }

    // How the child ended, once it has within `timeout`; std::nullopt while it runs.
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                status_ = WIFEXITED(raw) ? exited(WEXITSTATUS(raw)) : ExitStatus{0, WTERMSIG(raw)};
            else if (std::chrono::steady_clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

    std::chrono::steady_clock::time_point started() const { return started_; }
    std::string output() const { return file_text(out_); }
    std::string errors() const { return file_text(err_); }

    // The first line of standard output without its newline, once it is complete
    // within `timeout`; "" when it is not.
    std::string first_line(std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::string text = output();
            if (const auto end = text.find('\n'); end != std::string::npos)
                return text.substr(0, end);
            if (std::chrono::steady_clock::now() >= deadline)
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    std::FILE* out_;
    std::FILE* err_;
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::optional<ExitStatus> status_;
};

} // namespace nuvrel::testing

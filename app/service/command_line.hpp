#pragma once

#include <string>

// What the command line asks of the program. It takes no arguments but --help, --version and
// --check; its settings come from the environment.
struct CommandLine {
    enum Action { run, help, version, check, usage_error } action = run;
    std::string unknown; // the argument that made it a usage error
};
CommandLine parse_command_line(int argc, const char* const* argv);

// For standard output: what the program does, its settings and its exit statuses.
std::string help_text();
// The program's own version, such as "1.0".
const char* program_version();
// For standard output: the program's version and those of the libraries it was built with.
std::string version_text();
// For standard error, for a usage error.
std::string usage_error_text(const std::string& unknown);

inline constexpr int EXIT_USAGE = 2;

// Answers --help, --version or a usage error on standard output or standard error, and
// returns the exit status: 0, or EXIT_USAGE. --check and a run are the program's to do.
int answer_command_line(const CommandLine& line);

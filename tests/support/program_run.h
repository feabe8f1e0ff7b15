#pragma once
// Runs a program as a user runs it from a shell: its own process, the given arguments, the
// environment of the test with some variables set or removed, standard input from
// /dev/null. Collects its output, its exit status and how long it took.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProgramRun {
    int status = -1; // the exit status; 128 + the signal when a signal ended it
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

struct ProgramOptions {
    // Variables to set (a value) or to remove (std::nullopt); the rest is inherited.
    std::map<std::string, std::optional<std::string>> environment;
    // Standard output goes to this file instead of being collected.
    std::optional<std::string> stdoutFile;
    // Standard input comes from this file instead of /dev/null (not on Windows).
    std::optional<std::string> stdinFile;
    // A program still running after this long is killed (status 128 + SIGKILL), not waited for.
    std::chrono::milliseconds timeLimit = std::chrono::seconds(60);
    // Asked every few milliseconds while the program runs: once it says yes, the program is
    // sent SIGINT, as Ctrl+C in a terminal sends it (once).
    std::function<bool()> interruptWhen;
    // The signals sent then instead of the one SIGINT, in order, 100 ms apart. On Windows,
    // which has no signals, each is one press of Ctrl+C in the program's console.
    std::vector<int> interruptSignals;
};

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, const ProgramOptions& options);

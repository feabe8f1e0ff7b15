/*
 * Starts a program with posix_spawn and collects both output streams through pipes in a single
 * poll loop, so that neither pipe fills up while the other is being read. The same loop enforces
 * the time limit and sends the interrupt signals. Once both streams have ended or the limit has
 * passed, the process is reaped and its status and elapsed time are filled in.
 */
#include "program_run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Leaves out inherited variables that the options mention, then appends those with a value. A name
// therefore never appears both inherited and overridden, and std::nullopt removes it.
std::vector<std::string> environmentFor(const ProgramOptions& options)
{
    std::vector<std::string> entries;
    for (char** it = environ; *it; ++it) {
        const std::string entry = *it;
        const std::string name = entry.substr(0, entry.find('='));
        if (!options.environment.count(name))
            entries.push_back(entry);
    }
    for (const auto& [name, value] : options.environment)
        if (value)
            entries.push_back(name + "=" + *value);
    return entries;
}

} // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, const ProgramOptions& options)
{
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies that dup2 makes
    // below lack the flag and survive.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                     options.stdinFile ? options.stdinFile->c_str() : "/dev/null", O_RDONLY, 0);
    // Opened without O_CREAT, so the file must already exist.
    if (options.stdoutFile)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutFile->c_str(), O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // These pointers refer into argStrings, which must not change until the spawn.
    std::vector<char*> argv;
    for (auto& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStrings = environmentFor(options);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // Returns the error number itself, and takes program as a path without searching PATH.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, its reads would never reach end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }

    ProgramRun run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int streamsOpen = 2;
    const std::vector<int> signals =
        options.interruptSignals.empty() ? std::vector<int>{SIGINT} : options.interruptSignals;
    std::size_t signalsSent = 0;
    auto lastSignal = start;
    while (streamsOpen > 0) {
        const auto left = options.timeLimit - (std::chrono::steady_clock::now() - start);
        if (left <= std::chrono::seconds(0)) {
            kill(pid, SIGKILL);
            break;
        }
        int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (options.interruptWhen && signalsSent < signals.size()) {
            const auto now = std::chrono::steady_clock::now();
            // Only the first signal waits for interruptWhen; later ones need just 100 ms since the
            // last. Three signals go out at about 0, 100 and 200 ms after it says yes.
            if (signalsSent > 0 ? now - lastSignal >= std::chrono::milliseconds(100) : options.interruptWhen()) {
                kill(pid, signals[signalsSent++]);
                lastSignal = now;
            }
            // Wakes at least every 5 ms while signals remain, even if the program is silent.
            wait = std::min(wait, 5);
        }
        const int ready = poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still buffered, so reading goes on until read returns
            // 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, and the cleanup below won't close this one
                // twice.
                fds[i].fd = -1;
                --streamsOpen;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A program killed at the time limit reports 128 + 9 = 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

/*
 * Asks the system about the terminal and turns signals into flags. catchStopRequests() installs
 * onStopSignal(), which stores into the lock-free atomics of g_stop and writes fixed texts, and
 * returns that same object for its caller to read.
 */
#include "console.h"

#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

StopRequests g_stop;

void say(const char* text, std::size_t length)
{
    const ssize_t ignored = ::write(STDERR_FILENO, text, length); // what a handler may call
    (void)ignored;
}

extern "C" void onStopSignal(int number)
{
    // Stored before the flags, so that code which sees a flag set also finds the signal's number.
    g_stop.signal.store(number);
    // SIGTERM and SIGHUP set newDevices as well, so a first Ctrl+C after one of them counts as the
    // second.
    if (number == SIGINT && !g_stop.newDevices.load()) {
        g_stop.newDevices.store(true);
        constexpr char text[] = "\nvandrel-cli: no new device; the running updates finish (Ctrl+C again stops them "
                                "between blocks)\n";
        say(text, sizeof text - 1);
        return;
    }
    g_stop.newDevices.store(true);
    g_stop.now.store(true);
    if (number == SIGINT) {
        std::signal(SIGINT, SIG_DFL); // a third one ends the program at once
        constexpr char text[] = "\nvandrel-cli: stopping between blocks\n";
        say(text, sizeof text - 1);
    }
}

} // namespace

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

TerminalSize terminalSize()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return {};
    return {size.ws_row, size.ws_col};
}

bool standardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

StopRequests& catchStopRequests()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return g_stop;
}

#include "console.h"

#include <windows.h>

// The Windows console: a console (not a pipe, a file or NUL, which _isatty also calls a
// character device) is one where GetConsoleMode succeeds. Ctrl+C and Ctrl+Break reach a
// handler that the system runs on a thread of its own.

namespace {

StopRequests g_stop;
std::atomic<int> g_caught{0};

BOOL WINAPI onConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE; // closing the window, logging off: the default handling ends the program
    // The first stops taking new devices, the second stops between blocks; the third goes on
    // to the default handling, which ends the program at once.
    const int caught = g_caught.fetch_add(1);
    if (caught >= 2)
        return FALSE;
    g_stop.signal.store(2); // as SIGINT: the exit status is 130
    g_stop.newDevices.store(true);
    if (caught == 1)
        g_stop.now.store(true);
    return TRUE;
}

} // namespace

// Lines are redrawn with the cursor movements of a VT terminal, which a console understands
// once asked to (Windows 10 and later); where it cannot, the progress is written as lines.
bool standardErrorIsTerminal()
{
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == INVALID_HANDLE_VALUE || error == nullptr || !GetConsoleMode(error, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

TerminalSize terminalSize()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return {};
    return {info.srWindow.Bottom - info.srWindow.Top + 1, info.srWindow.Right - info.srWindow.Left + 1};
}

bool standardOutputIsTerminal()
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return output != INVALID_HANDLE_VALUE && output != nullptr && GetConsoleMode(output, &mode);
}

StopRequests& catchStopRequests()
{
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    return g_stop;
}

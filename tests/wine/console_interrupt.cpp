// console_interrupt PROGRAM [ARGS...]: runs PROGRAM in a console of this program's own and
// presses Ctrl+C in it for each byte that arrives on standard input, as a user at the console
// would.
// PROGRAM's standard input is NUL, its output and error streams are this program's own.
// Exits with PROGRAM's exit status, or 125 when it cannot be run.
//
// Ctrl+C reaches every process of a console, so the test that asks for it must not share the
// console: start this program in a console of its own (CREATE_NO_WINDOW or CREATE_NEW_CONSOLE).

#include <cstdio>
#include <string>

#include <windows.h>

namespace {

constexpr int kCannotRun = 125;

BOOL WINAPI keepRunning(DWORD)
{
    return TRUE; // the Ctrl+C is PROGRAM's; this program waits for it to end
}

// The command line after this program's own name, as it was given.
std::string commandTail()
{
    const char* line = GetCommandLineA();
    if (*line == '"') {
        for (++line; *line && *line != '"'; ++line) {
        }
        if (*line)
            ++line;
    } else {
        while (*line && *line != ' ' && *line != '\t')
            ++line;
    }
    while (*line == ' ' || *line == '\t')
        ++line;
    return line;
}

DWORD WINAPI pressCtrlCOnInput(void* requests)
{
    char byte = 0;
    DWORD n = 0;
    while (ReadFile(requests, &byte, 1, &n, nullptr) && n == 1)
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_interrupt PROGRAM [ARGS...]\n");
        return kCannotRun;
    }
    const HANDLE requests = GetStdHandle(STD_INPUT_HANDLE);
    SetConsoleCtrlHandler(keepRunning, TRUE);

    // PROGRAM ends with this program, even when the test kills this one at its time limit.
    const HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job)
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE input =
        CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string commandLine = commandTail();
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(argv[1], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "console_interrupt: cannot run %s: error %lu\n", argv[1], GetLastError());
        return kCannotRun;
    }
    if (job)
        AssignProcessToJobObject(job, process.hProcess);
    CloseHandle(input);
    CloseHandle(process.hThread);
    // Not joined: the read may still wait when PROGRAM ends, and the exit ends it.
    if (const HANDLE reader = CreateThread(nullptr, 0, pressCtrlCOnInput, requests, 0, nullptr))
        CloseHandle(reader);

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = kCannotRun;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// debug_capture OUTFILE PROGRAM [ARGS...]: runs PROGRAM as a debugger runs it and writes the
// text of each of its OutputDebugString calls to OUTFILE, byte for byte and in order (the file
// is made anew). PROGRAM's standard streams are this program's own. Exits with PROGRAM's exit
// status, or 125 when it cannot be run.
//
// Under wine, WINEDEBUG=+debugstr shows the same text only escaped and cut at a line's length,
// so the tests read the trace this way, as a debugger on Windows would.

#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "command_line.h"

namespace {

constexpr int kCannotRun = 125;

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: debug_capture OUTFILE PROGRAM [ARGS...]\n");
        return kCannotRun;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return kCannotRun;
    }
    std::string commandLine;
    for (int i = 2; i < argc; ++i)
        commandLine += (i > 2 ? " " : "") + quote_argument(argv[i]);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "debug_capture: cannot run %s (error %lu)\n", argv[2], GetLastError());
        return kCannotRun;
    }
    CloseHandle(process.hThread);

    for (;;) {
        DEBUG_EVENT event{};
        if (!WaitForDebugEvent(&event, INFINITE)) {
            std::fprintf(stderr, "debug_capture: WaitForDebugEvent failed (error %lu)\n", GetLastError());
            return kCannotRun;
        }
        DWORD continueStatus = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case OUTPUT_DEBUG_STRING_EVENT: {
            const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
            std::vector<char> text(info.nDebugStringLength);
            SIZE_T got = 0;
            if (info.fUnicode ||
                !ReadProcessMemory(process.hProcess, info.lpDebugStringData, text.data(), text.size(), &got)) {
                std::fprintf(stderr, "debug_capture: a debug string could not be read\n");
                break;
            }
            if (got > 0 && text[got - 1] == '\0') // the length counts the terminating NUL
                --got;
            std::fwrite(text.data(), 1, got, out);
            break;
        }
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's breakpoint is ours to pass; every other exception is the program's.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case EXIT_PROCESS_DEBUG_EVENT: {
            const DWORD status = event.u.ExitProcess.dwExitCode;
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            CloseHandle(process.hProcess);
            return std::fclose(out) == 0 ? static_cast<int>(status) : kCannotRun;
        }
        default: break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
    }
}

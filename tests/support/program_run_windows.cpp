#include "program_run.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <thread>

#include <windows.h>

#include "wine/command_line.h"

// runProgram on Windows: CreateProcess with the standard streams on pipes, each read by a
// thread of its own so that neither fills while the program writes to the other. A program
// that is to be interrupted runs under console_interrupt (CONSOLE_INTERRUPT_PATH), in a
// console of its own, which presses Ctrl+C there when told to on its standard input.

namespace {

std::wstring wideUtf8(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        (void)MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// The process's environment block with the options' changes (UTF-8): NAME=value strings in
// UTF-16, each ended by a NUL, and one more NUL at the end.
std::wstring environmentBlock(const ProgramOptions& options)
{
    std::wstring block;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; *entry; entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        const std::wstring name = text.substr(0, text.find(L'=', 1));
        bool changed = false;
        for (const auto& option : options.environment)
            changed = changed || wideUtf8(option.first) == name;
        if (!changed)
            block += text + L'\0';
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : options.environment)
        if (value)
            block += wideUtf8(name + "=" + *value) + L'\0';
    return block + L'\0';
}

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

// A pipe whose one end the program inherits: the write end, or the read end with
// `programReads`.
Pipe inheritedPipe(bool programReads = false)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Pipe pipe;
    if (!CreatePipe(&pipe.read, &pipe.write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(programReads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

void drain(HANDLE from, std::string* into)
{
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0)
        into->append(buffer, n);
}

} // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, const ProgramOptions& options)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const Pipe out = inheritedPipe();
    const Pipe err = inheritedPipe();
    HANDLE input = nullptr;
    HANDLE interruptRequest = nullptr;
    std::string application = program;
    std::string commandLine = quote_argument(program);
    if (options.interruptWhen) {
#ifdef CONSOLE_INTERRUPT_PATH
        const Pipe requests = inheritedPipe(true);
        input = requests.read;
        interruptRequest = requests.write;
        application = CONSOLE_INTERRUPT_PATH;
        commandLine = quote_argument(application) + " " + commandLine;
#else
        throw std::runtime_error("no console_interrupt to press Ctrl+C with");
#endif
    } else {
        input =
            CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    }
    HANDLE outputFile = nullptr;
    if (options.stdoutFile)
        outputFile = CreateFileA(options.stdoutFile->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 0, nullptr);

    for (const auto& a : args)
        commandLine += " " + quote_argument(a);
    std::wstring environment = environmentBlock(options);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outputFile ? outputFile : out.write;
    startup.hStdError = err.write;
    PROCESS_INFORMATION process{};
    const auto start = std::chrono::steady_clock::now();
    // console_interrupt gets a console of its own, without a window (which wine without a
    // display would spend seconds failing to open).
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (interruptRequest ? CREATE_NO_WINDOW : 0);
    // The arguments are UTF-8: a file name in any language reaches the program as it is.
    std::wstring wideApplication = wideUtf8(application), wideCommandLine = wideUtf8(commandLine);
    // Wine now and then loses a process while it starts, before any of the program's code
    // has run (ERROR_INTERNAL_ERROR, nothing written anywhere): that start is tried again.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = CreateProcessW(wideApplication.c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE, flags,
                                 environment.data(), nullptr, &startup, &process);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    // The child holds its own copies now; the pipes end when it does.
    CloseHandle(out.write);
    CloseHandle(err.write);
    CloseHandle(input);
    if (outputFile)
        CloseHandle(outputFile);
    if (!started) {
        const DWORD error = GetLastError();
        if (interruptRequest)
            CloseHandle(interruptRequest);
        // What a process that died while it started said, if anything.
        std::string said;
        drain(err.read, &said);
        CloseHandle(out.read);
        CloseHandle(err.read);
        throw std::runtime_error("cannot start " + program + " (error " + std::to_string(error) + ")" +
                                 (said.empty() ? "" : ": " + said));
    }
    CloseHandle(process.hThread);

    ProgramRun run;
    std::thread outReader(drain, out.read, &run.out);
    std::thread errReader(drain, err.read, &run.err);
    DWORD waited = WAIT_TIMEOUT;
    if (interruptRequest) {
        // Asked every few milliseconds until it says yes; then each byte presses Ctrl+C once,
        // 100 ms apart, as long as the program runs.
        while (!options.interruptWhen() && std::chrono::steady_clock::now() - start < options.timeLimit &&
               (waited = WaitForSingleObject(process.hProcess, 5)) == WAIT_TIMEOUT) {
        }
        const std::size_t presses = std::max<std::size_t>(1, options.interruptSignals.size());
        for (std::size_t i = 0; i < presses && waited == WAIT_TIMEOUT; ++i) {
            if (i > 0 && (waited = WaitForSingleObject(process.hProcess, 100)) != WAIT_TIMEOUT)
                break;
            DWORD n = 0;
            WriteFile(interruptRequest, "c", 1, &n, nullptr);
        }
        CloseHandle(interruptRequest);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeLimit -
                                                                            (std::chrono::steady_clock::now() - start));
    if (waited == WAIT_TIMEOUT &&
        WaitForSingleObject(process.hProcess, static_cast<DWORD>(std::max<long long>(0, left.count()))) ==
            WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 128 + 9); // as SIGKILL's status on Linux
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    outReader.join();
    errReader.join();
    CloseHandle(out.read);
    CloseHandle(err.read);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.status = static_cast<int>(status);
    return run;
}

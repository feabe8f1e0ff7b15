// Fuzzes twcmd's command line, run in-process (twcmd_run) against one simulated Tarnwell
// device with boot loader 1.3 and firmware 1.2.5.
//
// Input: the arguments after the program name, each ended by a NUL (the last one need not
// be).
//
// What must hold:
// - no command: the usage text and status 0;
// - a command other than getver: exactly "ERROR: unsupported command: <it>" and status 64,
//   with not a single call to libusb;
// - getver, whatever follows it: the versions and status 0, and the device closed again;
// - of the arguments after the command, the first 16 that hold '=' are cut there in place
//   and nothing else is changed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "twcmd_run.h"
#include "usbsim/bus.h"
#include "usbsim/devices/tarnwell_device.h"
#include "usbsim/libusb/host.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "twcmd_args oracle: %s [%s]\n", what, detail.c_str());
    std::abort();
}

struct Run {
    int status;
    std::string out;
};

// Runs twcmd with standard output going to a memory file.
Run runCaptured(std::vector<char*>& argv)
{
    static const int memory = ::memfd_create("twcmd", MFD_CLOEXEC);
    if (memory < 0 || ::ftruncate(memory, 0) != 0 || ::lseek(memory, 0, SEEK_SET) != 0)
        std::abort();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(memory, STDOUT_FILENO);
    const int status = twcmd_run(static_cast<int>(argv.size()) - 1, argv.data());
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    Run run{status, {}};
    char buffer[4096];
    ::lseek(memory, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(memory, buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(n));
    return run;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::unsetenv("LIBTW_TRACE");
    usbsim::bus().rootHubs = false;
    usbsim::bus().plug(std::make_shared<usbsim::TarnwellDevice>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args{"twcmd"};
    std::size_t start = 0;
    while (start < size && args.size() < 64) {
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data + start, 0, size - start));
        const std::size_t end = nul ? static_cast<std::size_t>(nul - data) : size;
        args.emplace_back(reinterpret_cast<const char*>(data + start), end - start);
        start = end + 1;
    }
    // Each argument in an allocation of its own, so that a write past one is caught.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char*> argv;
    for (const auto& arg : args) {
        storage.push_back(std::make_unique<char[]>(arg.size() + 1));
        std::memcpy(storage.back().get(), arg.c_str(), arg.size() + 1);
        argv.push_back(storage.back().get());
    }
    argv.push_back(nullptr);

    auto& bus = usbsim::bus();
    bus.clearLog();
    const Run run = runCaptured(argv);

    if (args.size() < 2) {
        if (run.status != 0 || run.out.rfind("Usage: tw <cmd>", 0) != 0)
            fail("no command did not give the usage text and status 0", run.out);
        return 0;
    }
    if (args[1] != "getver") {
        if (run.status != 64 || run.out != "ERROR: unsupported command: " + args[1] + "\n")
            fail("an unsupported command did not give its error and status 64", run.out);
        if (!bus.log().empty())
            fail("an unsupported command reached libusb", bus.log().front().call);
        return 0;
    }
    if (run.status != 0 || run.out != "tw versions:\nBoot loader : 1.3\nFirmware : 1.2.5\n")
        fail("getver did not print the versions with status 0", std::to_string(run.status) + " " + run.out);
    if (const std::string leaks = usbsim::host().leakReport(); !leaks.empty())
        fail("getver left something open", leaks);
    int variables = 0;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::size_t equals = args[i].find('=');
        std::string expected = args[i];
        if (equals != std::string::npos && variables++ < 16)
            expected.resize(equals);
        if (expected != argv[i])
            fail("an argument was changed other than at its '='", args[i]);
    }
    return 0;
}

// twcmd as it ships: the real program and the real libtw.so, with the simulated bus's
// libusb-1.0.so.0 first on LD_LIBRARY_PATH and a scenario file for the devices. On Windows
// twcmd.exe and libtw.dll lie beside the simulated bus's libusb-1.0.dll, and the program runs
// under debug_capture, which collects the trace from the debugger output.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "program_run.h"
#include "test_files.h"
#include "usb/access_hint.h"

namespace fs = std::filesystem;

namespace {

const std::string kUsage = "Usage: tw <cmd> [<index>|<sn>] [args] [vars] [options]\n"
                           "getver           display versions\n"
                           "\n"
                           "Exit status:\n"
                           "  0   success, or this text\n"
                           "  64  unsupported command\n"
                           "  69  no Tarnwell device, or it cannot be opened\n"
                           "  74  the version read failed, or output could not be written\n";

const std::string kRequestLine = "USB CTRL: Dir=In ReqType=0xc0, bReq=0x80, wValue=0x00, wIndex=0x00, bc=0x9\n";
const std::string kNoDevice = "ERROR: Cannot open tarnwell device\n";

// A keyboard first, so that the Tarnwell device is not the first one listed.
const char* const kTarnwell = R"({"devices": [
    {"kind": "generic", "idVendor": "0x046D", "idProduct": "0xC31C"},
    {"kind": "tarnwell", "version": "05 02 01 13 00 00 00 00 00"}]})";
const std::string kVersions = "tw versions:\nBoot loader : 1.3\nFirmware : 1.2.5\n";
const std::string kVersionTrace =
    kRequestLine + "00000000 05 02 01 13 00 00 00 00  00 " + std::string(24, ' ') + ".........\n\n";

// The line of the getver error statement in twcmd's source, which the error line names.
int errorLineOfSource()
{
    std::ifstream source(TWCMD_SOURCE);
    std::string line;
    for (int number = 1; std::getline(source, line); ++number)
        if (line.find("\"ERROR: %d(0x%x), %s(%d)\\n\"") != std::string::npos)
            return number;
    return -1;
}

class TwcmdTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = makeTestDirectory("twcmd-test"); }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path scenario(const std::string& json)
    {
        const auto path = m_dir / "scenario.json";
        std::ofstream(path) << json;
        return path;
    }
    fs::path tracePath() const { return m_dir / "trace.txt"; }
    std::string traceText() const { return readFile(tracePath()); }

    // Options with the simulated libusb first on the library path, the scenario and the
    // trace file.
    ProgramOptions options(const fs::path& scenarioFile) const
    {
#ifdef _WIN32
        ProgramOptions o;
        o.environment["USBSIM_SCENARIO"] = scenarioFile.string();
        return o;
#else
        const char* inherited = std::getenv("LD_LIBRARY_PATH");
        ProgramOptions o;
        o.environment["LD_LIBRARY_PATH"] =
            std::string(USBSIM_LIB_DIR) + (inherited ? std::string(":") + inherited : "");
        o.environment["USBSIM_SCENARIO"] = scenarioFile.string();
        o.environment["LIBTW_TRACE"] = tracePath().string();
        return o;
#endif
    }

    ProgramRun twcmd(const std::vector<std::string>& args, const std::string& json)
    {
        return run(args, options(scenario(json)));
    }

    ProgramRun run(const std::vector<std::string>& args, const ProgramOptions& o) const
    {
#ifdef _WIN32
        std::vector<std::string> captured{tracePath().string(), TWCMD_PATH};
        captured.insert(captured.end(), args.begin(), args.end());
        auto result = runProgram(DEBUG_CAPTURE_PATH, captured, o);
        // The console streams end their lines with CR LF on Windows; the lines are compared.
        for (auto* text : {&result.out, &result.err})
            for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;)
                text->erase(at, 1);
        return result;
#else
        return runProgram(TWCMD_PATH, args, o);
#endif
    }

    fs::path m_dir;
};

struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::string scenario;
    std::string out;
    int status;
    std::string trace;
};

void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<std::string> manyArguments()
{
    std::vector<std::string> args{"getver", "-a=b", "=b", "a="};
    for (int i = 0; i < 17; ++i) {
        args.push_back("-o" + std::to_string(i));
        args.push_back("/p" + std::to_string(i));
        args.push_back("v" + std::to_string(i) + "=" + std::to_string(i));
        args.push_back(std::to_string(i));
    }
    args.push_back("");
    return args;
}

std::string versionFailure(int code, const char* hex)
{
    return "ERROR: " + std::to_string(code) + "(" + hex + "), main(" + std::to_string(errorLineOfSource()) + ")\n";
}

std::vector<RunCase> runCases()
{
    return {
        {"NoArgumentShowsUsage", {}, kTarnwell, kUsage, 0, ""},
        {"CommandCaseCounts", {"GETVER"}, kTarnwell, "ERROR: unsupported command: GETVER\n", 64, ""},
        {"EmptyCommand", {""}, kTarnwell, "ERROR: unsupported command: \n", 64, ""},
        {"Getver", {"getver"}, kTarnwell, kVersions, 0, kVersionTrace},
        {"ArgumentsAreSortedAndIgnored", {"getver", "1", "x=2", "-v", "/w"}, kTarnwell, kVersions, 0, kVersionTrace},
        {"SeventeenOfEachKindStillRuns", manyArguments(), kTarnwell, kVersions, 0, kVersionTrace},
        {"NoTarnwellDevice",
         {"getver"},
         R"({"devices": [{"kind": "generic", "idVendor": "0x29AC", "idProduct": 2}]})",
         kNoDevice,
         69,
         ""},
        {"ClaimFails",
         {"getver"},
         R"({"devices": [{"kind": "tarnwell", "faults": {"claim": "LIBUSB_ERROR_BUSY"}}]})",
         kNoDevice,
         69,
         ""},
        {"ShortReply",
         {"getver"},
         R"({"devices": [{"kind": "tarnwell", "replyLength": 8}]})",
         versionFailure(-40, "0xffffffd8"),
         74,
         kRequestLine + "ERROR: libusb_control_transfer1: result != size\n"},
        {"NoReply",
         {"getver"},
         R"({"devices": [{"kind": "tarnwell", "versionAnswer": "timeout"}]})",
         versionFailure(-7, "0xfffffff9"),
         74,
         kRequestLine + "ERROR: libusb_control_transfer1 failed, status=-7\n"},
        {"Stall",
         {"getver"},
         R"({"devices": [{"kind": "tarnwell", "versionAnswer": "stall"}]})",
         versionFailure(-9, "0xfffffff7"),
         74,
         kRequestLine + "ERROR: libusb_control_transfer1 failed, status=-9\n"},
        {"HighVersionBytesPrintUnsigned",
         {"getver"},
         R"({"devices": [{"kind": "tarnwell", "version": "ff fe fd a5 41 42 43 44 45"}]})",
         "tw versions:\nBoot loader : 10.5\nFirmware : 253.254.255\n",
         0,
         kRequestLine + "00000000 ff fe fd a5 41 42 43 44  45 " + std::string(24, ' ') + "....ABCDE\n\n"},
    };
}

class TwcmdRunTest : public TwcmdTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(TwcmdRunTest, OutputStatusAndTraceMatchTheCase)
{
    const auto& c = GetParam();
    const auto run = twcmd(c.args, c.scenario);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.trace, traceText());
    EXPECT_EQ("", run.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwcmdRunTest, ::testing::ValuesIn(runCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(TwcmdTest, ErrorLineNamesTheRealSourceLine)
{
    EXPECT_GT(errorLineOfSource(), 0);
    const auto run = twcmd({"getver"}, R"({"devices": [{"kind": "tarnwell", "replyLength": 8}]})");
    EXPECT_EQ("ERROR: -40(0xffffffd8), main(" + std::to_string(errorLineOfSource()) + ")\n", run.out);
}

TEST_F(TwcmdTest, UnansweredRequestWaitsItsTimeout)
{
    const auto run = twcmd({"getver"}, R"({"devices": [{"kind": "tarnwell", "versionAnswer": "timeout"}]})");
    EXPECT_EQ(74, run.status);
    EXPECT_GE(run.elapsed.count(), 300);
}

#ifndef _WIN32 // where the trace goes, and how the program finds libtw, differ on Windows
TEST_F(TwcmdTest, TraceGoesWhereLibtwTraceSays)
{
    auto o = options(scenario(kTarnwell));
    o.environment["LIBTW_TRACE"] = "stderr";
    auto run = runProgram(TWCMD_PATH, {"getver"}, o);
    EXPECT_EQ(kVersions, run.out);
    EXPECT_EQ(kVersionTrace, run.err);

    o.environment["LIBTW_TRACE"] = std::nullopt;
    run = runProgram(TWCMD_PATH, {"getver"}, o);
    EXPECT_EQ(kVersions, run.out);
    EXPECT_EQ("", run.err);
    EXPECT_FALSE(fs::exists(tracePath()));
}

// A trace target that cannot take the text at once loses it: twcmd waits neither for a reader
// of a FIFO nor for room in it.
TEST_F(TwcmdTest, TraceToAFifoThatCannotTakeItIsDropped)
{
    const auto fifo = m_dir / "trace.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    auto o = options(scenario(kTarnwell));
    o.environment["LIBTW_TRACE"] = fifo.string();
    o.timeLimit = std::chrono::seconds(10); // a twcmd that waits is killed well before that

    {
        SCOPED_TRACE("nobody reads the FIFO");
        const auto run = runProgram(TWCMD_PATH, {"getver"}, o);
        EXPECT_EQ(kVersions, run.out);
        EXPECT_EQ(0, run.status);
        EXPECT_EQ("", run.err);
    }

    SCOPED_TRACE("a reader that reads nothing, and the FIFO full");
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    std::size_t filled = 0;
    for (const std::size_t piece : {std::size_t{4096}, std::size_t{1}}) {
        const std::string bytes(piece, 'f');
        for (ssize_t n; (n = write(filler, bytes.data(), bytes.size())) > 0;)
            filled += static_cast<std::size_t>(n);
    }
    const auto run = runProgram(TWCMD_PATH, {"getver"}, o);
    EXPECT_EQ(kVersions, run.out);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    close(filler);
    std::string arrived;
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
        arrived.append(buffer, static_cast<std::size_t>(n));
    close(reader);
    EXPECT_EQ(std::string(filled, 'f'), arrived); // nothing of the trace squeezed in
}

#endif

// A device that the user may not open (on Linux: no udev rule grants it) is named on standard
// error with the remedy, while the output and the status stay those of no device.
TEST_F(TwcmdTest, RefusedDeviceIsNamedOnStandardError)
{
    // Two Tarnwell devices: the line names the one that the open took, the first listed (libusb
    // lists in reverse order of the places).
    const auto run = twcmd({"getver"}, R"({"devices": [
        {"kind": "generic", "idVendor": "0x046D", "idProduct": "0xC31C", "bus": 2, "ports": [5]},
        {"kind": "tarnwell", "bus": 2, "ports": [4, 1], "faults": {"open": "LIBUSB_ERROR_ACCESS"}},
        {"kind": "tarnwell", "bus": 2, "ports": [3]}]})");
    EXPECT_EQ(kNoDevice, run.out);
    EXPECT_EQ(69, run.status);
    EXPECT_EQ("", traceText());
    EXPECT_EQ("twcmd: no permission to open USB device 29ac:0001 on bus 2, port 4.1 (2-4.1); " +
                  std::string(usb::accessRemedy()) + "\n",
              run.err);
}

#ifdef _WIN32
// On Windows a device without the WinUSB driver (NOT_SUPPORTED; NOT_FOUND for a composite
// device), every device's state until the user binds the driver, is named with the remedy.
TEST_F(TwcmdTest, DeviceWithoutItsDriverIsNamedOnStandardError)
{
    for (const char* fault : {"LIBUSB_ERROR_NOT_SUPPORTED", "LIBUSB_ERROR_NOT_FOUND"}) {
        SCOPED_TRACE(fault);
        const auto run = twcmd({"getver"}, std::string(R"({"devices": [
            {"kind": "tarnwell", "bus": 2, "ports": [4, 1], "faults": {"open": ")") +
                                               fault + R"("}}]})");
        EXPECT_EQ(kNoDevice, run.out);
        EXPECT_EQ(69, run.status);
        EXPECT_EQ("twcmd: USB device 29ac:0001 on bus 2, port 4.1 (2-4.1) has no WinUSB driver bound; bind the "
                  "WinUSB driver to it (README-WINDOWS.txt says how)\n",
                  run.err);
    }
}
#endif

TEST_F(TwcmdTest, ShippedTarnwellScenarioPrintsVersions)
{
    const auto result = run({"getver"}, options(USBSIM_SCENARIO_DIR "/tarnwell.json"));
    EXPECT_EQ(kVersions, result.out);
    EXPECT_EQ(0, result.status);
}

TEST_F(TwcmdTest, UnusableScenarioStopsTheProgramWithFileAndReason)
{
    const auto file = scenario(R"({"devices": [{"kind": "tarnwell", "replyLenght": 8}]})");
    const auto result = run({"getver"}, options(file));
    EXPECT_EQ(78, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("usbsim: " + file.string() + ": devices[0]: unknown key \"replyLenght\"\n", result.err);
}

#ifdef _WIN32
// The loader binds libtw.dll from the program's folder before main: without it the program
// never starts; beside it, it runs.
TEST_F(TwcmdTest, FindsLibtwBesideItself)
{
    const auto bin = m_dir / "bin";
    fs::create_directories(bin);
    fs::copy_file(TWCMD_PATH, bin / "twcmd.exe");
    fs::copy_file(fs::path(USBSIM_LIB_DIR) / "libusb-1.0.dll", bin / "libusb-1.0.dll");
    const auto o = options(scenario(kTarnwell));

    auto result = runProgram(DEBUG_CAPTURE_PATH, {tracePath().string(), (bin / "twcmd.exe").string(), "getver"}, o);
    EXPECT_NE(0, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("", traceText());

    fs::copy_file(LIBTW_PATH, bin / "libtw.dll");
    result = runProgram(DEBUG_CAPTURE_PATH, {tracePath().string(), (bin / "twcmd.exe").string(), "getver"}, o);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(kVersionTrace, traceText());
}
#else
TEST_F(TwcmdTest, OutputThatCannotBeWrittenIsAFailure)
{
    auto o = options(scenario(kTarnwell));
    o.stdoutFile = "/dev/full";
    EXPECT_EQ(74, runProgram(TWCMD_PATH, {"getver"}, o).status);
    EXPECT_EQ(74, runProgram(TWCMD_PATH, {}, o).status);

    // Started with its standard descriptors closed, the program writes none of its text into
    // a file of its own that took their numbers (libusb's pipe), and says the output is lost;
    // the version read itself runs as ever.
    fs::remove(tracePath());
    const auto closed = runProgram("/bin/sh", {"-c", "exec \"$0\" getver <&- >&- 2>&-", TWCMD_PATH}, o);
    EXPECT_EQ(74, closed.status);
    EXPECT_EQ(kVersionTrace, traceText());
}

// The program finds libtw through its run path, relative to itself: beside it in lib/ it
// starts, without it the loader stops it before main.
TEST_F(TwcmdTest, FindsLibtwRelativeToItself)
{
    const auto bin = m_dir / "tree" / "bin";
    const auto lib = m_dir / "tree" / "lib";
    fs::create_directories(bin);
    fs::copy_file(TWCMD_PATH, bin / "twcmd");
    const auto o = options(scenario(kTarnwell));

    auto run = runProgram((bin / "twcmd").string(), {"getver"}, o);
    EXPECT_EQ(127, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find("libtw.so.1")) << run.err;

    fs::create_directories(lib);
    fs::copy_file(LIBTW_PATH, lib / "libtw.so.1");
    run = runProgram((bin / "twcmd").string(), {"getver"}, o);
    EXPECT_EQ(kVersions, run.out);
    EXPECT_EQ(0, run.status);
}

#endif

} // namespace

// vandrel-cli as it ships: the real program with the simulated bus's libusb-1.0.so.0 first on
// LD_LIBRARY_PATH and a scenario file for the devices. Each simulated DFU device writes the
// image it installs to a file and every DFU request it answers to a journal, so that the
// tests judge by what the devices saw. On Windows (under wine) vandrel-cli.exe lies beside
// the simulated bus's libusb-1.0.dll, which the loader takes from the program's folder, and
// libusb there has no hot-plug, so the program follows the devices by listing them.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "program_run.h"
#include "test_files.h"
#include "usb/access_hint.h"

namespace fs = std::filesystem;

namespace {

int countLines(const std::string& text, const std::string& prefix)
{
    int count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

// DFU 1.1's file CRC: reflected 0xEDB88320 from all ones, not inverted at the end.
std::uint32_t fileCrc(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// `firmware` with a DFU suffix for vendor:product; `crcDelta` spoils its CRC.
std::string withSuffix(const std::string& firmware, unsigned vendor, unsigned product, std::uint32_t crcDelta = 0)
{
    std::string file = firmware;
    for (const unsigned value : {0xFFFFu, product, vendor, 0x0110u}) {
        file += static_cast<char>(value & 0xFF);
        file += static_cast<char>(value >> 8);
    }
    file += "UFD";
    file += static_cast<char>(16);
    const std::uint32_t crc = fileCrc(file) ^ crcDelta;
    for (int i = 0; i < 4; ++i)
        file += static_cast<char>(crc >> (8 * i));
    return file;
}

// A DFU device of a scenario, by the keys this file uses.
struct Sim {
    std::string name; // its files: <name>.bin (installed image), <name>.log (journal)
    std::string ports;
    std::string mode;
    std::string serial;
    std::string extra; // more keys, with a leading comma
};

Sim sim(std::string name, std::string serial, std::string ports = "[3]", std::string mode = "dfu",
        std::string extra = "")
{
    return {std::move(name), std::move(ports), std::move(mode), std::move(serial), std::move(extra)};
}

// The kinds of DFU device a user may plug in, as scenario keys: installing on the status
// request after the end of the image (DFU 1.1's order) or on the end itself (the
// Tarnwell-like one), then waiting for a USB reset, back in dfuIDLE, or restarting at once.
struct DeviceModel {
    const char* name;
    const char* keys;
};
const DeviceModel kModels[] = {
    {"Strict", ""},
    {"StrictTolerant", ", \"manifestationTolerant\": true"},
    {"OnEnd", ", \"manifestOnEnd\": true"},
    {"OnEndRestarting", ", \"manifestOnEnd\": true, \"restartAfterManifest\": true"},
};

class VandrelCliTest : public ::testing::TestWithParam<DeviceModel> {
protected:
    void SetUp() override { m_dir = makeTestDirectory("vandrel-cli-test"); }
    void TearDown() override { fs::remove_all(m_dir); }

    // Writes the scenario: the devices given, behind a keyboard that is no DFU device. The
    // paths have forward slashes, which Windows takes too and JSON needs no escape for.
    void scenario(const std::vector<Sim>& devices, const std::string& top = "")
    {
        std::string json = "{" + top + (top.empty() ? "" : ",") +
                           "\"devices\": [\n"
                           "  {\"kind\": \"generic\", \"idVendor\": \"0x046D\", \"idProduct\": \"0xC31C\", "
                           "\"product\": \"USB Keyboard\", \"ports\": [1]}";
        for (const auto& d : devices)
            json += ",\n  {\"kind\": \"dfu\", \"mode\": \"" + d.mode + "\", \"ports\": " + d.ports +
                    ", \"serialNumber\": \"" + d.serial + "\"" + GetParam().keys + ", \"imageFile\": \"" +
                    (m_dir / (d.name + ".bin")).generic_string() + "\", \"journalFile\": \"" +
                    (m_dir / (d.name + ".log")).generic_string() + "\"" + d.extra + "}";
        std::ofstream(m_dir / "scenario.json") << json << "\n]}\n";
    }
    // An image of `size` random bytes.
    fs::path image(std::size_t size)
    {
        std::string bytes(size, '\0');
        std::mt19937 random(static_cast<unsigned>(size));
        for (auto& b : bytes)
            b = static_cast<char>(random());
        const auto path = m_dir / "image.bin";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path file(const std::string& name, const std::string& bytes)
    {
        const auto path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string installed(const std::string& name) const { return readFile(m_dir / (name + ".bin")); }
    bool wasInstalled(const std::string& name) const { return fs::exists(m_dir / (name + ".bin")); }
    std::string journal(const std::string& name) const { return readFile(m_dir / (name + ".log")); }

    ProgramRun cli(const std::vector<std::string>& args, ProgramOptions o = {})
    {
        o.environment["USBSIM_SCENARIO"] = (m_dir / "scenario.json").string();
#ifdef _WIN32
        auto run = runProgram(VANDREL_CLI_PATH, args, o);
        // The console streams end their lines with CR LF on Windows; the lines are compared.
        for (auto* text : {&run.out, &run.err})
            for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;)
                text->erase(at, 1);
        return run;
#else
        const char* inherited = std::getenv("LD_LIBRARY_PATH");
        o.environment["LD_LIBRARY_PATH"] =
            std::string(USBSIM_LIB_DIR) + (inherited ? std::string(":") + inherited : "");
        return runProgram(VANDREL_CLI_PATH, args, o);
#endif
    }

    fs::path m_dir;
};

TEST_P(VandrelCliTest, ListShowsEveryDfuDeviceAsTextAndJson)
{
    scenario({sim("a", "A1", "[2, 4]", "runtime"), sim("b", "B2", "[3]", "dfu", ", \"transferSize\": 512")});

    const auto text = cli({"list"});
    EXPECT_EQ(0, text.status);
    EXPECT_EQ("PATH   ID         MODE     XFER  SERIAL  LABEL\n"
              "1-2.4  29ac:0010  runtime  1024  A1      Tarnwell Controller 0xA1\n"
              "1-3    29ac:0011  dfu      512   B2      Tarnwell Controller DFU 0xB2\n",
              text.out);

    const auto json = cli({"list", "--json"});
    EXPECT_EQ(0, json.status);
    EXPECT_EQ(
        "{\"bus\":1,\"path\":\"1-2.4\",\"vendor\":\"29ac\",\"product\":\"0010\",\"label\":\"Tarnwell Controller "
        "0xA1\",\"serial\":\"A1\",\"mode\":\"runtime\",\"transfer_size\":1024}\n"
        "{\"bus\":1,\"path\":\"1-3\",\"vendor\":\"29ac\",\"product\":\"0011\",\"label\":\"Tarnwell Controller DFU "
        "0xB2\",\"serial\":\"B2\",\"mode\":\"dfu\",\"transfer_size\":512}\n",
        json.out);
    // Listing sends no DFU request.
    EXPECT_EQ("", journal("a") + journal("b"));
}

TEST_P(VandrelCliTest, DeviceInDfuModeIsWritten)
{
    scenario({sim("d", "D1", "[3]")});
    const auto img = image(10000);

    const auto run = cli({"update", img.string(), "--path", "1-3"});

    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(readFile(img), installed("d"));
    EXPECT_EQ("DEVICE  SERIAL  RESULT\n1-3     D1      OK\n", run.out);
    EXPECT_NE(std::string::npos, run.err.find("1-3 D1: OK, 10000 bytes in ")) << run.err;
}

TEST_P(VandrelCliTest, DeviceInItsApplicationIsDetachedFollowedAndWritten)
{
    scenario({sim("app", "AP", "[2, 4]", "runtime")});
    const auto img = image(5000);

    const auto run = cli({"update", img.string(), "--serial", "AP", "--json"});

    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(readFile(img), installed("app"));
    const std::string log = journal("app");
    EXPECT_EQ(0u, log.find("GETSTATUS")) << log;
    EXPECT_EQ(1, countLines(log, "DETACH"));
    EXPECT_EQ(1, countLines(log, "MANIFEST 5000"));
    EXPECT_EQ(0u, run.out.find("{\"path\":\"1-2.4\",\"serial\":\"AP\",\"result\":0,\"result_name\":\"OK\",\"ok\":true,"
                               "\"message\":\"OK\",\"installed\":\""))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find(",\"bytes_written\":5000,\"seconds\":")) << run.out;
    EXPECT_NE(std::string::npos, run.err.find("1-2.4 AP: detached, waiting for it in DFU mode"));
}

// A device that leaves its application and never comes back: the wait is bounded, and the
// run ends with 69.
// The ids of the simulated Tarnwell devices in both modes, which --all and wait-and-update
// need to be told.
const std::string kIds = "29ac:0010,29ac:0011";

// sha256sum of image(5000).
constexpr const char* kSha256Of5000 = "05843e080933c6bc4e45a5aa8de6fddb15dcc87be8c4dde93ef8ad95c9b0be99";

const std::string kLeavesOnDetach = ", \"leaveAfter\": {\"bmRequestType\": \"0x21\", \"bRequest\": 0}";

TEST_P(VandrelCliTest, DeviceThatDoesNotReturnEndsTheWait)
{
    scenario({sim("stuck", "ST", "[3]", "runtime", kLeavesOnDetach)});
    const auto img = image(1000);

    const auto run = cli({"update", img.string(), "--all", "-d", kIds, "--wait", "1"});

    EXPECT_EQ(69, run.status) << run.err;
    EXPECT_GE(run.elapsed, std::chrono::milliseconds(1000));
    EXPECT_LT(run.elapsed, std::chrono::milliseconds(5000));
    EXPECT_NE(std::string::npos, run.out.find("1-3     ST      did not come back in DFU mode")) << run.out;
    EXPECT_FALSE(wasInstalled("stuck"));
}

// OK and exit 0 only for an image the device confirmed: one that fails to install it, or
// refuses the request that ends it, is reported apart from a download that failed, with the
// state and status the device last reported.
TEST_P(VandrelCliTest, OkOnlyWhenTheDeviceConfirmedTheImage)
{
    const struct {
        const char* name;
        std::string keys;
        std::string words;
    } cases[] = {
        {"FailsToInstall", ", \"failManifest\": true",
         "did not confirm that it installed it (last reported state dfuERROR, status errVERIFY)"},
        {"RefusesTheEnd",
         ", \"requests\": [{\"bmRequestType\": \"0x21\", \"bRequest\": 1, \"wValue\": 1, \"answer\": \"stall\"}]",
         "refused the request that ends it (last reported state dfuDNLOAD-IDLE, status OK)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        scenario({sim("d", "D1", "[3]", "dfu", c.keys)});
        const auto img = image(1000); // one block, so the end of the image is DNLOAD 1

        const auto run = cli({"update", img.string(), "--path", "1-3", "--json"});

        EXPECT_EQ(74, run.status) << run.err;
        EXPECT_FALSE(wasInstalled("d"));
        EXPECT_NE(std::string::npos, run.out.find("\"result_name\":\"NOT_CONFIRMED\",\"ok\":false")) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(c.words)) << run.out;
    }
}

// A device that does not leave its application by itself (bitWillDetach clear) is reset
// after DFU_DETACH, and one that installed the image and waits for a USB reset to start it
// gets one too, unless --no-reset says otherwise.
TEST_P(VandrelCliTest, DevicesThatNeedTheHostsResetGetIt)
{
    scenario({sim("d", "D1", "[3]", "runtime", ", \"detachReenumerates\": false")});
    const auto img = image(3000);
    const std::string model = GetParam().name;
    const bool waitsForReset = model == "Strict" || model == "OnEnd";

    const auto run = cli({"update", img.string(), "--all", "-d", kIds});

    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(readFile(img), installed("d"));
    EXPECT_EQ(1, countLines(journal("d"), "RESET appDETACH")) << journal("d");
    EXPECT_EQ(waitsForReset ? 1 : 0, countLines(journal("d"), "RESET dfuMANIFEST-WAIT-RESET")) << journal("d");

    fs::remove(m_dir / "d.log");
    const auto kept = cli({"update", img.string(), "--all", "--device=" + kIds, "--no-reset"});
    EXPECT_EQ(0, kept.status) << kept.err;
    EXPECT_EQ(0, countLines(journal("d"), "RESET dfuMANIFEST-WAIT-RESET")) << journal("d");
}

// A device selected by its serial number that comes back from its detach with another one is
// not written: another unit took its place, and the row names both.
TEST_P(VandrelCliTest, AnotherUnitBackAtTheSelectedPlaceIsNotWritten)
{
    scenario({sim("swap", "AAAA", "[3]", "runtime", ", \"dfuSerialNumber\": \"BBBB\"")});
    const auto img = image(1000);

    const auto run = cli({"update", img.string(), "--serial", "AAAA"});

    EXPECT_EQ(69, run.status) << run.err;
    EXPECT_EQ(1, countLines(journal("swap"), "DETACH"));
    EXPECT_EQ(0, countLines(journal("swap"), "DNLOAD")) << journal("swap");
    EXPECT_FALSE(wasInstalled("swap"));
    EXPECT_NE(std::string::npos, run.out.find("(serial BBBB where AAAA was selected): nothing was written")) << run.out;
}

// Eight at once, one of which reports dfuERROR half-way: the other seven install the image
// byte for byte, the one is reported, and the failure decides the status.
TEST_P(VandrelCliTest, EightDevicesAtOnceOneFailingMidway)
{
    std::vector<Sim> devices;
    for (int i = 1; i <= 8; ++i) {
        Sim d = sim("dev" + std::to_string(i), "S" + std::to_string(i), "[" + std::to_string(i + 1) + "]",
                    i % 2 ? "dfu" : "runtime");
        if (i == 5)
            d.extra = ", \"errorAtBlock\": 10";
        devices.push_back(d);
    }
    scenario(devices, "\"wireTime\": \"full-speed\"");
    const auto img = image(20 * 1024);

    const auto run = cli({"update", img.string(), "--all", "-d", kIds, "--json"});

    EXPECT_EQ(74, run.status) << run.err;
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        if (i == 5) {
            EXPECT_FALSE(wasInstalled("dev5"));
            EXPECT_EQ(0, countLines(journal("dev5"), "DNLOAD 11 "));
        } else {
            EXPECT_EQ(readFile(img), installed("dev" + std::to_string(i)));
        }
    }
    EXPECT_EQ(8, countLines(run.out, "{\"path\":"));
    EXPECT_EQ(1, countLines(run.out, "{\"path\":\"1-6\",\"serial\":\"S5\",\"result\":-14,"
                                     "\"result_name\":\"DFU_ERROR_NOT_ACCEPTED\",\"ok\":false,"));
    EXPECT_NE(std::string::npos,
              run.err.find("1-6     S5      failed during the download: the device did not take a block or reported "
                           "an error (last reported state dfuERROR, status errWRITE)\n"))
        << run.err;
    EXPECT_EQ(7, countLines(run.err.substr(run.err.find("DEVICE  SERIAL")), "1-") - 1);
}

// Of two failures, the one that happened first decides the status; the table has both.
TEST_P(VandrelCliTest, FirstFailureDecidesTheStatus)
{
    scenario({sim("late", "LA", "[2]", "runtime", kLeavesOnDetach),
              sim("early", "EA", "[3]", "dfu", ", \"errorAtBlock\": 1, \"transferSize\": 64")});
    const auto img = image(640);

    const auto run = cli({"update", img.string(), "--all", "-d", kIds, "--wait", "1"});

    EXPECT_EQ(74, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("1-2     LA      did not come back in DFU mode\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("1-3     EA      failed during the download")) << run.out;
}

#ifndef _WIN32 // the remedy named is Linux's (udev rules)
// A device the user may not open is named once on standard error with the remedy, by the
// listing and by an update, which reports it as unavailable.
TEST_P(VandrelCliTest, DeviceTheUserMayNotOpenIsNamed)
{
    scenario({sim("locked", "LK", "[3]", "dfu", ", \"faults\": {\"open\": \"LIBUSB_ERROR_ACCESS\"}")});
    const auto img = image(100);
    const std::string hint = "vandrel-cli: no permission to open USB device 29ac:0011 on bus 1, port 3 (1-3); " +
                             std::string(usb::accessRemedy()) + "\n";

    const auto list = cli({"list"});
    EXPECT_EQ(0, list.status);
    EXPECT_EQ("PATH  ID  MODE  XFER  SERIAL  LABEL\n", list.out);
    EXPECT_EQ(hint, list.err);

    const auto run = cli({"update", img.string(), "--path", "1-3"});
    EXPECT_EQ(69, run.status);
    EXPECT_NE(std::string::npos, run.err.find(hint)) << run.err;
    EXPECT_EQ(std::string::npos, run.err.find("vandrel: no permission")) << run.err; // the engine names it no more
    EXPECT_NE(std::string::npos, run.out.find("\n1-3" + std::string(13, ' ') +
                                              "no permission to open it: install the "
                                              "udev rules and replug the device\n"))
        << run.out; // no serial number: it could not be read
    EXPECT_EQ("", journal("locked"));
}
#endif

#ifdef _WIN32
// On Windows the image is named in the wide command line: Ωmega.bin is sent, not its
// look-alike Omega.bin beside it that the ANSI code page would make of the name.
TEST_P(VandrelCliTest, ImageNamedOutsideTheCodePageIsTheOneSent)
{
    scenario({sim("greek", "GR", "[3]")});
    const fs::path omega = m_dir / fs::path(u8"\u03A9mega.bin"), lookAlike = m_dir / "Omega.bin";
    std::ofstream(omega, std::ios::binary) << std::string(300, 'W');
    std::ofstream(lookAlike, std::ios::binary) << std::string(300, 'O');
    const auto name = omega.u8string();

    const auto run = cli({"update", std::string(name.begin(), name.end()), "--all", "-d", kIds});

    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(std::string(300, 'W'), installed("greek"));
}

// A device without the WinUSB driver is listed with that state, and named with the remedy.
TEST_P(VandrelCliTest, DeviceWithoutItsDriverIsListedAndNamed)
{
    scenario({sim("bare", "", "[3]", "dfu", ", \"faults\": {\"open\": \"LIBUSB_ERROR_NOT_SUPPORTED\"}")});

    const auto list = cli({"list"});

    EXPECT_EQ(0, list.status);
    EXPECT_NE(std::string::npos, list.out.find("(no WinUSB driver bound)")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("1-3")) << list.out;
    EXPECT_NE(std::string::npos, list.err.find("has no WinUSB driver bound; bind the WinUSB driver to it")) << list.err;
}
#endif

// Two devices alike but for their serial number and place: the one not selected is sent
// nothing at all, whichever way the other is selected.
TEST_P(VandrelCliTest, SelectionLeavesALookAlikeUntouched)
{
    const struct {
        const char* name;
        std::vector<std::string> selector;
    } cases[] = {{"ByPath", {"--path", "1-2.4"}}, {"BySerial", {"--serial", "TW2"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        scenario({sim("one", "TW1", "[2, 3]", "runtime"), sim("two", "TW2", "[2, 4]", "runtime")});
        const auto img = image(3000);
        std::vector<std::string> args{"update", img.string()};
        args.insert(args.end(), c.selector.begin(), c.selector.end());

        const auto run = cli(args);

        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ(readFile(img), installed("two"));
        EXPECT_EQ("", journal("one"));
        EXPECT_FALSE(wasInstalled("one"));
    }
}

// Everything that stops a run before any device is touched: nothing reaches a device.
TEST_P(VandrelCliTest, RunsRefusedBeforeAnyRequest)
{
    scenario({sim("d", "D1", "[3]", "runtime")});
    const auto img = image(100);
    std::ofstream(m_dir / "empty.bin").close();
    std::ofstream(m_dir / "huge.bin").close();
    fs::resize_file(m_dir / "huge.bin", std::uintmax_t{2} << 30); // sparse: no 2 GiB of disk
#ifdef _WIN32
    // A file that another program holds open without sharing cannot be read
    // (ERROR_SHARING_VIOLATION): the image is unreadable, not unsendable.
    std::ofstream(m_dir / "locked.bin") << "image";
    const HANDLE locked =
        CreateFileA((m_dir / "locked.bin").string().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, locked);
    // Closed however the test ends, so that its folder can be removed.
    const std::unique_ptr<void, decltype(&CloseHandle)> closeLocked(locked, &CloseHandle);
#endif
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
#ifdef _WIN32 // the system's words, and its code
        {"MissingImage", {"update", (m_dir / "missing.bin").string(), "--all"}, 66, "(error 2)"},
#else
        {"MissingImage", {"update", (m_dir / "missing.bin").string(), "--all"}, 66, "No such file or directory"},
#endif
        {"EmptyImage", {"update", (m_dir / "empty.bin").string(), "--all"}, 65, "is empty"},
        {"ImageIsADirectory", {"update", m_dir.string(), "--all"}, 65, "is a directory"},
        {"ImageOf2GiB", {"update", (m_dir / "huge.bin").string(), "--all"}, 65, "holds 2 GiB or more"},
#ifdef _WIN32
        {"ImageLockedByAnotherProgram", {"update", (m_dir / "locked.bin").string(), "--all"}, 66, "(error 32)"},
#endif
        {"NoSelector", {"update", img.string()}, 64, "no device selected"},
        {"AllWithPath", {"update", img.string(), "--all", "--path", "1-3"}, 64, "--all selects every device"},
        {"BadPath", {"update", img.string(), "--path", "1-"}, 64, "not a bus and port path"},
        {"UnknownCommand", {"upgrade"}, 64, "unknown command"},
        {"CountMissing", {"wait-and-update", img.string()}, 64, "needs --count"},
        {"NoDeviceAtPath", {"update", img.string(), "--path", "1-9"}, 69, "no device matches --path 1-9"},
        {"OneSelectorUnmatched",
         {"update", img.string(), "--path", "1-3", "--serial", "NOPE"},
         69,
         "no device matches --serial NOPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = cli(c.args);
        EXPECT_EQ(c.status, run.status);
        EXPECT_NE(std::string::npos, run.err.find(c.err)) << run.err;
        EXPECT_EQ("", journal("d"));
    }
}

// The requests to stop in the middle of a slow download. The first Ctrl+C takes no new device
// and lets the download finish; a second, SIGTERM or SIGHUP (the terminal went away) stop it
// between blocks: the block in flight ends, no block follows, the cut image is never ended
// (so never installed), the device is reported as interrupted, and the exit status is 128 +
// the signal (130 for Ctrl+C on Windows too).
TEST_P(VandrelCliTest, StopRequestsInTheMiddleOfADownload)
{
    const struct {
        const char* name;
        std::vector<int> signals;
        int status;
    } cases[] = {
        {"OneCtrlC", {SIGINT}, 0},
        {"TwoCtrlC", {SIGINT, SIGINT}, 130},
#ifndef _WIN32 // the signals of a POSIX shell
        {"Terminate", {SIGTERM}, 143},
        {"HangUp", {SIGHUP}, 129},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        scenario({sim("slow", "SL", "[3]", "dfu", ", \"transferSize\": 64")}, "\"wireTime\": \"full-speed\"");
        const auto img = image(64 * 1000); // a thousand blocks: seconds on the simulated wire
        ProgramOptions o;
        o.interruptWhen = [&] { return countLines(journal("slow"), "DNLOAD") >= 20; };
        o.interruptSignals = c.signals;

        const auto run = cli({"update", img.string(), "--path", "1-3"}, o);

        EXPECT_EQ(c.status, run.status) << run.err;
        const std::string log = journal("slow");
        const int blocks = countLines(log, "DNLOAD");
        EXPECT_GE(blocks, 20);
        if (c.status == 0) {
            EXPECT_EQ(readFile(img), installed("slow"));
            continue;
        }
        EXPECT_LT(blocks, 1000);
        EXPECT_EQ(0, countLines(log, "DNLOAD " + std::to_string(blocks - 1) + " 0 "));
        EXPECT_EQ(0, countLines(log, "MANIFEST"));
        EXPECT_EQ(blocks + 1, countLines(log, "GETSTATUS"));              // the state, then each block acknowledged
        EXPECT_EQ(1, countLines(log, "ABORT 0 0 -> ack dfuIDLE")) << log; // left ready for the next try
        EXPECT_FALSE(wasInstalled("slow"));
        EXPECT_NE(std::string::npos, run.out.find("1-3     SL      interrupted: no block after the one in flight"))
            << run.out;
    }
}

// The bench mode: devices plugged in one after the other, some in their application, are
// each updated as they come, with a line each as they finish; a device already on the bus at
// the start is no arrival and is left alone.
TEST_P(VandrelCliTest, WaitAndUpdateTakesEachArrivingDevice)
{
    scenario({sim("present", "P0", "[5]"), sim("first", "W1", "[2]", "dfu", ", \"arriveAtMs\": 300"),
              sim("second", "W2", "[3]", "runtime", ", \"arriveAtMs\": 900"),
              sim("third", "W3", "[4, 1]", "dfu", ", \"arriveAtMs\": 1500")});
    const auto img = image(4096);

    const auto run = cli({"wait-and-update", img.string(), "--count", "3", "-d", kIds});

    EXPECT_EQ(0, run.status) << run.err;
    for (const char* name : {"first", "second", "third"})
        EXPECT_EQ(readFile(img), installed(name)) << name;
    EXPECT_EQ("", journal("present"));
    EXPECT_EQ(1, countLines(run.out, "1-2 W1: OK, 4096 bytes in "));
    EXPECT_EQ(1, countLines(run.out, "1-3 W2: OK, 4096 bytes in "));
    EXPECT_EQ(1, countLines(run.out, "1-4.1 W3: OK, 4096 bytes in "));
    EXPECT_LT(run.out.find("W1: OK"), run.out.find("W3: OK"));
    EXPECT_LT(run.elapsed, std::chrono::milliseconds(5000)); // it ends soon after the last device
}

// Only the devices meant: --all and wait-and-update touch a device only when --device names
// its ids (in either mode) or the image's DFU suffix does; a foreign DFU device beside the
// Tarnwell one is never sent a request.
const std::string kForeign = R"(, "idVendor": "0x1209", "runtimeProduct": "0x7001", "dfuProduct": "0x7002")";

TEST_P(VandrelCliTest, OnlyTheDevicesNamedByIdAreTouched)
{
    const std::string firmware = readFile(image(3000));
    const struct {
        const char* name;
        std::string image;
        std::vector<std::string> options;
        int status;
        bool tarnwellWritten;
    } cases[] = {
        {"AllWithoutIds", firmware, {"--all"}, 64, false},
        {"AllOfOtherIds", firmware, {"--all", "-d", "1234:5678"}, 69, false},
        {"AllOfTarnwellIds", firmware, {"--all", "--device", "29ac:0010"}, 0, true},
        {"AllOfTheSuffixIds", withSuffix(firmware, 0x29ac, 0x0010), {"--all"}, 0, true},
        {"ForeignNamedButSuffixElsewhere", withSuffix(firmware, 0x29ac, 0x0010), {"-p", "1-4"}, 65, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        scenario({sim("tw", "TW1", "[3]", "runtime"), sim("psu", "PSU1", "[4]", "dfu", kForeign)});
        std::vector<std::string> args{"update", file("fw.dfu", c.image).string()};
        args.insert(args.end(), c.options.begin(), c.options.end());

        const auto run = cli(args);

        EXPECT_EQ(c.status, run.status) << run.err;
        EXPECT_EQ("", journal("psu"));
        EXPECT_FALSE(wasInstalled("psu"));
        if (c.tarnwellWritten) {
            EXPECT_EQ(firmware, installed("tw")); // byte for byte, without the suffix
        } else {
            EXPECT_EQ("", journal("tw"));
        }
    }

    const auto bench = cli({"wait-and-update", file("fw.bin", firmware).string(), "--count", "1"});
    EXPECT_EQ(64, bench.status);
    EXPECT_NE(std::string::npos, bench.err.find("give --device")) << bench.err;
}

// The DFU suffix: a broken one is refused before any request, one naming other ids refuses
// the device (unless --force), and the suffix itself is never sent.
TEST_P(VandrelCliTest, DfuSuffixIsCheckedAndNotSent)
{
    const std::string firmware = readFile(image(2048)); // two whole blocks: a suffix would show
    const struct {
        const char* name;
        std::string image;
        std::vector<std::string> options;
        int status;
        std::string err;
    } cases[] = {
        {"BadCrc", withSuffix(firmware, 0x29ac, 0x0011, 1), {}, 65, "its DFU suffix has the CRC"},
        {"OtherIds", withSuffix(firmware, 0x1209, 0x7002), {}, 65, "the image's DFU suffix names 1209:7002"},
        {"OtherIdsForced", withSuffix(firmware, 0x1209, 0x7002), {"--force"}, 0, "without its DFU suffix of 16"},
        {"AnyProduct", withSuffix(firmware, 0x29ac, 0xFFFF), {}, 0, "without its DFU suffix of 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        scenario({sim("d", "D1", "[3]")});
        std::vector<std::string> args{"update", file("fw.dfu", c.image).string(), "--path", "1-3", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());

        const auto run = cli(args);

        EXPECT_EQ(c.status, run.status) << run.err;
        EXPECT_NE(std::string::npos, (run.err + run.out).find(c.err)) << run.err << run.out;
        if (c.status == 0) {
            EXPECT_EQ(firmware, installed("d"));
            EXPECT_NE(std::string::npos, run.out.find("\"bytes_written\":2048,")) << run.out;
        } else {
            EXPECT_EQ("", journal("d"));
        }
    }
}

// The image is read once, before any device: a file cut short while the device is away being
// detached changes nothing, and every result names the size and SHA-256 of what was sent.
TEST_P(VandrelCliTest, ImageIsReadOnceAndNamedInEveryResult)
{
    scenario({sim("a", "A1", "[2]", "runtime"), sim("b", "B1", "[3]", "dfu")});
    const auto img = image(5000);
    const std::string original = readFile(img);
    ProgramOptions o;
    bool cut = false;
    o.interruptWhen = [&] {
        if (!cut && countLines(journal("a"), "DETACH") > 0) {
            fs::resize_file(img, 3000);
            cut = true;
        }
        return false;
    };

    const auto run = cli({"update", img.string(), "--all", "-d", kIds, "--json"}, o);

    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(cut);
    EXPECT_EQ(original, installed("a"));
    EXPECT_EQ(original, installed("b"));
    EXPECT_EQ(2, countLines(run.out, "{\"path\":"));
    const std::string named = "\"image_bytes\":5000,\"image_sha256\":\"" + std::string(kSha256Of5000) + "\"";
    EXPECT_EQ(std::string::npos, run.out.find("\"ok\":false")) << run.out;
    EXPECT_NE(run.out.find(named), run.out.rfind(named)) << run.out;
}

// --verify reads the image back where the device can upload it (in dfuIDLE after installing
// it); any other says why it was not verified, and stays OK.
TEST_P(VandrelCliTest, VerifyReadsTheImageBack)
{
    const std::string model = GetParam().name;
    const bool staysIdle = model == "StrictTolerant";
    const struct {
        const char* name;
        std::string keys;
        std::string verified;
        std::string words;
        int status = 0;
    } cases[] = {
        {"CanUpload", "", staysIdle ? "true" : "false",
         staysIdle ? "read back, the 3000 bytes sent" : "not verified: "},
        {"CannotUpload", ", \"canUpload\": false", "false",
         staysIdle ? "cannot upload (bitCanUpload is clear)" : "not verified: "},
        {"GivesBackOtherBytes", R"(, "requests": [{"bmRequestType": "0xA1", "bRequest": 2, "data": "00 01 02"}])",
         "false",
         staysIdle ? "installed, but the image read back differs at byte 0" : "not verified: ", staysIdle ? 74 : 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        scenario({sim("d", "D1", "[3]", "dfu", c.keys)});
        const auto img = image(3000);

        const auto json = cli({"update", img.string(), "-p", "1-3", "--verify", "--json"});
        EXPECT_EQ(c.status, json.status) << json.err;
        EXPECT_NE(std::string::npos, json.out.find("\"verified\":" + c.verified + ",")) << json.out;
        const auto text = cli({"update", img.string(), "-p", "1-3", "--verify"});
        EXPECT_NE(std::string::npos, text.out.find(c.words)) << text.out;
        if (staysIdle && c.keys.empty()) {
            EXPECT_EQ(2, countLines(journal("d"), "UPLOAD 0")) << journal("d"); // a read-back in each run
        }
    }
}

// wait-and-update counts each unit once: a device that restarts by itself after installing
// (here one without a serial number, so it cannot be known again by it) is not taken again;
// the next unit plugged into the same socket once the first is taken out is.
TEST_P(VandrelCliTest, WaitAndUpdateDoesNotTakeARestartedDeviceAgain)
{
    scenario({sim("first", "", "[2]", "dfu", ", \"arriveAtMs\": 300, \"leaveAtMs\": 4000"),
              sim("next", "N2", "[2]", "dfu", ", \"arriveAtMs\": 4200")});
    const auto img = image(2048);

    const auto run = cli({"wait-and-update", img.string(), "--count", "2", "-d", kIds});

    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(1, countLines(journal("first"), "MANIFEST")) << journal("first");
    EXPECT_EQ(readFile(img), installed("first"));
    EXPECT_EQ(readFile(img), installed("next"));
    EXPECT_EQ(1, countLines(run.out, "1-2 N2: OK")) << run.out;
}

// A device of other ids that arrives at a bench is named and left alone.
TEST_P(VandrelCliTest, WaitAndUpdateLeavesAForeignArrivalAlone)
{
    scenario({sim("psu", "PSU", "[2]", "dfu", ", \"arriveAtMs\": 200" + kForeign),
              sim("tw", "TW", "[3]", "runtime", ", \"arriveAtMs\": 400")});
    const auto img = image(1024);

    const auto run = cli({"wait-and-update", img.string(), "--count", "1", "--device=29ac:0010"});

    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(readFile(img), installed("tw"));
    EXPECT_EQ("", journal("psu"));
    EXPECT_NE(std::string::npos, run.err.find("1-2: 1209:7002 arrived, which --device does not name; left alone"))
        << run.err;
}

// A device stuck busy is bounded by --timeout, stopped between status polls, and reported.
TEST_P(VandrelCliTest, TimeoutBoundsAStuckDevice)
{
    scenario({sim("stuck", "ST", "[3]", "dfu", ", \"busyPolls\": 1000000, \"pollTimeout\": 10")});
    const auto img = image(1000);

    const auto run = cli({"update", img.string(), "-p", "1-3", "--timeout", "1", "--json"});

    EXPECT_EQ(74, run.status) << run.err;
    EXPECT_LT(run.elapsed, std::chrono::milliseconds(5000));
    EXPECT_NE(std::string::npos, run.out.find("\"result_name\":\"TIMED_OUT\"")) << run.out;
    EXPECT_FALSE(wasInstalled("stuck"));
}

// Device strings reach a terminal with their control characters escaped: a serial number
// cannot erase a line or forge a row.
TEST_P(VandrelCliTest, ControlCharactersInDeviceStringsAreEscaped)
{
    scenario({sim("d", "E\\u001b[2K\\rOK", "[3]", "dfu", ", \"errorAtBlock\": 0")});
    const auto img = image(100);

    const auto list = cli({"-l"});
    const auto run = cli({"update", img.string(), "-p", "1-3"});

    EXPECT_EQ(74, run.status);
    for (const auto* text : {&list.out, &run.out, &run.err}) {
        EXPECT_EQ(std::string::npos, text->find('\x1b')) << *text;
        EXPECT_EQ(std::string::npos, text->find('\r')) << *text;
    }
    EXPECT_NE(std::string::npos, run.out.find("1-3     E\\x1b[2K\\x0dOK  failed during the download")) << run.out;
    EXPECT_NE(std::string::npos, list.out.find("E\\x1b[2K\\x0dOK")) << list.out;
}

#ifndef _WIN32 // a pseudo-terminal of the test's own
// On a terminal the progress is drawn again in place, a line per device: a line longer than
// the terminal is wide would wrap and leave broken rows behind as the cursor goes back up by
// lines, so each is cut to the width (here a long failure on a terminal of 40 columns).
TEST_P(VandrelCliTest, ProgressLinesFitTheTerminal)
{
    scenario({sim("ok", "OK1", "[2]"), sim("bad", "BAD1", "[3]", "dfu", ", \"failManifest\": true")});
    const auto img = image(4096);
    const std::string scenarioFile = (m_dir / "scenario.json").string();
    const char* inherited = std::getenv("LD_LIBRARY_PATH");
    const std::string libraryPath = std::string(USBSIM_LIB_DIR) + (inherited ? std::string(":") + inherited : "");

    // Everything the child needs is made before the fork, which leaves it only system calls.
    const std::string imagePath = img.string(), scenarioVariable = "USBSIM_SCENARIO=" + scenarioFile,
                      libraryVariable = "LD_LIBRARY_PATH=" + libraryPath;
    const char* const argv[] = {"vandrel-cli", "update", imagePath.c_str(), "--all", "-d", kIds.c_str(), nullptr};
    std::vector<std::string> variables{scenarioVariable, libraryVariable};
    for (char** v = environ; *v; ++v)
        if (std::string_view(*v).rfind("USBSIM_SCENARIO=", 0) != 0 &&
            std::string_view(*v).rfind("LD_LIBRARY_PATH=", 0) != 0)
            variables.emplace_back(*v);
    std::vector<const char*> envp;
    for (const auto& v : variables)
        envp.push_back(v.c_str());
    envp.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 40;
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_NE(-1, child);
    if (child == 0) {
        // The table on standard output is no redraw: it goes elsewhere.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execve(VANDREL_CLI_PATH, const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
        _exit(127);
    }
    std::string drawn;
    char buffer[4096];
    for (;;) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 30000) <= 0)
            break; // a hung program is ended below
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO: the program closed the terminal's last descriptor
        drawn.append(buffer, static_cast<std::size_t>(n));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(terminal);

    // Each line the progress draws begins with CR and "erase to the end of the line".
    const std::string start = "\r\x1b[K";
    int lines = 0;
    bool failureShown = false;
    for (std::size_t at = drawn.find(start); at != std::string::npos; at = drawn.find(start, at + 1)) {
        const std::size_t from = at + start.size();
        const std::string line = drawn.substr(from, drawn.find_first_of("\r\n", from) - from);
        EXPECT_LE(line.size(), 39u) << line; // ASCII here: a byte per column
        failureShown = failureShown || line.rfind("1-3 BAD1  ", 0) == 0;
        ++lines;
    }
    EXPECT_GT(lines, 2) << drawn;
    EXPECT_TRUE(failureShown) << drawn;
}
#endif

#ifndef _WIN32 // /dev/full
// A standard output that cannot be written stops that stream only: every device is finished,
// standard error says so, and the status says the output was lost.
TEST_P(VandrelCliTest, UnwritableOutputDoesNotCutTheDevices)
{
    scenario({sim("a", "A1", "[2]", "runtime"), sim("b", "B1", "[3]", "dfu")});
    const auto img = image(4096);
    ProgramOptions o;
    o.stdoutFile.emplace("/dev/full");

    const auto run = cli({"update", img.string(), "--all", "-d", kIds, "--json"}, o);

    EXPECT_EQ(74, run.status) << run.err;
    EXPECT_EQ(readFile(img), installed("a"));
    EXPECT_EQ(readFile(img), installed("b"));
    EXPECT_EQ(1, countLines(run.err, "vandrel-cli: standard output cannot be written")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("1-2     A1      OK")) << run.err;
}
#endif

// A record a line can keep: --log appends a versioned JSON line per device and run, --events
// streams the steps, and --dry-run names what would be done without a request.
TEST_P(VandrelCliTest, LogEventsAndDryRun)
{
    scenario({sim("d", "D1", "[3]", "runtime")});
    const auto img = image(2048);
    const auto log = m_dir / "line.log";

    const auto dry = cli({"update", img.string(), "-S", "D1", "--dry-run"});
    EXPECT_EQ(0, dry.status) << dry.err;
    EXPECT_EQ("1-3  29ac:0010  runtime  D1: would be detached (DFU_DETACH), then written in DFU mode\n", dry.out);
    EXPECT_EQ("", journal("d"));

    const auto first = cli({"update", img.string(), "-S", "D1", "--log", log.string(), "--events"});
    const auto second = cli({"--log=" + log.string(), "update", img.string(), "-S", "D1"});
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ(0, second.status) << second.err;

    const std::string lines = readFile(log);
    EXPECT_EQ(2, countLines(lines, "{\"log_version\":1,\"time\":\"")) << lines;
    for (const char* field : {"\"tool\":\"vandrel-cli\",\"tool_version\":\"", "\"host\":\"", "\"path\":\"1-3\"",
                              "\"serial\":\"D1\"", "\"ok\":true", "\"id\":\"29ac:0010\",\"dfu_id\":\"29ac:0011\"",
                              "\"image_bytes\":2048,\"image_sha256\":\"", "\"verified\":null"})
        EXPECT_NE(std::string::npos, lines.find(field)) << field << "\n" << lines;
    std::string steps;
    std::istringstream in(first.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("{\"event\":", 0) == 0)
            steps += line.substr(10, line.find('"', 10) - 10) + " ";
    EXPECT_EQ("detached returned downloading downloading downloading manifesting installed ", steps) // 0, 50, 100 %
        << first.out;
    EXPECT_NE(std::string::npos, first.out.find("\"percent\":100")) << first.out;
}

// The command line as a Linux user writes it: options before or after the command,
// --opt=value, dfu-util's short options, and "-" for an image on standard input.
TEST_P(VandrelCliTest, CommandLineForms)
{
    const auto img = image(1500);
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool fromStandardInput;
    } cases[] = {
        {"OptionsFirst", {"-p", "1-3", "update", img.string()}, false},
        {"EqualsForm", {"update", "--path=1-3", img.string()}, false},
        {"DeviceIdsAttached", {"update", img.string(), "--all", "-d29ac:0011"}, false},
        {"StandardInput", {"update", "-", "-S", "D1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_dir / "d.bin");
        scenario({sim("d", "D1", "[3]")});
        ProgramOptions o;
#ifdef _WIN32
        if (c.fromStandardInput)
            continue; // program_run_windows gives no standard input
#endif
        if (c.fromStandardInput)
            o.stdinFile = img.string();

        const auto run = cli(c.args, o);

        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ(readFile(img), installed("d"));
    }
}

// A failed download names the state and status the device last reported, by DFU 1.1's
// names, so that a write error and an address error do not read alike.
TEST_P(VandrelCliTest, FailuresNameTheStatusTheDeviceReported)
{
    const struct {
        const char* name;
        std::string keys;
        std::string status;
    } cases[] = {
        {"WriteError", ", \"errorAtBlock\": 1", "errWRITE"},
        {"AddressError", ", \"capacity\": 1500", "errADDRESS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scenario({sim("d", "D1", "[3]", "dfu", c.keys)});
        const auto run = cli({"update", image(3000).string(), "-p", "1-3", "--json"});
        EXPECT_EQ(74, run.status) << run.err;
        EXPECT_NE(std::string::npos, run.out.find("\"dfu_status\":\"" + c.status + "\"")) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("(last reported state dfuERROR, status " + c.status + ")"))
            << run.out;
    }
}

// Serial numbers are the text the device sends (UTF-16), shown and matched as UTF-8, spaces
// and all; a C1 control among them is still escaped on a terminal.
TEST_P(VandrelCliTest, SerialNumbersAreUtf8Text)
{
    scenario({sim("d", "Prüfstand 7", "[3]"), sim("c1", "X\u009b2J", "[4]")});
    const auto img = image(1000);

    const auto list = cli({"list"});
    const auto json = cli({"list", "--json"});
    const auto run = cli({"update", img.string(), "-S", "Prüfstand 7", "--json"});

    EXPECT_NE(std::string::npos, list.out.find("  Prüfstand 7  ")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("  X\\u009b2J  ")) << list.out;
    EXPECT_NE(std::string::npos, json.out.find("\"serial\":\"Prüfstand 7\"")) << json.out;
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(readFile(img), installed("d"));
    EXPECT_NE(std::string::npos, run.out.find("\"serial\":\"Prüfstand 7\"")) << run.out;
}

TEST_P(VandrelCliTest, HelpAndVersion)
{
    scenario({});
    const auto help = cli({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.find("Usage:\n  vandrel-cli list [--json]\n"));
    EXPECT_NE(std::string::npos, help.out.find("  74   a device failed during the download, did not confirm"));
    const auto version = cli({"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(0u, version.out.find("vandrel-cli "));
}

INSTANTIATE_TEST_SUITE_P(Models, VandrelCliTest, ::testing::ValuesIn(kModels),
                         [](const auto& model) { return std::string(model.param.name); });

} // namespace

/*
 * Runs libtw's exported functions against a simulated USB bus and checks results, the caller's
 * handle variable, the libusb calls made and the trace text. Each test plugs its devices first,
 * then opens, reads and closes through one handle variable in the fixture. The fixture closes what
 * a test left open before the base class looks for leaks. Failures are provoked by faults set on
 * the bus or by the way the simulated device answers.
 */
#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libusb.h>

#include "bus_fixture.h"
#include "libtw.h"
#include "trace_capture.h"
#include "usbsim/devices/descriptors.h"
#include "usbsim/devices/tarnwell_device.h"

namespace {

using usbsim::TarnwellDevice;

// The zero fields print as 0x00 because their format pads to two digits; the length has no
// padding, so 9 prints as 0x9.
const std::string kRequestLine = "USB CTRL: Dir=In ReqType=0xc0, bReq=0x80, wValue=0x00, wIndex=0x00, bc=0x9\n";

// Makes a device whose identity the caller picks, so that tests can put devices on the bus that
// tw_open() must pass over.
std::shared_ptr<usbsim::Device> otherDevice(std::uint16_t vendor, std::uint16_t product)
{
    auto device = std::make_shared<usbsim::Device>();
    usbsim::DeviceDescriptorFields fields;
    fields.idVendor = vendor;
    fields.idProduct = product;
    device->deviceDescriptor = usbsim::deviceDescriptor(fields);
    device->configurations = {usbsim::ConfigBuilder(1).interface(0, 0, 0xFF, 0, 0).build()};
    return device;
}

// The debug level belongs to the whole process, so it is set to 0 before and after each test;
// otherwise one test's level would change the trace that the next one expects.
class TwDeviceTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        kdev_set_debug_level(0);
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body early, possibly with the device open. The handle
        // has to go back before BusTest::TearDown() asks for the leak report.
        if (handle)
            tw_close(&handle);
        kdev_set_debug_level(0);
        BusTest::TearDown();
    }

    // Plugs a Tarnwell device into the given port of bus 1. The returned pointer lets a test
    // change the device's answers, set faults on it or unplug it later.
    std::shared_ptr<TarnwellDevice> plugTarnwell(std::uint8_t port)
    {
        auto device = std::make_shared<TarnwellDevice>();
        bus().plug(device, 1, {port});
        return device;
    }

    // The port of the device that the open handle belongs to.
    int openedPort() const { return handle ? libusb_get_port_number(libusb_get_device(handle)) : -1; }

    libusb_device_handle* handle = nullptr;
    TraceCapture trace;
};

TEST_F(TwDeviceTest, OpenWithoutTarnwellDeviceGivesNotFound)
{
    bus().plug(otherDevice(0x046D, 0xC31C), 1, {1});
    bus().plug(otherDevice(0x29AC, 0x0002), 1, {2}); // Tarnwell's vendor, another product
    int stale = 0;
    // The address only serves as a value that is not NULL: it shows that tw_open() clears the
    // variable itself, even when it finds nothing.
    handle = reinterpret_cast<libusb_device_handle*>(&stale);
    EXPECT_EQ(TW_ERROR_NOT_FOUND, tw_open(&handle, 0));
    EXPECT_EQ(nullptr, handle);
    const auto calls = bus().calls();
    // Devices are told apart by their descriptors alone, so a device that does not match is never
    // opened.
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "libusb_open"));
}

TEST_F(TwDeviceTest, IndexCountsOnlyTarnwellDevicesInListOrder)
{
    bus().plug(otherDevice(0x046D, 0xC31C), 1, {1});
    plugTarnwell(2);
    bus().plug(otherDevice(0x29AC, 0x0002), 1, {3});
    bus().plug(otherDevice(0x1209, 0x0001), 1, {4});
    plugTarnwell(5);

    struct Row {
        int index;
        int expected;
        int port;
    };
    // libusb lists the devices that were there before it started in reverse port order.
    const Row rows[] = {
        {0, 0, 5},
        {1, 0, 2},
        {2, TW_ERROR_NOT_FOUND, -1},
        {-1, TW_ERROR_NOT_FOUND, -1},
        {INT_MIN, TW_ERROR_NOT_FOUND, -1},
        {INT_MAX, TW_ERROR_NOT_FOUND, -1},
    };
    // Index 0 gives port 5 and index 1 gives port 2, since the devices on ports 4, 3 and 1 are
    // passed over without being counted. Index 2 would need a third match. The closing lines suit
    // the failing rows too, because tw_close() returns 0 for a variable that holds NULL.
    for (const auto& row : rows) {
        const TableRow tableRow(std::to_string(row.index));
        EXPECT_EQ(row.expected, tw_open(&handle, row.index));
        EXPECT_EQ(row.port, openedPort());
        EXPECT_EQ(0, tw_close(&handle));
        EXPECT_EQ(nullptr, handle);
    }
}

TEST_F(TwDeviceTest, OpenClaimsInterfaceZeroAndCloseGivesEverythingBack)
{
    plugTarnwell(1);
    ASSERT_EQ(0, tw_open(&handle, 0));
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(std::set<int>{0}, usbsim::host().claimed(handle));
    // The device list is freed before tw_open() returns; the open handle does not depend on it.
    EXPECT_EQ(0u, usbsim::host().listCount());

    // With the log emptied here, it holds just the calls of tw_close(), and entry 0 is the
    // release.
    bus().clearLog();
    EXPECT_EQ(0, tw_close(&handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ((std::vector<std::string>{"libusb_release_interface", "libusb_close"}), bus().calls());
    // tw_close() discards the result of the release, so a failed one would show only in the log.
    EXPECT_EQ(0, bus().log()[0].result);
    EXPECT_EQ(0u, usbsim::host().handleCount());
}

TEST_F(TwDeviceTest, FailedOpenLeavesTheVariableAsItsContractSays)
{
    auto device = plugTarnwell(1);
    struct Row {
        const char* name;
        int listFault, openFault, claimFault;
        int expected;
        bool handleLeftOpen;
    };
    const Row rows[] = {
        {"ListFails", LIBUSB_ERROR_NO_MEM, 0, 0, LIBUSB_ERROR_NO_MEM, false},
        {"OpenFails", 0, LIBUSB_ERROR_ACCESS, 0, LIBUSB_ERROR_ACCESS, false},
        {"ClaimBusy", 0, 0, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY, true},
        {"DeviceLeftBeforeClaim", 0, 0, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE, true},
    };
    for (const auto& row : rows) {
        const TableRow tableRow(row.name);
        // Every row assigns all three faults, zeros included, so that the fault of the row before
        // does not stay in force.
        usbsim::host().enumerateFault = row.listFault;
        bus().faults(*device).open = row.openFault;
        bus().faults(*device).claim = row.claimFault;
        EXPECT_EQ(row.expected, tw_open(&handle, 0));
        EXPECT_EQ(row.handleLeftOpen, handle != nullptr);
        if (handle) {
            // After a failed claim the handle is open but holds no interface, and tw_close() must
            // still return 0 for it.
            EXPECT_TRUE(usbsim::host().claimed(handle).empty());
        }
        EXPECT_EQ(0u, usbsim::host().listCount());
        EXPECT_EQ(0, tw_close(&handle));
        EXPECT_EQ(nullptr, handle);
        EXPECT_EQ(0u, usbsim::host().handleCount());
    }
}

// Each tw_open() calls libusb_init() on the default context, so two opens log two calls while one
// context exists. No libusb_exit() may follow, as other handles in the process could still use
// that context.
TEST_F(TwDeviceTest, DefaultContextIsMadeOnceAndReused)
{
    plugTarnwell(1);
    ASSERT_EQ(0, tw_open(&handle, 0));
    libusb_context* const first = usbsim::host().defaultContext();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0, tw_close(&handle));
    ASSERT_EQ(0, tw_open(&handle, 0));
    EXPECT_EQ(first, usbsim::host().defaultContext());
    EXPECT_EQ(1u, usbsim::host().contextCount());
    const auto calls = bus().calls();
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "libusb_exit"));
    EXPECT_EQ(2, std::count(calls.begin(), calls.end(), "libusb_init"));
}

// One way for the device to answer the version request, and what kdev_get_ver() must make of it.
// The test counts replyLength as arrived bytes only when the answer is Data.
struct VersionCase {
    const char* name;
    TarnwellDevice::VersionAnswer answer;
    std::size_t replyLength;
    int expected;
    std::string errorLine; // empty on success
};

const VersionCase kVersionCases[] = {
    {"FullReply", TarnwellDevice::VersionAnswer::Data, 9, 0, ""},
    {"EightBytes", TarnwellDevice::VersionAnswer::Data, 8, TW_ERROR_SHORT_REPLY,
     "ERROR: libusb_control_transfer1: result != size\n"},
    {"NoBytes", TarnwellDevice::VersionAnswer::Data, 0, TW_ERROR_SHORT_REPLY,
     "ERROR: libusb_control_transfer1: result != size\n"},
    {"Stall", TarnwellDevice::VersionAnswer::Stall, 9, LIBUSB_ERROR_PIPE,
     "ERROR: libusb_control_transfer1 failed, status=-9\n"},
    {"Timeout", TarnwellDevice::VersionAnswer::Timeout, 9, LIBUSB_ERROR_TIMEOUT,
     "ERROR: libusb_control_transfer1 failed, status=-7\n"},
};

// Nine bytes fill one partial line: an extra space follows the eighth group, and (17 - 9) * 3 = 24
// spaces come before the text. Only 0x41 and 0x20 are printable, as 'A' and a space; the other
// seven show as dots.
const std::string kDumpOfVersion = "00000000 05 02 01 13 41 7f 20 ff  00 " + std::string(24, ' ') + "....A. ..\n\n";

// GoogleTest finds this function through the namespace of VersionCase and prints the row's name
// instead of its raw bytes.
void PrintTo(const VersionCase& c, std::ostream* out)
{
    *out << c.name;
}

class GetVersionTest : public TwDeviceTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(GetVersionTest, ResultBufferAndTraceFollowTheReply)
{
    const auto& c = GetParam();
    auto device = plugTarnwell(1);
    // 0x20 is the lowest printable value and 0x7F lies just above the highest, 0x7E, so the dump
    // shows both ends of that range.
    device->version = {0x05, 0x02, 0x01, 0x13, 0x41, 0x7F, 0x20, 0xFF, 0x00};
    device->versionAnswer = c.answer;
    device->replyLength = c.replyLength;
    ASSERT_EQ(0, tw_open(&handle, 0));

    // The level may change only the trace: result, request and buffer must be the same at each
    // one. Level -1 silences even the error line, and 2 writes no more than 1.
    for (const int level : {-1, 0, 1, 2}) {
        const TableRow tableRow(std::to_string(level));
        kdev_set_debug_level(level);
        bus().clearLog();
        // One byte longer than the block, and filled with a value that the reply does not contain,
        // so that a write past the ninth byte or past a short reply shows.
        std::array<unsigned char, 10> buffer;
        buffer.fill(0xEE);
        EXPECT_EQ(c.expected, kdev_get_ver(&handle, buffer.data()));

        const auto transfers = bus().transfers();
        ASSERT_EQ(1u, transfers.size());
        EXPECT_EQ(0xC0, transfers[0].setup.bmRequestType);
        EXPECT_EQ(0x80, transfers[0].setup.bRequest);
        EXPECT_EQ(0, transfers[0].setup.wValue);
        EXPECT_EQ(0, transfers[0].setup.wIndex);
        EXPECT_EQ(9, transfers[0].setup.wLength);
        EXPECT_EQ(300u, transfers[0].timeout);

        // The buffer holds what arrived and nothing past the nine bytes is touched.
        const std::size_t arrived = c.answer == TarnwellDevice::VersionAnswer::Data ? c.replyLength : 0;
        for (std::size_t i = 0; i < buffer.size(); ++i)
            EXPECT_EQ(i < arrived ? device->version[i] : 0xEE, buffer[i]) << "byte " << i;

        std::string expectedTrace;
        if (level >= 1)
            expectedTrace = kRequestLine + (c.expected == 0 ? kDumpOfVersion : c.errorLine);
        else if (level == 0)
            expectedTrace = c.errorLine;
        EXPECT_EQ(expectedTrace, trace.take());
        // A failed read leaves the handle open, and the caller still has to close it.
        EXPECT_NE(nullptr, handle);
    }
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Replies, GetVersionTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(TwDeviceTest, GetVersionFromDeviceThatLeftGivesNoDevice)
{
    auto device = plugTarnwell(1);
    ASSERT_EQ(0, tw_open(&handle, 0));
    // The device goes while its handle is open. The read then fails, but the handle must still be
    // closed, or the leak check would report it.
    bus().unplug(*device);
    unsigned char buffer[TW_VERSION_BLOCK_SIZE] = {};
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, kdev_get_ver(&handle, buffer));
    EXPECT_EQ("ERROR: libusb_control_transfer1 failed, status=-4\n", trace.take());
    EXPECT_EQ(0, tw_close(&handle));
    EXPECT_EQ(nullptr, handle);
}

TEST_F(TwDeviceTest, NullArgumentsGiveDefinedResults)
{
    plugTarnwell(1);
    unsigned char buffer[TW_VERSION_BLOCK_SIZE] = {};
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, tw_open(nullptr, 0));
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, kdev_get_ver(nullptr, buffer));
    // Here the address is valid but the variable still holds NULL. The device is opened only
    // further down, so that the missing buffer is then the sole reason for the refusal.
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, kdev_get_ver(&handle, buffer));
    EXPECT_EQ(0, tw_close(nullptr));
    EXPECT_EQ(0, tw_close(&handle));
    ASSERT_EQ(0, tw_open(&handle, 0));
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, kdev_get_ver(&handle, nullptr));
    // The arguments are checked before anything is traced or sent, so neither a transfer nor an
    // error line may appear.
    EXPECT_TRUE(bus().transfers().empty());
    EXPECT_EQ("", trace.take());
}

} // namespace

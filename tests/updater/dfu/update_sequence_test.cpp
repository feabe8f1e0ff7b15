#ifdef _WIN32
#include <windows.h>

#include "libtw/trace_capture_windows.h"
#endif

#include "dfu/update_sequence.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dfu/dfu_requests.h"
#include "dfu/image_download.h"
#include "engine_fixture.h"
#include "fake_dialog.h"
#include "usb/access_hint.h"
#include "usbsim/devices/descriptors.h"
#include "usbsim/devices/dfu_device.h"

using engine_test::dfuRequests;
using engine_test::ImageFile;
using engine_test::Request;
using usbsim::DfuDevice;
using usbsim::Reply;

namespace {

namespace dfu = usbsim::dfu;

constexpr std::uint8_t kBus = 3, kHubPort = 2, kPort = 5;
const usb_port_path kPortPath{.depth = 2, .numbers = {kHubPort, kPort}};

class UpdateSequenceTest : public engine_test::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        imageBytes = image.write(2500);
        dialog = withImage();
    }
    // A window whose edit box names an image that can be sent.
    FakeDialog withImage() const
    {
        FakeDialog fresh;
        fresh.editText = image.path();
        return fresh;
    }

    // Plugs the device on bus 3 behind hub port 2, port 5, and returns it as listed.
    libusb_device* plug(std::shared_ptr<usbsim::Device> device)
    {
        bus().plug(std::move(device), kBus, {kHubPort, kPort});
        enumerate();
        bus().clearLog();
        return listed(kBus, kPort);
    }
    // The device answers this to the given DFU request instead of itself.
    static void answer(usbsim::Device& device, std::uint8_t bRequest, Reply reply)
    {
        device.handler = [bRequest, reply](const usbsim::Setup& s,
                                           std::span<const std::uint8_t>) -> std::optional<Reply> {
            if ((s.bmRequestType == 0x21 || s.bmRequestType == 0xA1) && s.bRequest == bRequest)
                return reply;
            return std::nullopt;
        };
    }
    int callCount(const std::string& name) const
    {
        int n = 0;
        for (const auto& call : usbsim::bus().calls())
            n += call == name;
        return n;
    }
    // Every road that opened the device closes it; a claimed interface is released.
    void expectClosed(bool claimed)
    {
        EXPECT_EQ(1, callCount("libusb_close"));
        EXPECT_EQ(claimed ? 1 : 0, callCount("libusb_release_interface"));
    }

    ImageFile image;
    std::vector<std::uint8_t> imageBytes;
    FakeDialog dialog;
};

// Only lack of permission, which udev rules mend, is named on standard error, and at every
// attempt: each one is the user's own.
TEST_F(UpdateSequenceTest, DeviceThatCannotBeOpenedGetsNothingElse)
{
    const std::string hint = "vandrel: no permission to open USB device 29ac:0010 on bus 3, port 2.5 (3-2.5); " +
                             std::string(usb::accessRemedy()) + "\n";
    struct Case {
        int fault;
        std::string errors;
    };
    const Case cases[] = {
        {LIBUSB_ERROR_ACCESS, hint + hint},
        {LIBUSB_ERROR_BUSY, ""},
        {LIBUSB_ERROR_NO_DEVICE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        freshBus();
        auto device = std::make_shared<DfuDevice>();
        libusb_device* listedDevice = plug(device);
        bus().faults(*device).open = c.fault;

        // Vandrel's hints go to standard error, on Windows to the debugger output.
#ifdef _WIN32
        TraceCapture capture;
#else
        testing::internal::CaptureStderr();
#endif
        EXPECT_EQ(c.fault, update_device(dialog, listedDevice));
        EXPECT_EQ(c.fault, update_device(dialog, listedDevice));
#ifdef _WIN32
        EXPECT_EQ(c.errors, capture.take());
#else
        EXPECT_EQ(c.errors, testing::internal::GetCapturedStderr());
#endif

        EXPECT_EQ((std::vector<std::string>{"libusb_open", "libusb_open"}), bus().calls());
    }
}

TEST_F(UpdateSequenceTest, ApplicationStatesNoteBusAndWholePortPathThenDetach)
{
    for (std::uint8_t state : {dfu::appIDLE, dfu::appDETACH}) {
        SCOPED_TRACE(int(state));
        freshBus();
        auto device = std::make_shared<DfuDevice>();
        device->setState(state);
        FakeDialog fresh = withImage();

        EXPECT_EQ(0, update_device(fresh, plug(device)));

        EXPECT_EQ(kBus, fresh.pendingBus);
        EXPECT_EQ(kPortPath, fresh.pendingPort);
        // The runtime DFU interface is interface 1 of the application's configuration.
        EXPECT_EQ((std::vector<Request>{{dfu::GETSTATUS, 0, 6}, {dfu::DETACH, 1000, 0}}), dfuRequests());
        EXPECT_EQ(1, device->detachCount());
        EXPECT_EQ(1, fresh.exchanges); // the image is checked, though not yet sent
        EXPECT_TRUE(fresh.trace.empty());
        expectClosed(true);
    }
}

TEST_F(UpdateSequenceTest, FailedDetachStillLeavesTheDeviceAwaited)
{
    for (const Reply& reply : {Reply::stall(), Reply::timeout()}) {
        freshBus();
        auto device = std::make_shared<DfuDevice>();
        answer(*device, dfu::DETACH, reply);
        FakeDialog fresh = withImage();

        const int result = update_device(fresh, plug(device));

        EXPECT_EQ(reply.kind == Reply::Kind::Stall ? LIBUSB_ERROR_PIPE : LIBUSB_ERROR_TIMEOUT, result);
        EXPECT_EQ(kBus, fresh.pendingBus);
        EXPECT_EQ(kPortPath, fresh.pendingPort);
        expectClosed(true);
    }
}

TEST_F(UpdateSequenceTest, DfuIdleDownloadsTheEditBoxAsItStandsNow)
{
    ImageFile file;
    const auto bytes = file.write(2500);
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    dialog.imagePath = "stale.inc"; // the last exchange happened before the text changed
    dialog.editText = file.path();

    EXPECT_EQ(0, update_device(dialog, plug(device)));

    EXPECT_EQ(1, dialog.exchanges);
    EXPECT_EQ(file.path(), dialog.imagePath);
    EXPECT_EQ(bytes, device->image()); // three blocks of the descriptor's 1024 bytes
    EXPECT_EQ((Request{dfu::DNLOAD, 3, 0}), dfuRequests(dfu::DNLOAD).back());
    EXPECT_EQ(-1, dialog.pendingBus);
    expectClosed(true);
}

// A device that an earlier failure left in dfuERROR, or in the middle of a download, an upload
// or the end of an image, is brought back to dfuIDLE and then updated as from there.
TEST_F(UpdateSequenceTest, StuckDevicesAreBroughtBackThenUpdated)
{
    const struct {
        const char* name;
        std::uint8_t state;
        std::uint8_t request;
    } cases[] = {
        {"dfuERROR", dfu::dfuERROR, dfu::CLRSTATUS},
        {"dfuDNLOAD-IDLE", dfu::dfuDNLOAD_IDLE, dfu::ABORT},
        {"dfuUPLOAD-IDLE", dfu::dfuUPLOAD_IDLE, dfu::ABORT},
        {"dfuMANIFEST-SYNC", dfu::dfuMANIFEST_SYNC, dfu::ABORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshBus();
        auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
        device->setState(c.state);
        // The simulated device answers dfuMANIFEST-SYNC's first status request with dfuIDLE
        // already: that state is the device's word only.
        device->handler = [state = c.state, asked = false](
                              const usbsim::Setup& s, std::span<const std::uint8_t>) mutable -> std::optional<Reply> {
            if (s.bRequest != dfu::GETSTATUS || asked || state != dfu::dfuMANIFEST_SYNC)
                return std::nullopt;
            asked = true;
            return Reply::data({0, 0, 0, 0, state, 0});
        };
        FakeDialog fresh = withImage();

        EXPECT_EQ(0, update_device(fresh, plug(device)));

        const auto requests = dfuRequests();
        ASSERT_LE(3u, requests.size());
        EXPECT_EQ((std::vector<Request>{{dfu::GETSTATUS, 0, 6}, {c.request, 0, 0}, {dfu::GETSTATUS, 0, 6}}),
                  std::vector<Request>(requests.begin(), requests.begin() + 3));
        EXPECT_EQ(imageBytes, device->firmware);
        expectClosed(true);
    }
}

// States that are no leftover of a failure, and replies that name no state, are left as they
// are: nothing but the state request is sent.
TEST_F(UpdateSequenceTest, OtherStatesSendNothingButGetStatus)
{
    const struct {
        const char* name;
        std::uint8_t state;
        std::optional<Reply> reply;
        int result;
    } cases[] = {
        {"dfuMANIFEST-WAIT-RESET", dfu::dfuMANIFEST_WAIT_RESET, std::nullopt, 6},
        {"dfuDNBUSY", dfu::dfuIDLE, Reply::data({0, 0, 0, 0, dfu::dfuDNBUSY, 0}), 6},
        {"three-byte reply", dfu::dfuIDLE, Reply::data({0, 0, 0}), 3},
        {"three-byte reply of dfuERROR", dfu::dfuERROR, Reply::data({0, 0, 0}), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshBus();
        auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
        device->setState(c.state);
        if (c.reply)
            answer(*device, dfu::GETSTATUS, *c.reply);
        FakeDialog fresh = withImage();
        fresh.pendingBus = 7;

        EXPECT_EQ(c.result, update_device(fresh, plug(device)));

        EXPECT_EQ((std::vector<Request>{{dfu::GETSTATUS, 0, 6}}), dfuRequests());
        EXPECT_EQ(7, fresh.pendingBus);
        EXPECT_TRUE(fresh.trace.empty());
        expectClosed(true);
    }
}

// An image that cannot be sent stops the update before the device is opened: a device in its
// application is not detached for it. The download's error box says why.
TEST_F(UpdateSequenceTest, ImageThatCannotBeSentLeavesTheDeviceUntouched)
{
    const std::string missing = image.directory() + "/missing.inc";
    const std::string empty = image.directory() + "/empty.inc";
    {
        std::ofstream{empty};
    }
    const struct {
        std::string path;
        int error;
    } cases[] = {
#ifdef _WIN32 // the system's last-error codes
        {missing, ERROR_FILE_NOT_FOUND}, {empty, ERROR_HANDLE_EOF}, {image.directory(), ERROR_ACCESS_DENIED}
#else
        {missing, ENOENT}, {empty, EINVAL}, {image.directory(), EISDIR}
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (auto mode : {DfuDevice::Mode::Runtime, DfuDevice::Mode::Dfu}) {
            freshBus();
            auto device = std::make_shared<DfuDevice>(mode);
            FakeDialog fresh;
            fresh.editText = c.path;

            EXPECT_EQ(c.error, update_device(fresh, plug(device)));

            EXPECT_TRUE(bus().calls().empty());
            EXPECT_EQ(0, device->detachCount());
            EXPECT_EQ(-1, fresh.pendingBus);
            EXPECT_EQ((std::vector<std::string>{"cursor on", "disable Load Image", "disable Update Firmware",
                                                "error Input file open failed, Status=" + std::to_string(c.error),
                                                "cursor off", "enable Load Image", "enable Update Firmware"}),
                      fresh.trace);
        }
    }
}

TEST_F(UpdateSequenceTest, AlternateSettingZeroIsSelectedWhateverTheScanFound)
{
    DfuDevice::Identity identity;
    identity.runtimeInterface = 0;
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Runtime, identity);
    device->configurations = {usbsim::ConfigBuilder(1).interface(0, 0, 0xFF, 0, 0).dfuInterface(0, 1, 1, 1024).build()};
    device->detachReenumerates = false;

    EXPECT_EQ(0, update_device(dialog, plug(device)));

    const auto& log = bus().log();
    const auto alt = std::find_if(log.begin(), log.end(),
                                  [](const auto& e) { return e.call == "libusb_set_interface_alt_setting"; });
    ASSERT_NE(log.end(), alt);
    EXPECT_EQ(0, alt->arg);
    EXPECT_EQ(0, alt->arg2);
    EXPECT_EQ(1, device->detachCount());
}

TEST_F(UpdateSequenceTest, FailuresBeforeTheStatusEndTheRoad)
{
    struct Case {
        const char* name;
        int claim, altSetting;
        bool initialised;
        std::optional<Reply> status;
        int result;
        bool claimed;
    };
    const Case cases[] = {
        {"claim fails", LIBUSB_ERROR_BUSY, 0, true, std::nullopt, LIBUSB_ERROR_BUSY, false},
        {"alternate setting fails", 0, LIBUSB_ERROR_NO_DEVICE, true, std::nullopt, LIBUSB_ERROR_NO_DEVICE, true},
        {"not initialised", 0, 0, false, std::nullopt, DFU_ERROR_NOT_INITIALISED, true},
        {"status stalls", 0, 0, true, Reply::stall(), LIBUSB_ERROR_PIPE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshBus();
        dfu_init(c.initialised ? 5000 : -1);
        auto device = std::make_shared<DfuDevice>();
        if (c.status)
            answer(*device, dfu::GETSTATUS, *c.status);
        libusb_device* listedDevice = plug(device);
        bus().faults(*device).claim = c.claim;
        bus().faults(*device).altSetting = c.altSetting;
        FakeDialog fresh = withImage();

        EXPECT_EQ(c.result, update_device(fresh, listedDevice));

        EXPECT_EQ(c.status ? 1u : 0u, dfuRequests().size());
        EXPECT_EQ(-1, fresh.pendingBus);
        expectClosed(c.claimed);
    }
}

// An update started while another handle holds the DFU interface (a download under way, in
// dfuDNLOAD-IDLE) cannot claim it: the kernel refuses with LIBUSB_ERROR_BUSY. It sends
// nothing, releases nothing it did not claim, closes its own handle and leaves the other's
// claim standing.
TEST_F(UpdateSequenceTest, InterfaceHeldThroughAnotherHandleIsLeftAlone)
{
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    device->setState(dfu::dfuDNLOAD_IDLE);
    libusb_device* listedDevice = plug(device);
    libusb_device_handle* download = nullptr;
    ASSERT_EQ(0, libusb_open(listedDevice, &download));
    ASSERT_EQ(0, libusb_claim_interface(download, 0));
    bus().clearLog();

    EXPECT_EQ(LIBUSB_ERROR_BUSY, update_device(dialog, listedDevice));

    auto calls = bus().calls();
    std::erase_if(calls, [](const std::string& call) { return call.starts_with("libusb_get_config_descriptor"); });
    EXPECT_EQ((std::vector<std::string>{"libusb_open", "libusb_claim_interface", "libusb_close"}), calls);
    EXPECT_TRUE(bus().transfers().empty());
    EXPECT_EQ(-1, dialog.pendingBus);
    EXPECT_EQ(dfu::dfuDNLOAD_IDLE, device->state());
    EXPECT_EQ(0, libusb_release_interface(download, 0)); // the other claim stood
    libusb_close(download);
}

TEST_F(UpdateSequenceTest, NoTransferSizeNeverReachesTheDownload)
{
    DfuDevice::Identity identity;
    identity.transferSize = 0;
    for (auto mode : {DfuDevice::Mode::Dfu, DfuDevice::Mode::Runtime}) {
        freshBus();
        auto device = std::make_shared<DfuDevice>(mode, identity);
        FakeDialog fresh = withImage();

        const int result = update_device(fresh, plug(device));

        if (mode == DfuDevice::Mode::Dfu) {
            EXPECT_EQ(DFU_ERROR_NO_TRANSFER_SIZE, result);
            EXPECT_EQ((std::vector<Request>{{dfu::GETSTATUS, 0, 6}}), dfuRequests());
            EXPECT_TRUE(fresh.trace.empty()); // no download
        } else {
            EXPECT_EQ(0, result); // the DFU-mode descriptor may well name a transfer size
            EXPECT_EQ(1, device->detachCount());
        }
        expectClosed(true);
    }
}

TEST_F(UpdateSequenceTest, DeviceWithoutDfuInterfaceIsNotTouched)
{
    auto device = std::make_shared<usbsim::Device>();
    device->deviceDescriptor = usbsim::deviceDescriptor({});
    device->configurations = {usbsim::ConfigBuilder(1).interface(0, 0, 0x08, 0x06, 0x50).build()};

    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, update_device(dialog, plug(device)));

    EXPECT_TRUE(bus().transfers().empty());
    expectClosed(false);
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, update_device(dialog, nullptr));
}

} // namespace

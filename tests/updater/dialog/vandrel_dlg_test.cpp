/*
 * Runs the dialog's logic against a simulated USB bus, an in-memory window and a map-backed
 * settings file, checking start-up, tear-down, data exchange, error boxes and firmware downloads.
 * A test plugs devices and sets the platform's answers before makeDialog, which reads both at
 * once, then acts as the user and compares the view, the trace and the bus log. View and platform
 * write into the same trace, so one comparison covers the order of calls across both. Work posted
 * to the view runs at the next pump, which is how a test gets inside a running download.
 */
#include "dialog/vandrel_dlg.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "usbsim/devices/descriptors.h"
#include "usbsim/devices/dfu_device.h"

using dialog_test::DialogTest;
using engine_test::dfuRequests;
using engine_test::ImageFile;
using usbsim::DfuDevice;
namespace dfu = usbsim::dfu;

namespace {

using Strings = std::vector<std::string>;

// kPort is the last hop of the path {2, kPort}, so the device's port path reads "2.5", while
// lookups through listed() pass just the bus and this last port.
constexpr std::uint8_t kBus = 3, kPort = 5;

// A device whose single interface is of the HID class (0x03). It offers no DFU interface, so the
// dialog has to leave it out of the list.
std::shared_ptr<usbsim::Device> keyboard()
{
    auto device = std::make_shared<usbsim::Device>();
    device->deviceDescriptor = usbsim::deviceDescriptor({});
    device->configurations = {usbsim::ConfigBuilder(1).interface(0, 0, 0x03, 1, 1, 1).endpoint(0x81, 3, 8).build()};
    return device;
}

class VandrelDlgTest : public DialogTest {
protected:
    // Plugs the device on bus 3 at port path 2.5, makes the dialog, which lists it as its one
    // selected entry, and enumerates the bus for the test's own handles.
    libusb_device* plugAndList(std::shared_ptr<usbsim::Device> device)
    {
        // Plugged before the dialog exists, so that the enumeration at start-up finds it and no
        // arrival has to be notified.
        bus().plug(std::move(device), kBus, {2, kPort});
        makeDialog();
        enumerate();
        // Start-up and the enumeration above leave entries in the log and the trace; both are
        // emptied so that a test's checks see what its own steps caused.
        bus().clearLog();
        view.trace.clear();
        return view.list.device_at(0);
    }
};

TEST_F(VandrelDlgTest, StartUpRunsInItsOrder)
{
    platform.profile["GENERAL/FILENAME"] = "/srv/fw/image.inc";
    bus().plug(std::make_shared<DfuDevice>());
    makeDialog();
    // The first "edit <- " is the still empty path being shown before the settings are read. The
    // list is filled while that path is empty, so the button goes off even though a device is
    // selected, and comes on once the stored path arrives.
    EXPECT_EQ((Strings{"edit <- ", "icon", "settings path", "title Heliomar FW Updater v1.1.6", "register",
                       "list reset", "disable Update Firmware", "read GENERAL/FILENAME from /opt/vandrel/vandrel.ini",
                       "edit <- /srv/fw/image.inc", "enable Update Firmware"}),
              view.trace);
    EXPECT_EQ(dialog_test::FakePlatform::kIniPath, dialog->IniPath());
    EXPECT_NE(nullptr, dialog->UsbContext());
    // DialogTest::SetUp set the timeout to -1, so 5000 here can only come from the dialog's
    // start-up.
    EXPECT_EQ(5000, dfu_timeout);
}

TEST_F(VandrelDlgTest, OpensEmptyWithoutDevicesOrSettings)
{
    makeDialog();
    EXPECT_EQ("Heliomar FW Updater v1.1.6", view.title);
    EXPECT_EQ(0, view.list.count());
    EXPECT_EQ("", view.editText);
    // The view starts with both buttons enabled, so start-up must have switched "Update Firmware"
    // off itself and left "Load Image" alone.
    EXPECT_TRUE(view.loadImageEnabled);
    EXPECT_FALSE(view.updateFirmwareEnabled);
    EXPECT_TRUE(dialog->HasDeviceNotification());
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(VandrelDlgTest, RestoresThePathSelectsTheFirstDeviceAndStoresThePathAtClose)
{
    platform.profile["GENERAL/FILENAME"] = "/srv/fw/image.inc";
    bus().plug(keyboard(), 1, {1});
    bus().plug(std::make_shared<DfuDevice>(), 1, {2});
    bus().plug(std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu), 1, {3});
    makeDialog();
    // In libusb's order: the devices there before it started, in reverse port order.
    EXPECT_EQ((Strings{"Tarnwell Controller DFU 0x00A1", "Tarnwell Controller 0x00A1"}), view.list.labels());
    // Three devices are plugged and two are listed, the keyboard being skipped. Entry 0 is the one
    // in DFU mode on port 3, not the one on the lowest port.
    EXPECT_EQ(0, view.list.selected());
    EXPECT_EQ("/srv/fw/image.inc", view.editText);
    EXPECT_EQ("/srv/fw/image.inc", dialog->ImagePath());
    EXPECT_TRUE(view.updateFirmwareEnabled);

    view.editText = "/srv/fw/next.inc"; // no change notification: tear-down reads the box itself
    closeDialog();
    EXPECT_EQ("/srv/fw/next.inc", platform.profile["GENERAL/FILENAME"]);
}

TEST_F(VandrelDlgTest, ClosingWithAnEmptyPathStoresItEmpty)
{
    platform.profile["GENERAL/FILENAME"] = "/srv/fw/image.inc";
    bus().plug(std::make_shared<DfuDevice>());
    makeDialog();
    ASSERT_TRUE(view.updateFirmwareEnabled);
    typePath("");
    EXPECT_FALSE(view.updateFirmwareEnabled);
    typePath("x");
    EXPECT_TRUE(view.updateFirmwareEnabled);
    EXPECT_EQ("x", dialog->ImagePath());
    typePath("");
    closeDialog();
    // The key held a path at the start, so an empty value shows that closing wrote over it and did
    // not skip the write because there was nothing to store.
    EXPECT_EQ("", platform.profile.at("GENERAL/FILENAME"));

    view.trace.clear();
    // The platform outlives the dialog, so the second dialog reads back what the first one stored.
    // A device is still listed, hence it is the empty path that keeps the button off.
    makeDialog();
    EXPECT_EQ("", view.editText);
    EXPECT_FALSE(view.updateFirmwareEnabled);
}

// The entries' references go back before the context closes, and the notification, which
// watches the context, is withdrawn before it.
TEST_F(VandrelDlgTest, TearDownRunsInItsOrderAndOnce)
{
    bus().plug(std::make_shared<DfuDevice>());
    makeDialog();
    libusb_device* listed = view.list.device_at(0);
    ASSERT_NE(nullptr, listed);
    view.editText = "/srv/fw/image.inc";
    view.trace.clear();
    // exits() counts over the whole call log, so the checks below compare against this starting
    // value.
    const int exitsBefore = exits();

    dialog->OnDestroy();

    // The fake registration looks for libusb_exit in the log when it is destroyed and would write
    // "notification withdrawn after libusb_exit" if the context had gone first. The plain text
    // therefore proves the order.
    EXPECT_EQ((Strings{"write GENERAL/FILENAME=/srv/fw/image.inc to /opt/vandrel/vandrel.ini", "list reset",
                       "notification withdrawn"}),
              view.trace);
    EXPECT_EQ(exitsBefore + 1, exits());
    EXPECT_EQ(nullptr, dialog->UsbContext());
    EXPECT_FALSE(dialog->HasDeviceNotification());
    // A second call must do nothing: closeDialog calls OnDestroy again at the end of this test,
    // and a repeat would write the settings twice or close a context already gone.
    dialog->OnDestroy();
    EXPECT_EQ(3u, view.trace.size());
    EXPECT_EQ(exitsBefore + 1, exits());
}

TEST_F(VandrelDlgTest, FailedLibusbStartShowsItsBoxAndGoesOnWithoutAContext)
{
    usbsim::host().initFault = LIBUSB_ERROR_OTHER;
    bus().plug(std::make_shared<DfuDevice>());
    const int exitsBefore = exits();
    makeDialog();
    ASSERT_EQ(1u, view.boxes.size());
    // LIBUSB_ERROR_OTHER is -99, shown unchanged. The rest of start-up still runs, which is why
    // the title is set below, but without a context the plugged device is not listed.
    EXPECT_EQ("ERROR | Cannot initialize libusb, Status=-99", view.boxes[0].shown);
    EXPECT_EQ(nullptr, dialog->UsbContext());
    EXPECT_EQ(0, view.list.count());
    EXPECT_FALSE(dialog->HasDeviceNotification());
    EXPECT_EQ("Heliomar FW Updater v1.1.6", view.title);
    closeDialog();
    EXPECT_EQ(exitsBefore, exits()); // no context was opened, so none is closed
    // The fault is a setting of the simulated host, not of this dialog, so closing the dialog does
    // not clear it.
    usbsim::host().initFault = 0;
}

TEST_F(VandrelDlgTest, FailedRegistrationShowsItsBoxAndTheListStaysAsItWas)
{
    platform.registrationFault = LIBUSB_ERROR_NOT_SUPPORTED;
    bus().plug(std::make_shared<DfuDevice>(), 1, {1});
    makeDialog();
    // The first list does not depend on the registration: the device plugged beforehand is there
    // although the registration failed.
    EXPECT_EQ(1, view.list.count());
    ASSERT_EQ(1u, view.boxes.size());
    EXPECT_EQ("ERROR | Error registering for device notification, Status=-12", view.boxes[0].shown);
    EXPECT_FALSE(dialog->HasDeviceNotification());

    const int before = enumerations();
    bus().plug(std::make_shared<DfuDevice>(), 1, {2});
    // With the registration refused, the fake platform has no one to tell, so the second device
    // causes neither an enumeration nor a new entry.
    platform.notify(DeviceChange::Arrived);
    EXPECT_EQ(before, enumerations());
    EXPECT_EQ(1, view.list.count());
    EXPECT_EQ(1u, view.boxes.size());
}

TEST_F(VandrelDlgTest, UpdateFirmwareNeedsAnEntryAndAPath)
{
    bus().plug(std::make_shared<DfuDevice>());
    makeDialog();
    const struct {
        bool selected;
        const char* typed;
        bool enabled;
    } cases[] = {{true, "x", true}, {true, "", false}, {false, "image.inc", false}, {false, "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.selected ? " selected" : " none selected"));
        // Selecting has no handler, so it comes before typePath, whose change handler works out
        // the button anew. The other way round, the check would see the state for the previous
        // row's selection.
        view.list.select(c.selected ? 0 : -1);
        typePath(c.typed);
        EXPECT_EQ(c.typed, dialog->ImagePath());
        EXPECT_EQ(c.enabled, view.updateFirmwareEnabled);
    }
}

TEST_F(VandrelDlgTest, ExchangeCopiesEitherWay)
{
    makeDialog();
    typePath("first.inc");
    view.editText = "typed.inc"; // changed, but not exchanged yet
    EXPECT_EQ("first.inc", dialog->ImagePath());

    // False copies the dialog's path into the box, overwriting the text typed there; true copies
    // the box into the dialog. The text is typed again in between because the first exchange wiped
    // it.
    EXPECT_TRUE(dialog->UpdateData(false));
    EXPECT_EQ("first.inc", view.editText);
    view.editText = "typed.inc";
    EXPECT_TRUE(dialog->UpdateData(true));
    EXPECT_EQ("typed.inc", dialog->ImagePath());
}

TEST_F(VandrelDlgTest, ErrorBoxShowsTextAndStatusOrErrno)
{
    makeDialog();
    const struct {
        int status;
        int errnoValue;
        // A status other than zero is shown as it is, and zero falls back to errno: {0, EACCES}
        // shows 13, while {-7, EACCES} shows -7 and ignores errno.
        const char* shown;
    } cases[] = {{2, 0, "ERROR | Input file open failed, Status=2"},
                 {0, EACCES, "ERROR | Input file open failed, Status=13"},
                 {-7, EACCES, "ERROR | Input file open failed, Status=-7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        view.boxes.clear();
        // Set directly before the call, since library calls in between may change errno.
        errno = c.errnoValue;
        dialog->ShowError("Input file open failed", c.status);
        ASSERT_EQ(1u, view.boxes.size());
        EXPECT_EQ(c.shown, view.boxes[0].shown);
    }
}

TEST_F(VandrelDlgTest, LoadImageFillsTheEditBoxOrChangesNothing)
{
    makeDialog();
    typePath("/old.inc");
    view.trace.clear();

    view.fileChoice = std::nullopt; // cancelled
    clickLoadImage();
    // A cancel ends here: there is no "edit <-" entry and no button change in the trace, so
    // neither the box nor the stored path was touched.
    EXPECT_EQ((Strings{"cursor on", "file dialog"}), view.trace);
    EXPECT_EQ("/old.inc", view.editText);
    EXPECT_EQ("/old.inc", dialog->ImagePath());
    EXPECT_FALSE(view.updateFirmwareEnabled);

    // With no device listed the button stays off.
    view.fileChoice = "/tmp/fresh.inc";
    clickLoadImage();
    EXPECT_EQ("/tmp/fresh.inc", view.editText);
    EXPECT_EQ("/tmp/fresh.inc", dialog->ImagePath());
    EXPECT_FALSE(view.updateFirmwareEnabled);

    bus().plug(std::make_shared<DfuDevice>());
    // The rebuilt list selects its first entry and a path is already set, so both conditions of
    // the button hold from here on.
    platform.notify(DeviceChange::Arrived);
    view.fileChoice = "/tmp/other.inc";
    clickLoadImage();
    EXPECT_EQ("/tmp/other.inc", dialog->ImagePath());
    EXPECT_TRUE(view.updateFirmwareEnabled);
}

TEST_F(VandrelDlgTest, DownloadImageDrivesTheWindow)
{
    ImageFile file;
    const auto bytes = file.write(160);
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    device->busyPolls = 2;
    plugAndList(device);
    // DownloadImage works on an interface that is already open and claimed, so the test does here
    // what UpdateDevice does on the normal road. The log is cleared afterwards to keep this
    // preparation out of the transfers examined below.
    const engine_test::ClaimedInterface claimed{listed(kBus, kPort), 0};
    bus().clearLog();
    // Optionals, so that a pump that never ran leaves them empty and fails the comparisons, where
    // a plain false could pass unnoticed.
    std::optional<bool> loadDuring, updateDuring, busyDuring;
    // The pump takes the posted work out before running it, so this samples the window once, at
    // the first pump inside the download.
    view.posted.push_back([&] {
        loadDuring = view.loadImageEnabled;
        updateDuring = view.updateFirmwareEnabled;
        busyDuring = view.waitCursor;
    });

    EXPECT_EQ(0, dialog->DownloadImage(file.path(), claimed.dif(), 64));

    EXPECT_EQ(bytes, device->image());
    EXPECT_EQ(std::optional(false), loadDuring);
    EXPECT_EQ(std::optional(false), updateDuring);
    EXPECT_EQ(std::optional(true), busyDuring);
    EXPECT_TRUE(view.loadImageEnabled);
    EXPECT_TRUE(view.updateFirmwareEnabled);
    EXPECT_FALSE(view.waitCursor);
    EXPECT_EQ(0, view.progressLow);
    EXPECT_EQ(2, view.progressHigh);
    EXPECT_EQ(2, view.progressPos);
    EXPECT_EQ(3, view.pumps);

    // Status polls of one block are at least 10 ms apart; the first follows the block at once.
    const auto log = bus().transfers();
    // Looks at neighbouring pairs, hence the start at 1. A poll that follows a block has that
    // DNLOAD before it, not another GETSTATUS, and so is not held to the 10 ms.
    for (std::size_t i = 1; i < log.size(); ++i) {
        if (log[i].setup.bRequest == dfu::GETSTATUS && log[i - 1].setup.bRequest == dfu::GETSTATUS) {
            EXPECT_GE(log[i].when - log[i - 1].when, std::chrono::milliseconds(10)) << "request " << i;
        }
    }
    // Two blocks, each busy twice, then the device installs the image and confirms it.
    EXPECT_EQ(11u, dfuRequests(dfu::GETSTATUS).size());
}

TEST_F(VandrelDlgTest, MissingFileBoxComesWhileTheButtonsAreOff)
{
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    plugAndList(device);
    const engine_test::ClaimedInterface claimed{listed(kBus, kPort), 0};
    bus().clearLog();
    ImageFile file; // its directory exists, the file does not

    // The open error comes back as the result, the same number that the box shows.
    EXPECT_EQ(ENOENT, dialog->DownloadImage(file.path(), claimed.dif(), 64));

    ASSERT_EQ(1u, view.boxes.size());
    EXPECT_EQ("ERROR | Input file open failed, Status=" + std::to_string(ENOENT), view.boxes[0].shown);
    // The view copies the button states into the box record when the box appears, so these two
    // values show the buttons during the box and the two below show them after the return.
    EXPECT_FALSE(view.boxes[0].loadImageEnabled);
    EXPECT_FALSE(view.boxes[0].updateFirmwareEnabled);
    EXPECT_TRUE(view.loadImageEnabled);
    EXPECT_TRUE(view.updateFirmwareEnabled);
    // The file is opened before the first request is sent, so a missing image leaves the device
    // untouched.
    EXPECT_TRUE(bus().transfers().empty());
}

TEST_F(VandrelDlgTest, UpdateClickDetachesAndLeavesTheBusyPointerOn)
{
    auto device = std::make_shared<DfuDevice>();
    device->detachReenumerates = false; // stays away: nothing resumes it
    plugAndList(device);
    ImageFile file;
    file.write(64);
    typePath(file.path());
    view.SetProgressRange(0, 1);
    view.SetProgressPos(1); // the full bar of the update before

    clickUpdateFirmware();

    EXPECT_EQ(0, view.progressPos); // empty while the device is away: nothing is done yet
    EXPECT_EQ(1, device->detachCount());
    EXPECT_EQ(kBus, dialog->PendingBus());
    // The whole port path is kept, "2.5" and not just 5, because devices behind different hubs can
    // share a last port number.
    EXPECT_EQ("2." + std::to_string(kPort), dialog->PendingPort().text());
    EXPECT_TRUE(view.waitCursor); // the detach road never turns it off: the window's loop does
}

TEST_F(VandrelDlgTest, DfuIdleDownloadsTheEditBoxTextOfNow)
{
    // The sizes differ, 10 and 3000 bytes, so the image the device receives tells which of the two
    // paths was used.
    ImageFile before, now;
    before.write(10);
    const auto bytes = now.write(3000);
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    libusb_device* listedDevice = plugAndList(device);
    typePath(before.path());
    // UpdateDevice is called directly, without the click handler, so it has to read the box
    // itself; otherwise the older path from typePath would be sent.
    view.editText = now.path(); // no exchange follows this change

    EXPECT_EQ(0, dialog->UpdateDevice(listedDevice));

    EXPECT_EQ(bytes, device->image());
    EXPECT_EQ(now.path(), dialog->ImagePath());
    // A device already in DFU mode is downloaded to at once and not detached, so there is no
    // return to wait for.
    EXPECT_EQ(-1, dialog->PendingBus());
}

// Between blocks the pump lets other handlers run: a rebuilt device list turns "Update
// Firmware" back on, and a click on it starts a nested update of the device under download.
// Its own handle cannot claim the interface that the download holds (LIBUSB_ERROR_BUSY, as
// the kernel answers), so it sends nothing, releases nothing and closes its handle, and the
// download goes on.
TEST_F(VandrelDlgTest, NestedRefreshAndUpdateRunInsideTheDownload)
{
    ImageFile file;
    const auto bytes = file.write(3 * 1024);
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    libusb_device* listedDevice = plugAndList(device);
    typePath(file.path());
    std::optional<bool> enabledByRefresh;
    std::vector<usbsim::LogEntry> nested;
    // The refresh must come first: the download has switched the button off, and
    // clickUpdateFirmware ignores a disabled button.
    view.posted.push_back([&] {
        (void)dialog->RefreshDeviceList();
        enabledByRefresh = view.updateFirmwareEnabled;
        // Taken after the refresh, so the copied slice of the log holds the click's calls and not
        // those of the enumeration.
        const auto before = bus().log().size();
        clickUpdateFirmware();
        nested.assign(bus().log().begin() + std::ptrdiff_t(before), bus().log().end());
    });

    EXPECT_EQ(0, dialog->UpdateDevice(listedDevice));

    EXPECT_EQ(std::optional(true), enabledByRefresh);
    // Without a result it counts every call of that name, with one just the calls that returned
    // it. The two claim checks below together say that there was a single attempt and that it
    // failed.
    const auto count = [&](const std::string& call, std::optional<int> result = std::nullopt) {
        return std::count_if(nested.begin(), nested.end(), [&](const usbsim::LogEntry& e) {
            return e.call == call && (!result || e.result == *result);
        });
    };
    EXPECT_EQ(1, count("libusb_open", 0));
    EXPECT_EQ(1, count("libusb_claim_interface", LIBUSB_ERROR_BUSY));
    EXPECT_EQ(1, count("libusb_claim_interface"));
    EXPECT_EQ(0, count("libusb_release_interface"));
    EXPECT_EQ(0, count("libusb_control_transfer"));
    EXPECT_EQ(1, count("libusb_close"));
    EXPECT_EQ(bytes, device->image());
    EXPECT_TRUE(device->imageComplete());
    // Three blocks of 1024 bytes plus the empty DNLOAD that ends a DFU transfer. The nested update
    // adds none.
    EXPECT_EQ(4u, dfuRequests(dfu::DNLOAD).size());
    EXPECT_TRUE(dfuRequests(dfu::DETACH).empty());
    EXPECT_FALSE(view.waitCursor);
}

TEST_F(VandrelDlgTest, ClickWithNoEntryReachesNoDevice)
{
    makeDialog();
    typePath("image.inc");
    // Set by hand because clickUpdateFirmware would otherwise do nothing and the handler's own
    // check for a selected entry would never run.
    view.updateFirmwareEnabled = true; // as a download leaves it, whatever is listed
    bus().clearLog();

    clickUpdateFirmware();

    EXPECT_TRUE(bus().log().empty());
    // The click itself puts the button right: with no entry selected it goes off, although a path
    // is typed in.
    EXPECT_FALSE(view.updateFirmwareEnabled);
    EXPECT_FALSE(view.waitCursor);
}

} // namespace

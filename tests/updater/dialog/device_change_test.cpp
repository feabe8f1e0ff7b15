#include <algorithm>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "discovery/port_path.h"
#include "usbsim/devices/descriptors.h"
#include "usbsim/devices/dfu_device.h"

using dialog_test::DialogTest;
using engine_test::ImageFile;
using usbsim::DfuDevice;

namespace {

// Arrivals and removals come from the test, as the system would deliver them once the bus
// has changed.
class DeviceChangeTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        m_bytes = m_image.write(2500);
    }
    // Makes the dialog with the image path typed in.
    void open()
    {
        makeDialog();
        typePath(m_image.path());
    }
    // A device left and came back, as the system reports a re-enumeration.
    void notifyReturn()
    {
        platform.notify(DeviceChange::Left);
        platform.notify(DeviceChange::Arrived);
    }
    // A run-time device that stays on the bus after DFU_DETACH until the test moves it.
    static std::shared_ptr<DfuDevice> stayingRuntime()
    {
        auto device = std::make_shared<DfuDevice>();
        device->detachReenumerates = false;
        return device;
    }

    ImageFile m_image;
    std::vector<std::uint8_t> m_bytes;
};

} // namespace

// The road of a typical update: the device runs its application, is detached, comes back in
// DFU mode on the same bus and port path, and the update goes on by itself.
TEST_F(DeviceChangeTest, DetachedDeviceReturnsAndIsUpdated)
{
    auto device = std::make_shared<DfuDevice>();
    device->busyPolls = 1;
    bus().plug(device, 1, {4, 3});
    open();
    ASSERT_EQ(1, view.list.count());
    update("4.3");
    EXPECT_EQ(1, device->detachCount());
    EXPECT_EQ(1, dialog->PendingBus());
    EXPECT_EQ("4.3", dialog->PendingPort().text());

    notifyReturn();

    EXPECT_EQ(-1, dialog->PendingBus());
    EXPECT_EQ(m_bytes, device->image());
    EXPECT_TRUE(device->imageComplete());
    EXPECT_EQ((std::vector<std::string>{"Tarnwell Controller DFU 0x00A1"}), view.list.labels());
    EXPECT_TRUE(view.loadImageEnabled);
    EXPECT_TRUE(view.updateFirmwareEnabled);
    EXPECT_FALSE(view.waitCursor);
    EXPECT_TRUE(view.boxes.empty());
    // Nothing is awaited afterwards: the device leaving and coming back starts nothing.
    const long blocks = device->blocksReceived();
    bus().reenumerate(*device);
    notifyReturn();
    EXPECT_EQ(blocks, device->blocksReceived());
}

TEST_F(DeviceChangeTest, UnrelatedArrivalRebuildsTheListAndSelectsTheFirstEntry)
{
    bus().plug(std::make_shared<DfuDevice>(), 1, {1});
    bus().plug(std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu), 1, {2});
    open();
    view.list.select(1);
    bus().clearLog();
    const int before = enumerations();
    auto mouse = std::make_shared<usbsim::Device>();
    mouse->deviceDescriptor = usbsim::deviceDescriptor({});
    mouse->configurations = {usbsim::ConfigBuilder(1).interface(0, 0, 3, 1, 2, 1).endpoint(0x81, 3, 4).build()};
    bus().plug(mouse, 1, {5});

    platform.notify(DeviceChange::Arrived);

    EXPECT_EQ(before + 1, enumerations());
    EXPECT_EQ(0, view.list.selected());
    EXPECT_EQ(2, view.list.count());
    const auto transfers = bus().transfers();
    EXPECT_TRUE(std::none_of(transfers.begin(), transfers.end(), [](const auto& t) {
        return t.setup.bmRequestType == 0x21 || t.setup.bmRequestType == 0xA1; // no DFU request
    }));
}

// An arrival and a removal are handled alike: each rebuilds the list once. (Which system
// notifications count as either is the view's filter: see CVandrelDlg::OnDeviceChange.)
TEST_F(DeviceChangeTest, ArrivalsAndRemovalsEachRebuildTheListOnce)
{
    auto device = std::make_shared<DfuDevice>();
    bus().plug(device, 1, {1});
    open();
    const int before = enumerations();
    bus().unplug(*device);
    platform.notify(DeviceChange::Left);
    EXPECT_EQ(before + 1, enumerations());
    EXPECT_EQ(0, view.list.count());
    EXPECT_FALSE(view.updateFirmwareEnabled);
    bus().plug(device, 1, {1});
    platform.notify(DeviceChange::Arrived);
    EXPECT_EQ(before + 2, enumerations());
    EXPECT_EQ(1, view.list.count());
    EXPECT_TRUE(view.updateFirmwareEnabled);
}

TEST_F(DeviceChangeTest, RemovalOfTheAwaitedDeviceKeepsItAwaited)
{
    auto runtime = stayingRuntime();
    bus().plug(runtime, 1, {3});
    open();
    update("3");
    ASSERT_EQ(1, dialog->PendingBus());
    bus().unplug(*runtime);
    platform.notify(DeviceChange::Left);
    EXPECT_EQ(0, view.list.count());
    EXPECT_EQ(1, dialog->PendingBus());

    auto back = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(back, 1, {3});
    platform.notify(DeviceChange::Arrived);
    EXPECT_EQ(-1, dialog->PendingBus());
    EXPECT_EQ(m_bytes, back->image());
}

// Devices on equal port numbers behind different hubs are told apart: only the device that
// comes back on the detached one's bus and whole port path is resumed.
TEST_F(DeviceChangeTest, OnlyTheDeviceOnTheAwaitedPortPathIsResumed)
{
    auto runtime = stayingRuntime();
    bus().plug(runtime, 1, {1, 3});
    DfuDevice::Identity otherMaker;
    otherMaker.idVendor = 0x1209;
    otherMaker.manufacturer = "Othermaker";
    auto other = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu, otherMaker); // in DFU mode already
    bus().plug(other, 1, {2, 3});
    open();
    update("1.3");
    ASSERT_EQ("1.3", dialog->PendingPort().text());

    // While the detached device is away, one in DFU mode arrives on port 3 of a third hub:
    // not the awaited one either.
    bus().unplug(*runtime);
    platform.notify(DeviceChange::Left);
    ASSERT_EQ(1, view.list.count());
    auto stranger = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu, otherMaker);
    bus().plug(stranger, 1, {7, 3});
    platform.notify(DeviceChange::Arrived);
    ASSERT_EQ(2, view.list.count());
    EXPECT_EQ(1, dialog->PendingBus());

    auto back = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(back, 1, {1, 3});
    platform.notify(DeviceChange::Arrived);
    EXPECT_EQ(-1, dialog->PendingBus());
    EXPECT_EQ(m_bytes, back->image());
    EXPECT_EQ(0, other->blocksReceived());
    EXPECT_EQ(0, stranger->blocksReceived());
    EXPECT_EQ(entryAt("1.3"), view.list.selected());
}

TEST_F(DeviceChangeTest, AResumedUpdateThatDetachesAgainIsNotAwaited)
{
    auto runtime = stayingRuntime();
    bus().plug(runtime, 1, {3});
    auto other = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(other, 1, {4});
    open();
    update("3");
    ASSERT_EQ(1, runtime->detachCount());
    // Another device leaves while the detached one still runs its application: it is found
    // at once, detached again, and no longer awaited.
    bus().unplug(*other);
    platform.notify(DeviceChange::Left);
    EXPECT_EQ(2, runtime->detachCount());
    EXPECT_EQ(-1, dialog->PendingBus());
    bus().unplug(*runtime);
    platform.notify(DeviceChange::Left);
    auto back = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(back, 1, {3});
    platform.notify(DeviceChange::Arrived);
    EXPECT_EQ(0, back->blocksReceived());
}

TEST_F(DeviceChangeTest, OnlyTheLastDetachedDeviceIsAwaited)
{
    auto a = stayingRuntime();
    auto b = stayingRuntime();
    bus().plug(a, 1, {1});
    bus().plug(b, 1, {2});
    open();
    update("1");
    update("2");
    EXPECT_EQ("2", dialog->PendingPort().text());
    bus().unplug(*b);
    platform.notify(DeviceChange::Left);
    bus().unplug(*a);
    platform.notify(DeviceChange::Left);
    auto aBack = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(aBack, 1, {1});
    platform.notify(DeviceChange::Arrived);
    EXPECT_EQ(0, aBack->blocksReceived());
    EXPECT_EQ("2", dialog->PendingPort().text());

    auto bBack = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(bBack, 1, {2});
    platform.notify(DeviceChange::Arrived);
    EXPECT_EQ(-1, dialog->PendingBus());
    EXPECT_EQ(m_bytes, bBack->image());
}

// During a resumed download the pump lets a notification in; the pending device is still
// awaited then, so the nested handler finds it and starts the sequence once more, which
// cannot claim the interface the download holds. Both handlers clear the marker.
TEST_F(DeviceChangeTest, NotificationDuringAResumedDownloadNestsHarmlessly)
{
    auto device = std::make_shared<DfuDevice>();
    bus().plug(device, 1, {4, 3});
    open();
    update("4.3");
    ASSERT_EQ(1, dialog->PendingBus());
    int nestedPending = 0;
    view.posted.push_back([&] {
        platform.notify(DeviceChange::Arrived);
        nestedPending = dialog->PendingBus();
    });

    notifyReturn();

    EXPECT_EQ(-1, nestedPending);
    EXPECT_EQ(-1, dialog->PendingBus());
    EXPECT_EQ(m_bytes, device->image());
    EXPECT_TRUE(device->imageComplete());
    EXPECT_EQ(1, device->detachCount());
}

#include <algorithm>
#include <fstream>

#include <QLineEdit>

#include "dialog_fixture.h"
#include "discovery/port_path.h"
#include "platform/device_notification.h"
#include "ui/wait_cursor.h"
#include "usbsim/devices/descriptors.h"
#include "usbsim/devices/dfu_device.h"

using dialog_test::DialogTest;
using usbsim::DfuDevice;
namespace dfu = usbsim::dfu;

namespace {

class DeviceChangeTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        m_image = std::string(::testing::TempDir()) + "device_change_image.inc";
        m_bytes.resize(2500);
        for (std::size_t i = 0; i < m_bytes.size(); ++i)
            m_bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        std::ofstream(m_image, std::ios::binary)
            .write(reinterpret_cast<const char*>(m_bytes.data()), static_cast<std::streamsize>(m_bytes.size()));
    }
    void TearDown() override
    {
        DialogTest::TearDown();
        std::remove(m_image.c_str());
    }
    // Makes the dialog with the image path typed in.
    void open()
    {
        makeDialog();
        static_cast<QLineEdit&>(control(1002)).setText(QString::fromStdString(m_image));
    }
    // Selects the entry of the device at this port path ("4.3") and clicks "Update Firmware".
    void update(const std::string& path)
    {
        const int entry = entryAt(path);
        ASSERT_GE(entry, 0);
        list().SetCurSel(entry);
        dialog->RefreshUpdateButton();
        ASSERT_TRUE(control(1004).isEnabled());
        static_cast<QPushButton&>(control(1004)).click();
    }
    // A run-time device that stays on the bus after DFU_DETACH until the test moves it.
    static std::shared_ptr<DfuDevice> stayingRuntime()
    {
        auto device = std::make_shared<DfuDevice>();
        device->detachReenumerates = false;
        return device;
    }
    // The list entry of the device at this port path, or -1.
    int entryAt(const std::string& path)
    {
        for (int i = 0; i < list().GetCount(); ++i)
            if (port_path_of(static_cast<libusb_device*>(list().GetItemDataPtr(i))).text() == path)
                return i;
        return -1;
    }
    int refreshes() const
    {
        const auto calls = usbsim::bus().calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), "libusb_get_device_list"));
    }
    bool notify(unsigned event, std::uint32_t type)
    {
        DEV_BROADCAST_HDR header{sizeof header, type, 0};
        return dialog->OnDeviceChange(event, reinterpret_cast<std::uintptr_t>(&header));
    }

    std::string m_image;
    std::vector<std::uint8_t> m_bytes;
};

} // namespace

// The road of a typical update: the device runs its application, is detached, comes back in
// DFU mode on the same bus and port, and the update goes on by itself.
TEST_F(DeviceChangeTest, DetachedDeviceReturnsAndIsUpdated)
{
    auto device = std::make_shared<DfuDevice>();
    device->busyPolls = 1;
    bus().plug(device, 1, {4, 3});
    open();
    bus().configureDelay = std::chrono::milliseconds(30); // it arrives before it is configured
    ASSERT_EQ(1, list().GetCount());
    update("4.3");
    EXPECT_EQ(1, device->detachCount());
    EXPECT_EQ(1, dialog->PendingBus());
    EXPECT_EQ("4.3", dialog->PendingPort().text());

    ASSERT_TRUE(waitUntil([&] { return dialog->PendingBus() == -1; }));
    EXPECT_EQ(m_bytes, device->image());
    EXPECT_TRUE(device->imageComplete());
    EXPECT_EQ((QStringList{"Tarnwell Controller DFU 0x00A1"}), labels());
    EXPECT_TRUE(control(1003).isEnabled());
    EXPECT_TRUE(control(1004).isEnabled());
    EXPECT_FALSE(IsWaitCursorOn());
    EXPECT_TRUE(boxes.seen.empty());
    // Nothing is awaited afterwards: the device leaving and coming back starts nothing.
    const long blocks = device->blocksReceived();
    bus().reenumerate(*device);
    settle();
    EXPECT_EQ(blocks, device->blocksReceived());
}

TEST_F(DeviceChangeTest, UnrelatedArrivalRebuildsTheListAndSelectsTheFirstEntry)
{
    bus().plug(std::make_shared<DfuDevice>(), 1, {1});
    bus().plug(std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu), 1, {2});
    open();
    list().SetCurSel(1);
    const int before = refreshes();
    auto mouse = std::make_shared<usbsim::Device>();
    mouse->deviceDescriptor = usbsim::deviceDescriptor({});
    mouse->configurations = {usbsim::ConfigBuilder(1).interface(0, 0, 3, 1, 2, 1).endpoint(0x81, 3, 4).build()};
    bus().plug(mouse, 1, {5});
    ASSERT_TRUE(waitUntil([&] { return refreshes() > before; }));
    EXPECT_EQ(0, list().GetCurSel());
    EXPECT_EQ(2, list().GetCount());
    const auto transfers = bus().transfers();
    EXPECT_TRUE(std::none_of(transfers.begin(), transfers.end(), [](const auto& t) {
        return t.setup.bmRequestType == 0x21 || t.setup.bmRequestType == 0xA1; // no DFU request
    }));
}

TEST_F(DeviceChangeTest, OtherNotificationsAreIgnored)
{
    open();
    const int before = refreshes();
    EXPECT_TRUE(notify(DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME));
    EXPECT_TRUE(notify(DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_PORT));
    EXPECT_TRUE(notify(DBT_DEVICEQUERYREMOVE, DBT_DEVTYP_DEVICEINTERFACE));
    EXPECT_TRUE(dialog->OnDeviceChange(DBT_DEVICEARRIVAL, 0));
    EXPECT_EQ(before, refreshes());
    EXPECT_TRUE(notify(DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE));
    EXPECT_EQ(before + 1, refreshes());
}

TEST_F(DeviceChangeTest, RemovalOfTheAwaitedDeviceKeepsItAwaited)
{
    auto runtime = stayingRuntime();
    bus().plug(runtime, 1, {3});
    open();
    update("3");
    ASSERT_EQ(1, dialog->PendingBus());
    bus().unplug(*runtime);
    ASSERT_TRUE(waitUntil([&] { return list().GetCount() == 0; }));
    EXPECT_EQ(1, dialog->PendingBus());

    auto back = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(back, 1, {3});
    ASSERT_TRUE(waitUntil([&] { return dialog->PendingBus() == -1; }));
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
    ASSERT_TRUE(waitUntil([&] { return list().GetCount() == 1; }));
    auto stranger = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu, otherMaker);
    bus().plug(stranger, 1, {7, 3});
    ASSERT_TRUE(waitUntil([&] { return list().GetCount() == 2; }));
    settle();
    EXPECT_EQ(1, dialog->PendingBus());

    auto back = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(back, 1, {1, 3});
    ASSERT_TRUE(waitUntil([&] { return dialog->PendingBus() == -1; }));
    EXPECT_EQ(m_bytes, back->image());
    EXPECT_EQ(0, other->blocksReceived());
    EXPECT_EQ(0, stranger->blocksReceived());
    EXPECT_EQ(entryAt("1.3"), list().GetCurSel());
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
    ASSERT_TRUE(waitUntil([&] { return runtime->detachCount() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return dialog->PendingBus() == -1; }));
    bus().unplug(*runtime);
    auto back = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(back, 1, {3});
    settle();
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
    settle();
    bus().unplug(*a);
    auto aBack = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(aBack, 1, {1});
    settle();
    EXPECT_EQ(0, aBack->blocksReceived());
    EXPECT_EQ("2", dialog->PendingPort().text());

    auto bBack = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(bBack, 1, {2});
    ASSERT_TRUE(waitUntil([&] { return dialog->PendingBus() == -1; }));
    EXPECT_EQ(m_bytes, bBack->image());
}

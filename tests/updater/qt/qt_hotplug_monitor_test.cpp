/*
 * Checks that a hotplug monitor turns arrivals and removals on the simulated bus into Qt signals.
 * The signal tests start the monitor and attach their spies before they plug a device, so no
 * signal is missed, then run the event loop until the spy has counted enough.
 */
#include <QSignalSpy>

#include "bus_fixture.h"
#include "qt/qt_hotplug_monitor.h"
#include "usbsim/devices/dfu_device.h"
#include "wait_until.h"

namespace {

class UsbHotplugMonitorTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        ASSERT_EQ(0, libusb_init(&m_context));
        m_monitor = std::make_unique<UsbHotplugMonitor>(m_context);
    }
    void TearDown() override
    {
        // The monitor was given the context, so it goes before libusb_exit.
        m_monitor.reset();
        libusb_exit(m_context);
        BusTest::TearDown();
    }
    // Runs the event loop until `spy` has `count` signals, within the bound.
    static bool waitFor(QSignalSpy& spy, int count)
    {
        // More signals than count also pass; a test that minds them checks the exact number
        // itself.
        return test_wait::WaitUntil([&] { return spy.count() >= count; });
    }
    libusb_context* m_context = nullptr;
    std::unique_ptr<UsbHotplugMonitor> m_monitor;
};

} // namespace

TEST_F(UsbHotplugMonitorTest, AnnouncesArrivalsAndRemovalsFromTheEventLoop)
{
    ASSERT_EQ(0, m_monitor->start());
    QSignalSpy arrived(m_monitor.get(), &UsbHotplugMonitor::deviceArrived);
    QSignalSpy removed(m_monitor.get(), &UsbHotplugMonitor::deviceRemoved);
    auto device = std::make_shared<usbsim::DfuDevice>();
    bus().plug(device, 1, {3});
    EXPECT_EQ(0, arrived.count()); // nothing runs inside the bus call
    EXPECT_TRUE(waitFor(arrived, 1));
    bus().unplug(*device);
    EXPECT_TRUE(waitFor(removed, 1));
    // The removal must not have brought a second arrival.
    EXPECT_EQ(1, arrived.count());
}

TEST_F(UsbHotplugMonitorTest, ArrivalWaitsForTheConfiguration)
{
    ASSERT_EQ(0, m_monitor->start());
    QSignalSpy arrived(m_monitor.get(), &UsbHotplugMonitor::deviceArrived);
    bus().configureDelay = std::chrono::milliseconds(150);
    // Taken before the plug, so that the measured time covers the whole delay.
    const auto plugged = usbsim::Clock::now();
    bus().plug(std::make_shared<usbsim::DfuDevice>());
    ASSERT_TRUE(waitFor(arrived, 1));
    EXPECT_GE(usbsim::Clock::now() - plugged, std::chrono::milliseconds(150));
}

TEST_F(UsbHotplugMonitorTest, AnnouncesADeviceThatNeverGetsConfigured)
{
    m_monitor->configurationWait = std::chrono::milliseconds(50);
    ASSERT_EQ(0, m_monitor->start());
    QSignalSpy arrived(m_monitor.get(), &UsbHotplugMonitor::deviceArrived);
    // The hour outlasts the test, so only the 50 ms limit on waiting can bring the signal.
    bus().configureDelay = std::chrono::hours(1);
    bus().plug(std::make_shared<usbsim::DfuDevice>());
    EXPECT_TRUE(waitFor(arrived, 1));
}

TEST_F(UsbHotplugMonitorTest, RegistrationFailures)
{
    usbsim::host().hotplugCapable = false;
    EXPECT_EQ(LIBUSB_ERROR_NOT_SUPPORTED, m_monitor->start());
    // Switched back on so that the second start() gets as far as registering and fails there
    // instead.
    usbsim::host().hotplugCapable = true;
    usbsim::host().hotplugRegisterFault = LIBUSB_ERROR_NO_MEM;
    EXPECT_EQ(LIBUSB_ERROR_NO_MEM, m_monitor->start());
}

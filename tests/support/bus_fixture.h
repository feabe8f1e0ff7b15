#pragma once
// A fresh simulated bus for every test, and the checks that the code under test gave back
// everything it took from libusb: after each test (BusTest) and after each row of a table
// (TableRow).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "usbsim/bus.h"
#include "usbsim/libusb/host.h"

// What the program holds from libusb: the host's leak report and the contexts it has not
// exited.
inline std::string heldFromLibusb()
{
    const auto& host = usbsim::host();
    const auto contexts = host.openContexts();
    return host.leakReport() + (contexts ? std::to_string(contexts) + " context(s) not exited\n" : "");
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { usbsim::resetBus(); }
    void TearDown() override
    {
        EXPECT_EQ("", heldFromLibusb());
        EXPECT_TRUE(usbsim::host().exitReports().empty());
    }
    usbsim::Bus& bus() { return usbsim::bus(); }
};

// One row of a table of cases: names the row in failure messages, as SCOPED_TRACE does, and
// checks when the row ends that it gave back every context, reference, handle, claim, device
// list and configuration descriptor it took. What the fixture held before the row (its own
// context) may stay; what the fixture keeps for a row alone (an open handle), giveBack gives
// back before the check.
class TableRow {
public:
    explicit TableRow(const std::string& name, std::function<void()> giveBack = {}, const char* file = __builtin_FILE(),
                      int line = __builtin_LINE())
        : m_trace(file, line, name), m_giveBack(std::move(giveBack)), m_before(heldFromLibusb())
    {
    }
    ~TableRow()
    {
        if (m_giveBack)
            m_giveBack();
        EXPECT_EQ(m_before, heldFromLibusb()) << "left behind by this row";
    }
    TableRow(const TableRow&) = delete;
    TableRow& operator=(const TableRow&) = delete;

private:
    ::testing::ScopedTrace m_trace;
    std::function<void()> m_giveBack;
    std::string m_before;
};

// Waits until condition() holds, for at most `bound`; whether it came to hold. For what the
// bus does on its own time: a device configured, back from re-enumerating, arriving, leaving.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A fresh bus without root hubs (so that a test's own devices are all there is) and a libusb
// context of the test's own, closed before the leak check.
class ContextTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        bus().rootHubs = false;
        ASSERT_EQ(0, libusb_init(&m_context));
    }
    void TearDown() override
    {
        libusb_exit(m_context);
        BusTest::TearDown();
    }
    libusb_context* m_context = nullptr;
};

// The devices on the bus as a libusb context of its own lists them, in libusb's order, hubs
// (root hubs and those the bus puts in front of deeper devices) left out; gives the list and
// the context back when it goes.
class Listing {
public:
    Listing()
    {
        if (libusb_init(&m_context) != 0)
            return;
        const auto count = libusb_get_device_list(m_context, &m_list);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(m_list[i], &d);
            if (d.bDeviceClass != LIBUSB_CLASS_HUB)
                m_devices.push_back(m_list[i]);
        }
        m_count = static_cast<int>(m_devices.size());
    }
    ~Listing()
    {
        if (m_list)
            libusb_free_device_list(m_list, 1);
        libusb_exit(m_context);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    int size() const { return m_count; }
    libusb_device* operator[](int index) const { return index < m_count ? m_devices[index] : nullptr; }
    libusb_context* context() const { return m_context; }

private:
    libusb_context* m_context = nullptr;
    libusb_device** m_list = nullptr;
    std::vector<libusb_device*> m_devices;
    int m_count = 0;
};

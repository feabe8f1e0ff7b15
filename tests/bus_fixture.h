#pragma once
// A fresh simulated bus for every test, and the check that the code under test gave back
// everything it took from libusb.

#include <gtest/gtest.h>

#include <vector>

#include <libusb.h>

#include "usbsim/bus.h"

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { usbsim::resetBus(); }
    void TearDown() override
    {
        EXPECT_EQ("", usbsim::bus().host().leakReport());
        EXPECT_TRUE(usbsim::bus().host().exitReports().empty());
    }
    usbsim::Bus& bus() { return usbsim::bus(); }
};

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

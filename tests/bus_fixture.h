#pragma once
// A fresh simulated bus for every test, and the check that the code under test gave back
// everything it took from libusb.

#include <gtest/gtest.h>

#include <libusb.h>

#include "usbsim/bus.h"

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { usbsim::resetBus(); }
    void TearDown() override
    {
        EXPECT_EQ("", usbsim::bus().leakReport());
        EXPECT_TRUE(usbsim::bus().exitReports.empty());
    }
    usbsim::Bus& bus() { return usbsim::bus(); }
};

// The devices on the bus as a libusb context of its own lists them, in bus order; gives the
// list and the context back when it goes.
class Listing {
public:
    Listing()
    {
        if (libusb_init(&m_context) == 0)
            m_count = static_cast<int>(libusb_get_device_list(m_context, &m_list));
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
    libusb_device* operator[](int index) const { return index < m_count ? m_list[index] : nullptr; }
    libusb_context* context() const { return m_context; }

private:
    libusb_context* m_context = nullptr;
    libusb_device** m_list = nullptr;
    int m_count = 0;
};

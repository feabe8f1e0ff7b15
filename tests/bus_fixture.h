#pragma once
// A fresh simulated bus for every test, and the check that the code under test gave back
// everything it took from libusb.

#include <gtest/gtest.h>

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

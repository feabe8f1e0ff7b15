/*
 * Checks how a simulated device's place on the bus is read and compared. Both tests plug devices
 * at a bus and a list of ports, then enumerate them through a Listing, and turn each into path
 * text or match it against an awaited bus and path.
 */
#include "discovery/port_path.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "port_path_literal.h"
#include "usbsim/devices/dfu_device.h"

namespace {

class PortPathTest : public BusTest {};

TEST_F(PortPathTest, PathIsEveryHubPortFromTheRoot)
{
    // The devices differ in bus and depth; the second sits seven ports deep, the longest path USB
    // allows.
    bus().plug(std::make_shared<usbsim::DfuDevice>(), 2, {4, 1, 3});
    bus().plug(std::make_shared<usbsim::DfuDevice>(), 1, {1, 2, 3, 4, 5, 6, 7});
    const Listing devices;
    ASSERT_EQ(2, devices.size());
    std::vector<std::string> texts;
    for (int i = 0; i < devices.size(); ++i)
        texts.push_back(port_path_of(devices[i]).text());
    // Sorted, so that the test does not depend on the order in which the devices are listed.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ((std::vector<std::string>{"1.2.3.4.5.6.7", "4.1.3"}), texts);
    // No device gives an empty path of depth 0.
    EXPECT_EQ(0, port_path_of(nullptr).depth);
    EXPECT_EQ("", port_path_of(nullptr).text());
}

// The awaited device is the one on the same bus at the same whole path: a device that
// re-enumerates keeps both, while the last port number alone is shared by devices behind
// different hubs.
TEST_F(PortPathTest, DeviceIsAtItsBusAndWholePathOnly)
{
    bus().plug(std::make_shared<usbsim::DfuDevice>(), 1, {1, 3});
    const Listing devices;
    ASSERT_EQ(1, devices.size());
    libusb_device* device = devices[0];
    const auto path = port_path_literal;
    // {2, 3} ends like the device's {1, 3}, while {1} and {1, 3, 1} begin like it, so comparing
    // only the last number or only the shared beginning would let a wrong device through.
    const struct {
        const char* name;
        int bus;
        usb_port_path path;
        bool at;
    } cases[] = {
        {"same bus and path", 1, path({1, 3}), true},
        {"another bus", 2, path({1, 3}), false},
        {"same last port behind another hub", 1, path({2, 3}), false},
        {"the hub above it", 1, path({1}), false},
        {"a port below it", 1, path({1, 3, 1}), false},
        {"the last port alone", 1, path({3}), false},
        {"nothing awaited", -1, path({1, 3}), false},
        {"path not known", 1, usb_port_path{}, false},
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.name);
        EXPECT_EQ(c.at, is_device_at(device, c.bus, c.path));
    }
    EXPECT_FALSE(is_device_at(nullptr, 1, path({1, 3})));
}

} // namespace

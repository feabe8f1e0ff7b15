/*
 * Checks how a bus number and a chain of ports become the Linux names of a place on the bus, and
 * that sorting those paths as text gives the order of a scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "usbsim/bus_path.h"

TEST(BusPathTest, NamesAPlaceAsLinuxDoes)
{
    struct Row {
        std::uint8_t bus;
        std::vector<std::uint8_t> ports;
        const char* name;
        const char* sysfs;
    };
    // With no ports the place is the root hub: the short name stops after the dash and the path
    // after the bus. Each further port adds one path level.
    const Row rows[] = {
        {1, {}, "1-", "usb1"},
        {1, {2}, "1-2", "usb1/1-2"},
        {3, {2, 4}, "3-2.4", "usb3/3-2/3-2.4"},
        {255, {10, 1, 7}, "255-10.1.7", "usb255/255-10/255-10.1/255-10.1.7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.name, usbsim::busPortPath(row.bus, row.ports));
        EXPECT_EQ(row.sysfs, usbsim::sysfsPath(row.bus, row.ports));
    }
}

// libusb on Linux lists devices by the text order of these paths: port 10 before port 2, and
// a hub before the devices behind it.
TEST(BusPathTest, SysfsPathsSortAsLinuxScansThem)
{
    const std::vector<std::vector<std::uint8_t>> places{{2}, {10}, {2, 1}, {}, {1}};
    std::vector<std::string> paths;
    for (const auto& ports : places)
        paths.push_back(usbsim::sysfsPath(1, ports));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ((std::vector<std::string>{"usb1", "usb1/1-1", "usb1/1-10", "usb1/1-2", "usb1/1-2/1-2.1"}), paths);
}

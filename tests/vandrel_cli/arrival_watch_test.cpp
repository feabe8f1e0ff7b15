// The arrivals vandrel-cli follows a detached device by, in both of its ways: libusb's
// hot-plug events, and (where libusb has none, as on Windows) a listing every 100 ms.

#include "arrival_watch.h"

#include <chrono>

#include "bus_fixture.h"
#include "usbsim/devices/dfu_device.h"

namespace {

using namespace std::chrono_literals;

class ArrivalWatchTest : public ContextTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ArrivalWatchTest, ReportsThePlacesOfLaterArrivalsOnly)
{
    usbsim::host().hotplugCapable = GetParam();
    bus().plug(std::make_shared<usbsim::DfuDevice>(), 1, {1}); // there before the start: no arrival
    auto runtime = std::make_shared<usbsim::DfuDevice>();
    bus().plug(runtime, 1, {2, 3});
    {
        ArrivalWatch watch(m_context);
        watch.start();
        EXPECT_EQ(GetParam(), watch.usesHotplug());
        std::uint64_t cursor = watch.mark();
        {
            const auto lock = bus().lock(); // both at once, while the watch's thread is in libusb
            bus().plugLater(std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu), 2, {4}, 50ms);
            bus().reenumerate(*runtime); // leaves and comes back in DFU mode at the same place
        }

        std::vector<DevicePlace> seen;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline)
            for (const auto& place : watch.arrivalsSince(&cursor, 100ms))
                seen.push_back(place);

        ASSERT_EQ(2u, seen.size());
        const DevicePlace returned{1, {2, {2, 3}}}, arrived{2, {1, {4}}};
        EXPECT_EQ(1, std::count(seen.begin(), seen.end(), returned));
        EXPECT_EQ(1, std::count(seen.begin(), seen.end(), arrived));
        EXPECT_TRUE(watch.arrivalsSince(&cursor, 0ms).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, ArrivalWatchTest, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "Hotplug" : "Listing"; });

} // namespace

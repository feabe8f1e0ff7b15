// Several threads on one context, as libusb allows: each writes an image into a device of
// its own while another lists the bus and the test's thread handles the events; a device
// that takes long to answer holds up no other.

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <libusb.h>

#include "bus_fixture.h"
#include "usbsim/devices/dfu_device.h"

namespace dfu = usbsim::dfu;

namespace {

constexpr int kDevices = 8;
constexpr int kBlocks = 40;
constexpr int kBlockSize = 64;

std::vector<std::uint8_t> imageOf(int device)
{
    std::vector<std::uint8_t> image(kBlocks * kBlockSize);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(device) * 31);
    return image;
}

// Opens the device at port `port`, claims interface 0 and writes its image in blocks, each
// acknowledged through DFU_GETSTATUS; false at the first request that fails.
bool writeImage(libusb_context* context, int port)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count && !handle; ++i)
        if (libusb_get_port_number(list[i]) == port && libusb_open(list[i], &handle) != 0)
            handle = nullptr;
    libusb_free_device_list(list, 1);
    if (!handle)
        return false;
    bool ok = libusb_claim_interface(handle, 0) == 0;
    auto image = imageOf(port);
    for (int block = 0; ok && block < kBlocks; ++block) {
        ok = libusb_control_transfer(handle, 0x21, dfu::DNLOAD, static_cast<std::uint16_t>(block), 0,
                                     image.data() + block * kBlockSize, kBlockSize, 1000) == kBlockSize;
        unsigned char status[6] = {};
        ok = ok && libusb_control_transfer(handle, 0xA1, dfu::GETSTATUS, 0, 0, status, 6, 1000) == 6 &&
             status[4] == dfu::dfuDNLOAD_IDLE;
    }
    (void)libusb_release_interface(handle, 0);
    libusb_close(handle);
    return ok;
}

} // namespace

TEST_F(ContextTest, ThreadsWriteToTheirOwnDevicesAtOnce)
{
    bus().wireTime = usbsim::WireTime::fullSpeed(); // each transfer waits, so that they overlap
    std::vector<std::shared_ptr<usbsim::DfuDevice>> devices;
    for (int port = 1; port <= kDevices; ++port) {
        devices.push_back(std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu));
        bus().plug(devices.back(), 1, {static_cast<std::uint8_t>(port)});
    }
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int port = 1; port <= kDevices; ++port)
        writers.emplace_back([&, port] { written += writeImage(m_context, port) ? 1 : 0; });
    std::thread lister([&] {
        while (!done) {
            libusb_device** list = nullptr;
            if (libusb_get_device_list(m_context, &list) >= 0)
                libusb_free_device_list(list, 1);
        }
    });
    std::thread events([&] {
        while (!done) {
            timeval zero{0, 0};
            (void)libusb_handle_events_timeout_completed(m_context, &zero, nullptr);
            std::this_thread::yield();
        }
    });
    for (auto& writer : writers)
        writer.join();
    done = true;
    lister.join();
    events.join();

    EXPECT_EQ(kDevices, written.load());
    for (int i = 0; i < kDevices; ++i)
        EXPECT_EQ(imageOf(i + 1), devices[static_cast<std::size_t>(i)]->image()) << "device at port " << i + 1;
}

// A device that takes long to answer holds up its own transfers alone: another thread's
// transfer to another device, and the listing of the bus, go on meanwhile.
TEST_F(ContextTest, ADeviceAnsweringHoldsUpNoOtherDevice)
{
    auto slow = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu);
    auto quick = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu);
    std::promise<void> answering, release;
    auto released = release.get_future().share();
    slow->handler = [&, released](const usbsim::Setup&, auto) -> std::optional<usbsim::Reply> {
        answering.set_value();
        released.wait();
        return std::nullopt;
    };
    bus().plug(slow, 1, {1});
    bus().plug(quick, 1, {2});
    libusb_device** list = nullptr;
    ASSERT_EQ(2, libusb_get_device_list(m_context, &list));
    libusb_device_handle* handles[2] = {};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, libusb_open(list[i], &handles[libusb_get_port_number(list[i]) - 1]));
    libusb_free_device_list(list, 1);

    auto status = [](libusb_device_handle* handle) {
        unsigned char reply[6] = {};
        return libusb_control_transfer(handle, 0xA1, dfu::GETSTATUS, 0, 0, reply, 6, 1000);
    };
    auto held = std::async(std::launch::async, [&] { return status(handles[0]); });
    answering.get_future().wait();
    auto other = std::async(std::launch::async, [&] {
        libusb_device** again = nullptr;
        const ssize_t listed = libusb_get_device_list(m_context, &again);
        if (listed >= 0)
            libusb_free_device_list(again, 1);
        return listed == 2 ? status(handles[1]) : -100;
    });
    // Bounded, so that a bus that serialises its devices fails here rather than hanging.
    const bool otherDone = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(otherDone) << "the other device waited for the slow one's answer";
    EXPECT_EQ(6, other.get());
    EXPECT_EQ(6, held.get());
    for (auto* handle : handles)
        libusb_close(handle);
}

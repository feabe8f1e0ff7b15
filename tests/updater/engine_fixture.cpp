/*
 * Prepares what the engine tests work on: patterned image files, an opened and claimed DFU device,
 * and the bus log filtered down to DFU requests. The fixtures stack, so each SetUp starts with its
 * base and each TearDown ends with it. Whatever holds a libusb device or handle is given back
 * before libusb_exit, as the context must outlive both.
 */
#include "engine_fixture.h"

#include <fstream>
#include <ostream>

namespace engine_test {

// m_path is built from m_directory and that from m_folder, so the members must stay declared in
// this order.
ImageFile::ImageFile() : m_directory(m_folder.path().string()), m_path(m_directory + "/image.inc")
{
}

std::vector<std::uint8_t> ImageFile::write(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    // i * 7 takes all 256 values before it repeats, and i / 251 shifts the run: byte 0 is 0, but
    // byte 256 is (1792 + 1) % 256 = 1.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
}

std::ostream& operator<<(std::ostream& out, const Request& r)
{
    return out << "{bRequest " << int(r.bRequest) << ", wValue " << r.wValue << ", wLength " << r.wLength << "}";
}

std::vector<Request> dfuRequests()
{
    std::vector<Request> out;
    for (const auto& t : usbsim::bus().transfers())
        if (t.setup.bmRequestType == 0x21 || t.setup.bmRequestType == 0xA1)
            out.push_back({t.setup.bRequest, t.setup.wValue, t.setup.wLength});
    return out;
}

std::vector<Request> dfuRequests(std::uint8_t bRequest)
{
    std::vector<Request> out;
    for (const auto& r : dfuRequests())
        if (r.bRequest == bRequest)
            out.push_back(r);
    return out;
}

ClaimedInterface::ClaimedInterface(libusb_device* device, std::uint8_t interfaceNumber)
{
    libusb_device_handle* raw = nullptr;
    if (libusb_open(device, &raw) != 0)
        return; // the test's own checks then find no requests
    m_handle.reset(raw);
    // A refused claim leaves m_claim empty, so nothing is released that was not claimed.
    if (libusb_claim_interface(raw, interfaceNumber) == 0)
        m_claim.emplace(raw, interfaceNumber);
    (void)libusb_set_interface_alt_setting(raw, interfaceNumber, 0);
    m_dif.bInterfaceNumber = interfaceNumber;
    m_dif.usb_device = device;
    m_dif.usb_handle = raw;
}

void EngineTest::SetUp()
{
    BusTest::SetUp();
    dfu_init(5000);
    ASSERT_EQ(0, libusb_init(&m_context));
}

void EngineTest::TearDown()
{
    m_list.reset();
    libusb_exit(m_context);
    dfu_init(-1);
    BusTest::TearDown();
}

void ClaimedDfuDeviceTest::SetUp()
{
    EngineTest::SetUp();
    // The virtual identity() and manifestOnEnd() are called here and not in a constructor, so a
    // derived test's overrides take effect.
    device = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu, identity());
    device->manifestOnEnd = manifestOnEnd();
    bus().plug(device);
    enumerate();
    m_interface.emplace(listed(1, 1), 0);
    dif = m_interface->dif();
    // Cleared last, so that a test reads back only the requests made after the set-up.
    bus().clearLog();
}

void ClaimedDfuDeviceTest::TearDown()
{
    m_interface.reset();
    EngineTest::TearDown();
}

void EngineTest::freshBus()
{
    m_list.reset();
    // With the list gone, a count of 0 keeps listed() from indexing it until enumerate() runs
    // again.
    m_count = 0;
    libusb_exit(m_context);
    EXPECT_EQ("", usbsim::host().leakReport());
    usbsim::resetBus();
    ASSERT_EQ(0, libusb_init(&m_context));
}

void EngineTest::enumerate()
{
    m_list.reset();
    libusb_device** raw = nullptr;
    m_count = libusb_get_device_list(m_context, &raw);
    ASSERT_GE(m_count, 0);
    m_list.reset(raw);
}

libusb_device* EngineTest::listed(std::uint8_t busNumber, std::uint8_t port) const
{
    // Only the last port is compared: of two devices on one bus that share it behind different
    // hubs, the first listed is returned.
    for (ssize_t i = 0; i < m_count; ++i)
        if (libusb_get_bus_number(m_list[i]) == busNumber && libusb_get_port_number(m_list[i]) == port)
            return m_list[i];
    return nullptr;
}

} // namespace engine_test

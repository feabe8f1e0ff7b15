#pragma once
// What the update engine's tests share: image files on disk, a DFU device on the simulated
// bus with its enumeration, and the request log read back as DFU requests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

#include "bus_fixture.h"
#include "dfu/dfu_requests.h"
#include "discovery/dfu_interfaces.h"
#include "test_files.h"
#include "usb/owners.h"
#include "usbsim/devices/dfu_device.h"

namespace engine_test {

// A file in a fresh directory of its own, removed with the object.
class ImageFile {
public:
    ImageFile();

    // Writes size bytes of a pattern that does not repeat every block; returns them.
    std::vector<std::uint8_t> write(std::size_t size);
    const std::string& path() const { return m_path; }
    const std::string& directory() const { return m_directory; }

private:
    TestDirectory m_folder{"vandrel-test"};
    std::string m_directory;
    std::string m_path;
};

// One DFU request as the device saw it.
struct Request {
    std::uint8_t bRequest;
    std::uint16_t wValue;
    std::uint16_t wLength;
    bool operator==(const Request&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Request& r);

// The DFU class requests of the log (bmRequestType 0x21 or 0xA1), in order.
std::vector<Request> dfuRequests();
// Those with the given bRequest.
std::vector<Request> dfuRequests(std::uint8_t bRequest);

// The DFU interface of a device opened and claimed, alternate setting 0 selected, as the
// update sequence hands it to the download. Given back in reverse on destruction.
class ClaimedInterface {
public:
    ClaimedInterface(libusb_device* device, std::uint8_t interfaceNumber);
    const dfu_interface& dif() const { return m_dif; }

private:
    usb::DeviceHandle m_handle;
    std::optional<usb::InterfaceClaim> m_claim;
    dfu_interface m_dif{};
};

// A bus with a libusb context and its enumeration; dfu_init(5000) as the dialog does.
class EngineTest : public BusTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Gives everything back, checks that nothing else was left behind, and starts over on
    // a fresh bus: for a table of cases in one test.
    void freshBus();
    // Enumerates the bus afresh; the devices stay valid until the next call or the end.
    void enumerate();
    // The enumerated device on this bus and last port.
    libusb_device* listed(std::uint8_t busNumber, std::uint8_t port) const;

    libusb_context* m_context = nullptr;
    usb::DeviceList m_list;
    ssize_t m_count = 0;
};

// A DFU-mode device alone on the bus, opened with interface 0 claimed, as the update sequence
// hands it to the download: a strict DFU 1.1 device unless the test's model says otherwise.
class ClaimedDfuDeviceTest : public EngineTest {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual usbsim::DfuDevice::Identity identity() const { return {}; }
    virtual bool manifestOnEnd() const { return false; }

    std::shared_ptr<usbsim::DfuDevice> device;
    dfu_interface dif{};

private:
    std::optional<ClaimedInterface> m_interface;
};

} // namespace engine_test

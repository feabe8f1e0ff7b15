/*
 * Builds the descriptors and strings once from the identity, then answers the version request from
 * public fields read anew each time, so a test can change them between requests.
 */
#include "usbsim/devices/tarnwell_device.h"

#include <algorithm>

#include "usbsim/devices/descriptors.h"

namespace usbsim {

namespace {

constexpr std::uint8_t kManufacturer = 1, kProduct = 2, kSerial = 3;
constexpr std::uint8_t kVendorClass = 0xFF;

} // namespace

TarnwellDevice::TarnwellDevice(Identity identity)
{
    DeviceDescriptorFields fields;
    fields.idVendor = identity.idVendor;
    fields.idProduct = identity.idProduct;
    fields.bcdDevice = identity.bcdDevice;
    // An empty text gets index 0, USB's mark for no string, and its setString below is skipped to
    // match.
    fields.iManufacturer = identity.manufacturer.empty() ? 0 : kManufacturer;
    fields.iProduct = identity.product.empty() ? 0 : kProduct;
    fields.iSerialNumber = identity.serial.empty() ? 0 : kSerial;
    deviceDescriptor = usbsim::deviceDescriptor(fields);
    if (!identity.manufacturer.empty())
        setString(kManufacturer, identity.manufacturer);
    if (!identity.product.empty())
        setString(kProduct, identity.product);
    if (!identity.serial.empty())
        setString(kSerial, identity.serial);
    configurations = {ConfigBuilder(1).interface(0, 0, kVendorClass, 0, 0).build()};
}

Reply TarnwellDevice::request(const Setup& setup, std::span<const std::uint8_t> out)
{
    if (setup.bmRequestType != tarnwell::kVersionRequestType || setup.bRequest != tarnwell::kGetVersion)
        return Device::request(setup, out);
    // Counted before the answer is chosen, so stalls and timeouts count too.
    ++m_versionRequests;
    switch (versionAnswer) {
    case VersionAnswer::Stall: return Reply::stall();
    case VersionAnswer::Timeout: return Reply::timeout();
    case VersionAnswer::Data: break;
    }
    // The smaller size keeps the copy inside the array: 4 sends 05 02 01 13, 20 sends all nine
    // bytes.
    const auto length = static_cast<std::ptrdiff_t>(std::min(replyLength, version.size()));
    return Reply::data({version.begin(), version.begin() + length});
}

} // namespace usbsim

#pragma once
// A Tarnwell device as libtw sees it: idVendor 0x29AC, idProduct 0x0001, one configuration
// with a vendor-specific interface 0, and the vendor request that reads its nine-byte
// version block (IN, bmRequestType 0xC0, bRequest 0x80). The answer to that request can be
// the block, a short block, a stall or none at all. A failing claim of interface 0 is a
// fault of the bus (Faults::claim).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "usbsim/devices/device.h"

namespace usbsim {

namespace tarnwell {
constexpr std::uint16_t kVendorId = 0x29AC;
constexpr std::uint16_t kProductId = 0x0001;
constexpr std::uint8_t kVersionRequestType = 0xC0; // device to host | vendor | device
constexpr std::uint8_t kGetVersion = 0x80;
constexpr std::size_t kVersionBlockSize = 9;
} // namespace tarnwell

struct TarnwellIdentity {
    std::uint16_t idVendor = tarnwell::kVendorId;
    std::uint16_t idProduct = tarnwell::kProductId;
    std::uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "Tarnwell";
    std::string product = "Tarnwell Controller";
    std::string serial = "TW000001";
};

class TarnwellDevice : public Device {
public:
    using Identity = TarnwellIdentity;
    enum class VersionAnswer { Data, Stall, Timeout };

    explicit TarnwellDevice(Identity identity = {});

    // Firmware 1.2.5 (bytes 0 to 2, last component first), boot loader 1.3 (byte 3).
    std::array<std::uint8_t, tarnwell::kVersionBlockSize> version{0x05, 0x02, 0x01, 0x13, 0, 0, 0, 0, 0};
    // How many bytes of the block the device sends; fewer than nine is a short reply.
    std::size_t replyLength = tarnwell::kVersionBlockSize;
    VersionAnswer versionAnswer = VersionAnswer::Data;

    int versionRequests() const { return m_versionRequests; }

protected:
    Reply request(const Setup& setup, std::span<const std::uint8_t> out) override;

private:
    int m_versionRequests = 0;
};

} // namespace usbsim

#pragma once
// Turns descriptors' raw bytes into libusb's structures, with libusb's rules: alternate
// settings grouped by interface number, class-specific descriptors kept as the "extra" bytes
// of the interface or endpoint they follow. Every reader of a device's descriptor bytes (the
// libusb stand-in, the usb-redir transport, the device models) reads them here.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <libusb.h>

namespace usbsim {

// Owns everything a libusb_config_descriptor points to. Each extra block has its own
// allocation of exactly extra_length bytes, so a read past its end is caught by ASan.
struct ParsedConfig {
    libusb_config_descriptor descriptor{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> alternates;
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints; // one per alternate, in order
    std::vector<std::unique_ptr<unsigned char[]>> extras;
};

// LIBUSB_ERROR_IO for bytes that libusb would refuse.
int parseConfig(std::span<const std::uint8_t> bytes, std::unique_ptr<ParsedConfig>& out);

// The fields of a device descriptor; those beyond the end of a short one read as 0.
libusb_device_descriptor parseDeviceDescriptor(std::span<const std::uint8_t> bytes);

// bConfigurationValue of a configuration descriptor; none when it is too short to hold it.
std::optional<std::uint8_t> configurationValue(std::span<const std::uint8_t> bytes);

// The configuration descriptor with that bConfigurationValue among a device's, or null.
const std::vector<std::uint8_t>* findConfiguration(const std::vector<std::vector<std::uint8_t>>& configurations,
                                                   std::uint8_t value);

} // namespace usbsim

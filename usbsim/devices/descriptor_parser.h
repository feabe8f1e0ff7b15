#pragma once
// Turns a configuration descriptor's raw bytes into libusb's structures, with libusb's
// rules: alternate settings grouped by interface number, class-specific descriptors kept
// as the "extra" bytes of the interface or endpoint they follow.

#include <cstdint>
#include <memory>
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

} // namespace usbsim

#pragma once
// The DFU suffix that ends many firmware files: the vendor and product the image is meant
// for, the DFU release, the "UFD" signature, the suffix's length and a CRC-32 over the whole
// file but the CRC itself. It belongs to the file, not to the firmware: vandrel-cli checks it
// against each device and sends only the bytes before it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct DfuSuffix {
    std::uint16_t device = 0xFFFF; // bcdDevice; 0xFFFF: any
    std::uint16_t product = 0xFFFF;
    std::uint16_t vendor = 0xFFFF;
    std::uint16_t dfuVersion = 0;
    std::size_t length = 0; // bLength: the bytes of the suffix at the end of the file, 16 or more

    // True when the suffix allows a device of these ids (0xFFFF in the suffix matches any).
    bool allows(std::uint16_t deviceVendor, std::uint16_t deviceProduct) const
    {
        return (vendor == 0xFFFF || vendor == deviceVendor) && (product == 0xFFFF || product == deviceProduct);
    }
    // It names a vendor and a product, so it may stand for --device.
    bool namesIds() const { return vendor != 0xFFFF && product != 0xFFFF; }
};

struct SuffixRead {
    std::optional<DfuSuffix> suffix; // none: the file ends in no DFU suffix (the signature is absent)
    std::string problem;             // a suffix that is there but broken: its length or its CRC
};

// Looks at the end of `file`. No signature: no suffix, no problem. A signature with a length
// below 16 or beyond the file, or a CRC that does not match, is a problem.
SuffixRead readDfuSuffix(std::span<const std::uint8_t> file);

// The CRC-32 that the suffix holds: the reflected polynomial 0xEDB88320 from 0xFFFFFFFF over
// every byte but the last four, without the final inversion.
std::uint32_t dfuSuffixCrc(std::span<const std::uint8_t> bytes);

#pragma once
// Reads the DFU functional descriptor (type 0x21) that follows a DFU interface descriptor in
// the configuration libusb holds for a device; needs no open handle.

#include <cstdint>

#include <libusb.h>

// The nine-byte DFU functional descriptor in wire order; multi-byte fields stay
// little-endian byte pairs, read with dfu_le16().
struct dfu_functional_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bmAttributes;
    std::uint8_t wDetachTimeOut[2];
    std::uint8_t wTransferSize[2];
    std::uint8_t bcdDFUVersion[2];
};
static_assert(sizeof(dfu_functional_descriptor) == 9);

inline std::uint16_t dfu_le16(const std::uint8_t (&field)[2])
{
    return static_cast<std::uint16_t>(field[0] | (field[1] << 8));
}

constexpr std::uint8_t DFU_FUNCTIONAL_DESCRIPTOR_TYPE = 0x21;

// bmAttributes bits.
constexpr std::uint8_t DFU_ATTRIBUTE_CAN_DNLOAD = 0x01;
constexpr std::uint8_t DFU_ATTRIBUTE_CAN_UPLOAD = 0x02;
constexpr std::uint8_t DFU_ATTRIBUTE_MANIFESTATION_TOLERANT = 0x04;
constexpr std::uint8_t DFU_ATTRIBUTE_WILL_DETACH = 0x08;

// Copies the first functional descriptor of the interface at position interface_number of
// the configuration with value config_value into *desc (at most 9 bytes), searching its
// alternate settings in order.
// @returns the number of bytes copied (2 to 9; 1 for a descriptor claiming a length of 1);
//          0 when there is none; -1 when the configuration cannot be had or the walk met a
//          descriptor of length 0. Problems are written to standard error. *desc is written
//          only when a descriptor of type 0x21 is met.
[[nodiscard]] int get_dfu_functional_descriptor(libusb_device* device, std::uint8_t config_value,
                                                std::uint8_t interface_number, dfu_functional_descriptor* desc);

#pragma once
// Finds the DFU-class interface alternate settings of an enumerated device from the
// descriptors libusb holds for it; sends nothing to the device.

#include <cstdint>

#include <libusb.h>

// Set in dfu_interface::flags when the alternate setting speaks the DFU-mode protocol (2).
constexpr std::uint32_t DFU_MODE_FLAG = 1u << 0;

// One DFU interface alternate setting of a device.
struct dfu_interface {
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t bConfigurationValue; // the configuration's value, not its index
    std::uint8_t bInterfaceNumber;
    std::uint8_t bAlternateSetting;
    std::uint32_t flags;
    libusb_device* usb_device;        // borrowed: the owner of the record keeps it alive
    libusb_device_handle* usb_handle; // set by the update sequence only; the scan never touches it
};

// Called for each match; a non-zero result stops the scan, which returns it. The record is
// valid only during the call.
using dfu_interface_visitor = int (*)(const dfu_interface* dif, void* user_data);

// Visits every alternate setting of class 0xFE, subclass 1, in order of configuration index,
// interface position and alternate-setting position.
// @param visitor may be null: the scan then stops at the first match and returns 1.
// @returns 0 when the scan went through; the visitor's non-zero result when it stopped it;
//          a negative libusb code when a configuration descriptor cannot be had (the matches
//          of the configurations before it have been visited).
[[nodiscard]] int find_dfu_interfaces(libusb_device* device, dfu_interface_visitor visitor, void* user_data);

// Visitor: adds 1 to the int that user_data points to; never stops the scan.
int count_dfu_interface(const dfu_interface* dif, void* user_data);

// Visitor: copies every field but usb_handle into the dfu_interface that user_data points
// to, and stops the scan (result 1).
int take_first_dfu_interface(const dfu_interface* dif, void* user_data);

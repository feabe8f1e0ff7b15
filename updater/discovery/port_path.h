#pragma once
// Where a device is plugged in: the hub ports from the root hub down to the device's own. A
// device that leaves its application for DFU mode re-enumerates with a new address but on
// the same bus and the same path, while two devices on equal port numbers behind different
// hubs differ in it. So the awaited device of a resumed update is matched on the bus number
// and the whole path, never on the last port number alone.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <libusb.h>

#include "usb/device_names.h"

struct usb_port_path {
    static constexpr int kMaxDepth = usb::kMaxPortDepth;

    int depth = 0; // 0: not known (no device, or libusb could not tell)
    std::array<std::uint8_t, kMaxDepth> numbers{};

    bool operator==(const usb_port_path&) const = default;
    // The known port numbers, from the root down.
    std::span<const std::uint8_t> ports() const;
    // "1.3" for port 3 of the hub on root port 1; "" when not known.
    std::string text() const;
};

// The port path of device, as libusb_get_port_numbers() gives it; depth 0 for a null device
// or when libusb cannot tell.
[[nodiscard]] usb_port_path port_path_of(libusb_device* device);

// True when device is on bus `bus` at port path `path`. A bus of -1 (nothing awaited) or a
// path that is not known matches no device.
[[nodiscard]] bool is_device_at(libusb_device* device, int bus, const usb_port_path& path);

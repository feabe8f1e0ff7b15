#pragma once
// Device access behind libtw's exports.

#include <cstdint>

#include <libusb.h>

// Opens the index-th attached device with the given identity, in libusb's list order, and
// claims its interface 0; tw_open() is its Tarnwell instance. Results and the state of
// *handle afterwards are those of tw_open() (libtw.h).
[[nodiscard]] int kdev_open_device(libusb_device_handle** handle, std::uint16_t vendor, std::uint16_t product,
                                   int index);

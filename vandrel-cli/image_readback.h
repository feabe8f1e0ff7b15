#pragma once
// The proof of --verify: the image the device holds, read back with DFU_UPLOAD on a handle of
// its own and compared with the bytes that were sent. Only a device in DFU mode and idle
// whose functional descriptor says bitCanUpload can be read; any other says why not.

#include <cstdint>
#include <string>
#include <vector>

#include <libusb.h>

struct Readback {
    enum class Outcome { Same, Different, NotPossible, Failed };
    Outcome outcome = Outcome::NotPossible;
    std::string words; // "matches the 65536 bytes sent", "differs at byte 12", "cannot upload", ...
};

// Reads up to expected.size() bytes in blocks of the device's transfer size and compares. A
// device that has more to give is left in dfuIDLE again with DFU_ABORT.
Readback readBack(libusb_device* device, const std::vector<std::uint8_t>& expected);

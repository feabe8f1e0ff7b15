#pragma once
// The image is checked before any device is touched: a file that the download would refuse
// or fail to open stops the run before a single request goes out.

#include <cstdint>
#include <string>

struct ImageCheck {
    int exitStatus = 0;  // 0, kExitNoInput (66) or kExitDataError (65)
    std::string problem; // the reason in words, when exitStatus is not 0
    std::int64_t size = 0;
};

// Exists and can be opened for reading (else 66); is a regular file of 1 byte up to, not
// including, 2 GiB (else 65), which is what the download can send.
ImageCheck checkImage(const std::string& path);

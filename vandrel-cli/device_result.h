#pragma once
// What became of one device: the code behind it, its name and its meaning in words, the
// exit status class it stands for, and how much was written in how long.

#include <string>

// vandrel-cli's own codes, for outcomes the engine does not name. Negative errno values, as
// the engine's own are, chosen apart from libusb's.
constexpr int CLI_ERROR_NOT_RETURNED = -110;     // -ETIMEDOUT: not back in DFU mode in time
constexpr int CLI_ERROR_STILL_APPLICATION = -71; // -EPROTO: came back, but in its application
constexpr int CLI_ERROR_NOT_FOUND = -19;         // -ENODEV: not attached, or it could not be described

struct DeviceResult {
    std::string place; // "1-2.4"
    std::string serial;
    int code = 0;
    std::string codeName; // "OK", "DFU_ERROR_NOT_ACCEPTED", "LIBUSB_ERROR_NO_DEVICE", ...
    std::string words;    // "OK" or the failure in words
    int exitStatus = 0;   // 0, 65, 66, 69, 74 or 130
    long long bytes = 0;  // acknowledged by the device
    double seconds = 0;   // from the job's start to its end
};

// Which engine road a result came from.
enum class Road {
    BeforeDownload, // opening, claiming, asking the state, or a state that is left alone
    Download,       // the download was asked for (dfuIDLE)
};

// Names and classifies an engine result. `downloadStarted`: blocks were about to go out (the
// file was open and the buffer allocated); `imageError`: the engine's text for a file it
// could not open.
void describeResult(DeviceResult& result, int code, Road road, bool downloadStarted, const std::string& imageError);

#pragma once
// What became of one device: the code behind it, its name and its meaning in words, the
// exit status class it stands for, how the device confirmed the image, the state and status
// it last reported, and how much was written in how long.

#include <cstdint>
#include <optional>
#include <string>

#include "dfu/dfu_requests.h"
#include "dfu/dialog_services.h"

// vandrel-cli's own codes, for outcomes the engine does not name. Negative errno values, as
// the engine's own are, chosen apart from libusb's.
constexpr int CLI_ERROR_NOT_RETURNED = -110;     // -ETIMEDOUT: not back in DFU mode in time
constexpr int CLI_ERROR_STILL_APPLICATION = -71; // -EPROTO: came back, but in its application
constexpr int CLI_ERROR_NOT_FOUND = -19;         // -ENODEV: not attached, or it could not be described
constexpr int CLI_ERROR_NOT_FOR_DEVICE = -8;     // -ENOEXEC: the image's DFU suffix names other devices
constexpr int CLI_ERROR_OTHER_DEVICE = -18;      // -EXDEV: another device came back at its place
constexpr int CLI_ERROR_TIMED_OUT = -62;         // -ETIME: --timeout ran out
constexpr int CLI_ERROR_VERIFY_MISMATCH = -74;   // -EBADMSG: the image read back is not the one sent

struct DeviceResult {
    std::string place;  // "1-2.4"
    std::string serial; // the serial number of the device written (or last seen)
    std::string id;     // "29ac:0010": vendor and product as the device was selected
    std::string dfuId;  // and in DFU mode, when it came back in it after a detach
    int code = 0;
    std::string codeName;  // "OK", "NOT_CONFIRMED", "LIBUSB_ERROR_NO_DEVICE", ...
    std::string words;     // "OK" or the failure in words
    int exitStatus = 0;    // 0, 65, 66, 69, 74 or 130
    std::string installed; // "dfuIDLE", "dfuMANIFEST-WAIT-RESET" or "left the bus"; empty when not confirmed
    std::string state;     // the DFU state the device last reported, "" when it reported none
    std::string status;    // and its bStatus, by DFU 1.1's name ("OK", "errWRITE", ...)
    long long bytes = 0;   // acknowledged by the device
    double seconds = 0;    // from the job's start to its end
    long long imageSize = 0;
    std::string imageSha256;
    std::string verified;    // --verify: "yes", "no" or "not verified"; empty without it
    std::string verifyWords; // what the read-back found, or why there was none
};

// What the engine told of one update (through its event calls), and the result behind it.
struct UpdateFacts {
    int code = 0;                 // the engine's result, or one of the codes above
    bool downloadStarted = false; // the image was open and its blocks about to go out
    bool imageSent = false;       // every block of the image was acknowledged
    bool manifesting = false;     // the device accepted the end of the image
    std::optional<dfu_installed> installed;
    std::optional<dfu_status> lastStatus;
    std::string imageError; // the engine's text for a file it could not send
};

// Names and classifies an update's outcome into `result`.
void describeResult(DeviceResult& result, const UpdateFacts& facts);

// Sets an outcome that vandrel-cli decides by itself, with words of its own.
void setOutcome(DeviceResult& result, int code, std::string name, std::string words, int exitStatus);

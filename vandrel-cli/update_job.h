#pragma once
// The update of one device, on a thread of its own with handles of its own: the engine's
// update sequence; for a device in its application, its detach (with a USB reset for a
// device that does not detach by itself), the wait for its return in DFU mode at the same
// place (bus and whole port path), and the sequence once more. A device that installed the
// image and waits for a USB reset gets it; one stopped in the middle of a download gets
// DFU_ABORT. Before any request the image's DFU suffix is checked against the device; after
// the return, the device there is checked to be the one selected; after the install, --verify
// reads the image back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

#include "arrival_watch.h"
#include "console.h"
#include "device_result.h"
#include "dfu_device_info.h"
#include "dfu_suffix.h"

// What a job tells the progress display as it goes; called from the job's thread.
class JobListener {
public:
    virtual ~JobListener() = default;
    // The job read the device's serial number (a device the selection did not describe).
    virtual void described(int /*job*/, const std::string& /*serial*/) {}
    virtual void detaching(int job) = 0;
    // The device came back in DFU mode with this serial number.
    virtual void returned(int /*job*/, const std::string& /*serial*/) {}
    // It accepted the end of the image and installs it.
    virtual void manifesting(int /*job*/) {}
    virtual void downloadStarted(int job, long long imageSize) = 0;
    virtual void progress(int job, long long bytes) = 0;
    virtual void finished(int job, const DeviceResult& result) = 0;
};

struct UpdateSettings {
    std::string image; // the private copy of the image, which the engine opens
    long long imageSize = 0;
    std::string imageSha256;
    const std::vector<std::uint8_t>* imageBytes = nullptr; // the bytes sent, for --verify
    std::optional<DfuSuffix> suffix;                       // of the image file, checked against each device
    bool force = false;                                    // write a device the suffix does not name
    bool verify = false;
    bool serialMustMatch = false; // selected by serial: the device that returns must have it
    std::chrono::milliseconds returnWait{10000};
    std::chrono::milliseconds timeout{0}; // for the whole job; 0: none
    const StopRequests* stop = nullptr;
    bool resetAfterInstall = true; // reset a device that waits in dfuMANIFEST-WAIT-RESET
};

// What the job left behind beyond its result: the arrival mark from before the last update
// of the device, and whether the device restarts (so arrives once more at its place) after
// it installed the image.
struct JobAftermath {
    std::uint64_t lastMark = 0;
    bool restarts = false;
};

// Runs the whole update of `device` (described first, if it is not) and reports to `listener`
// under number `job`.
DeviceResult runUpdateJob(libusb_context* context, ArrivalWatch& watch, DfuDeviceInfo device,
                          const UpdateSettings& settings, JobListener& listener, int job,
                          JobAftermath* aftermath = nullptr);

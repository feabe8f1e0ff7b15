#pragma once
// The update of one device, on a thread of its own with handles of its own: the engine's
// update sequence; for a device in its application, its detach (with a USB reset for a
// device that does not detach by itself), the wait for its return in DFU mode at the same
// place (bus and whole port path), and the sequence once more. A device that installed the
// image and waits for a USB reset gets it; one stopped in the middle of a download gets
// DFU_ABORT.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <libusb.h>

#include "arrival_watch.h"
#include "device_result.h"
#include "dfu_device_info.h"

// What a job tells the progress display as it goes; called from the job's thread.
class JobListener {
public:
    virtual ~JobListener() = default;
    virtual void detaching(int job) = 0;
    virtual void downloadStarted(int job, long long imageSize) = 0;
    virtual void progress(int job, long long bytes) = 0;
    virtual void finished(int job, const DeviceResult& result) = 0;
};

struct UpdateSettings {
    std::string image;
    long long imageSize = 0;
    std::chrono::milliseconds returnWait{10000};
    const std::atomic<bool>* stop = nullptr; // Ctrl+C
    bool resetAfterInstall = true;           // reset a device that waits in dfuMANIFEST-WAIT-RESET
};

// Runs the whole update of `device` (described) and reports to `listener` under number `job`.
DeviceResult runUpdateJob(libusb_context* context, ArrivalWatch& watch, const DfuDeviceInfo& device,
                          const UpdateSettings& settings, JobListener& listener, int job);

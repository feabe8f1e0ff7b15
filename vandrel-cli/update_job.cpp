#include "update_job.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "console_dialog.h"
#include "dfu/image_download.h"
#include "dfu/update_sequence.h"
#include "exit_status.h"
#include "host_actions.h"
#include "image_readback.h"
#include "usb/device_names.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRecheck = std::chrono::milliseconds(100);

// The kernel reports a device before it has set its configuration, and a claim made in
// between fails: the device counts as back once libusb sees a configuration.
bool configured(libusb_device* device)
{
    libusb_config_descriptor* raw = nullptr;
    const int r = libusb_get_active_config_descriptor(device, &raw);
    const usb::ConfigDescriptor config{r == 0 ? raw : nullptr};
    return r != LIBUSB_ERROR_NOT_FOUND;
}

// Waits for a device in DFU mode at the place of `device` that arrived after `mark`. A place
// where nothing arrived is not looked at, so the device that was detached, still listed in
// its application until it leaves, is never taken for its return.
DfuDeviceInfo awaitReturn(libusb_context* context, ArrivalWatch& watch, const DfuDeviceInfo& device, std::uint64_t mark,
                          Clock::time_point deadline, const std::function<bool()>& stop)
{
    const DevicePlace place{device.bus, device.path};
    bool arrived = false;
    for (std::uint64_t cursor = mark; !stop();) {
        for (const auto& at : watch.arrivalsSince(&cursor, kRecheck))
            arrived = arrived || at == place;
        const bool last = Clock::now() >= deadline;
        if (arrived && !stop()) {
            DfuDeviceInfo back = findDfuDeviceAt(context, device.bus, device.path);
            // Unconfigured at the deadline: taken all the same, and the claim says the rest.
            if (back.device.get() && back.dfuMode && (last || configured(back.device.get())))
                return back;
        }
        if (last)
            break;
    }
    return {};
}

} // namespace

DeviceResult runUpdateJob(libusb_context* context, ArrivalWatch& watch, DfuDeviceInfo device,
                          const UpdateSettings& settings, JobListener& listener, int job, JobAftermath* aftermath)
{
    const auto start = Clock::now();
    JobAftermath ignored;
    JobAftermath& after = aftermath ? *aftermath : ignored;
    const StopRequests& stops = *settings.stop;
    const auto deadline = settings.timeout.count() > 0 ? start + settings.timeout : Clock::time_point::max();
    auto timedOut = [&] { return Clock::now() >= deadline; };
    const std::function<bool()> stop = [&] { return stops.now.load() || timedOut(); };
    // Described here rather than before the jobs start, so that many devices are opened and
    // read at once; one that cannot be opened is reported by the engine's open below.
    if (!device.described && device.openError == 0) {
        (void)describeDevice(device);
        listener.described(job, device.serial);
    }
    DeviceResult result;
    result.place = device.place();
    result.serial = device.serial;
    result.id = usb::idText(device.vendor, device.product);
    result.imageSize = settings.imageSize;
    result.imageSha256 = settings.imageSha256;
    long long bytes = 0;
    auto report = [&] {
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        listener.finished(job, result);
        return result;
    };
    auto finish = [&](int code, const ConsoleDialog* dialog) {
        UpdateFacts facts;
        facts.code = code;
        if (dialog) {
            facts.downloadStarted = dialog->downloadStarted();
            facts.imageSent = dialog->imageSent();
            facts.manifesting = dialog->manifesting();
            facts.installed = dialog->installed();
            facts.lastStatus = dialog->lastStatus();
            facts.imageError = dialog->errorText();
        }
        describeResult(result, facts);
        result.bytes = result.exitStatus == 0 ? settings.imageSize : bytes;
        if ((code == DFU_ERROR_STOPPED || code == CLI_ERROR_NOT_RETURNED) && !stops.now && timedOut()) {
            const bool started = facts.downloadStarted;
            setOutcome(result, CLI_ERROR_TIMED_OUT, "TIMED_OUT",
                       std::string("took longer than --timeout") +
                           (started ? ": stopped between blocks, and the cut image was not ended" : ""),
                       started ? kExitIoError : kExitUnavailable);
        }
        if (result.exitStatus == 0 && result.verified == "no")
            setOutcome(result, CLI_ERROR_VERIFY_MISMATCH, "VERIFY_MISMATCH", "installed, but " + result.verifyWords,
                       kExitIoError);
        return report();
    };
    if (stop())
        return finish(DFU_ERROR_STOPPED, nullptr);
    // Named on standard error already; the engine's open would only name it once more.
    if (device.openError == LIBUSB_ERROR_ACCESS)
        return finish(LIBUSB_ERROR_ACCESS, nullptr);
    if (settings.suffix && !settings.force && !settings.suffix->allows(device.vendor, device.product)) {
        setOutcome(result, CLI_ERROR_NOT_FOR_DEVICE, "NOT_FOR_THIS_DEVICE",
                   "the image's DFU suffix names " + usb::idText(settings.suffix->vendor, settings.suffix->product) +
                       ", not this device (" + result.id + "): nothing was sent (--force writes it)",
                   kExitDataError);
        return report();
    }

    auto makeDialog = [&] {
        return ConsoleDialog(
            settings.image, stop, [&] { listener.downloadStarted(job, settings.imageSize); },
            [&](std::int64_t taken) {
                bytes = taken;
                listener.progress(job, bytes);
            },
            [&] { listener.manifesting(job); });
    };
    // The device the engine wrote to, once it has returned.
    auto wrapUp = [&](int code, const ConsoleDialog& dialog, libusb_device* written) {
        const auto installed = dialog.installed();
        if (code == DFU_ERROR_STOPPED && dialog.downloadStarted()) {
            (void)abortDevice(written); // leaves it in dfuIDLE, ready for the next try
        } else if (code == 0 && installed) {
            if (settings.verify && settings.imageBytes) {
                if (*installed == dfu_installed::idle) {
                    const Readback back = readBack(written, *settings.imageBytes);
                    result.verified = back.outcome == Readback::Outcome::Same        ? "yes"
                                      : back.outcome == Readback::Outcome::Different ? "no"
                                                                                     : "not verified";
                    result.verifyWords = back.words;
                } else {
                    result.verified = "not verified";
                    result.verifyWords = *installed == dfu_installed::left
                                             ? "the device restarted into its application when it installed the image"
                                             : "the device waits for a USB reset to start the image, a state in "
                                               "which it cannot upload";
                }
            }
            after.restarts = *installed == dfu_installed::left ||
                             (*installed == dfu_installed::wait_reset && settings.resetAfterInstall);
            if (*installed == dfu_installed::wait_reset && settings.resetAfterInstall)
                (void)resetDevice(written); // it starts the new image
        }
        return finish(code, &dialog);
    };

    // Arrivals are counted from before the detach: a device that comes back at once is not missed.
    const std::uint64_t mark = watch.mark();
    after.lastMark = mark;
    ConsoleDialog first = makeDialog();
    const int r = update_device(first, device.device.get());
    if (!first.detached())
        return wrapUp(r, first, device.device.get());

    // A device that does not say it detaches by itself waits for the host's USB reset.
    if (!device.willDetach)
        (void)resetDevice(device.device.get());
    // A detach that failed may still have sent the device away (it can reset before it
    // answers), so its return is awaited whatever the request gave.
    listener.detaching(job);
    DfuDeviceInfo back = awaitReturn(context, watch, device, mark, Clock::now() + settings.returnWait, stop);
    if (!back.device.get())
        return finish(stop() ? DFU_ERROR_STOPPED : CLI_ERROR_NOT_RETURNED, nullptr);
    result.dfuId = usb::idText(back.vendor, back.product);
    // The device that came back is asked for its serial number (a standard request) before a
    // DFU request goes to it: another unit plugged in at that place is not the one selected.
    const bool described = describeDevice(back);
    if (settings.serialMustMatch && !device.serial.empty() && (!described || back.serial != device.serial)) {
        setOutcome(
            result, CLI_ERROR_OTHER_DEVICE, "OTHER_DEVICE_RETURNED",
            "another device came back at its place (serial " +
                (described ? (back.serial.empty() ? std::string("none") : back.serial) : std::string("unreadable")) +
                " where " + device.serial + " was selected): nothing was written",
            kExitUnavailable);
        return report();
    }
    if (described)
        result.serial = back.serial; // the row names the device written
    listener.returned(job, result.serial);
    after.lastMark = watch.mark();
    ConsoleDialog second = makeDialog();
    const int again = update_device(second, back.device.get());
    if (second.detached())
        return finish(CLI_ERROR_STILL_APPLICATION, &second);
    return wrapUp(again, second, back.device.get());
}

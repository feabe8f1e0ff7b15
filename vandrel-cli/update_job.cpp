#include "update_job.h"

#include <algorithm>

#include "console_dialog.h"
#include "dfu/image_download.h"
#include "dfu/update_sequence.h"
#include "host_actions.h"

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
                          Clock::time_point deadline, const std::atomic<bool>& stop)
{
    const DevicePlace place{device.bus, device.path};
    bool arrived = false;
    for (std::uint64_t cursor = mark; !stop;) {
        for (const auto& at : watch.arrivalsSince(&cursor, kRecheck))
            arrived = arrived || at == place;
        const bool last = Clock::now() >= deadline;
        if (arrived && !stop) {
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

DeviceResult runUpdateJob(libusb_context* context, ArrivalWatch& watch, const DfuDeviceInfo& device,
                          const UpdateSettings& settings, JobListener& listener, int job)
{
    const auto start = Clock::now();
    const std::atomic<bool>& stop = *settings.stop;
    DeviceResult result;
    result.place = device.place();
    result.serial = device.serial;
    long long bytes = 0;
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
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        listener.finished(job, result);
        return result;
    };
    if (stop)
        return finish(DFU_ERROR_STOPPED, nullptr);
    // Named on standard error already; the engine's open would only name it once more.
    if (device.openError == LIBUSB_ERROR_ACCESS)
        return finish(LIBUSB_ERROR_ACCESS, nullptr);

    auto makeDialog = [&] {
        return ConsoleDialog(
            settings.image, stop, [&] { listener.downloadStarted(job, settings.imageSize); },
            [&](std::int64_t taken) {
                bytes = taken;
                listener.progress(job, bytes);
            });
    };
    // The device the engine wrote to, once it has returned.
    auto wrapUp = [&](int code, const ConsoleDialog& dialog, libusb_device* written) {
        if (code == DFU_ERROR_STOPPED && dialog.downloadStarted())
            (void)abortDevice(written); // leaves it in dfuIDLE, ready for the next try
        else if (code == 0 && dialog.installed() == dfu_installed::wait_reset && settings.resetAfterInstall)
            (void)resetDevice(written); // it starts the new image
        return finish(code, &dialog);
    };

    // Arrivals are counted from before the detach: a device that comes back at once is not missed.
    const std::uint64_t mark = watch.mark();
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
    const DfuDeviceInfo back = awaitReturn(context, watch, device, mark, Clock::now() + settings.returnWait, stop);
    if (!back.device.get())
        return finish(stop ? DFU_ERROR_STOPPED : CLI_ERROR_NOT_RETURNED, nullptr);
    ConsoleDialog second = makeDialog();
    const int again = update_device(second, back.device.get());
    if (second.detached())
        return finish(CLI_ERROR_STILL_APPLICATION, &second);
    return wrapUp(again, second, back.device.get());
}

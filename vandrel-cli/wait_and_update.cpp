#include "wait_and_update.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "arrival_watch.h"
#include "console.h"
#include "device_selection.h"
#include "dfu_device_info.h"
#include "exit_status.h"
#include "usb/device_names.h"
#include "usb/owners.h"

namespace {

constexpr auto kArrivalCheck = std::chrono::milliseconds(100);
constexpr auto kConfigureWait = std::chrono::seconds(2);
// How long after its update a device that restarts by itself may take to arrive again at its
// place before an arrival there counts as the next unit.
constexpr auto kRestartMargin = std::chrono::seconds(5);

// The device with a DFU interface that arrived at `place`, once libusb sees it configured
// (or the wait for that ends); none when no such device is there.
DfuDeviceInfo arrivedDevice(libusb_context* context, const DevicePlace& place, const StopRequests& stop)
{
    const auto deadline = std::chrono::steady_clock::now() + kConfigureWait;
    for (;;) {
        DfuDeviceInfo info = findDfuDeviceAt(context, place.bus, place.path);
        libusb_config_descriptor* raw = nullptr;
        const int r = info.device.get() ? libusb_get_active_config_descriptor(info.device.get(), &raw) : 0;
        const usb::ConfigDescriptor config{r == 0 ? raw : nullptr};
        if (!info.device.get() || r != LIBUSB_ERROR_NOT_FOUND || stop.newDevices ||
            std::chrono::steady_clock::now() >= deadline)
            return info;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

// The bench mode's scheduler. It holds its mutex only to read and change the bookkeeping,
// never while it waits, and joins each job's thread as soon as the job ends.
int waitAndUpdate(libusb_context* context, int count, const std::vector<UsbId>& ids, const char* idsNamedBy,
                  const UpdateSettings& settings, Report& report)
{
    using Clock = std::chrono::steady_clock;
    const StopRequests& stop = *settings.stop;
    ArrivalWatch watch(context);
    watch.start();
    std::fprintf(stderr, "vandrel-cli: waiting for devices to update, %d to go (Ctrl+C ends)\n", count);

    struct Expected {
        std::uint64_t mark;      // arrivals from this one on
        Clock::time_point until; // and up to then
    };
    struct Job {
        std::thread thread;
        bool done = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> busyPlaces;                 // where a job runs: its device's return is its own
    std::set<std::string> updatedSerials;             // a device updated here that comes back is left alone
    std::map<std::string, Expected> restarting;       // a device updated here restarts and arrives once more
    std::map<std::string, std::uint64_t> busyArrival; // the last arrival at a place while its job ran
    int running = 0;
    std::list<Job> jobs;
    std::vector<std::pair<std::uint64_t, DevicePlace>> pending;
    std::uint64_t cursor = watch.mark();
    auto updatedBefore = [&](const std::string& serial) {
        const std::lock_guard lock(mutex);
        return !serial.empty() && updatedSerials.count(serial) > 0;
    };
    auto joinFinished = [&] {
        std::unique_lock lock(mutex);
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            lock.unlock();
            it->thread.join();
            lock.lock();
            it = jobs.erase(it);
        }
    };
    while (!stop.newDevices) {
        joinFinished();
        {
            std::unique_lock lock(mutex);
            if (report.okCount() >= count && running == 0)
                break;
            if (report.okCount() + running >= count) {
                // Enough under way; the rest waits for a job to end, without the mutex.
                changed.wait_for(lock, kArrivalCheck);
                continue;
            }
        }
        if (pending.empty()) {
            const std::uint64_t first = cursor;
            const auto places = watch.arrivalsSince(&cursor, kArrivalCheck);
            for (std::size_t i = 0; i < places.size(); ++i)
                pending.emplace_back(first + i, places[i]);
        }
        if (pending.empty())
            continue;
        const auto [sequence, place] = pending.front();
        pending.erase(pending.begin());
        const std::string key = placeText(place.bus, place.path);
        {
            const std::lock_guard lock(mutex);
            if (busyPlaces.count(key)) {
                busyArrival[key] = sequence;
                continue;
            }
            if (const auto it = restarting.find(key); it != restarting.end()) {
                const bool itsRestart = sequence >= it->second.mark && Clock::now() <= it->second.until;
                restarting.erase(it);
                if (itsRestart) {
                    std::fprintf(stderr, "vandrel-cli: %s: the device updated there restarted; left alone\n",
                                 key.c_str());
                    continue;
                }
            }
        }
        {
            const std::lock_guard lock(mutex);
            busyPlaces.insert(key);
            busyArrival.erase(key);
            ++running;
        }
        // Each arrival is looked at on a thread of its own, so that one slow to be configured
        // or opened holds up no other.
        const std::lock_guard lock(mutex);
        Job* job = &jobs.emplace_back();
        job->thread = std::thread([&, job, key, place] {
            JobAftermath after;
            std::optional<DeviceResult> result;
            DfuDeviceInfo device = arrivedDevice(context, place, stop);
            if (!device.device.get()) {
                // no DFU interface, or gone again
            } else if (!idsAllow(ids, device)) {
                std::fprintf(stderr, "vandrel-cli: %s: %s arrived, which %s does not name; left alone\n", key.c_str(),
                             usb::idText(device.vendor, device.product).c_str(), idsNamedBy);
            } else if (!describeDevice(device)) {
                std::fprintf(stderr,
                             "vandrel-cli: %s: %s arrived, but cannot be opened or its strings read; left alone\n",
                             key.c_str(), usb::idText(device.vendor, device.product).c_str());
            } else if (updatedBefore(device.serial)) {
                std::fprintf(stderr, "vandrel-cli: %s: %s was updated in this run already; left alone\n", key.c_str(),
                             terminalSafe(device.serial).c_str());
            } else {
                const int number = report.addDevice(device.place(), device.serial);
                result = runUpdateJob(context, watch, std::move(device), settings, report, number, &after);
            }
            const std::lock_guard done(mutex);
            busyPlaces.erase(key);
            if (result && result->exitStatus == 0) {
                if (!result->serial.empty())
                    updatedSerials.insert(result->serial);
                const auto seen = busyArrival.find(key);
                const bool restartSeen = seen != busyArrival.end() && seen->second >= after.lastMark;
                if (after.restarts && !restartSeen)
                    restarting[key] = {after.lastMark, Clock::now() + settings.returnWait + kRestartMargin};
            }
            busyArrival.erase(key);
            --running;
            job->done = true;
            changed.notify_all();
        });
    }
    for (auto& job : jobs)
        job.thread.join();
    report.writeTable();
    if (report.okCount() < count)
        return stop.newDevices ? kExitInterrupted : exitStatusOf(report.resultsInFinishOrder());
    return exitStatusOf(report.resultsInFinishOrder());
}

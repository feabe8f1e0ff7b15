// vandrel-cli: Vandrel's update, scriptable, for many devices at once. It lists the attached
// devices that offer a DFU interface, and writes a firmware image into those selected (or
// into each that arrives), each device on a thread of its own, with the same engine and the
// same requests on the wire as Vandrel. See cliUsageText() for the command line and the exit
// status.

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "arrival_watch.h"
#include "cli_arguments.h"
#include "console.h"
#include "device_listing.h"
#include "device_selection.h"
#include "dfu/dfu_requests.h"
#include "dfu_device_info.h"
#include "exit_status.h"
#include "image_check.h"
#include "report.h"
#include "update_job.h"
#include "usb/owners.h"

#ifdef _WIN32
#include "dfu/wide_path.h"
#endif

#ifndef VANDREL_CLI_VERSION
#define VANDREL_CLI_VERSION "0"
#endif

namespace {

constexpr int kDfuTimeoutMs = 5000; // Vandrel's timeout of DFU_GETSTATUS and DFU_DETACH
constexpr auto kArrivalCheck = std::chrono::milliseconds(100);
constexpr auto kConfigureWait = std::chrono::seconds(2);

Report::Progress progressMode()
{
    return standardErrorIsTerminal() ? Report::Progress::Redraw : Report::Progress::Lines;
}

UpdateSettings settingsFor(const CliArguments& args, long long imageSize, const std::atomic<bool>& stop)
{
    UpdateSettings settings;
    settings.image = args.image;
    settings.imageSize = imageSize;
    settings.returnWait = std::chrono::milliseconds(static_cast<long long>(args.waitSeconds * 1000));
    settings.stop = &stop;
    settings.resetAfterInstall = !args.noReset;
    return settings;
}

int updateSelected(libusb_context* context, const CliArguments& args, long long imageSize,
                   const std::atomic<bool>& stop)
{
    std::vector<std::string> unmatched;
    auto selected = selectDevices(context, args, unmatched);
    if (!unmatched.empty() || selected.empty()) {
        for (const auto& selector : unmatched)
            std::fprintf(stderr, "vandrel-cli: no device matches %s\n", selector.c_str());
        if (selected.empty() && unmatched.empty())
            std::fprintf(stderr, "vandrel-cli: no device with a DFU interface is attached\n");
        std::fprintf(stderr, "vandrel-cli: nothing was sent to any device\n");
        return kExitUnavailable;
    }

    ArrivalWatch watch(context);
    watch.start();
    Report report(progressMode(), args.json, false);
    const UpdateSettings settings = settingsFor(args, imageSize, stop);
    std::vector<int> jobs;
    for (const auto& device : selected)
        jobs.push_back(report.addDevice(device.place(), device.serial));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < selected.size(); ++i)
        threads.emplace_back([&, i] { (void)runUpdateJob(context, watch, selected[i], settings, report, jobs[i]); });
    for (auto& thread : threads)
        thread.join();
    report.writeTable();
    return exitStatusOf(report.resultsInFinishOrder());
}

// The device with a DFU interface that arrived at `place`, once libusb sees it configured
// (or the wait for that ends); none when no such device is there.
DfuDeviceInfo arrivedDevice(libusb_context* context, const DevicePlace& place, const std::atomic<bool>& stop)
{
    const auto deadline = std::chrono::steady_clock::now() + kConfigureWait;
    for (;;) {
        DfuDeviceInfo info = findDfuDeviceAt(context, place.bus, place.path);
        libusb_config_descriptor* raw = nullptr;
        const int r = info.device.get() ? libusb_get_active_config_descriptor(info.device.get(), &raw) : 0;
        const usb::ConfigDescriptor config{r == 0 ? raw : nullptr};
        if (!info.device.get() || r != LIBUSB_ERROR_NOT_FOUND || stop || std::chrono::steady_clock::now() >= deadline)
            return info;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int waitAndUpdate(libusb_context* context, const CliArguments& args, long long imageSize, const std::atomic<bool>& stop)
{
    ArrivalWatch watch(context);
    watch.start();
    Report report(Report::Progress::Lines, args.json, true);
    const UpdateSettings settings = settingsFor(args, imageSize, stop);
    std::fprintf(stderr, "vandrel-cli: waiting for devices to update, %d to go (Ctrl+C ends)\n", args.count);

    std::mutex mutex;
    std::set<std::string> busyPlaces;     // where a job runs: its device's return is its own
    std::set<std::string> updatedSerials; // a device updated here that comes back is left alone
    int running = 0;
    std::vector<std::thread> threads;
    std::vector<DevicePlace> pending;
    std::uint64_t cursor = watch.mark();
    while (!stop) {
        {
            const std::lock_guard lock(mutex);
            if (report.okCount() >= args.count && running == 0)
                break;
            if (report.okCount() + running >= args.count) {
                std::this_thread::sleep_for(kArrivalCheck); // enough under way; the rest waits
                continue;
            }
        }
        if (pending.empty())
            pending = watch.arrivalsSince(&cursor, kArrivalCheck);
        if (pending.empty())
            continue;
        const DevicePlace place = pending.front();
        pending.erase(pending.begin());
        {
            const std::lock_guard lock(mutex);
            if (busyPlaces.count(placeText(place.bus, place.path)))
                continue;
        }
        DfuDeviceInfo device = arrivedDevice(context, place, stop);
        if (!device.device.get() || !describeDevice(device))
            continue; // no DFU interface, gone again, or it cannot be opened (named on standard error)
        {
            const std::lock_guard lock(mutex);
            if (!device.serial.empty() && updatedSerials.count(device.serial))
                continue;
            busyPlaces.insert(device.place());
            ++running;
        }
        const int job = report.addDevice(device.place(), device.serial);
        threads.emplace_back([&, job, device = std::move(device)] {
            const DeviceResult result = runUpdateJob(context, watch, device, settings, report, job);
            const std::lock_guard lock(mutex);
            busyPlaces.erase(device.place());
            if (result.exitStatus == 0 && !device.serial.empty())
                updatedSerials.insert(device.serial);
            --running;
        });
    }
    for (auto& thread : threads)
        thread.join();
    report.writeTable();
    if (report.okCount() < args.count)
        return stop ? kExitInterrupted : exitStatusOf(report.resultsInFinishOrder());
    return exitStatusOf(report.resultsInFinishOrder());
}

int run(const std::vector<std::string>& arguments)
{
    std::vector<const char*> pointers;
    for (const auto& argument : arguments)
        pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    const CliParse parsed = parseCliArguments(static_cast<int>(arguments.size()), pointers.data());
    if (parsed.error) {
        std::fprintf(stderr, "vandrel-cli: %s\nTry 'vandrel-cli --help'.\n", parsed.error->message.c_str());
        return kExitUsage;
    }
    const CliArguments& args = *parsed.arguments;
    switch (args.command) {
    case CliCommand::Help: std::fputs(cliUsageText().c_str(), stdout); return kExitOk;
    case CliCommand::Version: std::printf("vandrel-cli %s\n", VANDREL_CLI_VERSION); return kExitOk;
    default: break;
    }

    long long imageSize = 0;
    if (args.command != CliCommand::List) {
        const ImageCheck image = checkImage(args.image);
        if (image.exitStatus != 0) {
            std::fprintf(stderr, "vandrel-cli: %s: %s; nothing was sent to any device\n", args.image.c_str(),
                         image.problem.c_str());
            return image.exitStatus;
        }
        imageSize = image.size;
    }

    libusb_context* raw = nullptr;
    if (const int r = libusb_init(&raw); r < 0) {
        std::fprintf(stderr, "vandrel-cli: cannot initialise libusb: %s\n", libusb_strerror(r));
        return kExitUnavailable;
    }
    const usb::Context context{raw};
    // Set once before any job starts, and only read afterwards.
    dfu_init(kDfuTimeoutMs);
    const std::atomic<bool>& stop = catchStopRequests();

    int status = kExitOk;
    if (args.command == CliCommand::List)
        status = listDevices(context.get(), args.json);
    else if (args.command == CliCommand::Update)
        status = updateSelected(context.get(), args, imageSize, stop);
    else
        status = waitAndUpdate(context.get(), args, imageSize, stop);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return kExitIoError;
    return status;
}

} // namespace

#ifdef _WIN32
// The arguments in UTF-16, as the user typed them, each passed on as UTF-8: the C library's
// narrow argv went through the ANSI code page, which turns a name outside it into a best-fit
// look-alike ("Ωmega.inc" into "Omega.inc", another file). Linked with -municode.
int wmain(int argc, wchar_t* argv[])
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(utf8FromWide(argv[i]));
    return run(arguments);
}
#else
int main(int argc, char* argv[])
{
    return run({argv, argv + argc});
}
#endif

// vandrel-cli: Vandrel's update, scriptable, for many devices at once. It lists the attached
// devices that offer a DFU interface, and writes a firmware image into those selected (or
// into each that arrives), each device on a thread of its own, with the same engine and the
// same requests on the wire as Vandrel. See cliUsageText() for the command line and the exit
// status.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#ifdef _WIN32
#include <cstdlib>
#else
#include <unistd.h>
#endif

#include "arrival_watch.h"
#include "cli_arguments.h"
#include "console.h"
#include "device_listing.h"
#include "device_selection.h"
#include "dfu/dfu_requests.h"
#include "dfu_device_info.h"
#include "exit_status.h"
#include "firmware_image.h"
#include "report.h"
#include "update_job.h"
#include "usb/device_names.h"
#include "usb/owners.h"
#include "wait_and_update.h"

#ifdef _WIN32
#include "dfu/wide_path.h"
#endif

#ifndef VANDREL_CLI_VERSION
#define VANDREL_CLI_VERSION "0"
#endif

namespace {

constexpr int kDfuTimeoutMs = 5000; // Vandrel's timeout of DFU_GETSTATUS and DFU_DETACH

// Redrawing moves the cursor, which only makes sense on a terminal; redirected standard error gets
// plain lines instead.
Report::Progress progressMode()
{
    return standardErrorIsTerminal() ? Report::Progress::Redraw : Report::Progress::Lines;
}

// The host name for the log's entries, or an empty string when the system gives none.
std::string hostName()
{
#ifdef _WIN32
    const char* name = std::getenv("COMPUTERNAME");
    return name ? name : "";
#else
    // Zeroed, and one byte is held back from gethostname, so the name ends in a null even if it
    // was cut to fit.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
#endif
}

// The settings point into image and stop instead of owning them, so both must outlive every job
// that uses the settings. run() holds them until all the work is done.
UpdateSettings settingsFor(const CliArguments& args, const FirmwareImage& image, const StopRequests& stop)
{
    UpdateSettings settings;
    settings.image = image.copyPath();
    settings.imageSize = image.size();
    settings.imageSha256 = image.sha256();
    settings.imageBytes = &image.bytes();
    settings.suffix = image.suffix();
    settings.force = args.force;
    settings.verify = args.verify;
    settings.serialMustMatch = !args.serials.empty();
    settings.returnWait = std::chrono::milliseconds(static_cast<long long>(args.waitSeconds * 1000));
    settings.timeout = std::chrono::milliseconds(static_cast<long long>(args.timeoutSeconds * 1000));
    settings.stop = &stop;
    settings.resetAfterInstall = !args.noReset;
    return settings;
}

// update --dry-run: the devices picked, and what each would get.
int showPlan(std::vector<DfuDeviceInfo>& selected, const CliArguments& args, const FirmwareImage& image)
{
    for (auto& device : selected) {
        if (!device.described)
            (void)describeDevice(device); // for its serial number: a standard request
        const auto& suffix = image.suffix();
        // Without a suffix, or with --force, no device is refused. The ids compared are those the
        // device shows now, in whichever mode it is.
        const bool refused = suffix && !args.force && !suffix->allows(device.vendor, device.product);
        const std::string action = refused          ? "refused: the image's DFU suffix names other devices"
                                   : device.dfuMode ? "written"
                                   : device.willDetach
                                       ? "detached (DFU_DETACH), then written in DFU mode"
                                       : "detached (DFU_DETACH and a USB reset), then written in DFU mode";
        if (args.json) {
            // jsonString() adds its own quotes, so path, serial and action stand bare in the
            // format, while id, mode and the hash are quoted here.
            std::printf("{\"path\":%s,\"serial\":%s,\"id\":\"%s\",\"mode\":\"%s\",\"action\":%s,"
                        "\"image_bytes\":%lld,\"image_sha256\":\"%s\"}\n",
                        jsonString(device.place()).c_str(), jsonString(device.serial).c_str(),
                        usb::idText(device.vendor, device.product).c_str(), device.dfuMode ? "dfu" : "runtime",
                        jsonString(action).c_str(), image.size(), image.sha256().c_str());
        } else {
            std::printf("%s  %s  %s  %s: would be %s\n", device.place().c_str(),
                        usb::idText(device.vendor, device.product).c_str(), device.dfuMode ? "dfu    " : "runtime",
                        terminalSafe(device.serial).c_str(), action.c_str());
        }
    }
    std::fprintf(stderr, "vandrel-cli: dry run: nothing was sent to any device\n");
    // The plan itself succeeded, so the status is kExitOk even when a device in it would be
    // refused.
    return kExitOk;
}

// Updates the devices attached now: selects them, starts one thread for each, waits for all, then
// prints the table and derives the exit status from the order in which they finished.
int updateSelected(libusb_context* context, const CliArguments& args, const FirmwareImage& image,
                   const std::vector<UsbId>& ids, const StopRequests& stop, Report& report)
{
    std::vector<std::string> unmatched;
    auto selected = selectDevices(context, args, ids, unmatched);
    // One selector without a match stops the whole run, even if others matched, so a mistyped
    // serial number or path never leads to a partial update.
    if (!unmatched.empty() || selected.empty()) {
        for (const auto& selector : unmatched)
            std::fprintf(stderr, "vandrel-cli: no device matches %s%s\n", selector.c_str(),
                         ids.empty() ? "" : " among the ids the run may touch");
        if (selected.empty() && unmatched.empty())
            std::fprintf(stderr, "vandrel-cli: no device with a DFU interface%s is attached\n",
                         ids.empty() ? "" : " and the ids named");
        std::fprintf(stderr, "vandrel-cli: nothing was sent to any device\n");
        return kExitUnavailable;
    }
    if (args.dryRun)
        return showPlan(selected, args, image);

    // Started before any job, so that it is already running when the first thread uses it.
    // Declared before the threads, it also outlives them.
    ArrivalWatch watch(context);
    watch.start();
    const UpdateSettings settings = settingsFor(args, image, stop);
    // Every device gets its row before the first thread starts. jobs[i] belongs to selected[i],
    // and neither vector changes size while the threads read them.
    std::vector<int> jobs;
    for (const auto& device : selected)
        jobs.push_back(report.addDevice(device.place(), device.serial));
    std::vector<std::thread> threads;
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference, which holds only because the threads are joined before this function returns.
    // Each thread moves from its own element, so selected must not be read afterwards.
    for (std::size_t i = 0; i < selected.size(); ++i)
        threads.emplace_back(
            [&, i] { (void)runUpdateJob(context, watch, std::move(selected[i]), settings, report, jobs[i]); });
    // The table and exit status need every result, and destroying a std::thread that is still
    // joinable would end the program.
    for (auto& thread : threads)
        thread.join();
    report.writeTable();
    return exitStatusOf(report.resultsInFinishOrder());
}

// The whole run for both entry points, with arguments in UTF-8 and the program's name first.
// Everything that can fail without a device comes first: the command line, the image, the ids and
// the log file. Only then is libusb started.
int run(const std::vector<std::string>& arguments)
{
    // These point into the strings of arguments, which must stay unchanged while they are used.
    // The closing null mirrors argv and is not counted in the size passed on.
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

    // The image is read once, before any device is touched; every device gets these bytes.
    FirmwareImage image;
    std::vector<UsbId> ids;
    if (args.command != CliCommand::List) {
        if (const int status = image.load(args.image); status != 0) {
            std::fprintf(stderr, "vandrel-cli: %s: %s; nothing was sent to any device\n",
                         args.image == "-" ? "standard input" : args.image.c_str(), image.problem().c_str());
            return status;
        }
        ids = idsToTouch(args, image.suffix());
        // Without ids, --all and wait-and-update would have nothing to limit which devices they
        // write to, so they are refused. A plain update may go on, since updateSelected() accepts
        // an empty list.
        if (ids.empty() && (args.all || args.command == CliCommand::WaitAndUpdate)) {
            std::fprintf(stderr,
                         "vandrel-cli: %s touches only the devices that --device VID:PID names (or the image's DFU "
                         "suffix, which this image has not): give --device; nothing was sent to any device\n"
                         "Try 'vandrel-cli --help'.\n",
                         args.all ? "--all" : "wait-and-update");
            return kExitUsage;
        }
        std::string note;
        if (const auto& suffix = image.suffix())
            note = ", without its DFU suffix of " + std::to_string(suffix->length) + " bytes (for " +
                   usb::idText(suffix->vendor, suffix->product) + ")";
        std::fprintf(stderr, "vandrel-cli: image %s: %lld bytes%s, SHA-256 %s\n",
                     args.image == "-" ? "from standard input" : args.image.c_str(), image.size(), note.c_str(),
                     image.sha256().c_str());
    }

    std::FILE* log = nullptr;
    // A dry run has no results to log, so it neither creates nor opens the file. Opening it this
    // early means a bad path is found before any device is written.
    if (!args.logFile.empty() && !args.dryRun) {
        log = std::fopen(args.logFile.c_str(), "ab"); // lines end in LF on every platform
        if (!log) {
            std::fprintf(stderr, "vandrel-cli: %s: the log cannot be opened: %s; nothing was sent to any device\n",
                         args.logFile.c_str(), std::strerror(errno));
            return kExitIoError;
        }
    }

    libusb_context* raw = nullptr;
    // log is a plain FILE pointer that nothing closes by itself, so this early return has to do
    // it.
    if (const int r = libusb_init(&raw); r < 0) {
        std::fprintf(stderr, "vandrel-cli: cannot initialise libusb: %s\n", libusb_strerror(r));
        if (log)
            std::fclose(log);
        return kExitUnavailable;
    }
    // Declared outside the branches below, so the context outlives the Report and all jobs, which
    // end inside them.
    const usb::Context context{raw};
    // Set once before any job starts, and only read afterwards.
    dfu_init(kDfuTimeoutMs);
    const StopRequests& stop = catchStopRequests();

    int status = kExitOk;
    bool outputFailed = false;
    if (args.command == CliCommand::List) {
        status = listDevices(context.get(), args.json);
    } else {
        const bool bench = args.command == CliCommand::WaitAndUpdate;
        // Lines redrawn in place would be broken by JSON lines on the same terminal.
        const bool jsonOnTerminal = (args.json || args.events) && standardOutputIsTerminal();
        Report report(bench || jsonOnTerminal ? Report::Progress::Lines : progressMode(), args.json, bench,
                      args.events);
        // Must come before the jobs start, since results finished earlier would miss the log. The
        // Report only borrows the file; it is closed further down, once the Report is gone.
        if (log)
            report.logTo(log, {VANDREL_CLI_VERSION, hostName(), args.image});
        status = bench ? waitAndUpdate(context.get(), args.count, ids,
                                       args.ids.empty() ? "the image's DFU suffix" : "--device",
                                       settingsFor(args, image, stop), report)
                       : updateSelected(context.get(), args, image, ids, stop, report);
        // Both failures are read here because report ends with this block. A log failure changes
        // the status only if the update itself went well.
        outputFailed = report.outputFailed();
        if (report.logFailed() && status == kExitOk)
            status = kExitIoError;
    }
    // fclose() writes out what is still buffered, so it can be the first call to notice a full
    // disk.
    if (log && std::fclose(log) != 0 && status == kExitOk)
        status = kExitIoError;
    // The shell's convention for a run ended by a signal: SIGINT, which is 2, gives 130. Without a
    // recorded signal kExitInterrupted stays.
    if (status == kExitInterrupted && stop.signal != 0)
        status = 128 + stop.signal;
    // The flush also catches a failed listing, which has no Report to notice it. An earlier
    // failure keeps its status, as it says more than the lost output does.
    if (outputFailed || std::fflush(stdout) != 0 || std::ferror(stdout))
        return status != kExitOk ? status : kExitIoError;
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

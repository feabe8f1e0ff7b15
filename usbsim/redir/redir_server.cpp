// usbsim-redir: serves the simulated devices of a scenario to a QEMU guest, one usb-redir
// connection per device, and reports at the end what each device was asked and given.
//
//   usbsim-redir --scenario FILE --socket-dir DIR [--result FILE] [--image-dir DIR] [--log FILE]
//
// For the n-th device of the scenario it listens on DIR/devN.sock, where QEMU connects as a
// client (-chardev socket,path=DIR/devN.sock -device usb-redir,...). Once every socket
// listens it writes DIR/devices, one line per device: "devN.sock BUS PORTS VID:PID", PORTS
// dotted as in sysfs. It runs until every connection that was made is closed again, or until
// SIGTERM/SIGINT, then writes the result file (JSON, one object per device) and, for devices
// that keep a downloaded image, the image as DIR/devN.bin under --image-dir.
//
// The scenario's configureDelayMs holds back each device's answer to SET_CONFIGURATION for
// that long after it arrives, as the in-process bus keeps a device unconfigured that long.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "usb/device_names.h"
#include "usbsim/bus_path.h"
#include "usbsim/devices/descriptor_parser.h"
#include "usbsim/devices/dfu_device.h"
#include "usbsim/devices/tarnwell_device.h"
#include "usbsim/redir/redir_transport.h"
#include "usbsim/scenarios/scenario.h"

namespace {

using usbsim::RedirTransport;
using Clock = RedirTransport::Clock;

// A signal handler may portably write little more than a volatile sig_atomic_t, so a stop request
// is just this flag, which serve() checks at the start of each pass.
volatile std::sig_atomic_t g_stop = 0;

void requestStop(int)
{
    g_stop = 1;
}

// Options that are left out stay empty: without a result path the JSON goes to stdout, without an
// image directory no image is saved, and without a log path the log goes to stderr.
struct Options {
    std::string scenario;
    std::string socketDir;
    std::string result;
    std::string imageDir;
    std::string log;
};

// One device of the scenario and the connection that serves it, once QEMU has connected.
struct Slot {
    // Shares ownership of the device with the transport, so report() can still read the device
    // after the transport is destroyed.
    usbsim::ScenarioDevice placement;
    std::chrono::milliseconds configureDelay{0};
    std::string socketName;
    // Opened by listenOn() and closed by main() after serving. Once a connection is accepted it is
    // not polled again, so a slot serves one connection in its lifetime.
    int listener = -1;
    // Null with closed false means waiting for QEMU, non-null means connected, and null with
    // closed true means finished.
    std::unique_ptr<RedirTransport> transport;
    bool closed = false; // the connection came and went
    // Copied out just before the transport is destroyed, because the live counters go with it.
    RedirTransport::Counts counts;
};

// Exits with status 2, which sets a wrong command line apart from the status 1 that main() returns
// when setting up or serving fails.
[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "usbsim-redir: %s\n"
                 "usage: usbsim-redir --scenario FILE --socket-dir DIR [--result FILE] [--image-dir DIR]"
                 " [--log FILE]\n",
                 why);
    std::exit(2);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Each option takes a value, so a name in last place is rejected before it is even
        // compared with the known ones. When an option is repeated, the last value wins.
        if (i + 1 >= argc)
            usage(("missing value after " + name).c_str());
        const std::string value = argv[++i];
        if (name == "--scenario")
            options.scenario = value;
        else if (name == "--socket-dir")
            options.socketDir = value;
        else if (name == "--result")
            options.result = value;
        else if (name == "--image-dir")
            options.imageDir = value;
        else if (name == "--log")
            options.log = value;
        else
            usage(("unknown option " + name).c_str());
    }
    if (options.scenario.empty() || options.socketDir.empty())
        usage("--scenario and --socket-dir are needed");
    return options;
}

// Returns a listening descriptor that the caller must close, or throws with the system's reason in
// the message.
int listenOn(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL has to fit as well. On Linux sun_path holds 108 bytes, so a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    // A socket file left by an earlier run would make bind() fail with EADDRINUSE, even though
    // nobody listens on it any more.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 || listen(fd, 1) < 0) {
        // The reason is saved before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        close(fd);
        throw std::runtime_error("cannot listen on " + path + ": " + why);
    }
    return fd;
}

std::string identity(const usbsim::Device& device)
{
    const auto d = usbsim::parseDeviceDescriptor(device.deviceDescriptor);
    return usb::idText(d.idVendor, d.idProduct);
}

// The harness reads this file as soon as it appears, so it appears whole.
void writeDeviceList(const Options& options, const std::vector<Slot>& slots)
{
    std::ostringstream text;
    for (const auto& slot : slots)
        text << slot.socketName << ' ' << int(slot.placement.bus) << ' ' << usbsim::portPath(slot.placement.ports)
             << ' ' << identity(*slot.placement.device) << '\n';
    const std::string path = options.socketDir + "/devices";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. The temporary name is in the same directory, so the rename replaces
    // the target in one step.
    std::ofstream(path + ".tmp") << text.str();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// Builds the JSON object for one device, and writes its image file on the way if one is wanted. It
// works for a slot that never connected, one that has closed, and one still open when a signal
// ended the run.
nlohmann::json report(const Slot& slot, std::size_t index, const Options& options)
{
    const auto& device = *slot.placement.device;
    const auto& counts = slot.transport ? slot.transport->counts() : slot.counts;
    nlohmann::json entry = {
        {"index", index},
        {"socket", slot.socketName},
        {"id", identity(device)},
        {"connected", slot.transport != nullptr || slot.closed},
        {"connects", counts.connects},
        {"disconnects", counts.disconnects},
        {"resets", counts.resets},
        {"control_requests", counts.controlRequests},
        {"stalls", counts.stalls},
        {"cancelled", counts.cancelled},
    };
    // Extra sections depend on the concrete device class; a device of neither class gets the
    // common fields only.
    if (const auto* tarnwell = dynamic_cast<const usbsim::TarnwellDevice*>(&device))
        entry["tarnwell"] = {{"version_requests", tarnwell->versionRequests()}};
    if (const auto* dfu = dynamic_cast<const usbsim::DfuDevice*>(&device)) {
        // Sixteen hex digits and the NUL need 17 bytes. The digest is written as text because many
        // JSON readers lose precision on integers above 2^53.
        char digest[20];
        std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(dfu->digest()));
        entry["dfu"] = {
            {"mode", dfu->mode() == usbsim::DfuDevice::Mode::Dfu ? "dfu" : "runtime"},
            {"state", dfu->state()},
            {"detaches", dfu->detachCount()},
            {"blocks", dfu->blocksReceived()},
            {"image_bytes", dfu->bytesReceived()},
            {"image_digest", digest},
            {"image_complete", dfu->imageComplete()},
            {"image_manifested", dfu->imageManifested()},
        };
        // An image is saved only if a directory was given and the device keeps its image. The file
        // is numbered like the socket, so the device on dev2.sock yields dev2.bin.
        if (!options.imageDir.empty() && dfu->keepImage) {
            const std::string path = options.imageDir + "/dev" + std::to_string(index) + ".bin";
            std::ofstream file(path, std::ios::binary);
            file.write(reinterpret_cast<const char*>(dfu->image().data()),
                       static_cast<std::streamsize>(dfu->image().size()));
            entry["dfu"]["image_file"] = path;
        }
    }
    return entry;
}

void writeResult(const Options& options, const std::vector<Slot>& slots)
{
    nlohmann::json devices = nlohmann::json::array();
    for (std::size_t i = 0; i < slots.size(); ++i)
        devices.push_back(report(slots[i], i, options));
    const std::string text = nlohmann::json{{"devices", devices}}.dump(2) + "\n";
    if (options.result.empty()) {
        std::fputs(text.c_str(), stdout);
        return;
    }
    // Written under a temporary name and renamed, as in writeDeviceList(), so that a reader
    // waiting for the result never finds half of it.
    std::ofstream(options.result + ".tmp") << text;
    std::rename((options.result + ".tmp").c_str(), options.result.c_str());
}

// Serves until every connection made has closed again, or a signal asks to stop.
void serve(std::vector<Slot>& slots, std::FILE* log)
{
    for (;;) {
        if (g_stop)
            return;
        const bool anyOpen =
            std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.transport != nullptr; });
        const bool allDone = std::all_of(slots.begin(), slots.end(), [](const Slot& s) { return s.closed; });
        const bool anyClosed = std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.closed; });
        // Devices that QEMU never connected to do not hold up the end: with three slots, two
        // closed and one still waiting, the loop returns. Before the first connection nothing is
        // closed, so it keeps waiting. A scenario without devices returns at once, since all_of is
        // true for an empty list.
        if (allDone || (anyClosed && !anyOpen))
            return; // QEMU has gone: it closes all of its connections when it ends

        std::vector<pollfd> fds;
        // owners[i] is the slot behind fds[i], so both lists must be extended together. The
        // pointers stay valid because the slots vector does not change size while serving.
        std::vector<Slot*> owners;
        auto next = Clock::time_point::max();
        const auto now = Clock::now();
        for (auto& slot : slots) {
            if (slot.transport) {
                // Timed work runs before the flush, so whatever it queues goes out in the same
                // pass. The time it returns is when this transport next needs attention, and the
                // earliest of them bounds the poll below.
                next = std::min(next, slot.transport->runDue(now));
                if (!slot.transport->flush()) {
                    slot.counts = slot.transport->counts();
                    slot.transport.reset();
                    slot.closed = true;
                    continue;
                }
                fds.push_back({slot.transport->fd(), slot.transport->events(), 0});
                owners.push_back(&slot);
            } else if (!slot.closed) {
                // A slot still waiting for QEMU is polled on its listener; a closed one is not
                // polled at all.
                fds.push_back({slot.listener, POLLIN, 0});
                owners.push_back(&slot);
            }
        }
        // Without timed work poll() waits for a descriptor or a signal. Otherwise the remaining
        // time is rounded up: 0.3 ms left becomes 1 ms, where rounding down to 0 would spin until
        // the moment came. A moment already past gives 0.
        int timeout = -1;
        if (next != Clock::time_point::max())
            timeout = static_cast<int>(
                std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count()));
        const int r = poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR)
            throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
        for (std::size_t i = 0; r > 0 && i < fds.size(); ++i) {
            auto& slot = *owners[i];
            if (!fds[i].revents)
                continue;
            if (!slot.transport) {
                // The connection must not block, because one thread serves all devices and the
                // parser reads until the socket has nothing more. If accept fails, the slot stays
                // as it was and its listener is polled again.
                const int fd = accept4(slot.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                slot.transport = std::make_unique<RedirTransport>(slot.placement.device, fd, slot.socketName, log);
                slot.transport->configureDelay = slot.configureDelay;
                continue;
            }
            // POLLOUT needs no action here, as waking up is enough: the next pass begins with a
            // flush. Hangup and error go through receive(), which finds the end of the connection
            // by reading.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !slot.transport->receive()) {
                slot.counts = slot.transport->counts();
                slot.transport.reset();
                slot.closed = true;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    std::FILE* log = stderr;
    if (!options.log.empty()) {
        log = std::fopen(options.log.c_str(), "w");
        if (!log) {
            std::perror(options.log.c_str());
            return 2;
        }
    }
    struct sigaction action {};
    action.sa_handler = requestStop; // no SA_RESTART: poll() returns and the loop sees the flag
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a connection that QEMU has closed then fails with EPIPE, which ends that slot,
    // instead of killing the process before the result is written.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<Slot> slots;
    try {
        const usbsim::Scenario scenario = usbsim::loadScenario(options.scenario);
        if (scenario.wireTime.on())
            std::fprintf(stderr, "usbsim-redir: wireTime only exists on the in-process bus; a real host has its"
                                 " own\n");
        // Scenario settings that only the in-process bus can carry out are reported and then
        // ignored; the device is served all the same.
        for (std::size_t i = 0; i < scenario.devices.size(); ++i) {
            if (scenario.devices[i].arriveAt || scenario.devices[i].leaveAt)
                std::fprintf(stderr,
                             "usbsim-redir: device %zu: arriveAtMs and leaveAtMs only exist on the in-process"
                             " bus; it is there while QEMU is connected\n",
                             i);
            const auto& faults = scenario.devices[i].faults;
            if (faults.open || faults.claim || faults.altSetting || faults.configByValue ||
                !faults.configByIndex.empty() || !faults.extraBytes.empty())
                std::fprintf(stderr,
                             "usbsim-redir: device %zu: its libusb faults only exist on the in-process bus;"
                             " a real host does not see them\n",
                             i);
            Slot slot;
            slot.placement = scenario.devices[i];
            slot.configureDelay = scenario.configureDelay;
            slot.socketName = "dev" + std::to_string(i) + ".sock";
            slot.listener = listenOn(options.socketDir + "/" + slot.socketName);
            slots.push_back(std::move(slot));
        }
        // Comes after the loop because the list tells its reader that every socket in it can be
        // connected to.
        writeDeviceList(options, slots);
        serve(slots, log);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usbsim-redir: %s\n", e.what());
        return 1;
    }
    // After a signal some transports may still be open, so their counters are copied here.
    for (auto& slot : slots) {
        if (slot.transport)
            slot.counts = slot.transport->counts();
        close(slot.listener);
    }
    writeResult(options, slots);
    return 0;
}

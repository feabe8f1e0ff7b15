#pragma once
// The in-memory USB bus behind our libusb stand-in. Tests plug simulated devices into it,
// set faults, and read back the log of calls and the accounting of everything that the
// code under test took from libusb.
//
// One thread: the bus has no locks, as the programs it serves make all their USB calls
// from one thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "usbsim/config_parser.h"
#include "usbsim/device.h"

namespace usbsim {

using Clock = std::chrono::steady_clock;

// Failures a device's requests give, by libusb code; 0 lets the call through.
struct Faults {
    int open = 0;
    int claim = 0;
    int altSetting = 0;
    int configByValue = 0;
    std::map<int, int> configByIndex; // configuration index -> code
    // Hands out these bytes as the class-specific ("extra") bytes of an alternate setting,
    // keyed by interface and alternate-setting position. libusb refuses malformed
    // class-specific descriptors, so no device can get such bytes through it; this lets a
    // test show that a reader of the bytes stays in bounds whatever they hold.
    std::map<std::pair<int, int>, std::vector<std::uint8_t>> extraBytes;
    // Reports control OUT transfers as this many bytes sent (when not negative). libusb on
    // Linux reports a control OUT as sent whole or failed; this reaches a caller's check for
    // a shorter count.
    int outTransferred = -1;
};

// One entry of the bus's call log.
struct LogEntry {
    std::string call;   // the libusb function, e.g. "libusb_control_transfer"
    std::string device; // "bus-port.port" of the device, or empty
    int address = 0;
    int arg = -1;  // interface number, configuration index or value, where the call has one
    int arg2 = -1; // alternate setting
    Setup setup{};
    std::vector<std::uint8_t> data; // OUT: bytes offered; IN: bytes received
    unsigned timeout = 0;
    int result = 0;
    Clock::time_point when{};
};

// A device as it sits on the bus between two enumerations.
struct Attachment {
    std::shared_ptr<Device> device;
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports;
    std::uint8_t address = 0;
    bool connected = true;
    Clock::time_point configuredAt{}; // the host sets the configuration at this time
    std::string name() const;
};

// The modelled time a control transfer takes on the wire: a fixed part for the transaction
// and its handshakes, and the data stage at the bus's bit rate. Zero (the default) is no
// time at all.
struct WireTime {
    std::chrono::microseconds perTransfer{0};
    std::uint64_t bitsPerSecond = 0; // 0: the data stage takes no time
    bool on() const { return perTransfer.count() > 0 || bitsPerSecond > 0; }
    // USB 1.1 full speed: a transfer per 1 ms frame, 12 Mbit/s.
    static WireTime fullSpeed() { return {std::chrono::microseconds(1000), 12'000'000}; }
    // USB 2.0 high speed: a transfer per 125 us microframe, 480 Mbit/s.
    static WireTime highSpeed() { return {std::chrono::microseconds(125), 480'000'000}; }
    std::chrono::nanoseconds of(std::size_t bytes) const;
};

class Bus final : public Port {
public:
    Bus();
    ~Bus() override;

    // Plugs a device in on a bus, behind the given hub ports (the last is its own port),
    // and configures it with its first configuration after configureDelay.
    void plug(std::shared_ptr<Device> device, std::uint8_t busNumber = 1, std::vector<std::uint8_t> ports = {1});
    void unplug(Device& device) override;
    void reenumerate(Device& device) override;
    // The same, some time from now: the device arrives (announced to hot-plug callbacks) or
    // leaves for good when `after` has passed, as the programs' event handling sees it, and
    // a device that is due to leave fails its transfers from then on.
    void plugLater(std::shared_ptr<Device> device, std::uint8_t busNumber, std::vector<std::uint8_t> ports,
                   std::chrono::milliseconds after);
    void unplugLater(Device& device, std::chrono::milliseconds after);

    Faults& faults(const Device& device) { return m_faults[&device]; }
    int initFault = 0;           // libusb_init fails with this code
    int enumerateFault = 0;      // libusb_get_device_list fails with this code
    int hotplugRegisterFault = 0; // libusb_hotplug_register_callback fails with this code
#ifdef _WIN32
    bool hotplugCapable = false; // libusb has no hot-plug on Windows
#else
    bool hotplugCapable = true;
#endif
    // Options set with libusb_set_option(NULL, ...), which every later context starts with.
    bool noDiscoveryByDefault = false;
    int logLevelByDefault = LIBUSB_LOG_LEVEL_NONE;
    // Each bus has its root hub, and each device behind several ports the hubs in front of
    // it, listed like any device, as on a real host.
    bool rootHubs = true;
    bool realTimeouts = false; // a timing-out request really waits its timeout
    std::chrono::milliseconds configureDelay{0};
    // How long a re-enumerating device stays off the bus. On a real host it returns about
    // half a second after it left; 0 brings it back at once.
    std::chrono::milliseconds reconnectDelay{0};
    // Each answered control transfer takes this long on the wire, really waited; off by
    // default.
    WireTime wireTime;
    // Waits the wire time of a transfer with this many bytes in its data stage.
    void occupyWire(std::size_t bytes) const;

    const std::vector<LogEntry>& log() const { return m_log; }
    std::vector<LogEntry> transfers() const; // the control transfers alone
    std::vector<std::string> calls() const;  // the names of all calls, in order
    void clearLog() { m_log.clear(); }
    // How long the log may grow; 0 records nothing (long benchmarks, and the shared library,
    // whose programs cannot read it).
    std::size_t logLimit = 1'000'000;
    bool logging() const { return m_log.size() < logLimit; }

    // References the program holds on a device object (lists, refs, open handles).
    int refCount(libusb_device* device) const;
    // Leaked references, handles, claims, configuration descriptors and device lists;
    // empty when everything was given back.
    std::string leakReport() const;
    // Reports of libusb_exit calls that found something left behind.
    std::vector<std::string> exitReports;

    // --- for the libusb functions ---
    libusb_context* defaultContext = nullptr;
    std::set<libusb_context*> contexts;
    std::vector<std::shared_ptr<Attachment>> attachments;
    std::set<libusb_device_handle*> handles;
    std::map<const libusb_config_descriptor*, std::unique_ptr<ParsedConfig>> configs;
    std::set<libusb_device**> lists;
    std::map<const Device*, Faults> m_faults;
    std::set<libusb_device*> deviceObjects;

    void record(LogEntry entry);
    libusb_device* deviceFor(libusb_context* context, const std::shared_ptr<Attachment>& attachment);
    void dropIfUnused(libusb_device* device);
    // Runs the re-enumerations and unplugs a device asked for while it answered a request.
    void runDeferred();
    // Brings back the re-enumerating devices whose time off the bus is over, and runs the
    // arrivals and departures that are due.
    void tick();
    // Runs the departures that are due alone: what a transfer sees at once.
    void runDueDepartures();
    // The write ends of the contexts' wake-up pipes, which a returning device wakes.
    void watchWakeFd(int fd);
    void unwatchWakeFd(int fd);
    bool insideTransfer = false;

private:
    // A new attachment of device at that place, not yet on the bus.
    std::shared_ptr<Attachment> placed(std::shared_ptr<Device> device, std::uint8_t busNumber,
                                       std::vector<std::uint8_t> ports);
    bool taken(std::uint8_t busNumber, const std::vector<std::uint8_t>& ports) const;
    void attach(const std::shared_ptr<Attachment>& attachment, bool announce = true);
    void plugRootHub(std::uint8_t busNumber);
    void plugHub(std::uint8_t busNumber, std::vector<std::uint8_t> ports);
    void detach(const std::shared_ptr<Attachment>& attachment);
    std::shared_ptr<Attachment> attachmentOf(const Device& device) const;
    std::vector<std::pair<Device*, bool>> m_deferred; // device, true = re-enumerate
    struct Return {
        std::shared_ptr<Attachment> attachment;
        Clock::time_point due;
    };
    std::vector<Return> m_returning;
    struct Arrival {
        std::shared_ptr<Device> device;
        std::uint8_t bus;
        std::vector<std::uint8_t> ports;
        Clock::time_point due;
    };
    std::vector<Arrival> m_arriving;
    struct Departure {
        Device* device;
        Clock::time_point due;
    };
    std::vector<Departure> m_leaving;
    // Wakes the event handling of every context when a device is due back, so that its
    // arrival reaches hot-plug callbacks without anyone polling. It only writes to pipes.
    void alarmAt(Clock::time_point due);
    void runAlarms();
    std::mutex m_alarmMutex;
    std::condition_variable m_alarmChanged;
    std::vector<Clock::time_point> m_alarms;
    std::set<int> m_wakeFds;
    bool m_stopAlarms = false;
    std::thread m_alarmThread;
    std::map<std::uint8_t, std::uint8_t> m_nextAddress;
    std::vector<LogEntry> m_log;
};

// The bus of this process. resetBus() starts a fresh one (a test's SetUp).
Bus& bus();
void resetBus();

} // namespace usbsim

// libusb's opaque types, as the stand-in holds them.
struct libusb_context {
    struct Callback {
        int handle;
        int events;
        int vendor, product, deviceClass;
        libusb_hotplug_callback_fn fn;
        void* userData;
    };
    struct Event {
        libusb_device* device;
        libusb_hotplug_event event;
    };
    std::map<const usbsim::Attachment*, libusb_device*> devices;
    // The order in which libusb lists the devices: the newest first, and those present when
    // the context was made in the reverse of their sysfs order (root hub, then the devices
    // behind it by port), as libusb on Linux lists them.
    std::deque<const usbsim::Attachment*> order;
    std::vector<Callback> callbacks;
    std::deque<Event> events;
    int nextCallbackHandle = 1;
    int wakeFds[2] = {-1, -1}; // readable while hot-plug events wait
    int users = 1;             // libusb_init calls on the default context
    bool noDiscovery = false;  // LIBUSB_OPTION_NO_DEVICE_DISCOVERY: it lists nothing
    int logLevel = LIBUSB_LOG_LEVEL_NONE;
};

struct libusb_device {
    libusb_context* context = nullptr;
    std::shared_ptr<usbsim::Attachment> attachment;
    int refs = 0;      // held by the program
    int internal = 0;  // held by queued hot-plug events
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    std::set<int> claimed;
};

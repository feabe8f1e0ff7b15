#pragma once
// The in-memory USB bus behind our libusb stand-in: the devices attached to it, where they
// sit, when they come and go, and how long their transfers take. Tests plug simulated
// devices into it, set faults, and read back the log of calls. The bus knows nothing of
// libusb: the host side (usbsim/libusb/host.h) listens to it and accounts what the code
// under test took from libusb.
//
// Locks: the bus's own lock guards where the devices sit and the schedule; each device has
// a lock of its own, held while it answers a request or its state is read or changed, so
// that transfers to different devices go on at once, as on real hardware; the call log has
// its own. A device's lock is taken last: nothing else is locked while it is held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "usbsim/devices/device.h"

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

// What the bus keeps of a device for as long as it lives, across its enumerations.
struct DeviceSite {
    Faults faults;
    // Held while the device answers a request and while its descriptors and state are read
    // or changed.
    std::mutex lock;
};

// A device as it sits on the bus between two enumerations. Its place, address and
// configuration time are set before anyone sees it and never change.
struct Attachment {
    std::shared_ptr<Device> device;
    DeviceSite* site = nullptr; // the bus's, which outlives every attachment of the device
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports;
    std::uint8_t address = 0;
    std::atomic<bool> connected{true};
    Clock::time_point configuredAt{}; // the host sets the configuration at this time
    std::string name() const;
    std::mutex& deviceLock() const { return site->lock; }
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

// What hears of the bus's changes: the host side of libusb. Called with the bus's lock held.
class BusListener {
public:
    virtual ~BusListener() = default;
    // A device came onto the bus (announced unless it was there from the start) or left it.
    virtual void arrived(const std::shared_ptr<Attachment>& attachment, bool announce) = 0;
    virtual void left(const std::shared_ptr<Attachment>& attachment) = 0;
    // Something on the bus's schedule is due (a device back, arriving or leaving): whoever
    // handles the events should tick() the bus. Called from the bus's own thread, without
    // the bus's lock.
    virtual void due() = 0;
};

class Bus final : public Transport {
public:
    Bus();
    ~Bus() override;

    // The bus's one listener, which it keeps until it goes; null until one is set.
    void setListener(std::unique_ptr<BusListener> listener);
    BusListener* listener() const { return m_listenerSeen.load(std::memory_order_acquire); }
    // Holds the bus's lock: what sits on the bus stays as it is meanwhile. Recursive.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(m_mutex); }

    // Plugs a device in on a bus, behind the given hub ports (the last is its own port),
    // and configures it with its first configuration after configureDelay.
    void plug(std::shared_ptr<Device> device, std::uint8_t busNumber = 1, std::vector<std::uint8_t> ports = {1});
    void unplug(Device& device) override;
    void reenumerate(Device& device) override;
    // The same, some time from now: the device arrives (announced to hot-plug callbacks) or
    // leaves for good when `after` has passed since `from`, as the programs' event handling
    // sees it, and a device that is due to leave fails its transfers from then on. Times
    // counted from one `from` keep their order: a unit that leaves a place as the next one
    // arrives there is gone first.
    void plugLater(std::shared_ptr<Device> device, std::uint8_t busNumber, std::vector<std::uint8_t> ports,
                   std::chrono::milliseconds after, Clock::time_point from = Clock::now());
    void unplugLater(Device& device, std::chrono::milliseconds after, Clock::time_point from = Clock::now());
    // The devices on the bus now, in the order they came; read under lock() where other
    // threads may plug or unplug.
    const std::vector<std::shared_ptr<Attachment>>& attachments() const { return m_attachments; }

    Faults& faults(const Device& device);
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
    // Waits the wire time of a transfer with this many bytes in its data stage. Call it
    // holding no lock.
    void occupyWire(std::size_t bytes) const;

    // The log is read by tests once the calls they look at have returned.
    const std::vector<LogEntry>& log() const { return m_log; }
    std::vector<LogEntry> transfers() const; // the control transfers alone
    std::vector<std::string> calls() const;  // the names of all calls, in order
    void clearLog();
    // How long the log may grow; 0 records nothing (long benchmarks, and the shared library,
    // whose programs cannot read it). Set before the calls it concerns.
    std::size_t logLimit = 1'000'000;
    bool logging() const;
    void record(LogEntry entry);

    // The answer of the attached device to a control transfer, under the device's lock. A
    // re-enumeration or unplug it asks for waits until this thread's runDeferred(), after
    // the answer has been logged.
    Reply answer(const Attachment& attachment, const Setup& setup, std::span<const std::uint8_t> out);
    // Runs the re-enumerations and unplugs that devices asked for while this thread had
    // them answer.
    void runDeferred();
    // Brings back the re-enumerating devices whose time off the bus is over, and runs the
    // arrivals and departures that are due.
    void tick();
    // Runs the departures that are due alone: what a transfer sees at once. Takes the
    // bus's lock only when one is due.
    void runDueDepartures(Clock::time_point now = Clock::now());
    // Ends the alarms' thread and keeps the schedule; resumeAlarms() starts it again when
    // something is on it. The host pauses them when the program's last libusb context goes,
    // as libusb ends its own threads then. Call them holding none of the bus's or the host's
    // locks (pause waits for an alarm that may need them).
    void pauseAlarms();
    void resumeAlarms();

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
    void nextDepartureChanged();
    mutable std::recursive_mutex m_mutex;
    std::unique_ptr<BusListener> m_listener;
    std::atomic<BusListener*> m_listenerSeen{nullptr};
    std::vector<std::shared_ptr<Attachment>> m_attachments;
    std::map<const Device*, DeviceSite> m_sites; // never erased: attachments point into it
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
    // The earliest departure due (Clock's ticks), read without the lock by every transfer.
    std::atomic<Clock::rep> m_nextDeparture{Clock::time_point::max().time_since_epoch().count()};
    // Tells the listener when something on the schedule is due, so that an arrival reaches
    // hot-plug callbacks without anyone polling. The alarms run on a thread of the bus's own
    // while the schedule has something on it and is not paused.
    void alarmAt(Clock::time_point due);
    void runAlarms();
    std::mutex m_alarmMutex;
    std::condition_variable m_alarmChanged;
    std::vector<Clock::time_point> m_alarms;
    bool m_stopAlarms = false; // while the thread is asked to end, no new one starts
    std::thread m_alarmThread;
    std::map<std::uint8_t, std::uint8_t> m_nextAddress;
    mutable std::mutex m_logMutex;
    std::vector<LogEntry> m_log;
};

// The bus of this process. resetBus() starts a fresh one (a test's SetUp).
Bus& bus();
void resetBus();

} // namespace usbsim

#include "usbsim/bus.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "usbsim/bus_path.h"
#include "usbsim/devices/descriptor_parser.h"
#include "usbsim/devices/descriptors.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef _WIN32
extern "C" __declspec(dllimport) unsigned char __stdcall RtlDllShutdownInProgress(void); // ntdll
#endif

namespace usbsim {

namespace {

// The process's bus. The library that stands in for libusb leaves it to the system when the
// process ends: Windows has then ended every other thread wherever it was, perhaps inside the
// heap or holding one of the bus's locks, and taking the bus apart would wait for them for ever.
struct BusOwner {
    std::unique_ptr<Bus> bus = std::make_unique<Bus>();
    ~BusOwner()
    {
#ifdef _WIN32
        if (RtlDllShutdownInProgress())
            (void)bus.release();
#endif
    }
};

std::unique_ptr<Bus>& busInstance()
{
    static BusOwner owner;
    return owner.bus;
}

// The device this thread has answer a request, and what devices asked for meanwhile: a
// device that leaves or re-enumerates does so after its answer has been logged.
thread_local const Device* t_answering = nullptr;
struct Deferred {
    Device* device;
    bool reenumerate; // else unplug
};
// Trivially destructible on purpose: with mingw-w64, a thread_local that has a destructor is
// destroyed after its storage has been freed when its thread ends, a use after free in every
// thread of the Windows library that ever answered a request. One answer asks for one
// change at most; a device that asks for more than fit here is a fault of its model.
struct DeferredList {
    std::array<Deferred, 4> items;
    std::size_t count;
    void add(Deferred d)
    {
        if (count == items.size()) {
            std::fputs("usbsim: a device asked for more changes in one answer than the bus keeps\n", stderr);
            std::abort();
        }
        items[count++] = d;
    }
};
thread_local DeferredList t_deferred{};

} // namespace

std::string Attachment::name() const
{
    return busPortPath(bus, ports);
}

Bus& bus()
{
    return *busInstance();
}

void resetBus()
{
    busInstance().reset();
    busInstance() = std::make_unique<Bus>();
}

Bus::Bus() = default;

Bus::~Bus()
{
    pauseAlarms();
    m_listenerSeen = nullptr;
    m_listener.reset(); // before the attachments it holds
}

void Bus::pauseAlarms()
{
    {
        const std::lock_guard lock(m_alarmMutex);
        if (!m_alarmThread.joinable())
            return;
        m_stopAlarms = true;
    }
    m_alarmChanged.notify_all();
    m_alarmThread.join();
    const std::lock_guard lock(m_alarmMutex);
    m_stopAlarms = false;
}

void Bus::resumeAlarms()
{
    const std::lock_guard lock(m_alarmMutex);
    if (!m_alarms.empty() && !m_stopAlarms && !m_alarmThread.joinable())
        m_alarmThread = std::thread([this] { runAlarms(); });
}

void Bus::setListener(std::unique_ptr<BusListener> listener)
{
    const std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
    m_listenerSeen.store(m_listener.get(), std::memory_order_release);
}

Faults& Bus::faults(const Device& device)
{
    const std::lock_guard lock(m_mutex);
    return m_sites[&device].faults;
}

void Bus::plug(std::shared_ptr<Device> device, std::uint8_t busNumber, std::vector<std::uint8_t> ports)
{
    const std::lock_guard lock(m_mutex);
    if (rootHubs) {
        plugRootHub(busNumber);
        for (std::size_t depth = 1; depth < ports.size(); ++depth)
            plugHub(busNumber, {ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(depth)});
    }
    attach(placed(std::move(device), busNumber, std::move(ports)));
}

std::shared_ptr<Attachment> Bus::placed(std::shared_ptr<Device> device, std::uint8_t busNumber,
                                        std::vector<std::uint8_t> ports)
{
    auto attachment = std::make_shared<Attachment>();
    attachment->bus = busNumber;
    attachment->ports = std::move(ports);
    attachment->site = &m_sites[device.get()];
    attachment->device = std::move(device);
    attachment->device->setTransport(this);
    return attachment;
}

bool Bus::taken(std::uint8_t busNumber, const std::vector<std::uint8_t>& ports) const
{
    for (const auto& attachment : m_attachments)
        if (attachment->bus == busNumber && attachment->ports == ports)
            return true;
    return false;
}

void Bus::plugRootHub(std::uint8_t busNumber)
{
    if (taken(busNumber, {}))
        return;
    auto hub = std::make_shared<Device>();
    DeviceDescriptorFields fields;
    fields.idVendor = 0x1D6B; // the Linux Foundation's root hubs
    fields.idProduct = 0x0002;
    fields.bcdDevice = 0x0601;
    fields.bDeviceClass = LIBUSB_CLASS_HUB;
    fields.iManufacturer = 3;
    fields.iProduct = 2;
    fields.iSerialNumber = 1;
    hub->deviceDescriptor = deviceDescriptor(fields);
    hub->configurations = {
        ConfigBuilder(1, 0xE0, 0).interface(0, 0, LIBUSB_CLASS_HUB, 0, 0, 1).endpoint(0x81, 3, 4, 12).build()};
    hub->setString(1, "0000:00:04.0");
    hub->setString(2, "xHCI Host Controller");
    hub->setString(3, "Linux xhci-hcd");
    attach(placed(std::move(hub), busNumber, {}), false); // there from the start: nobody hears it arrive
}

// A hub in front of a device, as the guest tier puts one there: the hub enumerates before
// the devices behind it and is listed like them. A place already taken is left as it is.
void Bus::plugHub(std::uint8_t busNumber, std::vector<std::uint8_t> ports)
{
    if (taken(busNumber, ports))
        return;
    auto hub = std::make_shared<Device>();
    DeviceDescriptorFields fields;
    fields.idVendor = 0x0409;
    fields.idProduct = 0x55AA;
    fields.bcdDevice = 0x0101;
    fields.bDeviceClass = LIBUSB_CLASS_HUB;
    fields.iProduct = 1;
    hub->deviceDescriptor = deviceDescriptor(fields);
    hub->configurations = {
        ConfigBuilder(1, 0xE0, 0).interface(0, 0, LIBUSB_CLASS_HUB, 0, 0, 1).endpoint(0x81, 3, 1, 255).build()};
    hub->setString(1, "USB Hub");
    attach(placed(std::move(hub), busNumber, std::move(ports)));
}

void Bus::attach(const std::shared_ptr<Attachment>& attachment, bool announce)
{
    auto& next = m_nextAddress[attachment->bus];
    next = next < 2 ? 2 : next; // address 1 is the root hub's
    attachment->address = attachment->ports.empty() ? 1 : next++;
    attachment->connected = true;
    attachment->configuredAt = Clock::now() + configureDelay;
    {
        auto& device = *attachment->device;
        const std::lock_guard deviceLock(attachment->deviceLock());
        if (!device.configurations.empty())
            if (const auto first = configurationValue(device.configurations.front()))
                (void)device.setConfiguration(*first);
    }
    m_attachments.push_back(attachment);
    if (m_listener)
        m_listener->arrived(attachment, announce);
}

void Bus::detach(const std::shared_ptr<Attachment>& attachment)
{
    attachment->connected = false;
    std::erase(m_attachments, attachment);
    if (m_listener)
        m_listener->left(attachment);
}

std::shared_ptr<Attachment> Bus::attachmentOf(const Device& device) const
{
    for (const auto& attachment : m_attachments)
        if (attachment->device.get() == &device)
            return attachment;
    return nullptr;
}

void Bus::unplug(Device& device)
{
    if (t_answering) {
        t_deferred.add({&device, false});
        return;
    }
    const std::lock_guard lock(m_mutex);
    // Off the bus for good: neither back from a re-enumeration nor arriving later.
    std::erase_if(m_returning, [&](const Return& r) { return r.attachment->device.get() == &device; });
    std::erase_if(m_arriving, [&](const Arrival& a) { return a.device.get() == &device; });
    std::erase_if(m_leaving, [&](const Departure& d) { return d.device == &device; });
    nextDepartureChanged();
    if (auto attachment = attachmentOf(device))
        detach(attachment);
}

void Bus::nextDepartureChanged()
{
    auto next = Clock::time_point::max();
    for (const auto& d : m_leaving)
        next = std::min(next, d.due);
    m_nextDeparture.store(next.time_since_epoch().count(), std::memory_order_release);
}

void Bus::plugLater(std::shared_ptr<Device> device, std::uint8_t busNumber, std::vector<std::uint8_t> ports,
                    std::chrono::milliseconds after, Clock::time_point from)
{
    const std::lock_guard lock(m_mutex);
    if (rootHubs)
        plugRootHub(busNumber); // the host controller is there from the start
    const auto due = from + after;
    m_arriving.push_back({std::move(device), busNumber, std::move(ports), due});
    alarmAt(due);
}

void Bus::unplugLater(Device& device, std::chrono::milliseconds after, Clock::time_point from)
{
    const std::lock_guard lock(m_mutex);
    const auto due = from + after;
    m_leaving.push_back({&device, due});
    nextDepartureChanged();
    alarmAt(due);
}

void Bus::runDueDepartures(Clock::time_point now)
{
    if (now.time_since_epoch().count() < m_nextDeparture.load(std::memory_order_acquire))
        return;
    const std::lock_guard lock(m_mutex);
    std::vector<Device*> due;
    for (const auto& d : m_leaving)
        if (d.due <= now)
            due.push_back(d.device);
    for (auto* device : due)
        unplug(*device);
}

std::chrono::nanoseconds WireTime::of(std::size_t bytes) const
{
    const auto data = bitsPerSecond ? std::chrono::nanoseconds(static_cast<std::int64_t>(
                                          static_cast<double>(bytes) * 8 / static_cast<double>(bitsPerSecond) * 1e9))
                                    : std::chrono::nanoseconds(0);
    return perTransfer + data;
}

// Asleep, never spinning, so that the cores stay with the programs measured. A sleep ends
// late by the timer's slack (50 us by default on Linux) and the scheduler's latency; over
// thousands of transfers the slack alone would slow the modelled wire by a twentieth, so a
// thread that waits on the wire gets the least slack there is, once (setting it for each
// wait and back cost a tenth of the samples of a bench of a hundred devices).
void Bus::occupyWire(std::size_t bytes) const
{
    if (!wireTime.on())
        return;
    const auto until = Clock::now() + wireTime.of(bytes);
#ifdef __linux__
    thread_local const bool leastSlack = ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
    (void)leastSlack;
#endif
    std::this_thread::sleep_until(until);
}

void Bus::reenumerate(Device& device)
{
    if (t_answering) {
        t_deferred.add({&device, true});
        return;
    }
    const std::lock_guard lock(m_mutex);
    auto old = attachmentOf(device);
    if (!old)
        return;
    detach(old);
    auto fresh = placed(old->device, old->bus, old->ports);
    {
        const std::lock_guard deviceLock(fresh->deviceLock());
        device.reset();
    }
    if (reconnectDelay.count() <= 0) {
        attach(fresh);
        return;
    }
    const auto due = Clock::now() + reconnectDelay;
    m_returning.push_back({fresh, due});
    alarmAt(due);
}

void Bus::tick()
{
    const std::lock_guard lock(m_mutex);
    // Departures first, at the same moment: a unit that leaves a place as the next one
    // arrives there has gone before that one is plugged.
    const auto now = Clock::now();
    runDueDepartures(now);
    std::vector<std::shared_ptr<Attachment>> back;
    std::erase_if(m_returning, [&](const Return& r) {
        if (r.due > now)
            return false;
        back.push_back(r.attachment);
        return true;
    });
    for (const auto& attachment : back)
        attach(attachment);
    const auto firstLater =
        std::stable_partition(m_arriving.begin(), m_arriving.end(), [&](const Arrival& a) { return a.due <= now; });
    std::vector<Arrival> arriving(std::make_move_iterator(m_arriving.begin()), std::make_move_iterator(firstLater));
    m_arriving.erase(m_arriving.begin(), firstLater);
    for (auto& a : arriving)
        plug(std::move(a.device), a.bus, std::move(a.ports));
}

void Bus::alarmAt(Clock::time_point due)
{
    {
        const std::lock_guard lock(m_alarmMutex);
        m_alarms.push_back(due);
        if (!m_stopAlarms && !m_alarmThread.joinable())
            m_alarmThread = std::thread([this] { runAlarms(); });
    }
    m_alarmChanged.notify_all();
}

void Bus::runAlarms()
{
    std::unique_lock lock(m_alarmMutex);
    while (!m_stopAlarms) {
        if (m_alarms.empty()) {
            m_alarmChanged.wait(lock);
            continue;
        }
        const auto next = *std::min_element(m_alarms.begin(), m_alarms.end());
        if (m_alarmChanged.wait_until(lock, next) == std::cv_status::timeout || Clock::now() >= next) {
            std::erase_if(m_alarms, [&](Clock::time_point t) { return t <= Clock::now(); });
            // Without the alarms' lock: a thread that holds the bus's lock may be waiting
            // for it.
            lock.unlock();
#ifdef _WIN32
            // A Windows program handles no libusb events: it learns of devices from the
            // window messages sent when they come and go. So the bus brings back its due
            // devices itself, as a libusb call would.
            tick();
#endif
            if (auto* listener = this->listener())
                listener->due();
            lock.lock();
        }
    }
}

Reply Bus::answer(const Attachment& attachment, const Setup& setup, std::span<const std::uint8_t> out)
{
    const std::lock_guard lock(attachment.deviceLock());
    t_answering = attachment.device.get();
    Reply reply = attachment.device->control(setup, out);
    t_answering = nullptr;
    return reply;
}

void Bus::runDeferred()
{
    const DeferredList deferred = t_deferred; // the changes below may answer again
    t_deferred.count = 0;
    for (std::size_t i = 0; i < deferred.count; ++i) {
        const Deferred& d = deferred.items[i];
        if (d.reenumerate)
            reenumerate(*d.device);
        else
            unplug(*d.device);
    }
}

bool Bus::logging() const
{
    if (logLimit == 0)
        return false;
    const std::lock_guard lock(m_logMutex);
    return m_log.size() < logLimit;
}

void Bus::record(LogEntry entry)
{
    if (logLimit == 0)
        return;
    const std::lock_guard lock(m_logMutex);
    if (m_log.size() >= logLimit)
        return;
    entry.when = Clock::now();
    m_log.push_back(std::move(entry));
}

void Bus::clearLog()
{
    const std::lock_guard lock(m_logMutex);
    m_log.clear();
}

std::vector<LogEntry> Bus::transfers() const
{
    const std::lock_guard lock(m_logMutex);
    std::vector<LogEntry> out;
    std::copy_if(m_log.begin(), m_log.end(), std::back_inserter(out),
                 [](const LogEntry& e) { return e.call == "libusb_control_transfer"; });
    return out;
}

std::vector<std::string> Bus::calls() const
{
    const std::lock_guard lock(m_logMutex);
    std::vector<std::string> out;
    for (const auto& entry : m_log)
        out.push_back(entry.call);
    return out;
}

} // namespace usbsim

/*
 * Carries libusb events to Qt signals in stages. Socket notifiers wake handleEvents, which lets
 * libusb call onHotplug; that queues the event and schedules checkConfigured, which drops the
 * arrivals that need no more waiting and has flush emit the queue. m_queue keeps the order of
 * events, while m_arrivals holds the queue back as long as it has an entry. The context must
 * outlive the monitor, whose destructor still uses it.
 */
#include "qt/qt_hotplug_monitor.h"

#include <utility>

#include <poll.h>

#include <QSocketNotifier>

namespace {

// With the default configurationWait of 2000 ms, a device that stays unconfigured is checked about
// 200 times.
constexpr auto kConfigurationPollInterval = std::chrono::milliseconds(10);

} // namespace

UsbHotplugMonitor::UsbHotplugMonitor(libusb_context* context, QObject* parent) : QObject(parent), m_context(context)
{
    m_configurationPoll.setInterval(kConfigurationPollInterval);
    connect(&m_configurationPoll, &QTimer::timeout, this, &UsbHotplugMonitor::checkConfigured);
}

UsbHotplugMonitor::~UsbHotplugMonitor()
{
    // libusb holds this object's address for both kinds of callback, so both are withdrawn before
    // the members go. After a failed start() there is nothing to withdraw.
    if (m_registered) {
        libusb_hotplug_deregister_callback(m_context, m_callback);
        libusb_set_pollfd_notifiers(m_context, nullptr, nullptr, nullptr);
    }
}

int UsbHotplugMonitor::start()
{
    if (!m_context)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        return LIBUSB_ERROR_NOT_SUPPORTED;
    // No flags are passed, so devices already attached cause no arrival; only later changes are
    // reported.
    const int r = libusb_hotplug_register_callback(
        m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &UsbHotplugMonitor::onHotplug, this, &m_callback);
    if (r < 0)
        return r;
    m_registered = true;
    libusb_set_pollfd_notifiers(m_context, &UsbHotplugMonitor::onPollfdAdded, &UsbHotplugMonitor::onPollfdRemoved,
                                this);
    // The notifiers report only later changes, so the descriptors libusb already has open are
    // fetched and watched here.
    if (const libusb_pollfd** fds = libusb_get_pollfds(m_context)) {
        for (const libusb_pollfd** it = fds; *it; ++it)
            watch((*it)->fd, (*it)->events);
        libusb_free_pollfds(fds);
    }
    return 0;
}

void UsbHotplugMonitor::watch(int fd, short events)
{
    // A QSocketNotifier watches one direction, so a descriptor with both POLLIN and POLLOUT gets
    // two, and unwatch removes both by their shared descriptor.
    auto add = [&](QSocketNotifier::Type type) {
        auto notifier = std::make_unique<QSocketNotifier>(fd, type);
        connect(notifier.get(), &QSocketNotifier::activated, this, &UsbHotplugMonitor::handleEvents);
        m_notifiers.push_back(std::move(notifier));
    };
    if (events & POLLIN)
        add(QSocketNotifier::Read);
    if (events & POLLOUT)
        add(QSocketNotifier::Write);
}

void UsbHotplugMonitor::unwatch(int fd)
{
    std::erase_if(m_notifiers, [fd](const auto& n) { return n->socket() == fd; });
}

void UsbHotplugMonitor::onPollfdAdded(int fd, short events, void* self)
{
    static_cast<UsbHotplugMonitor*>(self)->watch(fd, events);
}

void UsbHotplugMonitor::onPollfdRemoved(int fd, void* self)
{
    static_cast<UsbHotplugMonitor*>(self)->unwatch(fd);
}

void UsbHotplugMonitor::handleEvents()
{
    // A zero timeout handles what is pending and returns at once, which keeps the event loop from
    // blocking.
    timeval zero{0, 0};
    (void)libusb_handle_events_timeout_completed(m_context, &zero, nullptr); // a failure waits for the next wake-up
}

int UsbHotplugMonitor::onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self)
{
    auto* monitor = static_cast<UsbHotplugMonitor*>(self);
    monitor->m_queue.push_back(event);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
        monitor->m_arrivals.push_back(
            {usb::DeviceRef(device), std::chrono::steady_clock::now() + monitor->configurationWait});
    // From the event loop, once libusb has handed over every event it has: this callback
    // runs inside its event handling, and a removal handled now could overtake the arrival
    // that follows it.
    QTimer::singleShot(0, monitor, &UsbHotplugMonitor::checkConfigured);
    // Zero keeps the callback registered; libusb drops one that returns 1.
    return 0;
}

// Runs once for each event and again at each tick of the poll timer, so it may well find both
// lists empty and emit nothing.
void UsbHotplugMonitor::checkConfigured()
{
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(m_arrivals, [&](const Arrival& arrival) {
        libusb_config_descriptor* raw = nullptr;
        const int r = libusb_get_active_config_descriptor(arrival.device.get(), &raw);
        const usb::ConfigDescriptor config{r == 0 ? raw : nullptr};
        // Only "not configured yet" is worth waiting for; any other answer is final.
        return r != LIBUSB_ERROR_NOT_FOUND || now >= arrival.deadline;
    });
    if (m_arrivals.empty())
        m_configurationPoll.stop();
    else if (!m_configurationPoll.isActive())
        m_configurationPoll.start();
    flush();
}

void UsbHotplugMonitor::flush()
{
    if (!m_arrivals.empty())
        return;
    // The queue is emptied before the first signal, so a slot that runs a nested event loop can
    // neither have these events emitted twice nor change the list being walked.
    const auto events = std::exchange(m_queue, {});
    for (const auto event : events) {
        if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
            emit deviceArrived();
        else
            emit deviceRemoved();
    }
}

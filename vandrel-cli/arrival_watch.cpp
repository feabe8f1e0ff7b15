#include "arrival_watch.h"

#include "usb/owners.h"

#ifndef _WIN32
#include <poll.h>
#endif

namespace {

constexpr auto kListingInterval = std::chrono::milliseconds(100);
constexpr int kEventWaitMs = 100;

} // namespace

ArrivalWatch::ArrivalWatch(libusb_context* context) : m_context(context)
{
}

ArrivalWatch::~ArrivalWatch()
{
    {
        const std::lock_guard lock(m_mutex); // a listing thread between its test and its wait sees it
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_hotplug)
        libusb_interrupt_event_handler(m_context);
    if (m_thread.joinable())
        m_thread.join();
    if (m_hotplug)
        libusb_hotplug_deregister_callback(m_context, m_callback);
}

void ArrivalWatch::start()
{
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
        libusb_hotplug_register_callback(m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                                         LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &ArrivalWatch::onArrival,
                                         this, &m_callback) == 0) {
        m_hotplug = true;
        m_thread = std::thread([this] { handleEvents(); });
    } else {
        // Taken here, not on the thread: what changes once start() has returned is an arrival.
        m_thread = std::thread([this, known = listing()]() mutable { pollListing(std::move(known)); });
    }
}

int ArrivalWatch::onArrival(libusb_context*, libusb_device* device, libusb_hotplug_event, void* self)
{
    // Only reads what libusb holds: no request may be made from here.
    static_cast<ArrivalWatch*>(self)->note({libusb_get_bus_number(device), port_path_of(device)});
    return 0;
}

void ArrivalWatch::note(const DevicePlace& place)
{
    {
        const std::lock_guard lock(m_mutex);
        m_arrivals.push_back(place);
    }
    m_changed.notify_all();
}

// The context's events are handled on this thread alone. Its descriptors are polled first
// with a bound, so that the loop sees a stop request without libusb having to block (a
// stand-in library may return at once from the blocking call).
void ArrivalWatch::handleEvents()
{
    while (!m_stop) {
        bool polled = false;
#ifndef _WIN32
        std::vector<pollfd> fds;
        if (const libusb_pollfd** raw = libusb_get_pollfds(m_context)) {
            for (const libusb_pollfd** it = raw; *it; ++it)
                fds.push_back({(*it)->fd, (*it)->events, 0});
            libusb_free_pollfds(raw);
        }
        if (!fds.empty()) {
            (void)poll(fds.data(), fds.size(), kEventWaitMs); // a failure only shortens the wait
            polled = true;
        }
#endif
        if (m_stop)
            break;
        timeval wait{0, polled ? 0 : kEventWaitMs * 1000};
        (void)libusb_handle_events_timeout_completed(m_context, &wait, nullptr); // retried next round
    }
}

std::set<ArrivalWatch::ListingKey> ArrivalWatch::listing()
{
    std::set<ListingKey> keys;
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(m_context, &raw);
    if (count < 0)
        return keys;
    const usb::DeviceList list{raw};
    for (ssize_t i = 0; i < count; ++i)
        keys.emplace(libusb_get_bus_number(list[i]), port_path_of(list[i]).text(), libusb_get_device_address(list[i]));
    return keys;
}

// A device that re-enumerates gets a new address at the same place, so a key of place and
// address that was not there at the last listing is an arrival.
void ArrivalWatch::pollListing(std::set<ListingKey> known)
{
    while (!m_stop) {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, kListingInterval, [&] { return m_stop.load(); });
        }
        if (m_stop)
            break;
        std::set<ListingKey> now;
        libusb_device** raw = nullptr;
        const ssize_t count = libusb_get_device_list(m_context, &raw);
        if (count < 0)
            continue; // the next round tries again
        const usb::DeviceList list{raw};
        for (ssize_t i = 0; i < count; ++i) {
            const DevicePlace place{libusb_get_bus_number(list[i]), port_path_of(list[i])};
            const auto [key, added] = now.emplace(place.bus, place.path.text(), libusb_get_device_address(list[i]));
            if (!known.count(*key))
                note(place);
        }
        known = std::move(now);
    }
}

std::uint64_t ArrivalWatch::mark()
{
    const std::lock_guard lock(m_mutex);
    return m_arrivals.size();
}

std::vector<DevicePlace> ArrivalWatch::arrivalsSince(std::uint64_t* cursor, std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t wakes = m_wakes;
    m_changed.wait_for(lock, wait, [&] { return m_arrivals.size() > *cursor || m_wakes != wakes; });
    std::vector<DevicePlace> places;
    for (auto i = *cursor; i < m_arrivals.size(); ++i)
        places.push_back(m_arrivals[static_cast<std::size_t>(i)]);
    *cursor = m_arrivals.size();
    return places;
}

void ArrivalWatch::wake()
{
    {
        const std::lock_guard lock(m_mutex);
        ++m_wakes;
    }
    m_changed.notify_all();
}

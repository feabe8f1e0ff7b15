#pragma once
// Follows the devices that arrive on the bus, by the place they arrive at (bus and whole
// port path). With libusb's hot-plug events where the platform has them: one thread of its
// own handles the context's events, and the callback only notes the place, since no USB
// request may be made from inside libusb's event handling. Where libusb has no hot-plug
// (Windows), the devices are listed again every 100 ms and a place with a new device counts
// as an arrival. Any thread may wait for arrivals.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <libusb.h>

#include "discovery/port_path.h"

struct DevicePlace {
    int bus = 0;
    usb_port_path path;
    bool operator==(const DevicePlace&) const = default;
};

class ArrivalWatch {
public:
    explicit ArrivalWatch(libusb_context* context);
    ~ArrivalWatch();
    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;

    // Starts following arrivals; devices attached before are not arrivals.
    void start();
    // The number of arrivals so far: a cursor for arrivalsSince() that passes over them.
    std::uint64_t mark();
    // The places of the arrivals after *cursor, oldest first, and moves the cursor past them.
    // When there are none, waits for one at most `wait` or until wake() (then gives none).
    std::vector<DevicePlace> arrivalsSince(std::uint64_t* cursor, std::chrono::milliseconds wait);
    // Ends every wait at once (Ctrl+C).
    void wake();
    bool usesHotplug() const { return m_hotplug; }

private:
    using ListingKey = std::tuple<int, std::string, int>; // bus, path, address
    std::set<ListingKey> listing();
    static int LIBUSB_CALL onArrival(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                     void* self);
    void note(const DevicePlace& place);
    void handleEvents();
    void pollListing(std::set<ListingKey> known);

    libusb_context* m_context;
    bool m_hotplug = false;
    libusb_hotplug_callback_handle m_callback = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<DevicePlace> m_arrivals; // every arrival since start(), in order
    std::uint64_t m_wakes = 0;
};

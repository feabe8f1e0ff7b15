#pragma once
// Tells the program when a USB device arrives or leaves, from libusb's hot-plug events on the
// program's own libusb context. libusb's event file descriptors are watched from the Qt event
// loop, so that the callbacks, and the signals emitted from them, run on the thread of that
// loop. A callback only records the event: no USB request may be made from inside libusb's
// event handling.
//
// An arrival is announced once the device is configured: the kernel reports a device before
// it has set its configuration, and a claim made in between fails. The wait is short and
// bounded, and made without blocking the event loop; a device that never gets configured is
// announced when the wait ends. While an arrival waits, every later event waits behind it,
// and an earlier removal waits with it too: a listener that looks at the bus when told of a
// removal would otherwise find the arriving device half ready (a device that re-enumerates
// leaves and comes back in one breath).

#include <chrono>
#include <memory>
#include <vector>

#include <QObject>
#include <QTimer>

#include <libusb.h>

#include "usb/owners.h"

class QSocketNotifier;

class UsbHotplugMonitor : public QObject {
    Q_OBJECT
public:
    explicit UsbHotplugMonitor(libusb_context* context, QObject* parent = nullptr);
    ~UsbHotplugMonitor() override;

    // Registers for arrivals and removals of every USB device. 0, or libusb's code
    // (LIBUSB_ERROR_NOT_SUPPORTED where the platform has no hot-plug).
    int start();
    // How long an arrival waits for the device's configuration at most.
    std::chrono::milliseconds configurationWait{2000};

signals:
    void deviceArrived();
    void deviceRemoved();

private:
    static int LIBUSB_CALL onHotplug(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                     void* self);
    static void LIBUSB_CALL onPollfdAdded(int fd, short events, void* self);
    static void LIBUSB_CALL onPollfdRemoved(int fd, void* self);
    void watch(int fd, short events);
    void unwatch(int fd);
    void handleEvents();
    void checkConfigured();
    // Emits the queued events in order, once no arrival waits for its configuration.
    void flush();

    struct Arrival {
        usb::DeviceRef device;
        std::chrono::steady_clock::time_point deadline;
    };

    libusb_context* m_context;
    libusb_hotplug_callback_handle m_callback = 0;
    bool m_registered = false;
    std::vector<std::unique_ptr<QSocketNotifier>> m_notifiers;
    std::vector<Arrival> m_arrivals; // waiting for their configuration
    std::vector<libusb_hotplug_event> m_queue;
    QTimer m_configurationPoll;
};

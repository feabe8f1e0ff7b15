#pragma once
// libusb's opaque types as the stand-in holds them, and the helpers its files share.
// Private to usbsim/libusb/: programs and tests see only libusb's opaque pointers. What they
// hold is the host's (host.h) and changes under its lock, but for what is fixed when they are
// made (a device object's context and attachment, a handle's device).

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <libusb.h>

#include "usbsim/bus.h"
#include "usbsim/libusb/host.h"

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
    int refs = 0;     // held by the program
    int internal = 0; // held by queued hot-plug events
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    std::set<int> claimed;
};

namespace usbsim {

// Whether the host has set the device's configuration yet.
bool configured(const Attachment& attachment);
Faults& faultsOf(libusb_device* device);
// Adds a call to the bus's log.
void logCall(const char* call, libusb_device* device, int result, int arg = -1, int arg2 = -1);
// Wakes the context's event handling.
void wake(libusb_context* context);
// Ends the program on a call that gives back what the stand-in never handed out (or took
// back already): what would corrupt the real libusb's memory is stopped where it happens.
[[noreturn]] void misuse(const char* what);
// Runs the context's queued hot-plug events through its callbacks (hotplug.cpp).
void dispatchHotplugEvents(libusb_context* context);

} // namespace usbsim

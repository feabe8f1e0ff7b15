// Hot-plug of the libusb stand-in: callbacks hear of the devices that arrive on the bus and
// leave it, from the event handling of their context (io.cpp), never from inside another
// call, as libusb delivers them. A callback runs with no lock held, so that it may call any
// libusb function.

#include <algorithm>
#include <vector>

#include <libusb.h>

#include "usbsim/libusb/objects.h"

using namespace usbsim;

namespace {

// Tests the event mask first, so an arrival-only callback turns down a departure before the
// descriptor is read. The three filters must then all agree: with vendor 0x1234 and the other two
// LIBUSB_HOTPLUG_MATCH_ANY, each device of vendor 0x1234 passes.
bool matches(const libusb_context::Callback& callback, libusb_device* device, libusb_hotplug_event event)
{
    if (!(callback.events & event))
        return false;
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(device, &d);
    return (callback.vendor == LIBUSB_HOTPLUG_MATCH_ANY || callback.vendor == d.idVendor) &&
           (callback.product == LIBUSB_HOTPLUG_MATCH_ANY || callback.product == d.idProduct) &&
           (callback.deviceClass == LIBUSB_HOTPLUG_MATCH_ANY || callback.deviceClass == d.bDeviceClass);
}

} // namespace

namespace usbsim {

// Empties the queue in order of arrival, until no event is left. The host's lock is recursive, so
// a caller must not hold it: the unlock below would then leave it held during the callbacks.
void dispatchHotplugEvents(libusb_context* context)
{
    auto& h = host();
    auto lock = h.lock();
    while (!context->events.empty()) {
        // Copied and popped before any callback runs, since a callback may handle events itself
        // and must not meet this one again.
        const auto event = context->events.front();
        context->events.pop_front();
        if (!event.device)
            continue;
        // Goes through a copy, because callbacks may register or deregister others while the lock
        // is released. One registered meanwhile first hears of the next event.
        for (const auto& callback : std::vector(context->callbacks)) {
            // The copy may still list a callback that an earlier one has just deregistered; that
            // one must not be called.
            const bool stillRegistered = std::any_of(context->callbacks.begin(), context->callbacks.end(),
                                                     [&](const auto& c) { return c.handle == callback.handle; });
            if (!stillRegistered || !matches(callback, event.device, event.event))
                continue;
            lock.unlock();
            const int r = callback.fn(context, event.device, event.event, callback.userData);
            if (r == 1)
                libusb_hotplug_deregister_callback(context, callback.handle);
            lock.lock();
        }
        // Gives back the event's hold only after the last callback, as each of them is passed this
        // device pointer.
        --event.device->internal;
        h.dropIfUnused(event.device);
    }
}

} // namespace usbsim

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* context, int events, int flags, int vendor,
                                                 int product, int deviceClass, libusb_hotplug_callback_fn fn,
                                                 void* userData, libusb_hotplug_callback_handle* handle)
{
    auto& h = host();
    libusb_context::Callback callback{};
    std::vector<libusb_device*> present; // each held until the callback has heard of it
    {
        const auto busLock = bus().lock(); // the devices present stay until they are held
        const auto lock = h.lock();
        context = h.resolve(context);
        int r = 0;
        if (!h.hotplugCapable)
            r = LIBUSB_ERROR_NOT_SUPPORTED;
        else if (h.hotplugRegisterFault)
            r = h.hotplugRegisterFault;
        else if (!context || !fn || events == 0)
            r = LIBUSB_ERROR_INVALID_PARAM;
        logCall("libusb_hotplug_register_callback", nullptr, r);
        if (r < 0)
            return r;
        // Handles count up from 1 within each context, so two contexts can both give out handle 1.
        callback = {context->nextCallbackHandle++, events, vendor, product, deviceClass, fn, userData};
        context->callbacks.push_back(callback);
        // Stored before the enumeration below, so that a callback can already use its handle.
        if (handle)
            *handle = callback.handle;
        if (flags & LIBUSB_HOTPLUG_ENUMERATE)
            for (const auto& attachment : bus().attachments()) {
                auto* device = h.deviceFor(context, attachment);
                // Counted under the lock, so the object outlives the release of both locks at the
                // end of this block.
                ++device->internal;
                present.push_back(device);
            }
    }
    for (auto* device : present) {
        if (matches(callback, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
            callback.fn(context, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, callback.userData);
        // Taken only once the callback has returned. A device that did not match gives up its hold
        // here too.
        const auto lock = h.lock();
        --device->internal;
        h.dropIfUnused(device);
    }
    return 0;
}

// An unknown handle removes nothing. Called from within a callback, it takes effect for the event
// being delivered, as the dispatch looks at the list again before each call.
void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context* context, libusb_hotplug_callback_handle handle)
{
    const auto lock = host().lock();
    context = host().resolve(context);
    if (!context)
        return;
    std::erase_if(context->callbacks, [handle](const auto& c) { return c.handle == handle; });
    logCall("libusb_hotplug_deregister_callback", nullptr, 0);
}

// Null may also mean that the callback was registered with null user data.
void* LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context* context, libusb_hotplug_callback_handle handle)
{
    const auto lock = host().lock();
    context = host().resolve(context);
    if (!context)
        return nullptr;
    for (const auto& callback : context->callbacks)
        if (callback.handle == handle)
            return callback.userData;
    return nullptr;
}

/*
 * Keeps the libusb side of the simulated bus: contexts, device objects, handles, device lists and
 * parsed configurations, each owned by a map keyed by the raw pointer the program holds. The bus
 * reports arrivals and departures here, and the host updates the device order of its contexts,
 * queues hotplug events and wakes them. Device objects live by two counts, refs and internal,
 * which dropIfUnused checks. Methods call each other with m_mutex held and lock it again, so it
 * must be recursive. Where the bus lock is needed too, it is taken first.
 */
#include "usbsim/libusb/host.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "usbsim/bus_path.h"
#include "usbsim/devices/descriptor_parser.h"
#include "usbsim/libusb/objects.h"
#include "usbsim/libusb/wake_pipe.h"
#ifdef _WIN32
#include "usbsim/libusb/device_broadcast.h"
#endif

namespace usbsim {

namespace {

// Windows tells the program's windows of every device that arrives or leaves; devices that
// were there from the start arrive unannounced.
void tellWindows([[maybe_unused]] bool arrived, [[maybe_unused]] const Attachment& attachment)
{
#ifdef _WIN32
    libusb_device_descriptor d{};
    {
        // Held only for the parse, so that the broadcast runs without the device lock.
        const std::lock_guard lock(attachment.deviceLock());
        d = parseDeviceDescriptor(attachment.device->deviceDescriptor);
    }
    broadcastDeviceChange(arrived, d.idVendor, d.idProduct, attachment.name());
#endif
}

} // namespace

Host& host()
{
    auto& b = bus();
    if (auto* listener = b.listener())
        return static_cast<Host&>(*listener); // the bus's one listener is its host
    const auto lock = b.lock();
    // Asked again under the lock: two threads may both have found no listener, and only the first
    // may create the host.
    if (!b.listener())
        b.setListener(std::make_unique<Host>(b));
    return static_cast<Host&>(*b.listener());
}

Host::Host(Bus& bus) : m_bus(bus)
{
}

Host::~Host()
{
    // Contexts the program never exited still have their pipes open; deleteContext closes the
    // others.
    for (const auto& [context, owner] : m_contexts)
        closeWakePipe(context->wakeFds);
}

void Host::due()
{
    const std::lock_guard lock(m_mutex);
    for (const auto& [context, owner] : m_contexts)
        wake(context);
}

void Host::arrived(const std::shared_ptr<Attachment>& attachment, bool announce)
{
    // Done before m_mutex is taken, so the device lock inside is not nested in it.
    if (announce)
        tellWindows(true, *attachment);
    const std::lock_guard lock(m_mutex);
    for (const auto& [context, owner] : m_contexts) {
        // Newest first, the same order newContext builds. Every context gets the entry, even for
        // an unannounced device.
        context->order.push_front(attachment.get());
        if (context->callbacks.empty() || !announce)
            continue;
        auto* object = deviceFor(context, attachment);
        // The queued event holds the object: dropIfUnused leaves it alone while internal is above
        // zero.
        ++object->internal;
        context->events.push_back({object, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
        wake(context);
    }
}

void Host::left(const std::shared_ptr<Attachment>& attachment)
{
    tellWindows(false, *attachment);
    const std::lock_guard lock(m_mutex);
    for (const auto& [context, owner] : m_contexts) {
        std::erase(context->order, attachment.get());
        // A context knows every device on the bus, listed or not, and hears each leave.
        if (!context->devices.count(attachment.get()) && context->callbacks.empty())
            continue;
        // Creates the object if this context never listed the device, since the event needs one to
        // point to.
        auto* object = deviceFor(context, attachment);
        // From here the object is no longer listed, so dropIfUnused may delete it once both counts
        // are zero.
        context->devices.erase(attachment.get());
        if (!context->callbacks.empty()) {
            ++object->internal;
            context->events.push_back({object, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT});
            wake(context);
        }
        // Without references or a queued event the object goes now; otherwise it outlives the
        // device until the last holder lets go.
        dropIfUnused(object);
    }
}

libusb_context* Host::resolve(libusb_context* context) const
{
    const std::lock_guard lock(m_mutex);
    // Null stands for the default context, and the result is still null when there is none.
    return context ? context : m_defaultContext;
}

void Host::init(libusb_context** context)
{
    const auto busLock = m_bus.lock(); // a new context reads the bus
    const std::lock_guard lock(m_mutex);
    m_bus.resumeAlarms(); // paused while no context was open
    if (context) {
        *context = newContext();
        return;
    }
    // Repeated default inits share one context and count its users; exit takes one off per call
    // and deletes it at zero.
    if (m_defaultContext)
        ++m_defaultContext->users;
    else
        m_defaultContext = newContext();
}

void Host::exit(libusb_context* context)
{
    const std::lock_guard lock(m_mutex);
    if (!context) {
        if (m_defaultContext && --m_defaultContext->users == 0)
            deleteContext(m_defaultContext);
        return;
    }
    // A context named by its pointer goes at once, whatever its user count. One that is unknown or
    // already deleted is ignored.
    if (m_contexts.count(context))
        deleteContext(context);
}

// The caller holds the bus lock and m_mutex, as the bus's attachments and the map of contexts are
// both used here.
libusb_context* Host::newContext()
{
    auto owner = std::make_unique<libusb_context>();
    auto* context = owner.get();
    (void)openWakePipe(context->wakeFds);
    // A new context scans the bus in sysfs order and puts each device in front.
    std::vector<const Attachment*> present;
    for (const auto& attachment : m_bus.attachments())
        present.push_back(attachment.get());
    std::sort(present.begin(), present.end(), [](const Attachment* a, const Attachment* c) {
        return sysfsPath(a->bus, a->ports) < sysfsPath(c->bus, c->ports);
    });
    // Pushing to the front reverses the sort: paths a < b < c end up as c, b, a.
    for (const auto* attachment : present)
        context->order.push_front(attachment);
    context->noDiscovery = noDiscoveryByDefault;
    context->logLevel = logLevelByDefault;
    m_contexts.emplace(context, std::move(owner));
    return context;
}

void Host::deleteContext(libusb_context* context)
{
    std::string leaks;
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        auto* device = it->first;
        if (device->context != context) {
            ++it;
            continue;
        }
        if (device->refs > 0) {
            leaks += "device " + device->attachment->name() + ": " + std::to_string(device->refs) +
                     " reference(s) held at libusb_exit\n";
            device->context = nullptr; // left to the host, so that a late unref stays harmless
            ++it;
            continue;
        }
        // The internal count is not asked: the queued events it stands for go with the context
        // below.
        it = m_devices.erase(it);
    }
    for (const auto& [handle, owner] : m_handles)
        if (handle->device->context == context)
            leaks += "handle on device " + handle->device->attachment->name() + " open at libusb_exit\n";
    if (!leaks.empty()) {
        std::fputs(("usbsim: " + leaks).c_str(), stderr);
        m_exitReports.push_back(leaks);
    }
    // Before the erase below, which frees the context and its wakeFds with it.
    closeWakePipe(context->wakeFds);
    if (m_defaultContext == context)
        m_defaultContext = nullptr;
    m_contexts.erase(context);
}

libusb_device* Host::deviceFor(libusb_context* context, const std::shared_ptr<Attachment>& attachment)
{
    const std::lock_guard lock(m_mutex);
    // One object per device and context, so repeated lists give the program the same pointer while
    // the device stays. A new object starts unreferenced; callers add their own count.
    auto& slot = context->devices[attachment.get()];
    if (!slot) {
        auto owner = std::make_unique<libusb_device>(libusb_device{context, attachment, 0, 0});
        slot = owner.get();
        m_devices.emplace(slot, std::move(owner));
    }
    return slot;
}

void Host::dropIfUnused(libusb_device* device)
{
    const std::lock_guard lock(m_mutex);
    if (device->refs > 0 || device->internal > 0)
        return;
    auto* context = device->context;
    // The order of the tests matters: context is null after its libusb_exit, and it is looked up
    // in m_contexts before it is dereferenced.
    const bool listed = context && m_contexts.count(context) && context->devices.count(device->attachment.get()) &&
                        context->devices[device->attachment.get()] == device;
    if (listed && device->attachment->connected)
        return; // the context keeps a present device
    if (listed)
        context->devices.erase(device->attachment.get());
    // The pointer is dead after this, so callers must not touch the device again.
    m_devices.erase(device);
}

libusb_device** Host::newList(libusb_context* context, std::size_t& count)
{
    const auto busLock = m_bus.lock();
    const std::lock_guard lock(m_mutex);
    // With discovery off the list is still allocated, holding just the closing null.
    count = context->noDiscovery ? 0 : context->order.size();
    auto owner = std::make_unique<libusb_device*[]>(count + 1);
    const auto& attachments = m_bus.attachments();
    for (std::size_t i = 0; i < count; ++i) {
        const auto* listed = context->order[i];
        // The search must succeed, as its result is used unchecked: left() takes departed devices
        // out of order, and the bus lock keeps the attachments still meanwhile.
        const auto attachment =
            *std::find_if(attachments.begin(), attachments.end(), [&](const auto& a) { return a.get() == listed; });
        owner[i] = deviceFor(context, attachment);
        // Each entry holds a reference of its own, apart from the list's memory.
        ++owner[i]->refs;
    }
    owner[count] = nullptr;
    auto* list = owner.get();
    m_lists.emplace(list, std::move(owner));
    return list;
}

std::unique_ptr<libusb_device* []> Host::takeList(libusb_device** list) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_lists.find(list);
    // Not a list handed out here, or one already taken back. Otherwise ownership passes to the
    // caller, with the entries' references untouched.
    if (it == m_lists.end())
        return nullptr;
    auto owner = std::move(it->second);
    m_lists.erase(it);
    return owner;
}

libusb_device_handle* Host::openHandle(libusb_device* device)
{
    const std::lock_guard lock(m_mutex);
    auto owner = std::make_unique<libusb_device_handle>();
    owner->device = device;
    // An open handle keeps its device object alive, even after the device has left; closeHandle
    // gives the reference back.
    ++device->refs;
    auto* handle = owner.get();
    m_handles.emplace(handle, std::move(owner));
    return handle;
}

void Host::closeHandle(libusb_device_handle* handle)
{
    const std::lock_guard lock(m_mutex);
    // Read first, because the erase destroys the handle.
    auto* device = handle->device;
    m_handles.erase(handle);
    --device->refs;
    dropIfUnused(device);
}

std::set<int> Host::claimed(const libusb_device_handle* handle) const
{
    const std::lock_guard lock(m_mutex);
    // A copy, so the caller can read it without the lock.
    return handle->claimed;
}

bool Host::claimedElsewhere(const libusb_device_handle* handle, int interfaceNumber) const
{
    const std::lock_guard lock(m_mutex);
    // Compares attachments, not device objects: two contexts have different objects for the same
    // device.
    for (const auto& [other, owner] : m_handles)
        if (other != handle && other->device->attachment == handle->device->attachment &&
            other->claimed.count(interfaceNumber))
            return true;
    return false;
}

bool Host::claimedOnDevice(const Attachment& attachment) const
{
    const std::lock_guard lock(m_mutex);
    for (const auto& [handle, owner] : m_handles)
        if (handle->device->attachment.get() == &attachment && !handle->claimed.empty())
            return true;
    return false;
}

libusb_config_descriptor* Host::keepConfig(std::unique_ptr<ParsedConfig> parsed)
{
    const std::lock_guard lock(m_mutex);
    // The address stays valid through the move, which passes on ownership without moving the
    // ParsedConfig. It is also the key by which freeConfig finds the owner.
    auto* config = &parsed->descriptor;
    m_configs.emplace(config, std::move(parsed));
    return config;
}

const ParsedConfig& Host::parsedConfig(const libusb_config_descriptor* config) const
{
    const std::lock_guard lock(m_mutex);
    // Throws std::out_of_range for an unknown descriptor. The reference lasts until freeConfig, so
    // a caller holds the host's lock while reading, as maxPacketSize does.
    return *m_configs.at(config);
}

bool Host::freeConfig(const libusb_config_descriptor* config)
{
    const std::lock_guard lock(m_mutex);
    // False for a pointer not handed out or already freed, which the caller reports as misuse.
    return m_configs.erase(config) > 0;
}

int Host::refCount(libusb_device* device) const
{
    const std::lock_guard lock(m_mutex);
    // Looked up before it is dereferenced, so a deleted object counts as 0.
    return m_devices.count(device) ? device->refs : 0;
}

std::string Host::leakReport() const
{
    const std::lock_guard lock(m_mutex);
    // Devices in the order of their names, not of their objects' addresses, so that two
    // reports of the same state read the same.
    std::vector<std::string> devices;
    for (const auto& [device, owner] : m_devices)
        if (device->refs > 0)
            devices.push_back("device " + device->attachment->name() + " (address " +
                              std::to_string(device->attachment->address) + "): " + std::to_string(device->refs) +
                              " reference(s) held\n");
    std::sort(devices.begin(), devices.end());
    std::ostringstream out;
    for (const auto& line : devices)
        out << line;
    for (const auto& [handle, owner] : m_handles) {
        out << "open handle on device " << handle->device->attachment->name() << "\n";
        for (int interfaceNumber : handle->claimed)
            out << "interface " << interfaceNumber << " still claimed on " << handle->device->attachment->name()
                << "\n";
    }
    if (!m_configs.empty())
        out << m_configs.size() << " configuration descriptor(s) not freed\n";
    // An unfreed list of two devices whose references were kept shows up as two device lines and
    // one list here. With nothing held the report is empty.
    if (!m_lists.empty())
        out << m_lists.size() << " device list(s) not freed\n";
    return out.str();
}

std::size_t Host::openContexts() const
{
    const std::lock_guard lock(m_mutex);
    // The default context is left out: two created contexts plus the default give 2.
    return m_contexts.size() - (m_defaultContext ? 1 : 0);
}

} // namespace usbsim

// The core of the libusb stand-in: contexts, device lists and references, opening and
// closing, claims and configurations, options and texts. The types, constants and
// declarations are those of the real <libusb.h>, so the same product sources link against
// either; as libusb's own sources, the descriptors, synchronous transfers, event handling
// and hot-plug have files of their own.

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libusb.h>

#include "usbsim/devices/descriptor_parser.h"
#include "usbsim/libusb/objects.h"
#include "usbsim/libusb/wake_pipe.h"

using namespace usbsim;

namespace usbsim {

bool configured(const Attachment& attachment)
{
    return Clock::now() >= attachment.configuredAt;
}

Faults& faultsOf(libusb_device* device)
{
    return device->attachment->site->faults;
}

void logCall(const char* call, libusb_device* device, int result, int arg, int arg2)
{
    LogEntry entry;
    entry.call = call;
    if (device) {
        entry.device = device->attachment->name();
        entry.address = device->attachment->address;
    }
    entry.arg = arg;
    entry.arg2 = arg2;
    entry.result = result;
    bus().record(std::move(entry));
}

void misuse(const char* what)
{
    std::fprintf(stderr, "usbsim: %s\n", what);
    std::abort();
}

void wake(libusb_context* context)
{
    wakePipe(context->wakeFds[1]);
}

} // namespace usbsim

namespace {

// Whether the device's active configuration has the interface.
bool interfaceExists(const Attachment& attachment, int interfaceNumber)
{
    std::vector<std::uint8_t> raw;
    {
        const std::lock_guard lock(attachment.deviceLock());
        const auto& device = *attachment.device;
        if (const auto* found = findConfiguration(device.configurations, device.activeConfiguration()))
            raw = *found;
    }
    std::unique_ptr<ParsedConfig> parsed;
    if (raw.empty() || parseConfig(raw, parsed) < 0)
        return false;
    for (int i = 0; i < parsed->descriptor.bNumInterfaces; ++i)
        if (parsed->interfaces[i].altsetting[0].bInterfaceNumber == interfaceNumber)
            return true;
    return false;
}

} // namespace

int LIBUSB_CALL libusb_init(libusb_context** context)
{
    auto& h = host();
    if (h.initFault) {
        logCall("libusb_init", nullptr, h.initFault);
        return h.initFault;
    }
    h.init(context);
    logCall("libusb_init", nullptr, 0);
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* context)
{
    logCall("libusb_exit", nullptr, 0);
    auto& h = host();
    bool last = false;
    {
        const auto lock = h.lock();
        h.exit(context);
        last = h.contextCount() == 0;
    }
    // As libusb ends its threads with the last context, the bus ends its alarms' thread: a
    // program that has let go of libusb then ends with no thread of the library's left, none
    // cut off by the end of the process holding a lock or inside the heap.
    if (last)
        bus().pauseAlarms();
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* context, libusb_device*** list)
{
    auto& h = host();
    bus().tick(); // before the host's lock, which is taken after the bus's
    context = h.resolve(context);
    if (!context) {
        logCall("libusb_get_device_list", nullptr, LIBUSB_ERROR_INVALID_PARAM);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (h.enumerateFault) {
        logCall("libusb_get_device_list", nullptr, h.enumerateFault);
        return h.enumerateFault;
    }
    std::size_t count = 0;
    *list = h.newList(context, count);
    logCall("libusb_get_device_list", nullptr, static_cast<int>(count));
    return static_cast<ssize_t>(count);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref)
{
    const auto lock = host().lock();
    if (!list)
        return;
    const auto owner = host().takeList(list);
    if (!owner)
        misuse("libusb_free_device_list on a list it did not hand out");
    if (unref)
        for (auto** it = list; *it; ++it)
            libusb_unref_device(*it);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device)
{
    const auto lock = host().lock();
    ++device->refs;
    return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* device)
{
    if (!device)
        return;
    const auto lock = host().lock();
    if (device->refs <= 0)
        misuse("libusb_unref_device on a device without references");
    --device->refs;
    host().dropIfUnused(device);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device)
{
    return device->attachment->bus;
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* device)
{
    const auto& ports = device->attachment->ports;
    return ports.empty() ? 0 : ports.back();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* device, uint8_t* numbers, int length)
{
    const auto& ports = device->attachment->ports;
    if (length < static_cast<int>(ports.size()))
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), numbers);
    return static_cast<int>(ports.size());
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* device)
{
    return device->attachment->address;
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device*)
{
    return LIBUSB_SPEED_FULL;
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle)
{
    bus().runDueDepartures();
    int r = faultsOf(device).open;
    if (r == 0 && !device->attachment->connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    if (r == 0)
        *handle = host().openHandle(device);
    logCall("libusb_open", device, r);
    return r;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle)
{
    if (!handle)
        return;
    const auto lock = host().lock();
    if (!host().handedOut(handle))
        misuse("libusb_close on a handle it did not hand out");
    logCall("libusb_close", handle->device, 0); // before the device object may go with the handle
    host().closeHandle(handle);
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle)
{
    return handle->device;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* config)
{
    const auto& attachment = *handle->device->attachment;
    if (!attachment.connected)
        return LIBUSB_ERROR_NO_DEVICE;
    const std::lock_guard lock(attachment.deviceLock());
    *config = configured(attachment) ? attachment.device->activeConfiguration() : 0;
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interfaceNumber)
{
    const auto lock = host().lock(); // the check and the claim at once
    const auto& attachment = *handle->device->attachment;
    int r = faultsOf(handle->device).claim;
    if (r == 0 && !attachment.connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    if (r == 0 && (!configured(attachment) || !interfaceExists(attachment, interfaceNumber)))
        r = LIBUSB_ERROR_NOT_FOUND;
    // The kernel gives an interface to one open file of the device at a time, whichever
    // context or process holds the other.
    if (r == 0 && host().claimedElsewhere(handle, interfaceNumber))
        r = LIBUSB_ERROR_BUSY;
    if (r == 0)
        handle->claimed.insert(interfaceNumber);
    logCall("libusb_claim_interface", handle->device, r, interfaceNumber);
    return r;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interfaceNumber)
{
    const auto lock = host().lock();
    int r = handle->claimed.erase(interfaceNumber) ? 0 : LIBUSB_ERROR_NOT_FOUND;
    if (r == 0 && !handle->device->attachment->connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    logCall("libusb_release_interface", handle->device, r, interfaceNumber);
    return r;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int interfaceNumber,
                                                 int alternateSetting)
{
    const auto lock = host().lock();
    auto& attachment = *handle->device->attachment;
    int r = faultsOf(handle->device).altSetting;
    if (r == 0 && !attachment.connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    if (r == 0 && !handle->claimed.count(interfaceNumber))
        r = LIBUSB_ERROR_NOT_FOUND;
    const std::lock_guard deviceLock(attachment.deviceLock());
    if (r == 0)
        r = attachment.device->setInterface(static_cast<std::uint8_t>(interfaceNumber),
                                            static_cast<std::uint8_t>(alternateSetting));
    logCall("libusb_set_interface_alt_setting", handle->device, r, interfaceNumber, alternateSetting);
    return r;
}

const char* LIBUSB_CALL libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

// libusb's English texts.
const char* LIBUSB_CALL libusb_strerror(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER: return "Other error";
    default: return "Unknown error";
    }
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    if (capability == LIBUSB_CAP_HAS_HOTPLUG)
        return host().hotplugCapable ? 1 : 0;
    return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

int LIBUSB_CALL libusb_set_option(libusb_context* context, enum libusb_option option, ...)
{
    auto& h = host();
    const auto lock = h.lock();
    int level = LIBUSB_LOG_LEVEL_NONE;
    if (option == LIBUSB_OPTION_LOG_LEVEL) {
        va_list args;
        // The header's signature puts an enum before the "...", as libusb's own does; its
        // values promote to int, which clang cannot see for an enum without a fixed type.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
        va_start(args, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
        level = va_arg(args, int);
        va_end(args);
        if (level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG)
            return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Without a context an option is kept for every context made later, and applies to
    // the default context as well.
    const bool forDefaults = context == nullptr;
    context = h.resolve(context);
    switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL:
        if (forDefaults)
            h.logLevelByDefault = level;
        if (context)
            context->logLevel = level;
        return 0;
    case LIBUSB_OPTION_USE_USBDK: // a Windows backend
        return LIBUSB_ERROR_NOT_SUPPORTED;
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
        if (forDefaults)
            h.noDiscoveryByDefault = true;
        if (context)
            context->noDiscovery = true;
        return 0;
    default: return LIBUSB_ERROR_INVALID_PARAM;
    }
}

void LIBUSB_CALL libusb_set_debug(libusb_context* context, int level)
{
    (void)libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, level);
}

// The stand-in writes no log messages, so a callback is never called.
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int)
{
}

const libusb_version* LIBUSB_CALL libusb_get_version(void)
{
    static const libusb_version version{1, 0, 26, 11724, "", "https://libusb.info"};
    return &version;
}

// Texts are English only: another language that libusb knows is not found, a malformed
// locale is refused.
int LIBUSB_CALL libusb_setlocale(const char* locale)
{
    if (!locale || std::strlen(locale) < 2 ||
        (locale[2] != '\0' && locale[2] != '-' && locale[2] != '_' && locale[2] != '.'))
        return LIBUSB_ERROR_INVALID_PARAM;
    return (std::tolower(locale[0]) == 'e' && std::tolower(locale[1]) == 'n') ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// The hub whose port the device is on (a root hub for the first tier), when the context
// knows it; nothing for a root hub.
libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device* device)
{
    const auto lock = host().lock();
    const auto& attachment = *device->attachment;
    auto* context = device->context;
    if (attachment.ports.empty() || !context)
        return nullptr;
    const std::vector<std::uint8_t> hubPorts(attachment.ports.begin(), attachment.ports.end() - 1);
    for (const auto& [listed, object] : context->devices)
        if (listed->bus == attachment.bus && listed->ports == hubPorts && listed->connected)
            return object;
    return nullptr;
}

int LIBUSB_CALL libusb_get_port_path(libusb_context*, libusb_device* device, uint8_t* path, uint8_t length)
{
    return libusb_get_port_numbers(device, path, length);
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* context, uint16_t vendor,
                                                                  uint16_t product)
{
    libusb_device** list = nullptr;
    if (libusb_get_device_list(context, &list) < 0)
        return nullptr;
    libusb_device_handle* handle = nullptr;
    for (auto** it = list; *it; ++it) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(*it, &d);
        if (d.idVendor == vendor && d.idProduct == product) {
            if (libusb_open(*it, &handle) < 0)
                handle = nullptr;
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return handle;
}

int LIBUSB_CALL libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**)
{
    return LIBUSB_ERROR_NOT_SUPPORTED; // there are no file descriptors of devices to wrap
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int configuration)
{
    const auto lock = host().lock(); // no claim comes between the check and the change
    const auto& attachment = *handle->device->attachment;
    int r = 0;
    if (!attachment.connected) {
        r = LIBUSB_ERROR_NO_DEVICE;
    } else if (configuration < -1 || configuration > 0xFF) {
        r = LIBUSB_ERROR_INVALID_PARAM;
    } else if (host().claimedOnDevice(attachment)) {
        r = LIBUSB_ERROR_BUSY;
    } else { // -1 leaves the device unconfigured, as 0 does
        const std::lock_guard deviceLock(attachment.deviceLock());
        r = attachment.device->setConfiguration(static_cast<std::uint8_t>(configuration < 0 ? 0 : configuration));
    }
    logCall("libusb_set_configuration", handle->device, r, configuration);
    return r;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint)
{
    const auto& attachment = *handle->device->attachment;
    if (!attachment.connected)
        return LIBUSB_ERROR_NO_DEVICE;
    const int size = libusb_get_max_packet_size(handle->device, endpoint);
    return size < 0 ? size : 0; // no simulated endpoint halts, so there is nothing to clear
}

// A USB reset of the device. One that shows other descriptors afterwards (a DFU device that
// changes mode) is a new device to the host: it re-enumerates, and the handle is of no more
// use (LIBUSB_ERROR_NOT_FOUND, as libusb gives it). Otherwise the device keeps its
// configuration and the handle its claims.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle* handle)
{
    auto attachment = handle->device->attachment;
    int r = 0;
    if (!attachment->connected) {
        r = LIBUSB_ERROR_NO_DEVICE;
    } else {
        auto& device = *attachment->device;
        bool changed = false;
        {
            const std::lock_guard lock(attachment->deviceLock());
            const auto descriptor = device.deviceDescriptor;
            const auto configurations = device.configurations;
            const auto configuration = device.activeConfiguration();
            device.reset();
            changed = device.deviceDescriptor != descriptor || device.configurations != configurations;
            if (!changed)
                (void)device.setConfiguration(configuration); // as the kernel restores it after the reset
        }
        if (changed) {
            bus().reenumerate(device);
            r = LIBUSB_ERROR_NOT_FOUND;
        }
    }
    logCall("libusb_reset_device", handle->device, r);
    return r;
}

// No kernel driver is bound to a simulated device.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interfaceNumber)
{
    if (!handle->device->attachment->connected)
        return LIBUSB_ERROR_NO_DEVICE;
    return interfaceExists(*handle->device->attachment, interfaceNumber) ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int)
{
    if (!handle->device->attachment->connected)
        return LIBUSB_ERROR_NO_DEVICE;
    return LIBUSB_ERROR_NOT_FOUND; // no driver to detach
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* handle, int interfaceNumber)
{
    const auto lock = host().lock();
    if (!handle->device->attachment->connected)
        return LIBUSB_ERROR_NO_DEVICE;
    if (handle->claimed.count(interfaceNumber) || host().claimedElsewhere(handle, interfaceNumber))
        return LIBUSB_ERROR_BUSY;
    return LIBUSB_ERROR_NOT_FOUND; // no driver that could take the interface
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int)
{
    return 0;
}

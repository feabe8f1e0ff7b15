// The libusb-1.0 functions our programs call, answered by the simulated bus. The types,
// constants and declarations are those of the real <libusb.h>, so the same product
// sources link against either.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <libusb.h>

#include "usbsim/bus.h"

using usbsim::bus;
using usbsim::Clock;
using usbsim::LogEntry;

namespace {

constexpr int kDeviceDescriptorSize = 18;

bool configured(const usbsim::Attachment& attachment)
{
    return Clock::now() >= attachment.configuredAt;
}

usbsim::Faults& faultsOf(libusb_device* device)
{
    return bus().faults(*device->attachment->device);
}

void log(const char* call, libusb_device* device, int result, int arg = -1, int arg2 = -1)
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

libusb_context* resolve(libusb_context* context)
{
    return context ? context : bus().defaultContext;
}

libusb_context* newContext()
{
    auto* context = new libusb_context;
    if (pipe(context->wakeFds) == 0) {
        for (int fd : context->wakeFds)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        bus().watchWakeFd(context->wakeFds[1]);
    }
    auto& b = bus();
    // A new context scans the bus in sysfs order and puts each device in front.
    std::vector<const usbsim::Attachment*> present;
    for (const auto& attachment : b.attachments)
        present.push_back(attachment.get());
    std::sort(present.begin(), present.end(), [](const usbsim::Attachment* a, const usbsim::Attachment* c) {
        return std::tie(a->bus, a->ports) < std::tie(c->bus, c->ports);
    });
    for (const auto* attachment : present)
        context->order.push_front(attachment);
    b.contexts.insert(context);
    return context;
}

void deleteContext(libusb_context* context)
{
    auto& b = bus();
    std::string leaks;
    for (auto* device : std::vector<libusb_device*>(b.deviceObjects.begin(), b.deviceObjects.end())) {
        if (device->context != context)
            continue;
        if (device->refs > 0) {
            leaks += "device " + device->attachment->name() + ": " + std::to_string(device->refs) +
                     " reference(s) held at libusb_exit\n";
            continue; // left to the bus, so that a late unref stays harmless
        }
        for (auto& event : context->events)
            if (event.device == device)
                event.device = nullptr;
        b.deviceObjects.erase(device);
        delete device;
    }
    for (auto* handle : b.handles)
        if (handle->device->context == context)
            leaks += "handle on device " + handle->device->attachment->name() + " open at libusb_exit\n";
    if (!leaks.empty()) {
        std::fputs(("usbsim: " + leaks).c_str(), stderr);
        b.exitReports.push_back(leaks);
    }
    for (auto* device : b.deviceObjects)
        if (device->context == context)
            device->context = nullptr;
    b.unwatchWakeFd(context->wakeFds[1]);
    close(context->wakeFds[0]);
    close(context->wakeFds[1]);
    b.contexts.erase(context);
    if (b.defaultContext == context)
        b.defaultContext = nullptr;
    delete context;
}

void fillDeviceDescriptor(const std::vector<std::uint8_t>& raw, libusb_device_descriptor* d)
{
    std::uint8_t b[kDeviceDescriptorSize] = {};
    std::memcpy(b, raw.data(), std::min<std::size_t>(raw.size(), sizeof b));
    auto le16 = [&](int at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
    d->bLength = b[0];
    d->bDescriptorType = b[1];
    d->bcdUSB = le16(2);
    d->bDeviceClass = b[4];
    d->bDeviceSubClass = b[5];
    d->bDeviceProtocol = b[6];
    d->bMaxPacketSize0 = b[7];
    d->idVendor = le16(8);
    d->idProduct = le16(10);
    d->bcdDevice = le16(12);
    d->iManufacturer = b[14];
    d->iProduct = b[15];
    d->iSerialNumber = b[16];
    d->bNumConfigurations = b[17];
}

int parseInto(libusb_device* device, const std::vector<std::uint8_t>& raw, libusb_config_descriptor** config)
{
    std::unique_ptr<usbsim::ParsedConfig> parsed;
    if (int r = usbsim::parseConfig(raw, parsed); r < 0)
        return r;
    for (const auto& [where, bytes] : faultsOf(device).extraBytes) {
        const auto [interfacePosition, alternatePosition] = where;
        if (interfacePosition >= static_cast<int>(parsed->alternates.size()) ||
            alternatePosition >= static_cast<int>(parsed->alternates[interfacePosition].size()))
            continue;
        auto& alt = parsed->alternates[interfacePosition][alternatePosition];
        alt.extra = nullptr;
        alt.extra_length = static_cast<int>(bytes.size());
        if (!bytes.empty()) {
            auto copy = std::make_unique<unsigned char[]>(bytes.size());
            std::memcpy(copy.get(), bytes.data(), bytes.size());
            alt.extra = copy.get();
            parsed->extras.push_back(std::move(copy));
        }
    }
    *config = &parsed->descriptor;
    bus().configs.emplace(&parsed->descriptor, std::move(parsed));
    return 0;
}

} // namespace

int LIBUSB_CALL libusb_init(libusb_context** context)
{
    auto& b = bus();
    if (b.initFault) {
        log("libusb_init", nullptr, b.initFault);
        return b.initFault;
    }
    if (!context) {
        if (b.defaultContext)
            ++b.defaultContext->users;
        else
            b.defaultContext = newContext();
        log("libusb_init", nullptr, 0);
        return 0;
    }
    *context = newContext();
    log("libusb_init", nullptr, 0);
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* context)
{
    auto& b = bus();
    log("libusb_exit", nullptr, 0);
    if (!context) {
        if (b.defaultContext && --b.defaultContext->users == 0)
            deleteContext(b.defaultContext);
        return;
    }
    if (b.contexts.count(context))
        deleteContext(context);
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* context, libusb_device*** list)
{
    auto& b = bus();
    context = resolve(context);
    if (!context) {
        log("libusb_get_device_list", nullptr, LIBUSB_ERROR_INVALID_PARAM);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    b.tick();
    if (b.enumerateFault) {
        log("libusb_get_device_list", nullptr, b.enumerateFault);
        return b.enumerateFault;
    }
    const auto count = context->order.size();
    auto* array = new libusb_device*[count + 1];
    for (std::size_t i = 0; i < count; ++i) {
        const auto* listed = context->order[i];
        const auto attachment = *std::find_if(b.attachments.begin(), b.attachments.end(),
                                              [&](const auto& a) { return a.get() == listed; });
        array[i] = b.deviceFor(context, attachment);
        ++array[i]->refs;
    }
    array[count] = nullptr;
    b.lists.insert(array);
    *list = array;
    log("libusb_get_device_list", nullptr, static_cast<int>(count));
    return static_cast<ssize_t>(count);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref)
{
    auto& b = bus();
    if (!list)
        return;
    if (!b.lists.erase(list)) {
        std::fputs("usbsim: libusb_free_device_list on a list it did not hand out\n", stderr);
        std::abort();
    }
    if (unref)
        for (auto** it = list; *it; ++it)
            libusb_unref_device(*it);
    delete[] list;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device)
{
    ++device->refs;
    return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* device)
{
    if (!device)
        return;
    if (device->refs <= 0) {
        std::fputs("usbsim: libusb_unref_device on a device without references\n", stderr);
        std::abort();
    }
    --device->refs;
    bus().dropIfUnused(device);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
    fillDeviceDescriptor(device->attachment->device->deviceDescriptor, descriptor);
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* device, uint8_t index,
                                             libusb_config_descriptor** config)
{
    const auto& faults = faultsOf(device);
    int r = 0;
    if (auto it = faults.configByIndex.find(index); it != faults.configByIndex.end()) {
        r = it->second;
    } else {
        const auto& configurations = device->attachment->device->configurations;
        r = index < configurations.size() ? parseInto(device, configurations[index], config) : LIBUSB_ERROR_NOT_FOUND;
    }
    log("libusb_get_config_descriptor", device, r, index);
    return r;
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* device, uint8_t value,
                                                      libusb_config_descriptor** config)
{
    int r = faultsOf(device).configByValue;
    if (r == 0) {
        r = LIBUSB_ERROR_NOT_FOUND;
        for (const auto& raw : device->attachment->device->configurations) {
            if (raw.size() > 5 && raw[5] == value) {
                r = parseInto(device, raw, config);
                break;
            }
        }
    }
    log("libusb_get_config_descriptor_by_value", device, r, value);
    return r;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* device, libusb_config_descriptor** config)
{
    int r = LIBUSB_ERROR_NOT_FOUND;
    const auto& attachment = *device->attachment;
    if (configured(attachment)) {
        for (const auto& raw : attachment.device->configurations) {
            if (raw.size() > 5 && raw[5] == attachment.device->activeConfiguration()) {
                r = parseInto(device, raw, config);
                break;
            }
        }
    }
    log("libusb_get_active_config_descriptor", device, r);
    return r;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config)
{
    if (!config)
        return;
    if (!bus().configs.erase(config)) {
        std::fputs("usbsim: libusb_free_config_descriptor on a descriptor it did not hand out\n", stderr);
        std::abort();
    }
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
    int r = faultsOf(device).open;
    if (r == 0 && !device->attachment->connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    if (r == 0) {
        auto* opened = new libusb_device_handle;
        opened->device = libusb_ref_device(device);
        bus().handles.insert(opened);
        *handle = opened;
    }
    log("libusb_open", device, r);
    return r;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle)
{
    if (!handle)
        return;
    auto& b = bus();
    if (!b.handles.erase(handle)) {
        std::fputs("usbsim: libusb_close on a handle it did not hand out\n", stderr);
        std::abort();
    }
    auto* device = handle->device;
    log("libusb_close", device, 0);
    delete handle;
    libusb_unref_device(device);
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
    *config = configured(attachment) ? attachment.device->activeConfiguration() : 0;
    return 0;
}

namespace {

bool interfaceExists(const usbsim::Attachment& attachment, int interfaceNumber)
{
    for (const auto& raw : attachment.device->configurations) {
        if (raw.size() <= 5 || raw[5] != attachment.device->activeConfiguration())
            continue;
        std::unique_ptr<usbsim::ParsedConfig> parsed;
        if (usbsim::parseConfig(raw, parsed) < 0)
            return false;
        for (int i = 0; i < parsed->descriptor.bNumInterfaces; ++i)
            if (parsed->interfaces[i].altsetting[0].bInterfaceNumber == interfaceNumber)
                return true;
    }
    return false;
}

} // namespace

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interfaceNumber)
{
    const auto& attachment = *handle->device->attachment;
    int r = faultsOf(handle->device).claim;
    if (r == 0 && !attachment.connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    if (r == 0 && (!configured(attachment) || !interfaceExists(attachment, interfaceNumber)))
        r = LIBUSB_ERROR_NOT_FOUND;
    if (r == 0)
        handle->claimed.insert(interfaceNumber);
    log("libusb_claim_interface", handle->device, r, interfaceNumber);
    return r;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interfaceNumber)
{
    int r = handle->claimed.erase(interfaceNumber) ? 0 : LIBUSB_ERROR_NOT_FOUND;
    if (r == 0 && !handle->device->attachment->connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    log("libusb_release_interface", handle->device, r, interfaceNumber);
    return r;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int interfaceNumber,
                                                 int alternateSetting)
{
    auto& attachment = *handle->device->attachment;
    int r = faultsOf(handle->device).altSetting;
    if (r == 0 && !attachment.connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    if (r == 0 && !handle->claimed.count(interfaceNumber))
        r = LIBUSB_ERROR_NOT_FOUND;
    if (r == 0)
        r = attachment.device->setInterface(static_cast<std::uint8_t>(interfaceNumber),
                                            static_cast<std::uint8_t>(alternateSetting));
    log("libusb_set_interface_alt_setting", handle->device, r, interfaceNumber, alternateSetting);
    return r;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                        unsigned int timeout)
{
    auto& b = bus();
    auto attachment = handle->device->attachment; // a re-enumeration replaces the device's attachment
    const usbsim::Setup setup{requestType, request, value, index, length};
    LogEntry entry;
    entry.call = "libusb_control_transfer";
    entry.device = attachment->name();
    entry.address = attachment->address;
    entry.setup = setup;
    entry.timeout = timeout;
    if (!setup.isIn() && data)
        entry.data.assign(data, data + length);

    int r = LIBUSB_ERROR_NO_DEVICE;
    if (attachment->connected) {
        std::span<const std::uint8_t> out;
        if (!setup.isIn() && data)
            out = {data, length};
        b.insideTransfer = true;
        const usbsim::Reply reply = attachment->device->control(setup, out);
        b.insideTransfer = false;
        switch (reply.kind) {
        case usbsim::Reply::Kind::Stall:
            r = LIBUSB_ERROR_PIPE;
            break;
        case usbsim::Reply::Kind::Timeout:
            if (b.realTimeouts)
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            r = LIBUSB_ERROR_TIMEOUT;
            break;
        case usbsim::Reply::Kind::Gone:
            r = LIBUSB_ERROR_NO_DEVICE;
            b.unplug(*attachment->device);
            break;
        case usbsim::Reply::Kind::Data:
            if (setup.isIn()) {
                const auto n = std::min<std::size_t>(reply.in.size(), length);
                if (n > 0)
                    std::memcpy(data, reply.in.data(), n);
                entry.data.assign(reply.in.begin(), reply.in.begin() + static_cast<std::ptrdiff_t>(n));
                r = static_cast<int>(n);
            } else {
                const int reported = faultsOf(handle->device).outTransferred;
                r = reported < 0 ? length : std::min<int>(reported, length);
            }
            break;
        }
    }
    entry.result = r;
    b.record(std::move(entry));
    b.runDeferred();
    return r;
}

// Built on GET_DESCRIPTOR requests like the real one: the first language of the list in
// string descriptor 0, then the string in that language, one 8-bit character per UTF-16
// code unit ('?' from 0x80 on), cut to length - 1 characters and ended with a NUL.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                   unsigned char* data, int length)
{
    constexpr std::uint8_t getDescriptorIn = 0x80;
    constexpr unsigned descriptorTimeout = 1000;
    if (index == 0 || length < 1)
        return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char buffer[255] = {};
    int r = libusb_control_transfer(handle, getDescriptorIn, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_STRING << 8, 0,
                                    buffer, 4, descriptorTimeout);
    if (r < 0)
        return r;
    if (r != 4 || buffer[0] < 4 || buffer[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    const auto language = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
    std::memset(buffer, 0, sizeof buffer);
    r = libusb_control_transfer(handle, getDescriptorIn, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), language, buffer,
                                sizeof buffer, descriptorTimeout);
    if (r < 0)
        return r;
    if (r < 2 || buffer[0] > r || buffer[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    int out = 0;
    for (int at = 2; at < buffer[0] && out < length - 1; at += 2) {
        const auto unit = static_cast<std::uint16_t>(buffer[at] | (at + 1 < 255 ? buffer[at + 1] << 8 : 0));
        data[out++] = unit < 0x80 ? static_cast<unsigned char>(unit) : '?';
    }
    data[out] = 0;
    return out;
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

const char* LIBUSB_CALL libusb_strerror(int code)
{
    return libusb_error_name(code);
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    if (capability == LIBUSB_CAP_HAS_HOTPLUG)
        return bus().hotplugCapable ? 1 : 0;
    return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

namespace {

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

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* context, int events, int flags, int vendor,
                                                 int product, int deviceClass, libusb_hotplug_callback_fn fn,
                                                 void* userData, libusb_hotplug_callback_handle* handle)
{
    auto& b = bus();
    context = resolve(context);
    int r = 0;
    if (!b.hotplugCapable)
        r = LIBUSB_ERROR_NOT_SUPPORTED;
    else if (b.hotplugRegisterFault)
        r = b.hotplugRegisterFault;
    else if (!context || !fn || events == 0)
        r = LIBUSB_ERROR_INVALID_PARAM;
    log("libusb_hotplug_register_callback", nullptr, r);
    if (r < 0)
        return r;
    libusb_context::Callback callback{context->nextCallbackHandle++, events, vendor, product, deviceClass, fn,
                                      userData};
    context->callbacks.push_back(callback);
    if (handle)
        *handle = callback.handle;
    if (flags & LIBUSB_HOTPLUG_ENUMERATE) {
        for (const auto& attachment : std::vector(b.attachments)) {
            auto* device = b.deviceFor(context, attachment);
            if (matches(callback, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
                callback.fn(context, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, callback.userData);
        }
    }
    return 0;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context* context, libusb_hotplug_callback_handle handle)
{
    context = resolve(context);
    if (!context)
        return;
    std::erase_if(context->callbacks, [handle](const auto& c) { return c.handle == handle; });
    log("libusb_hotplug_deregister_callback", nullptr, 0);
}

const libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context* context)
{
    context = resolve(context);
    if (!context)
        return nullptr;
    auto** fds = new const libusb_pollfd*[2];
    fds[0] = new libusb_pollfd{context->wakeFds[0], POLLIN};
    fds[1] = nullptr;
    return fds;
}

void LIBUSB_CALL libusb_free_pollfds(const libusb_pollfd** fds)
{
    if (!fds)
        return;
    for (auto** it = fds; *it; ++it)
        delete *it;
    delete[] fds;
}

void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb,
                                             void*)
{
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* context, struct timeval*, int*)
{
    auto& b = bus();
    context = resolve(context);
    if (!context)
        return LIBUSB_ERROR_INVALID_PARAM;
    char drain[64];
    while (read(context->wakeFds[0], drain, sizeof drain) > 0) {
    }
    b.tick();
    while (!context->events.empty()) {
        const auto event = context->events.front();
        context->events.pop_front();
        if (!event.device)
            continue;
        for (const auto& callback : std::vector(context->callbacks)) {
            const bool stillRegistered = std::any_of(context->callbacks.begin(), context->callbacks.end(),
                                                     [&](const auto& c) { return c.handle == callback.handle; });
            if (!stillRegistered || !matches(callback, event.device, event.event))
                continue;
            if (callback.fn(context, event.device, event.event, callback.userData) == 1)
                libusb_hotplug_deregister_callback(context, callback.handle);
        }
        --event.device->internal;
        b.dropIfUnused(event.device);
    }
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* context, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* context, int* completed)
{
    return libusb_handle_events_timeout_completed(context, nullptr, completed);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* context)
{
    return libusb_handle_events_timeout_completed(context, nullptr, nullptr);
}

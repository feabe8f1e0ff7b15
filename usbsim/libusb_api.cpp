// The libusb-1.0 functions our programs call, answered by the simulated bus. The types,
// constants and declarations are those of the real <libusb.h>, so the same product
// sources link against either.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>

#include <libusb.h>

#include "usbsim/bus.h"
#include "usbsim/wake_pipe.h"

using usbsim::bus;
using usbsim::Clock;
using usbsim::LogEntry;

namespace {

// A USB device descriptor is 18 bytes long; fillDeviceDescriptor decodes fixed offsets up to byte
// 17, so its buffer needs at least this size.
constexpr int kDeviceDescriptorSize = 18;

// A device can be on the bus yet still unconfigured: until configuredAt is reached, the active
// configuration reads as 0, its descriptor is not found and claims fail.
bool configured(const usbsim::Attachment& attachment)
{
    return Clock::now() >= attachment.configuredAt;
}

// Faults are looked up by the simulated device, not by its attachment, so the same set applies to
// every context's libusb_device for that device. The result is a reference into the bus, not a
// copy.
usbsim::Faults& faultsOf(libusb_device* device)
{
    return bus().faults(*device->attachment->device);
}

// The calls below record their outcome through here, except control transfers, which build their
// own entry for the setup packet and data. A null device leaves name and address at their
// defaults, and -1 stands for an argument the call does not have.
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

// The result can still be null when the caller passes null and no default context exists, so
// callers have to check it before use.
libusb_context* resolve(libusb_context* context)
{
    return context ? context : bus().defaultContext;
}

// The device's folder below the host controller in sysfs, as libusb on Linux scans them in
// text order: "usb1", "usb1/1-2", "usb1/1-2/1-2.10", so that port 10 sorts before port 2.
std::string sysfsPath(const usbsim::Attachment& attachment)
{
    const std::string bus = std::to_string(attachment.bus);
    std::string path = "usb" + bus;
    std::string name = bus + "-";
    // name is carried from one step to the next, so each folder repeats the ports above it. For
    // bus 1 and ports {2, 10} it becomes "1-2" and then "1-2.10", and path grows to
    // "usb1/1-2/1-2.10". Without ports the loop is skipped and the root hub stays "usb1".
    for (std::size_t i = 0; i < attachment.ports.size(); ++i) {
        name += (i ? "." : "") + std::to_string(attachment.ports[i]);
        path += "/" + name;
    }
    return path;
}

// Builds a context with its own wake pipe and its own device order, then applies the defaults kept
// by earlier option calls made without a context. The bus watches the write end, wakeFds[1]; the
// read end, wakeFds[0], is the one handed out for polling.
libusb_context* newContext()
{
    auto* context = new libusb_context;
    if (usbsim::openWakePipe(context->wakeFds))
        bus().watchWakeFd(context->wakeFds[1]);
    auto& b = bus();
    // A new context scans the bus in sysfs order and puts each device in front.
    std::vector<const usbsim::Attachment*> present;
    for (const auto& attachment : b.attachments)
        present.push_back(attachment.get());
    std::sort(present.begin(), present.end(), [](const usbsim::Attachment* a, const usbsim::Attachment* c) {
        return sysfsPath(*a) < sysfsPath(*c);
    });
    // Pushing to the front reverses the sorted order. Paths "usb1", "usb1/1-10" and "usb1/1-2" end
    // up listed as 1-2, 1-10 and the root hub last.
    for (const auto* attachment : present)
        context->order.push_front(attachment);
    b.contexts.insert(context);
    context->noDiscovery = b.noDiscoveryByDefault;
    context->logLevel = b.logLevelByDefault;
    return context;
}

// Tears a context down and reports what the program still holds, both on stderr and in exitReports
// for a test to inspect. Unreferenced device objects are deleted here; referenced ones outlive the
// context.
void deleteContext(libusb_context* context)
{
    auto& b = bus();
    std::string leaks;
    // The loop runs over a copy because it erases from deviceObjects as it goes, which would
    // invalidate an iterator into the set itself.
    for (auto* device : std::vector<libusb_device*>(b.deviceObjects.begin(), b.deviceObjects.end())) {
        if (device->context != context)
            continue;
        if (device->refs > 0) {
            leaks += "device " + device->attachment->name() + ": " + std::to_string(device->refs) +
                     " reference(s) held at libusb_exit\n";
            continue; // left to the bus, so that a late unref stays harmless
        }
        // Queued events may still point at the object about to be deleted. The event loop skips
        // entries whose device is null.
        for (auto& event : context->events)
            if (event.device == device)
                event.device = nullptr;
        b.deviceObjects.erase(device);
        delete device;
    }
    // An open handle holds a reference on its device, so a forgotten libusb_close shows up twice
    // in the report: as a device reference and as an open handle.
    for (auto* handle : b.handles)
        if (handle->device->context == context)
            leaks += "handle on device " + handle->device->attachment->name() + " open at libusb_exit\n";
    if (!leaks.empty()) {
        std::fputs(("usbsim: " + leaks).c_str(), stderr);
        b.exitReports.push_back(leaks);
    }
    // The device objects that stay behind must not keep a pointer to the context deleted below.
    // libusb_get_parent tests for this null.
    for (auto* device : b.deviceObjects)
        if (device->context == context)
            device->context = nullptr;
    // The bus has to forget the descriptor before it is closed, or it could write to a closed
    // number, or to one the system has since given to something else.
    b.unwatchWakeFd(context->wakeFds[1]);
    usbsim::closeWakePipe(context->wakeFds);
    b.contexts.erase(context);
    if (b.defaultContext == context)
        b.defaultContext = nullptr;
    delete context;
}

// Decodes the raw bytes field by field instead of copying them over the struct, so neither the
// struct's layout nor the host's byte order matters.
void fillDeviceDescriptor(const std::vector<std::uint8_t>& raw, libusb_device_descriptor* d)
{
    // The buffer starts zeroed and at most 18 bytes are copied in, so a descriptor that a test has
    // made too short reads as 0 in its missing fields, and a longer one is cut.
    std::uint8_t b[kDeviceDescriptorSize] = {};
    std::memcpy(b, raw.data(), std::min<std::size_t>(raw.size(), sizeof b));
    // USB sends multi-byte fields low byte first: bytes 0x34 0x12 give 0x1234.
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

// Parses one raw configuration, applies the extra bytes a test has set, and hands out a pointer
// into the parsed object. The bus keeps ownership until libusb_free_config_descriptor. On a parse
// error the code is passed on and *config is left untouched.
int parseInto(libusb_device* device, const std::vector<std::uint8_t>& raw, libusb_config_descriptor** config)
{
    std::unique_ptr<usbsim::ParsedConfig> parsed;
    if (int r = usbsim::parseConfig(raw, parsed); r < 0)
        return r;
    // Each entry replaces the extra bytes of one alternate setting, addressed by position in the
    // parsed lists and not by interface number. Positions beyond this configuration are skipped,
    // since the same entries are applied to whichever configuration is being parsed.
    for (const auto& [where, bytes] : faultsOf(device).extraBytes) {
        const auto [interfacePosition, alternatePosition] = where;
        if (interfacePosition >= static_cast<int>(parsed->alternates.size()) ||
            alternatePosition >= static_cast<int>(parsed->alternates[interfacePosition].size()))
            continue;
        auto& alt = parsed->alternates[interfacePosition][alternatePosition];
        alt.extra = nullptr;
        alt.extra_length = static_cast<int>(bytes.size());
        // An empty entry takes the extra bytes away: null pointer and length 0. Otherwise the
        // bytes are copied, and the copy is stored in extras so that alt.extra lives exactly as
        // long as the parsed configuration.
        if (!bytes.empty()) {
            auto copy = std::make_unique<unsigned char[]>(bytes.size());
            std::memcpy(copy.get(), bytes.data(), bytes.size());
            alt.extra = copy.get();
            parsed->extras.push_back(std::move(copy));
        }
    }
    *config = &parsed->descriptor;
    // The address of the descriptor inside the parsed object is the key, so the pointer the
    // program holds is enough to find and free the whole object. Moving the unique_ptr does not
    // move the object, so *config stays valid.
    bus().configs.emplace(&parsed->descriptor, std::move(parsed));
    return 0;
}

} // namespace

// An injected fault is returned before anything is created. With a null pointer the caller shares
// the default context, which is counted per call; otherwise each call makes a separate context.
int LIBUSB_CALL libusb_init(libusb_context** context)
{
    auto& b = bus();
    if (b.initFault) {
        log("libusb_init", nullptr, b.initFault);
        return b.initFault;
    }
    if (!context) {
        // The first call does not touch users, so the pairing with libusb_exit relies on a new
        // context starting with a count of one. Two null inits then need two null exits before the
        // default context goes.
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
    // The pointer is looked up by value before it is used, so an exit on a context that is already
    // gone does nothing beyond the log entry.
    if (b.contexts.count(context))
        deleteContext(context);
}

// Lists the devices in the context's own order, newest in front, as a null-terminated array with
// one reference added per entry. The caller gives the array back through libusb_free_device_list.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* context, libusb_device*** list)
{
    auto& b = bus();
    context = resolve(context);
    if (!context) {
        log("libusb_get_device_list", nullptr, LIBUSB_ERROR_INVALID_PARAM);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Time-driven changes on the bus are applied first, so that the list shows arrivals and
    // departures that are due by now. This happens even when an enumeration fault is returned
    // next.
    b.tick();
    if (b.enumerateFault) {
        log("libusb_get_device_list", nullptr, b.enumerateFault);
        return b.enumerateFault;
    }
    const auto count = context->noDiscovery ? 0 : context->order.size();
    auto* array = new libusb_device*[count + 1];
    for (std::size_t i = 0; i < count; ++i) {
        const auto* listed = context->order[i];
        // The order holds plain pointers while deviceFor needs the shared attachment, hence the
        // search. Its result is used without a check, so the order may list only attachments that
        // are still in b.attachments.
        const auto attachment = *std::find_if(b.attachments.begin(), b.attachments.end(),
                                              [&](const auto& a) { return a.get() == listed; });
        array[i] = b.deviceFor(context, attachment);
        // This is the caller's reference, dropped by libusb_free_device_list with unref set, or by
        // the caller's own libusb_unref_device.
        ++array[i]->refs;
    }
    array[count] = nullptr;
    // Arrays handed out are remembered, which lets libusb_free_device_list detect a foreign or
    // already freed list.
    b.lists.insert(array);
    *list = array;
    log("libusb_get_device_list", nullptr, static_cast<int>(count));
    return static_cast<ssize_t>(count);
}

// With unref 0 just the array is freed and the caller keeps one reference per device. A program
// that wants to keep a single device refs or opens it first and then frees with unref 1.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref)
{
    auto& b = bus();
    if (!list)
        return;
    // Aborting stops a test at the wrong call itself instead of letting it go on with damaged
    // memory.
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

// Drops one reference and lets the bus delete the object if nothing needs it any more. The device
// pointer must not be used after this call. References held by queued events are counted
// separately, in internal.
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

// Works from the simulated device's current bytes without a transfer, so it makes no log entry,
// takes no fault and also succeeds for a device that has left the bus.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
    fillDeviceDescriptor(device->attachment->device->deviceDescriptor, descriptor);
    return 0;
}

// The index is a position in the device's list of configurations, not the configuration value. A
// fault set for this index replaces the whole lookup, so other indexes still work.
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
            // Byte 5 of a configuration descriptor is bConfigurationValue, and the size test
            // guards that read for truncated data. The first match wins.
            if (raw.size() > 5 && raw[5] == value) {
                r = parseInto(device, raw, config);
                break;
            }
        }
    }
    log("libusb_get_config_descriptor_by_value", device, r, value);
    return r;
}

// Finds the raw configuration whose value equals the device's active one. Before the device is
// configured, or when no configuration carries that value, the result is LIBUSB_ERROR_NOT_FOUND.
// The per-index and by-value faults do not apply here, but extra bytes set by a test do.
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
    // Erasing the map entry destroys the parsed object and with it the interfaces, endpoints and
    // extra bytes reached through the descriptor. A second free of the same pointer finds no entry
    // and aborts.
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
    // The last port in the path is the one the device itself is plugged into: 10 for {2, 10}. A
    // root hub has an empty path and reports 0.
    return ports.empty() ? 0 : ports.back();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* device, uint8_t* numbers, int length)
{
    const auto& ports = device->attachment->ports;
    // Nothing is written when the array is too small; the path is not cut. A root hub needs no
    // room and yields 0.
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
    // A departure that is already due must take effect before connected is read, or the open would
    // succeed on a device that should be gone.
    bus().runDueDepartures();
    // An injected fault takes precedence over the real state. On any failure *handle is left as it
    // was.
    int r = faultsOf(device).open;
    if (r == 0 && !device->attachment->connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    if (r == 0) {
        auto* opened = new libusb_device_handle;
        // The handle keeps its own reference, so the program may free the device list, and with it
        // the list's references, while the handle is open. libusb_close drops it.
        opened->device = libusb_ref_device(device);
        bus().handles.insert(opened);
        *handle = opened;
    }
    log("libusb_open", device, r);
    return r;
}

// Closing also gives up the handle's claims, because they are stored in the handle itself.
void LIBUSB_CALL libusb_close(libusb_device_handle* handle)
{
    if (!handle)
        return;
    auto& b = bus();
    if (!b.handles.erase(handle)) {
        std::fputs("usbsim: libusb_close on a handle it did not hand out\n", stderr);
        std::abort();
    }
    // The device is taken out of the handle before the handle is deleted, and is logged before the
    // unref, which may delete it.
    auto* device = handle->device;
    log("libusb_close", device, 0);
    delete handle;
    libusb_unref_device(device);
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle)
{
    return handle->device;
}

// Reports 0, the USB value for an unconfigured device, until configuredAt has passed. The answer
// comes from the simulated state, so no transfer is logged.
int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* config)
{
    const auto& attachment = *handle->device->attachment;
    if (!attachment.connected)
        return LIBUSB_ERROR_NO_DEVICE;
    *config = configured(attachment) ? attachment.device->activeConfiguration() : 0;
    return 0;
}

namespace {

// Looks in the active configuration for an interface with this number. Numbers need not match
// positions, so each interface is asked for its own bInterfaceNumber; the first alternate setting
// is enough, as all settings of an interface share the number. A configuration that does not parse
// has no interfaces here.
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

// Compares attachments rather than libusb_device pointers, because each context has its own device
// object for the same attachment. A claim made through another context is therefore seen as well.
bool claimedElsewhere(const libusb_device_handle* handle, int interfaceNumber)
{
    for (const auto* other : bus().handles)
        if (other != handle && other->device->attachment == handle->device->attachment &&
            other->claimed.count(interfaceNumber))
            return true;
    return false;
}

} // namespace

// The checks run from injected fault to connection, existence and competing claim, and the first
// failure decides the result. Claiming again on the same handle succeeds, since claimedElsewhere
// leaves that handle out.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interfaceNumber)
{
    const auto& attachment = *handle->device->attachment;
    int r = faultsOf(handle->device).claim;
    if (r == 0 && !attachment.connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    if (r == 0 && (!configured(attachment) || !interfaceExists(attachment, interfaceNumber)))
        r = LIBUSB_ERROR_NOT_FOUND;
    // The kernel gives an interface to one open file of the device at a time, whichever
    // context or process holds the other.
    if (r == 0 && claimedElsewhere(handle, interfaceNumber))
        r = LIBUSB_ERROR_BUSY;
    if (r == 0)
        handle->claimed.insert(interfaceNumber);
    log("libusb_claim_interface", handle->device, r, interfaceNumber);
    return r;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interfaceNumber)
{
    // The claim is removed before the connection is checked. Releasing on an unplugged device thus
    // returns LIBUSB_ERROR_NO_DEVICE but still clears the claim, and a second release gives
    // LIBUSB_ERROR_NOT_FOUND.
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
    // The claim must be held by this very handle; one held through another handle does not count.
    if (r == 0 && !handle->claimed.count(interfaceNumber))
        r = LIBUSB_ERROR_NOT_FOUND;
    // Whether the alternate setting exists is for the device to decide, and its result is passed
    // on.
    if (r == 0)
        r = attachment.device->setInterface(static_cast<std::uint8_t>(interfaceNumber),
                                            static_cast<std::uint8_t>(alternateSetting));
    log("libusb_set_interface_alt_setting", handle->device, r, interfaceNumber, alternateSetting);
    return r;
}

// Runs one request through the simulated device and turns its reply into libusb's result: a byte
// count from 0 to length, or a negative error. Every call is recorded, including one to a device
// that has left, since r starts as LIBUSB_ERROR_NO_DEVICE.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                        unsigned int timeout)
{
    auto& b = bus();
    b.runDueDepartures(); // a device that has left fails the transfer, whoever polls for events
    auto attachment = handle->device->attachment; // a re-enumeration replaces the device's attachment
    const usbsim::Setup setup{requestType, request, value, index, length};
    const bool logged = b.logging(); // the data stage is copied only for a log that keeps it
    LogEntry entry;
    entry.call = "libusb_control_transfer";
    entry.device = attachment->name();
    entry.address = attachment->address;
    entry.setup = setup;
    entry.timeout = timeout;
    // OUT data is copied before the device sees the request; IN data is added to the entry further
    // down, once the reply is known.
    if (logged && !setup.isIn() && data)
        entry.data.assign(data, data + length);

    int r = LIBUSB_ERROR_NO_DEVICE;
    if (attachment->connected) {
        std::span<const std::uint8_t> out;
        if (!setup.isIn() && data)
            out = {data, length};
        // The flag covers just the device's own handling of the request. Work the bus has put off
        // is run by runDeferred at the end, after this transfer has been recorded, so whatever
        // that work logs comes later in the log.
        b.insideTransfer = true;
        const usbsim::Reply reply = attachment->device->control(setup, out);
        b.insideTransfer = false;
        switch (reply.kind) {
        case usbsim::Reply::Kind::Stall:
            b.occupyWire(0);
            r = LIBUSB_ERROR_PIPE;
            break;
        case usbsim::Reply::Kind::Timeout:
            // Without realTimeouts the error comes back at once, so tests of timeouts need not
            // wait for them.
            if (b.realTimeouts)
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            r = LIBUSB_ERROR_TIMEOUT;
            break;
        // The device vanished while answering, so the bus is told to unplug it and the caller sees
        // the same error as for a device that was already gone.
        case usbsim::Reply::Kind::Gone:
            r = LIBUSB_ERROR_NO_DEVICE;
            b.unplug(*attachment->device);
            break;
        case usbsim::Reply::Kind::Data:
            if (setup.isIn()) {
                // A reply longer than the request is cut to what the host asked for: 18 bytes
                // against a length of 8 give 8. A shorter reply is returned as a short read.
                // memcpy is skipped for 0 bytes, as data may then be null.
                const auto n = std::min<std::size_t>(reply.in.size(), length);
                if (n > 0)
                    std::memcpy(data, reply.in.data(), n);
                if (logged)
                    entry.data.assign(reply.in.begin(), reply.in.begin() + static_cast<std::ptrdiff_t>(n));
                b.occupyWire(n);
                r = static_cast<int>(n);
            } else {
                b.occupyWire(length);
                // A negative setting means that everything was sent. Otherwise the count is capped
                // at the request: for 64 bytes, -1 reports 64, 10 reports 10 and 100 reports 64.
                // The device has received the full data stage in each case.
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
    // Index 0 is the language list and not a text, and at least one byte is needed for the closing
    // NUL.
    if (index == 0 || length < 1)
        return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char buffer[255] = {};
    // Four bytes are enough for the two-byte header and the first language. This and the second
    // request are ordinary control transfers, so one successful call leaves two entries in the log
    // and either request can meet a fault.
    int r = libusb_control_transfer(handle, getDescriptorIn, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_STRING << 8, 0,
                                    buffer, 4, descriptorTimeout);
    if (r < 0)
        return r;
    if (r != 4 || buffer[0] < 4 || buffer[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    // The language is sent low byte first: 0x09 0x04 becomes 0x0409. The buffer is cleared
    // afterwards so that no byte of the list can pass for part of the string.
    const auto language = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
    std::memset(buffer, 0, sizeof buffer);
    r = libusb_control_transfer(handle, getDescriptorIn, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), language, buffer,
                                sizeof buffer, descriptorTimeout);
    if (r < 0)
        return r;
    // A descriptor that claims more bytes than arrived is refused. One that claims fewer is
    // accepted, and the loop below stops at its own length.
    if (r < 2 || buffer[0] > r || buffer[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    int out = 0;
    // Characters start after the two-byte header, two bytes each. A length byte of 6 gives
    // characters at 2 and 4, so out ends at 2. With length 1 the loop does not run and the result
    // is an empty string and 0.
    for (int at = 2; at < buffer[0] && out < length - 1; at += 2) {
        // An odd length byte of 255 puts the last low byte at offset 254, with its high byte
        // outside the buffer; 0 is used for it instead.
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

// Hotplug support can be switched per test through the bus. Apart from the query for the
// capability call itself, every other capability is reported as missing.
int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    if (capability == LIBUSB_CAP_HAS_HOTPLUG)
        return bus().hotplugCapable ? 1 : 0;
    return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

namespace {

// Decides whether a callback wants this event for this device: the event must be in its mask, and
// each of the three filters must either be the wildcard or equal the descriptor's field. The
// wildcard is -1, which no unsigned descriptor field can equal.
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
    // Missing hotplug support is reported before an injected fault, and that before bad arguments.
    // A null context without a default one counts as a bad argument.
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
    // The callback is registered and its handle stored before the first call to it, so that the
    // callback can already deregister itself by that handle.
    context->callbacks.push_back(callback);
    if (handle)
        *handle = callback.handle;
    if (flags & LIBUSB_HOTPLUG_ENUMERATE) {
        // Devices already present are announced from inside this call. The loop uses a copy of the
        // attachments, because a callback may open, close or otherwise act on the bus and change
        // the list under the loop.
        for (const auto& attachment : std::vector(b.attachments)) {
            auto* device = b.deviceFor(context, attachment);
            if (matches(callback, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
                callback.fn(context, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, callback.userData);
        }
    }
    return 0;
}

// Removes the entry by its handle; an unknown handle removes nothing. It may be called from inside
// a callback, because the event loop walks a copy and checks registration again before each call.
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
#ifdef _WIN32
    (void)context;
    return nullptr; // as libusb on Windows, which has no descriptors to poll
#else
    constexpr short kPollIn = 0x0001; // POLLIN
    context = resolve(context);
    if (!context)
        return nullptr;
    // The caller gets a null-terminated array with one entry, the read end of the wake pipe. Array
    // and entry are allocated separately and both are released by libusb_free_pollfds; the
    // descriptor itself stays with the context.
    auto** fds = new const libusb_pollfd*[2];
    fds[0] = new libusb_pollfd{context->wakeFds[0], kPollIn};
    fds[1] = nullptr;
    return fds;
#endif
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

// Handles everything that is due and returns without waiting: neither the time limit nor the
// completed flag is used. The other event functions all lead here, and hotplug callbacks run on
// the calling thread.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* context, struct timeval*, int*)
{
    auto& b = bus();
    context = resolve(context);
    if (!context)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The pipe is emptied before the queue is worked off. A wake-up written after this point stays
    // readable and causes another round, whereas draining at the end could swallow it.
    usbsim::drainWakePipe(context->wakeFds[0]);
    b.tick();
    while (!context->events.empty()) {
        // The event leaves the queue before its callbacks run, so a callback that handles events
        // itself goes on with the next one and does not meet this one again.
        const auto event = context->events.front();
        context->events.pop_front();
        if (!event.device)
            continue;
        // The copy keeps the loop valid when a callback registers or deregisters others. One
        // removed meanwhile is skipped through the check below, and one added meanwhile is first
        // called for the next event.
        for (const auto& callback : std::vector(context->callbacks)) {
            const bool stillRegistered = std::any_of(context->callbacks.begin(), context->callbacks.end(),
                                                     [&](const auto& c) { return c.handle == callback.handle; });
            if (!stillRegistered || !matches(callback, event.device, event.event))
                continue;
            // By libusb's contract a callback that returns 1 is finished and gets deregistered;
            // any other value keeps it.
            if (callback.fn(context, event.device, event.event, callback.userData) == 1)
                libusb_hotplug_deregister_callback(context, callback.handle);
        }
        // The queued event's own hold on the device ends here, after the last callback has used
        // it. For a device nobody else refers to, dropIfUnused may now delete the object.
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

// --- Options, version and texts ---

int LIBUSB_CALL libusb_set_option(libusb_context* context, enum libusb_option option, ...)
{
    auto& b = bus();
    int level = LIBUSB_LOG_LEVEL_NONE;
    // Only the log level carries an argument. Reading one for another option would fetch a value
    // that the caller never passed.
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
        // An out-of-range level is refused before either the defaults or a context is changed.
        if (level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG)
            return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Without a context an option is kept for every context made later, and applies to
    // the default context as well.
    const bool forDefaults = context == nullptr;
    // forDefaults has to be taken before this line, since resolve may replace the null that it
    // tests for.
    context = resolve(context);
    switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL:
        if (forDefaults)
            b.logLevelByDefault = level;
        if (context)
            context->logLevel = level;
        return 0;
    case LIBUSB_OPTION_USE_USBDK: // a Windows backend
        return LIBUSB_ERROR_NOT_SUPPORTED;
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
        if (forDefaults)
            b.noDiscoveryByDefault = true;
        if (context)
            context->noDiscovery = true;
        return 0;
    default:
        return LIBUSB_ERROR_INVALID_PARAM;
    }
}

void LIBUSB_CALL libusb_set_debug(libusb_context* context, int level)
{
    (void)libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, level);
}

// The stand-in writes no log messages, so a callback is never called.
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

const libusb_version* LIBUSB_CALL libusb_get_version(void)
{
    // The object is static because the caller receives a pointer and does not free it.
    static const libusb_version version{1, 0, 26, 11724, "", "https://libusb.info"};
    return &version;
}

// Texts are English only: another language that libusb knows is not found, a malformed
// locale is refused.
int LIBUSB_CALL libusb_setlocale(const char* locale)
{
    // Two letters must be followed by the end or a separator: "en" and "EN_us" give 0, "fr" gives
    // LIBUSB_ERROR_NOT_FOUND, "eng" and "e" give LIBUSB_ERROR_INVALID_PARAM. The length test comes
    // first so that locale[2] is at worst the closing NUL.
    if (!locale || std::strlen(locale) < 2 ||
        (locale[2] != '\0' && locale[2] != '-' && locale[2] != '_' && locale[2] != '.'))
        return LIBUSB_ERROR_INVALID_PARAM;
    return (std::tolower(locale[0]) == 'e' && std::tolower(locale[1]) == 'n') ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// --- Devices and handles ---

// The hub whose port the device is on (a root hub for the first tier), when the context
// knows it; nothing for a root hub.
libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device* device)
{
    const auto& attachment = *device->attachment;
    auto* context = device->context;
    if (attachment.ports.empty() || !context)
        return nullptr;
    // The hub's path is the device's path without its last port: {2, 10} leads to {2}, and {2} to
    // the empty path of the root hub. The test for empty ports above is what makes end() - 1
    // valid.
    const std::vector<std::uint8_t> hubPorts(attachment.ports.begin(), attachment.ports.end() - 1);
    // Only device objects this context already has are searched, so the answer depends on an
    // earlier enumeration. No reference is added for the returned parent.
    for (const auto& [listed, object] : context->devices)
        if (listed->bus == attachment.bus && listed->ports == hubPorts && listed->connected)
            return object;
    return nullptr;
}

int LIBUSB_CALL libusb_get_port_path(libusb_context*, libusb_device* device, uint8_t* path, uint8_t length)
{
    return libusb_get_port_numbers(device, path, length);
}

namespace {

// The endpoint descriptor of this address in the active configuration, or null.
const libusb_endpoint_descriptor* findEndpoint(const usbsim::ParsedConfig& config, unsigned char address)
{
    for (const auto& endpoints : config.endpoints)
        for (const auto& endpoint : endpoints)
            if (endpoint.bEndpointAddress == address)
                return &endpoint;
    return nullptr;
}

// Looks the endpoint up in the active configuration, which is parsed for this call and freed
// before it returns. Any failure to get it, such as a device not yet configured, is reported as
// LIBUSB_ERROR_NOT_FOUND. Each call leaves an entry for the active descriptor in the log.
int maxPacketSize(libusb_device* device, unsigned char endpoint, bool iso)
{
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw) < 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // The public descriptor is the key under which parseInto stored the parsed object, which gives
    // access to its flat endpoint lists. The references end with the free below, so r is worked
    // out before it.
    const auto& parsed = *bus().configs.at(raw);
    const auto* found = findEndpoint(parsed, endpoint);
    int r = LIBUSB_ERROR_NOT_FOUND;
    if (found) {
        // The low 11 bits hold the packet size and bits 11 and 12 the additional transactions. For
        // an isochronous endpoint, 0x1400 gives 1024 and 2 additional ones, hence 3 * 1024 = 3072;
        // without iso the result is 1024.
        r = found->wMaxPacketSize & 0x07FF;
        const auto type = found->bmAttributes & 0x03;
        if (iso && (type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || type == LIBUSB_TRANSFER_TYPE_INTERRUPT))
            r *= 1 + ((found->wMaxPacketSize >> 11) & 0x03); // transactions per microframe
    }
    libusb_free_config_descriptor(raw);
    return r;
}

} // namespace

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device* device, unsigned char endpoint)
{
    return maxPacketSize(device, endpoint, false);
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device* device, unsigned char endpoint)
{
    return maxPacketSize(device, endpoint, true);
}

// Opens the first device in list order with these ids. When that open fails the search ends with
// null, and later devices with the same ids are not tried.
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
    // The list's references can go now, because a successful open has taken its own. The caller
    // only has to close the handle.
    libusb_free_device_list(list, 1);
    return handle;
}

int LIBUSB_CALL libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**)
{
    return LIBUSB_ERROR_NOT_SUPPORTED; // there are no file descriptors of devices to wrap
}

namespace {

// Any handle on the device counts, including the one that asks, so a program has to release its
// own interfaces before it changes the configuration.
bool claimedOnDevice(const usbsim::Attachment& attachment)
{
    for (const auto* handle : bus().handles)
        if (handle->device->attachment.get() == &attachment && !handle->claimed.empty())
            return true;
    return false;
}

} // namespace

// Accepts -1 to 255 and refuses the rest before the cast to a byte could wrap it: 256 would
// otherwise turn into 0 and unconfigure the device.
int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int configuration)
{
    const auto& attachment = *handle->device->attachment;
    int r = 0;
    if (!attachment.connected)
        r = LIBUSB_ERROR_NO_DEVICE;
    else if (configuration < -1 || configuration > 0xFF)
        r = LIBUSB_ERROR_INVALID_PARAM;
    else if (claimedOnDevice(attachment))
        r = LIBUSB_ERROR_BUSY;
    else // -1 leaves the device unconfigured, as 0 does
        r = attachment.device->setConfiguration(static_cast<std::uint8_t>(configuration < 0 ? 0 : configuration));
    log("libusb_set_configuration", handle->device, r, configuration);
    return r;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint)
{
    const auto& attachment = *handle->device->attachment;
    if (!attachment.connected)
        return LIBUSB_ERROR_NO_DEVICE;
    // The size serves only as a test that the endpoint exists in the active configuration; an
    // unknown one passes on its negative error.
    const int size = libusb_get_max_packet_size(handle->device, endpoint);
    return size < 0 ? size : 0; // no simulated endpoint halts, so there is nothing to clear
}

// A USB reset of the device. One that shows other descriptors afterwards (a DFU device that
// changes mode) is a new device to the host: it re-enumerates, and the handle is of no more
// use (LIBUSB_ERROR_NOT_FOUND, as libusb gives it). Otherwise the device keeps its
// configuration and the handle its claims.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle* handle)
{
    // This shared copy keeps the old attachment alive while reenumerate gives the device a new
    // one.
    auto attachment = handle->device->attachment;
    int r = 0;
    if (!attachment->connected) {
        r = LIBUSB_ERROR_NO_DEVICE;
    } else {
        auto& device = *attachment->device;
        // These are copies taken before the reset. They are compared with the state after it, and
        // references would compare the new descriptors with themselves.
        const auto descriptor = device.deviceDescriptor;
        const auto configurations = device.configurations;
        const auto configuration = device.activeConfiguration();
        device.reset();
        if (device.deviceDescriptor != descriptor || device.configurations != configurations) {
            bus().reenumerate(device);
            r = LIBUSB_ERROR_NOT_FOUND;
        } else {
            (void)device.setConfiguration(configuration); // as the kernel restores it after the reset
        }
    }
    log("libusb_reset_device", handle->device, r);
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
    if (!handle->device->attachment->connected)
        return LIBUSB_ERROR_NO_DEVICE;
    // An interface claimed through any handle, this one included, is busy for a driver.
    if (handle->claimed.count(interfaceNumber) || claimedElsewhere(handle, interfaceNumber))
        return LIBUSB_ERROR_BUSY;
    return LIBUSB_ERROR_NOT_FOUND; // no driver that could take the interface
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int)
{
    return 0;
}

// --- Descriptors a USB 2.0 device does not have ---

// Asked of the device as libusb asks it: a device without one stalls (LIBUSB_ERROR_PIPE), as
// every simulated device does. A device given one by a test's own answers gets no parsed
// descriptor (LIBUSB_ERROR_NOT_SUPPORTED): nothing here reads BOS capabilities.
int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle* handle, libusb_bos_descriptor**)
{
    // Five bytes are the header of a BOS descriptor. Fewer in the reply mean a malformed one and
    // give LIBUSB_ERROR_IO.
    unsigned char header[5] = {};
    const int r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                          LIBUSB_DT_BOS << 8, 0, header, sizeof header, 1000);
    if (r < 0)
        return r;
    return r < static_cast<int>(sizeof header) ? LIBUSB_ERROR_IO : LIBUSB_ERROR_NOT_SUPPORTED;
}

void LIBUSB_CALL libusb_free_bos_descriptor(libusb_bos_descriptor* bos)
{
    std::free(bos);
}

int LIBUSB_CALL libusb_get_usb_2_0_extension_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                        libusb_usb_2_0_extension_descriptor**)
{
    return LIBUSB_ERROR_INVALID_PARAM; // no capability of a BOS descriptor reaches here
}

void LIBUSB_CALL libusb_free_usb_2_0_extension_descriptor(libusb_usb_2_0_extension_descriptor* descriptor)
{
    std::free(descriptor);
}

int LIBUSB_CALL libusb_get_ss_usb_device_capability_descriptor(libusb_context*,
                                                               libusb_bos_dev_capability_descriptor*,
                                                               libusb_ss_usb_device_capability_descriptor**)
{
    return LIBUSB_ERROR_INVALID_PARAM;
}

void LIBUSB_CALL libusb_free_ss_usb_device_capability_descriptor(libusb_ss_usb_device_capability_descriptor* d)
{
    std::free(d);
}

int LIBUSB_CALL libusb_get_container_id_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                   libusb_container_id_descriptor**)
{
    return LIBUSB_ERROR_INVALID_PARAM;
}

void LIBUSB_CALL libusb_free_container_id_descriptor(libusb_container_id_descriptor* descriptor)
{
    std::free(descriptor);
}

// Simulated devices run at full speed, where endpoints have no SuperSpeed companion.
int LIBUSB_CALL libusb_get_ss_endpoint_companion_descriptor(libusb_context*, const libusb_endpoint_descriptor*,
                                                            libusb_ss_endpoint_companion_descriptor**)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

void LIBUSB_CALL libusb_free_ss_endpoint_companion_descriptor(libusb_ss_endpoint_companion_descriptor* d)
{
    std::free(d);
}

// --- Transfers other than synchronous control ---
// The simulated devices answer on endpoint 0 alone: transfers on other endpoints, streams and
// device memory do not exist here.

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char, unsigned char*, int,
                                     int* transferred, unsigned int)
{
    // The count is cleared before the error is returned, so a caller that looks at it regardless
    // of the result reads 0.
    if (transferred)
        *transferred = 0;
    return handle->device->attachment->connected ? LIBUSB_ERROR_NOT_SUPPORTED : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char, unsigned char*, int,
                                          int* transferred, unsigned int)
{
    if (transferred)
        *transferred = 0;
    return handle->device->attachment->connected ? LIBUSB_ERROR_NOT_SUPPORTED : LIBUSB_ERROR_NO_DEVICE;
}

// The isochronous packet descriptors follow the struct in the same block, so a single allocation
// covers both; isoPackets 0 leaves just the struct. The memory is zeroed, which means no flags,
// buffer or callback until the caller sets them.
libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets)
{
    if (isoPackets < 0)
        return nullptr;
    const std::size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * isoPackets;
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer)
{
    if (!transfer)
        return;
    // The buffer belongs to the caller unless this flag hands it over, and must then come from
    // malloc, as it is released with free. It goes first because its address is stored in the
    // transfer.
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer)
        std::free(transfer->buffer);
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer*)
{
    // No transfer is ever accepted, so its completion callback will not run and the caller keeps
    // ownership of it.
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer*)
{
    return LIBUSB_ERROR_NOT_FOUND; // nothing was submitted
}

void LIBUSB_CALL libusb_transfer_set_stream_id(libusb_transfer*, uint32_t) {}

uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(libusb_transfer*)
{
    return 0;
}

int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_free_streams(libusb_device_handle*, unsigned char*, int)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

unsigned char* LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle*, size_t)
{
    // Null is libusb's sign that device memory is unavailable, on which callers fall back to
    // ordinary memory.
    return nullptr;
}

int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// --- Event handling: one thread, and no transfers in flight ---

int LIBUSB_CALL libusb_try_lock_events(libusb_context*)
{
    // In libusb 0 means that the lock was obtained, so callers go on to handle the events
    // themselves.
    return 0;
}

void LIBUSB_CALL libusb_lock_events(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_events(libusb_context*) {}

int LIBUSB_CALL libusb_event_handling_ok(libusb_context*)
{
    // 1 tells the caller that it may keep handling events and need not give up the lock.
    return 1;
}

int LIBUSB_CALL libusb_event_handler_active(libusb_context*)
{
    return 0;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* context)
{
    context = resolve(context);
    if (!context)
        return;
    // Writing to the pipe makes its read end ready, which ends a poll on the descriptor from
    // libusb_get_pollfds. The next event handling call drains it.
    usbsim::wakePipe(context->wakeFds[1]);
}

void LIBUSB_CALL libusb_lock_event_waiters(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context*) {}

// Returns 1 when the time ran out, 0 when an event came.
int LIBUSB_CALL libusb_wait_for_event(libusb_context* context, struct timeval* tv)
{
    context = resolve(context);
    if (!context)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The time is cut to whole milliseconds: 2 s and 500000 us give 2500, and 999 us give 0. A
    // null time is passed on as -1.
    const int ms = tv ? static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000) : -1;
    return usbsim::waitForWake(context->wakeFds[0], ms) ? 0 : 1;
}

int LIBUSB_CALL libusb_handle_events_locked(libusb_context* context, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*)
{
    return 1; // as on Linux: the pollable descriptors cover every timeout
}

int LIBUSB_CALL libusb_get_next_timeout(libusb_context*, struct timeval*)
{
    return 0; // no transfer is pending, so none times out
}

void* LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context* context, libusb_hotplug_callback_handle handle)
{
    context = resolve(context);
    if (!context)
        return nullptr;
    // Handles are unique within a context, as each registration takes the next number. A null
    // result can mean an unknown handle or a callback registered with null user data.
    for (const auto& callback : context->callbacks)
        if (callback.handle == handle)
            return callback.userData;
    return nullptr;
}

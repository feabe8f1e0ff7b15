// The descriptors of the libusb stand-in: device and configuration descriptors parsed from
// the bytes the device sends, string descriptors asked of the device, and the descriptors a
// USB 2.0 device does not have.

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <libusb.h>

#include "usbsim/devices/descriptor_parser.h"
#include "usbsim/libusb/objects.h"

using namespace usbsim;

namespace {

// Copies of the device's configuration descriptors, taken under its lock and parsed without
// it: by index, and by value (the active one without a value).
std::optional<std::vector<std::uint8_t>> configurationAt(const Attachment& attachment, std::size_t index)
{
    const std::lock_guard lock(attachment.deviceLock());
    const auto& configurations = attachment.device->configurations;
    if (index >= configurations.size())
        return std::nullopt;
    return configurations[index];
}

std::optional<std::vector<std::uint8_t>> configurationOf(const Attachment& attachment,
                                                         std::optional<std::uint8_t> value)
{
    const std::lock_guard lock(attachment.deviceLock());
    const auto& device = *attachment.device;
    const auto* raw = findConfiguration(device.configurations, value.value_or(device.activeConfiguration()));
    if (!raw)
        return std::nullopt;
    return *raw;
}

// Parses the configuration and hands it out, with the class-specific bytes a test set in
// place of its own.
int parseInto(libusb_device* device, const std::vector<std::uint8_t>& raw, libusb_config_descriptor** config)
{
    std::unique_ptr<ParsedConfig> parsed;
    if (int r = parseConfig(raw, parsed); r < 0)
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
    *config = host().keepConfig(std::move(parsed));
    return 0;
}

} // namespace

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
    const std::lock_guard lock(device->attachment->deviceLock());
    *descriptor = parseDeviceDescriptor(device->attachment->device->deviceDescriptor);
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config)
{
    const auto& faults = faultsOf(device);
    int r = 0;
    if (auto it = faults.configByIndex.find(index); it != faults.configByIndex.end()) {
        r = it->second;
    } else {
        const auto raw = configurationAt(*device->attachment, index);
        r = raw ? parseInto(device, *raw, config) : LIBUSB_ERROR_NOT_FOUND;
    }
    logCall("libusb_get_config_descriptor", device, r, index);
    return r;
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* device, uint8_t value,
                                                      libusb_config_descriptor** config)
{
    int r = faultsOf(device).configByValue;
    if (r == 0) {
        const auto raw = configurationOf(*device->attachment, value);
        r = raw ? parseInto(device, *raw, config) : LIBUSB_ERROR_NOT_FOUND;
    }
    logCall("libusb_get_config_descriptor_by_value", device, r, value);
    return r;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* device, libusb_config_descriptor** config)
{
    int r = LIBUSB_ERROR_NOT_FOUND;
    const auto& attachment = *device->attachment;
    if (configured(attachment))
        if (const auto raw = configurationOf(attachment, std::nullopt))
            r = parseInto(device, *raw, config);
    logCall("libusb_get_active_config_descriptor", device, r);
    return r;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config)
{
    if (!config)
        return;
    if (!host().freeConfig(config))
        misuse("libusb_free_config_descriptor on a descriptor it did not hand out");
}

// Built on GET_DESCRIPTOR requests like the real one: the first language of the list in
// string descriptor 0, then the string in that language, one 8-bit character per UTF-16
// code unit ('?' from 0x80 on), cut to length - 1 characters and ended with a NUL.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                                   int length)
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

namespace {

// The endpoint descriptor of this address in the active configuration, or null.
const libusb_endpoint_descriptor* findEndpoint(const ParsedConfig& config, unsigned char address)
{
    for (const auto& endpoints : config.endpoints)
        for (const auto& endpoint : endpoints)
            if (endpoint.bEndpointAddress == address)
                return &endpoint;
    return nullptr;
}

int maxPacketSize(libusb_device* device, unsigned char endpoint, bool iso)
{
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw) < 0)
        return LIBUSB_ERROR_NOT_FOUND;
    const auto lock = host().lock(); // the descriptor stays while it is read
    const auto& parsed = host().parsedConfig(raw);
    const auto* found = findEndpoint(parsed, endpoint);
    int r = LIBUSB_ERROR_NOT_FOUND;
    if (found) {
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

// --- Descriptors a USB 2.0 device does not have ---

// Asked of the device as libusb asks it: a device without one stalls (LIBUSB_ERROR_PIPE), as
// every simulated device does. A device given one by a test's own answers gets no parsed
// descriptor (LIBUSB_ERROR_NOT_SUPPORTED): nothing here reads BOS capabilities.
int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle* handle, libusb_bos_descriptor**)
{
    unsigned char header[5] = {};
    const int r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_BOS << 8,
                                          0, header, sizeof header, 1000);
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

int LIBUSB_CALL libusb_get_ss_usb_device_capability_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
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

// Fuzzes the DFU interface scan and the functional-descriptor walk on configuration
// descriptors of any bytes, handed to them by the simulated bus as libusb parses them.
//
// Input: a first byte (low two bits: 1 to 3 configurations; bit 7: class-specific bytes of
// their own for the first alternate setting, as no device can get them through libusb), then
// each configuration but the last as a two-byte little-endian length and its bytes, and the
// last as the rest. With bit 7 every configuration has its length, and the rest are the
// class-specific bytes.
//
// What must hold:
// - the scan visits every alternate setting of class 0xFE, subclass 1, in order of
//   configuration index, interface and alternate setting, with the device's identity, and
//   stops at a configuration that cannot be had with its code; a visitor's non-zero result
//   stops it at once; without a visitor it answers 1 at the first match;
// - the walk gives the first functional descriptor of the interface at that position, in
//   the order of its alternate settings, as many bytes as it claims (at most 9 and no more
//   than the class-specific bytes hold), writes nothing past them, and nothing at all
//   without one;
// - everything taken from libusb is given back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <libusb.h>

#include "discovery/dfu_functional_descriptor.h"
#include "discovery/dfu_interfaces.h"
#include "usb/owners.h"
#include "usbsim/bus.h"
#include "usbsim/devices/descriptors.h"
#include "usbsim/libusb/host.h"

namespace {

constexpr std::uint16_t kVendor = 0x1234, kProduct = 0x5678, kRelease = 0x0203;
constexpr std::uint8_t kUntouched = 0xA5;

[[noreturn]] void fail(const char* what, long a = 0, long b = 0)
{
    std::fprintf(stderr, "dfu_descriptors oracle: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

struct Visit {
    std::uint8_t configuration, interfaceNumber, alternate;
    std::uint32_t flags;
    bool operator==(const Visit&) const = default;
};

struct Recorder {
    std::vector<Visit> visits;
    std::size_t stopAt = SIZE_MAX; // the visit (from 0) that answers non-zero
};

int record(const dfu_interface* dif, void* user_data)
{
    auto* recorder = static_cast<Recorder*>(user_data);
    if (dif->usb_handle != nullptr || dif->idVendor != kVendor || dif->idProduct != kProduct ||
        dif->bcdDevice != kRelease)
        fail("a visited record does not name the device as it is");
    recorder->visits.push_back({dif->bConfigurationValue, dif->bInterfaceNumber, dif->bAlternateSetting, dif->flags});
    return recorder->visits.size() - 1 == recorder->stopAt ? 7 : 0;
}

// The scan's matches as libusb's own descriptors list them, and the code that ends the list.
struct Expected {
    std::vector<Visit> visits;
    int result = 0;
};

Expected expectedScan(libusb_device* device, int configurations)
{
    Expected e;
    for (int index = 0; index < configurations; ++index) {
        libusb_config_descriptor* raw = nullptr;
        if (const int r = libusb_get_config_descriptor(device, static_cast<std::uint8_t>(index), &raw); r < 0) {
            e.result = r;
            return e;
        }
        const usb::ConfigDescriptor config{raw};
        for (int i = 0; i < config->bNumInterfaces; ++i)
            for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
                const auto& alt = config->interface[i].altsetting[a];
                if (alt.bInterfaceClass == 0xFE && alt.bInterfaceSubClass == 0x01)
                    e.visits.push_back({config->bConfigurationValue, alt.bInterfaceNumber, alt.bAlternateSetting,
                                        alt.bInterfaceProtocol == 2 ? DFU_MODE_FLAG : 0u});
            }
    }
    return e;
}

// One alternate setting's class-specific bytes: the first descriptor of type 0x21 (its
// offset and the bytes it may give), or the walk's end.
struct Walk {
    int result = 0; // as the function answers for this alternate setting alone
    int offset = -1;
};

Walk walkExtra(const unsigned char* extra, int length)
{
    for (int p = 0; p + 1 < length;) {
        if (extra[p] == 0)
            return {-1, -1};
        if (extra[p + 1] == DFU_FUNCTIONAL_DESCRIPTOR_TYPE)
            return {std::min({int(extra[p]), 9, length - p}), p};
        p += extra[p];
    }
    return {};
}

void checkWalk(libusb_device* device, std::uint8_t configValue, std::uint8_t position)
{
    dfu_functional_descriptor desc;
    std::memset(&desc, kUntouched, sizeof desc);
    const int result = get_dfu_functional_descriptor(device, configValue, position, &desc);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&desc);

    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_config_descriptor_by_value(device, configValue, &raw) < 0) {
        if (result != -1)
            fail("a configuration that cannot be had did not give -1", result);
        for (std::size_t i = 0; i < sizeof desc; ++i)
            if (bytes[i] != kUntouched)
                fail("the descriptor was written without a configuration");
        return;
    }
    const usb::ConfigDescriptor config{raw};
    std::vector<Walk> walks;
    const unsigned char* found = nullptr;
    int expected = 0;
    if (position < config->bNumInterfaces) {
        const auto& intf = config->interface[position];
        for (int a = 0; a < intf.num_altsetting && !found; ++a) {
            const auto& alt = intf.altsetting[a];
            if (alt.extra_length <= 1)
                continue;
            const Walk w = walkExtra(alt.extra, alt.extra_length);
            walks.push_back(w);
            if (w.result >= 2) {
                found = alt.extra + w.offset;
                expected = w.result;
            }
        }
    }
    if (found) {
        if (result != expected)
            fail("the walk gave another length than the first functional descriptor's", result, expected);
        if (std::memcmp(bytes, found, static_cast<std::size_t>(expected)) != 0)
            fail("the copied bytes are not the functional descriptor's");
        for (int i = expected; i < 9; ++i)
            if (bytes[i] != kUntouched)
                fail("the walk wrote past the bytes it gave", i);
        return;
    }
    // No descriptor of two bytes or more: what the last walk met, or none.
    bool known = result == 0;
    for (const Walk& w : walks)
        known = known || w.result == result;
    if (!known)
        fail("the walk gave a result that no alternate setting's bytes give", result);
    if (result <= 0) {
        bool metOne = false; // a one-byte descriptor of type 0x21 may have been copied on the way
        for (const Walk& w : walks)
            metOne = metOne || w.result == 1;
        for (std::size_t i = metOne ? 1 : 0; i < sizeof desc; ++i)
            if (bytes[i] != kUntouched)
                fail("the descriptor was written without a functional descriptor", static_cast<long>(i));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return -1;
    const int count = 1 + (data[0] & 3) % 3;
    const bool ownExtra = (data[0] & 0x80) != 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::vector<std::vector<std::uint8_t>> configurations;
    for (int i = 0; i < count; ++i) {
        std::size_t length = rest.size();
        if (i + 1 < count || ownExtra) {
            if (rest.size() < 2)
                return -1;
            length = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
            rest = rest.subspan(2);
        }
        configurations.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
        rest = rest.subspan(length);
    }

    usbsim::resetBus();
    auto& bus = usbsim::bus();
    bus.rootHubs = false;
    bus.logLimit = 0;
    auto device = std::make_shared<usbsim::Device>();
    usbsim::DeviceDescriptorFields fields;
    fields.idVendor = kVendor;
    fields.idProduct = kProduct;
    fields.bcdDevice = kRelease;
    fields.bNumConfigurations = static_cast<std::uint8_t>(count);
    device->deviceDescriptor = usbsim::deviceDescriptor(fields);
    device->configurations = configurations;
    bus.plug(device);
    if (ownExtra)
        bus.faults(*device).extraBytes[{0, 0}] = std::vector<std::uint8_t>(rest.begin(), rest.end());

    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        fail("libusb_init");
    {
        libusb_device** raw = nullptr;
        const ssize_t listed = libusb_get_device_list(context, &raw);
        const usb::DeviceList list{raw};
        if (listed != 1)
            fail("the device is not listed", listed);
        libusb_device* dev = list[0];

        const Expected expected = expectedScan(dev, count);
        Recorder all;
        const int result = find_dfu_interfaces(dev, record, &all);
        if (result != expected.result || all.visits != expected.visits)
            fail("the scan did not visit the DFU alternate settings in order", result, expected.result);
        const int first = find_dfu_interfaces(dev, nullptr, nullptr);
        if (first != (expected.visits.empty() ? expected.result : 1))
            fail("a scan without a visitor did not stop at the first match", first);
        if (!expected.visits.empty()) {
            Recorder stopping;
            stopping.stopAt = expected.visits.size() / 2;
            if (find_dfu_interfaces(dev, record, &stopping) != 7 || stopping.visits.size() != stopping.stopAt + 1)
                fail("a visitor's non-zero result did not stop the scan");
            dfu_interface taken{};
            taken.usb_handle = reinterpret_cast<libusb_device_handle*>(&taken); // kept as it is
            if (find_dfu_interfaces(dev, take_first_dfu_interface, &taken) != 1 ||
                taken.usb_handle != reinterpret_cast<libusb_device_handle*>(&taken) ||
                taken.bInterfaceNumber != expected.visits[0].interfaceNumber ||
                taken.bAlternateSetting != expected.visits[0].alternate || taken.usb_device != dev)
                fail("take_first_dfu_interface did not take the first match alone");
        }
        int counted = 0;
        (void)find_dfu_interfaces(dev, count_dfu_interface, &counted);
        if (counted != static_cast<int>(expected.visits.size()))
            fail("count_dfu_interface counted another number", counted);

        // The walk where the update sequence asks, and at every position of every value.
        for (const Visit& v : expected.visits)
            checkWalk(dev, v.configuration, v.interfaceNumber);
        for (const auto& bytes : configurations) {
            const std::uint8_t value = bytes.size() > 5 ? bytes[5] : 0;
            for (int position = 0; position <= (bytes.size() > 4 ? bytes[4] : 0) && position < 40; ++position)
                checkWalk(dev, value, static_cast<std::uint8_t>(position));
        }
    }
    libusb_exit(context);
    if (const std::string leaks = usbsim::host().leakReport(); !leaks.empty()) {
        std::fputs(leaks.c_str(), stderr);
        fail("libusb resources were not given back");
    }
    return 0;
}

// vm-usb-probe: runs in the test guest against the real libusb, udev and kernel, and uses
// the updater's own discovery and DFU request code, so that the guest tier sees what the
// real stack makes of our simulated devices before and apart from the dialog.
//
//   vm-usb-probe list              the devices in libusb's order, root hubs included: place,
//                                  ids, strings, then a line per DFU interface
//   vm-usb-probe update PLACE FILE the update road for the device at PLACE (e.g. 1-1):
//                                  detach, wait for it to come back in DFU mode on the same
//                                  bus and port, download FILE, end the image
//
// Exit status 0 on success, 1 on a failure (the last line says which).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "dfu/dfu_requests.h"
#include "discovery/dfu_functional_descriptor.h"
#include "discovery/dfu_interfaces.h"
#include "usb/owners.h"

namespace {

constexpr int kDfuTimeoutMs = 5000;
constexpr auto kReturnBound = std::chrono::seconds(20);
constexpr auto kStatusPoll = std::chrono::milliseconds(10);
constexpr int kMaxStatusPolls = 500;

std::string place(libusb_device* device)
{
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    if (n == 0) // a root hub, named as sysfs names it
        return "usb" + std::to_string(libusb_get_bus_number(device));
    std::string text = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < n; ++i)
        text += (i ? "." : "") + std::to_string(ports[i]);
    return text;
}

std::string text(libusb_device_handle* handle, std::uint8_t index)
{
    if (index == 0)
        return "-";
    unsigned char buffer[256];
    const int r = libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof buffer);
    if (r < 0)
        return std::string("<") + libusb_error_name(r) + ">";
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(r));
}

int print_interface(const dfu_interface* dif, void*)
{
    dfu_functional_descriptor functional{};
    const int n =
        get_dfu_functional_descriptor(dif->usb_device, dif->bConfigurationValue, dif->bInterfaceNumber, &functional);
    std::printf("  dfu config=%u interface=%u alt=%u mode=%s transfer=%d\n", dif->bConfigurationValue,
                dif->bInterfaceNumber, dif->bAlternateSetting, (dif->flags & DFU_MODE_FLAG) ? "dfu" : "runtime",
                n == 9 ? dfu_le16(functional.wTransferSize) : -1);
    return 0;
}

int list(libusb_context* context)
{
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(context, &raw);
    if (count < 0) {
        std::printf("FAILED: libusb_get_device_list: %s\n", libusb_error_name(static_cast<int>(count)));
        return 1;
    }
    usb::DeviceList devices{raw};
    std::printf("%zd devices\n", count);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = devices[i];
        libusb_device_descriptor d{};
        (void)libusb_get_device_descriptor(device, &d); // cannot fail since libusb 1.0.16
        std::printf("%s %04x:%04x", place(device).c_str(), d.idVendor, d.idProduct);
        libusb_device_handle* opened = nullptr;
        const int r = libusb_open(device, &opened);
        if (r < 0) {
            std::printf(" open: %s\n", libusb_error_name(r));
            continue;
        }
        usb::DeviceHandle handle{opened};
        std::printf(" \"%s\" \"%s\" \"%s\"\n", text(handle.get(), d.iManufacturer).c_str(),
                    text(handle.get(), d.iProduct).c_str(), text(handle.get(), d.iSerialNumber).c_str());
        (void)find_dfu_interfaces(device, print_interface, nullptr); // a failed scan just prints less
    }
    return 0;
}

libusb_device* find_at(libusb_device** devices, const std::string& where)
{
    for (auto** it = devices; *it; ++it)
        if (place(*it) == where)
            return *it;
    return nullptr;
}

struct Arrival {
    std::string where;
    bool seen = false;
};

int LIBUSB_CALL on_arrival(libusb_context*, libusb_device* device, libusb_hotplug_event, void* user_data)
{
    auto* arrival = static_cast<Arrival*>(user_data);
    if (place(device) == arrival->where)
        arrival->seen = true;
    return 0;
}

// Opens the device at where, claims its first DFU interface and reads its status.
struct Session {
    usb::DeviceHandle handle;
    dfu_interface dif{};
    std::uint16_t transfer = 0;
    dfu_status status{};
};

int open_session(libusb_context* context, const std::string& where, Session& session)
{
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(context, &raw);
    if (count < 0)
        return static_cast<int>(count);
    usb::DeviceList devices{raw};
    libusb_device* device = find_at(devices.get(), where);
    if (!device)
        return LIBUSB_ERROR_NOT_FOUND;
    if (find_dfu_interfaces(device, take_first_dfu_interface, &session.dif) != 1)
        return LIBUSB_ERROR_NOT_FOUND;
    dfu_functional_descriptor functional{};
    if (get_dfu_functional_descriptor(device, session.dif.bConfigurationValue, session.dif.bInterfaceNumber,
                                      &functional) != 9)
        return LIBUSB_ERROR_IO;
    session.transfer = dfu_le16(functional.wTransferSize);
    libusb_device_handle* opened = nullptr;
    if (int r = libusb_open(device, &opened); r < 0)
        return r;
    session.handle.reset(opened);
    if (int r = libusb_claim_interface(opened, session.dif.bInterfaceNumber); r < 0)
        return r;
    if (int r = libusb_set_interface_alt_setting(opened, session.dif.bInterfaceNumber, session.dif.bAlternateSetting);
        r < 0)
        return r;
    const int r = dfu_get_status(opened, session.dif.bInterfaceNumber, &session.status);
    return r == 6 ? 0 : (r < 0 ? r : LIBUSB_ERROR_IO);
}

bool configured(libusb_context* context, const std::string& where)
{
    libusb_device** raw = nullptr;
    if (libusb_get_device_list(context, &raw) < 0)
        return false;
    usb::DeviceList devices{raw};
    libusb_device* device = find_at(devices.get(), where);
    libusb_device_handle* opened = nullptr;
    if (!device || libusb_open(device, &opened) < 0)
        return false;
    usb::DeviceHandle handle{opened};
    int value = 0;
    return libusb_get_configuration(handle.get(), &value) == 0 && value > 0;
}

// Waits for the arrival at where, then until the device can be opened and reports its
// configuration. Udev announces a device as soon as the kernel adds it, before the kernel
// has configured it; once, straight after the arrival, the device was not found as a DFU
// device (LIBUSB_ERROR_NOT_FOUND), which this wait has kept away since.
bool wait_for_return(libusb_context* context, Arrival& arrival)
{
    const auto deadline = std::chrono::steady_clock::now() + kReturnBound;
    while (!arrival.seen && std::chrono::steady_clock::now() < deadline) {
        timeval tv{0, 100'000};
        (void)libusb_handle_events_timeout_completed(context, &tv, nullptr); // errors: the deadline ends it
    }
    while (arrival.seen && !configured(context, arrival.where)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return arrival.seen;
}

int fail(const char* what, int code)
{
    std::printf("FAILED: %s: %d (%s)\n", what, code, libusb_error_name(code));
    return 1;
}

int download(const Session& session, const std::vector<std::uint8_t>& image)
{
    libusb_device_handle* handle = session.handle.get();
    const std::uint8_t interface = session.dif.bInterfaceNumber;
    int block = 0;
    for (std::size_t at = 0; at < image.size(); at += session.transfer, ++block) {
        const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(session.transfer, image.size() - at));
        const int r = dfu_download(handle, interface, block, image.data() + at, length);
        if (r < 0)
            return fail("DFU_DNLOAD", r);
        if (r != length) {
            std::printf("FAILED: DFU_DNLOAD took %d of %u bytes\n", r, length);
            return 1;
        }
        dfu_status status{};
        int polls = 0;
        do {
            std::this_thread::sleep_for(kStatusPoll);
            if (int s = dfu_get_status(handle, interface, &status); s != 6)
                return fail("DFU_GETSTATUS", s < 0 ? s : LIBUSB_ERROR_IO);
        } while (status.bState == DFU_STATE_DFU_DNBUSY && ++polls < kMaxStatusPolls);
        if (status.bState != DFU_STATE_DFU_DNLOAD_IDLE)
            return fail("block not taken, state", status.bState);
    }
    if (int r = dfu_download(handle, interface, block, nullptr, 0); r < 0)
        return fail("end of image", r);
    dfu_status status{};
    if (int s = dfu_get_status(handle, interface, &status); s != 6)
        return fail("final DFU_GETSTATUS", s < 0 ? s : LIBUSB_ERROR_IO);
    std::printf("downloaded %zu bytes in %d blocks of %u, state %u\n", image.size(), block, session.transfer,
                status.bState);
    return 0;
}

int update(libusb_context* context, const std::string& where, const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return fail("cannot read the image", LIBUSB_ERROR_OTHER);
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(file), {}};

    Arrival arrival{where};
    libusb_hotplug_callback_handle callback = 0;
    if (int r = libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                                 LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                 LIBUSB_HOTPLUG_MATCH_ANY, on_arrival, &arrival, &callback);
        r < 0)
        return fail("hot-plug registration", r);

    Session session;
    if (int r = open_session(context, where, session); r < 0)
        return fail("open", r);
    std::printf("state %u on %s, transfer size %u\n", session.status.bState, where.c_str(), session.transfer);
    if (session.status.bState == DFU_STATE_APP_IDLE) {
        if (int r = dfu_detach(session.handle.get(), session.dif.bInterfaceNumber); r < 0)
            return fail("DFU_DETACH", r);
        (void)libusb_release_interface(session.handle.get(), session.dif.bInterfaceNumber); // may have left already
        session = Session{};
        if (!wait_for_return(context, arrival))
            return fail("device did not come back on the same bus and port", LIBUSB_ERROR_TIMEOUT);
        if (int r = open_session(context, where, session); r < 0)
            return fail("open after detach", r);
        std::printf("back in state %u on %s\n", session.status.bState, where.c_str());
    }
    if (session.status.bState != DFU_STATE_DFU_IDLE)
        return fail("not in dfuIDLE, state", session.status.bState);
    const int r = download(session, image);
    (void)libusb_release_interface(session.handle.get(), session.dif.bInterfaceNumber); // closing releases it too
    libusb_hotplug_deregister_callback(context, callback);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command != "list" && !(command == "update" && argc == 4)) {
        std::fprintf(stderr, "usage: vm-usb-probe list | update BUS-PORT IMAGE\n");
        return 2;
    }
    libusb_context* raw = nullptr;
    if (int r = libusb_init(&raw); r < 0)
        return fail("libusb_init", r);
    usb::Context context{raw};
    dfu_init(kDfuTimeoutMs);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return command == "list" ? list(context.get()) : update(context.get(), argv[2], argv[3]);
}

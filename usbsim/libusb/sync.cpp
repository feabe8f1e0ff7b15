// Synchronous transfers of the libusb stand-in: control transfers, answered by the device
// model, and the bulk and interrupt transfers that no simulated device has. A transfer holds
// its device's lock while the device answers, and no lock while it occupies the wire or waits
// out its timeout: transfers to different devices go on at once, as on real hardware.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <libusb.h>

#include "usbsim/libusb/objects.h"

using namespace usbsim;

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                        unsigned int timeout)
{
    auto& b = bus();
    b.runDueDepartures(); // a device that has left fails the transfer, whoever polls for events
    // A re-enumeration gives the device a new attachment; this handle keeps the old one.
    const auto& attachment = handle->device->attachment;
    const Setup setup{requestType, request, value, index, length};
    const bool logged = b.logging(); // the entry is made only for a log that keeps it
    LogEntry entry;
    if (logged) {
        entry.call = "libusb_control_transfer";
        entry.device = attachment->name();
        entry.address = attachment->address;
        entry.setup = setup;
        entry.timeout = timeout;
        if (!setup.isIn() && data)
            entry.data.assign(data, data + length);
    }

    int r = LIBUSB_ERROR_NO_DEVICE;
    if (attachment->connected) {
        std::span<const std::uint8_t> out;
        if (!setup.isIn() && data)
            out = {data, length};
        const Reply reply = b.answer(*attachment, setup, out);
        switch (reply.kind) {
        case Reply::Kind::Stall:
            b.occupyWire(0);
            r = LIBUSB_ERROR_PIPE;
            break;
        case Reply::Kind::Timeout:
            if (b.realTimeouts)
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            r = LIBUSB_ERROR_TIMEOUT;
            break;
        case Reply::Kind::Gone:
            r = LIBUSB_ERROR_NO_DEVICE;
            b.unplug(*attachment->device);
            break;
        case Reply::Kind::Data:
            if (setup.isIn()) {
                const auto n = std::min<std::size_t>(reply.in.size(), length);
                if (n > 0)
                    std::memcpy(data, reply.in.data(), n);
                if (logged)
                    entry.data.assign(reply.in.begin(), reply.in.begin() + static_cast<std::ptrdiff_t>(n));
                b.occupyWire(n);
                r = static_cast<int>(n);
            } else {
                b.occupyWire(length);
                const int reported = faultsOf(handle->device).outTransferred;
                r = reported < 0 ? length : std::min<int>(reported, length);
            }
            break;
        }
    }
    if (logged) {
        entry.result = r;
        b.record(std::move(entry));
    }
    b.runDeferred();
    return r;
}

// The simulated devices answer on endpoint 0 alone: there are no transfers on other endpoints.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char, unsigned char*, int, int* transferred,
                                     unsigned int)
{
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

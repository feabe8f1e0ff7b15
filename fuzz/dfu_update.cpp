// Fuzzes a whole update against a DFU device in DFU mode whose answers to DFU_GETSTATUS and
// DFU_DNLOAD come from the input, one answer a request, until the input ends; then the
// simulated device answers for itself.
//
// Input: wTransferSize (one byte, 0 to 255), the image's size (two bytes little-endian,
// taken modulo 1024), a byte whose bit 7 makes the bus report control OUT transfers as the
// low seven bits' worth of bytes; then answers. An answer is one byte, bits 0-2 the kind (1
// stall, 2 timeout, 3 the device drops off the bus, anything else data or an
// acknowledgement), bits 3-5 the length of a status reply (0 to 5, or 6 for 6 and 7), bits
// 6-7 how many requests in a row it answers (1, 1, 16 or 7000); the six bytes of a status
// reply follow the byte of an answer to DFU_GETSTATUS.
//
// What must hold:
// - a device first found in dfuERROR is sent DFU_CLRSTATUS, one in dfuDNLOAD-IDLE,
//   dfuUPLOAD-IDLE or dfuMANIFEST-SYNC DFU_ABORT, and then asked for its state again, which
//   decides the rest;
// - the update reports success only when every block was sent whole, in order, and
//   acknowledged by a six-byte status reply in dfuDNLOAD-IDLE, the device accepted the end of
//   the image, and then confirmed it: a six-byte status in dfuIDLE or dfuMANIFEST-WAIT-RESET,
//   or gone from the bus;
// - no block goes out after one that was not acknowledged;
// - the zero-length end-of-image DFU_DNLOAD goes out once, and only after every block of the
//   image was acknowledged, with the next block number; only status requests follow it, and
//   only when the device accepted it;
// - the progress bar moves one step per acknowledged block and is full only on success;
//   the buttons are enabled again at the end;
// - every handle, claim, reference and list is given back (usbsim's leak report).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libusb.h>

#include "dfu/dfu_requests.h"
#include "dfu/dialog_services.h"
#include "dfu/image_download.h"
#include "dfu/update_sequence.h"
#include "usb/owners.h"
#include "usbsim/bus.h"
#include "usbsim/devices/dfu_device.h"
#include "usbsim/libusb/host.h"

namespace {

constexpr std::uint8_t kDnload = 1, kGetStatus = 3, kDetach = 0, kClrStatus = 4, kAbort = 6;
constexpr std::uint8_t kDfuIdle = 2, kDnloadIdle = 5, kManifestSync = 6, kManifestWaitReset = 8, kUploadIdle = 9,
                       kDfuError = 10;

[[noreturn]] void fail(const char* what, long a = 0, long b = 0)
{
    std::fprintf(stderr, "dfu_update oracle: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

struct Dialog : dialog_services {
    void wait_cursor(bool on) override { trace.push_back(on ? "cursor on" : "cursor off"); }
    void enable_control(dialog_control control, bool enable) override
    {
        trace.push_back(std::string(enable ? "enable " : "disable ") +
                        (control == dialog_control::load_image ? "load image" : "update firmware"));
    }
    void set_progress_range(int low, int high) override { ranges.push_back({low, high}); }
    void set_progress_pos(int pos) override { positions.push_back(pos); }
    void pump_messages() override {}
    void show_error(const char*, int status) override { errors.push_back(status); }
    std::string take_image_path() override { return path; }
    void set_pending_device(int, const usb_port_path&) override { ++pending; }
    // Time passes only in the pauses between polls.
    void pause(int milliseconds) override { clock += milliseconds; }
    long long milliseconds_now() override { return clock; }

    std::string path;
    long long clock = 0;
    std::vector<std::string> trace;
    std::vector<std::pair<int, int>> ranges;
    std::vector<int> positions;
    std::vector<int> errors;
    int pending = 0;
};

// The answers of the input, handed out one a request.
class Script {
public:
    explicit Script(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::optional<usbsim::Reply> answer(const usbsim::Setup& setup)
    {
        if (m_repeat == 0 && !next(setup.isIn()))
            return std::nullopt;
        --m_repeat;
        switch (m_op & 7) {
        case 1: return usbsim::Reply::stall();
        case 2: return usbsim::Reply::timeout();
        case 3: return usbsim::Reply::gone();
        default: break;
        }
        if (!setup.isIn())
            return usbsim::Reply::ack();
        const int length = std::min((m_op >> 3) & 7, 6);
        return usbsim::Reply::data(std::vector<std::uint8_t>(m_status, m_status + length));
    }

private:
    // The next answer; one for a status request carries its six bytes.
    bool next(bool statusRequest)
    {
        if (m_bytes.empty())
            return false;
        m_op = m_bytes[0];
        m_bytes = m_bytes.subspan(1);
        static constexpr int kRepeats[] = {1, 1, 16, 7000};
        m_repeat = kRepeats[m_op >> 6];
        if (statusRequest && ((m_op & 7) == 0 || (m_op & 7) > 3)) {
            std::fill(std::begin(m_status), std::end(m_status), std::uint8_t{0});
            const std::size_t n = std::min<std::size_t>(6, m_bytes.size());
            std::copy_n(m_bytes.begin(), n, m_status);
            m_bytes = m_bytes.subspan(n);
        }
        return true;
    }

    std::span<const std::uint8_t> m_bytes;
    std::uint8_t m_op = 0;
    int m_repeat = 0;
    std::uint8_t m_status[6] = {};
};

std::string scratchFolder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/fuzz-dfu-update-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        return std::string(pattern);
    }();
    return folder;
}

std::vector<std::uint8_t> writeImage(const std::string& path, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (!out)
        std::abort();
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return -1;
    const int transferSize = data[0];
    const std::size_t imageSize = static_cast<std::size_t>(data[1] | (data[2] << 8)) % 1024;
    const int outTransferred = (data[3] & 0x80) ? data[3] & 0x7F : -1;

    Dialog dialog;
    dialog.path = scratchFolder() + "/image.bin";
    const std::vector<std::uint8_t> image = writeImage(dialog.path, imageSize);

    usbsim::resetBus();
    auto& bus = usbsim::bus();
    bus.rootHubs = false;
    usbsim::DfuIdentity identity;
    identity.transferSize = static_cast<std::uint16_t>(transferSize);
    auto device = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu, identity);
    auto script = std::make_shared<Script>(std::span(data + 4, size - 4));
    device->handler = [script](const usbsim::Setup& s, std::span<const std::uint8_t>) -> std::optional<usbsim::Reply> {
        const bool status = s.bmRequestType == 0xA1 && s.bRequest == kGetStatus;
        const bool dnload = s.bmRequestType == 0x21 && s.bRequest == kDnload;
        if (!status && !dnload)
            return std::nullopt;
        return script->answer(s);
    };
    bus.plug(device);
    bus.faults(*device).outTransferred = outTransferred;

    dfu_init(5000);
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        fail("libusb_init");
    int result = 0;
    {
        libusb_device** raw = nullptr;
        if (libusb_get_device_list(context, &raw) != 1)
            fail("the device is not listed");
        const usb::DeviceList list{raw};
        bus.clearLog();
        result = update_device(dialog, list[0]);
    }
    libusb_exit(context);
    if (const std::string leaks = usbsim::host().leakReport(); !leaks.empty()) {
        std::fputs(leaks.c_str(), stderr);
        fail("libusb resources were not given back", result);
    }

    // The DFU requests as the host saw them.
    std::vector<const usbsim::LogEntry*> requests;
    for (const auto& entry : bus.log())
        if (entry.call == "libusb_control_transfer" &&
            (entry.setup.bmRequestType == 0x21 || entry.setup.bmRequestType == 0xA1))
            requests.push_back(&entry);
    if (requests.empty()) {
        if (result == 0)
            fail("success without a single request");
        return 0;
    }
    if (requests.front()->setup.bRequest != kGetStatus)
        fail("the first request is not DFU_GETSTATUS", requests.front()->setup.bRequest);
    // A device left stuck is brought back first; the state asked for after that decides.
    std::size_t first = 0;
    {
        const usbsim::LogEntry& found = *requests.front();
        const std::uint8_t foundState = found.result == 6 && found.data.size() == 6 ? found.data[4] : 0xFF;
        const bool stuck = foundState == kDfuError || foundState == kDnloadIdle || foundState == kUploadIdle ||
                           foundState == kManifestSync;
        if (stuck) {
            if (requests.size() < 2)
                fail("a stuck device was not brought back", foundState);
            const usbsim::LogEntry& recovery = *requests[1];
            if (recovery.setup.bRequest != (foundState == kDfuError ? kClrStatus : kAbort))
                fail("a stuck device got the wrong request", recovery.setup.bRequest, foundState);
            if (recovery.result < 0) {
                if (requests.size() != 2 || result != recovery.result)
                    fail("a failed recovery did not end the update with its result", result, recovery.result);
                return 0;
            }
            if (requests.size() < 3 || requests[2]->setup.bRequest != kGetStatus)
                fail("the state was not asked for again after the recovery");
            first = 2;
        } else if (requests.size() > 1 &&
                   (requests[1]->setup.bRequest == kClrStatus || requests[1]->setup.bRequest == kAbort)) {
            fail("a device that was not stuck was sent DFU_CLRSTATUS or DFU_ABORT", foundState);
        }
    }
    const usbsim::LogEntry& state = *requests[first];
    if (state.result < 0) {
        if (result != state.result || requests.size() != first + 1)
            fail("a failed state request did not end the update with its result", result, state.result);
        return 0;
    }
    const bool idle = state.result == 6 && state.data.size() == 6 && state.data[4] == kDfuIdle;
    const bool application = state.result == 6 && state.data[4] <= 1;
    const bool downloading = idle && transferSize > 0;

    const std::size_t blocks = transferSize > 0 ? (imageSize + transferSize - 1) / transferSize : 0;
    std::size_t sent = 0;      // data blocks sent
    std::size_t acked = 0;     // of those, acknowledged
    bool pendingBlock = false; // sent whole, not yet acknowledged
    bool ended = false;
    bool endAccepted = false;
    bool confirmed = false; // the last status after the end said the image is installed
    std::vector<std::uint8_t> received;
    for (std::size_t i = first + 1; i < requests.size(); ++i) {
        const usbsim::LogEntry& r = *requests[i];
        if (ended) {
            if (!endAccepted || r.setup.bRequest != kGetStatus)
                fail("a request after the end of the image other than its confirmation", r.setup.bRequest);
            if (confirmed)
                fail("a status request after the device confirmed the image");
            confirmed = r.result == LIBUSB_ERROR_NO_DEVICE ||
                        (r.result == 6 && (r.data[4] == kDfuIdle || r.data[4] == kManifestWaitReset));
            continue;
        }
        if (r.setup.bRequest == kDetach)
            continue;
        if (!downloading)
            fail("a download request without a download", r.setup.bRequest);
        if (r.setup.bRequest == kGetStatus) {
            if (!pendingBlock)
                fail("a status request with no block waiting", static_cast<long>(sent));
            if (r.result == 6 && r.data[4] == kDnloadIdle) {
                pendingBlock = false;
                ++acked;
            }
            continue;
        }
        if (r.setup.bRequest != kDnload)
            fail("a request the updater never sends", r.setup.bRequest);
        if (r.setup.wLength == 0) {
            if (sent != blocks || acked != blocks || imageSize == 0)
                fail("the end of the image went out before every block was acknowledged", static_cast<long>(acked),
                     static_cast<long>(blocks));
            if (r.setup.wValue != (blocks & 0xFFFF))
                fail("the end of the image has the wrong block number", r.setup.wValue);
            ended = true;
            endAccepted = r.result == 0;
            continue;
        }
        if (sent != acked)
            fail("a block went out after one that was not acknowledged", static_cast<long>(sent));
        if (r.setup.wValue != (sent & 0xFFFF))
            fail("a block has the wrong block number", r.setup.wValue, static_cast<long>(sent));
        const std::size_t expectedLength = std::min<std::size_t>(transferSize, imageSize - sent * transferSize);
        if (r.setup.wLength != expectedLength)
            fail("a block has the wrong length", r.setup.wLength);
        received.insert(received.end(), r.data.begin(), r.data.end());
        ++sent;
        pendingBlock = r.result == static_cast<int>(expectedLength); // taken whole, or nothing may follow
    }

    // Elsewhere 0 is no success: DFU_DETACH's result, or a status reply of no bytes.
    if (result == 0 && downloading) {
        if (acked != blocks || sent != blocks || !ended || imageSize == 0)
            fail("success without every block acknowledged and the image ended", static_cast<long>(acked),
                 static_cast<long>(blocks));
        if (!endAccepted || !confirmed)
            fail("success without the device accepting the end of the image and confirming it");
        if (received != image)
            fail("the blocks do not carry the image");
    }
    if (downloading) {
        if (dialog.trace.size() < 3 || dialog.trace[dialog.trace.size() - 3] != "cursor off" ||
            dialog.trace.back() != "enable update firmware")
            fail("the buttons were not enabled again at the end");
        // The bar: 0 at the start, n - 1 after the n-th acknowledged block, full on success.
        std::vector<int> expected{0};
        for (std::size_t n = 0; n < acked; ++n)
            expected.push_back(static_cast<int>(n));
        if (result == 0)
            expected.push_back(std::max<int>(1, static_cast<int>(imageSize / transferSize)));
        if (dialog.positions != expected)
            fail("the progress bar did not follow the acknowledged blocks", static_cast<long>(dialog.positions.size()),
                 static_cast<long>(expected.size()));
    }
    if (application &&
        (dialog.pending != 1 || requests.size() != first + 2 || requests[first + 1]->setup.bRequest != kDetach))
        fail("a device in its application was not noted and sent DFU_DETACH alone");
    if (idle && transferSize == 0 && result != DFU_ERROR_NO_TRANSFER_SIZE)
        fail("a device without a transfer size did not give -22", result);
    if (!application && !idle && result != state.result)
        fail("a device in another state did not give the status request's result", result, state.result);
    return 0;
}

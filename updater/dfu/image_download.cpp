#include "dfu/image_download.h"

#include <algorithm>
#include <memory>
#include <new>

#include "dfu/dfu_requests.h"
#include "dfu/image_file.h"

namespace {

constexpr const char* kOpenFailed = "Input file open failed";
constexpr int kMaxTransferSize = 0xFFFF; // wLength of one DFU_DNLOAD

// The bound of a wait for the device: fixed, but never shorter than the longest wait the
// device itself asked for (bwPollTimeout) plus a margin, counted from the start. Each wait the
// device asks for is kept in full before the next request.
class status_wait {
public:
    status_wait(dialog_services& dialog, long long bound_ms)
        : m_dialog(dialog), m_start(dialog.milliseconds_now()), m_bound(bound_ms)
    {
    }
    void announced(std::uint32_t poll_timeout_ms)
    {
        m_bound = std::max(m_bound, static_cast<long long>(poll_timeout_ms) + DFU_POLL_TIMEOUT_MARGIN_MS);
    }
    bool over() const { return left() <= 0; }
    // The pause before the next request: what the device asked for, at least the poll
    // interval, and no further than the bound.
    int pause_before_next(std::uint32_t poll_timeout_ms) const
    {
        const long long wanted = std::max<long long>(DFU_STATUS_POLL_INTERVAL_MS, poll_timeout_ms);
        return static_cast<int>(std::max<long long>(1, std::min(wanted, left())));
    }

private:
    long long left() const { return m_bound - (m_dialog.milliseconds_now() - m_start); }

    dialog_services& m_dialog;
    long long m_start;
    long long m_bound;
};

// Polls DFU_GETSTATUS until the device has taken the block just sent: at once first, then
// after the device's bwPollTimeout, and never more often than every 10 ms.
int await_block_taken(dialog_services& dialog, const dfu_interface& dif)
{
    status_wait wait(dialog, DFU_MAX_BLOCK_WAIT_MS);
    for (;;) {
        dfu_status status{};
        const int r = ask_device_status(dialog, dif, &status);
        if (r < 0)
            return r;
        if (status.bState == DFU_STATE_DFU_DNLOAD_IDLE)
            return 0;
        if (status.bState == DFU_STATE_DFU_ERROR) // a reply of other than six bytes included
            return DFU_ERROR_NOT_ACCEPTED;
        wait.announced(status.bwPollTimeout);
        if (wait.over())
            return DFU_ERROR_NOT_ACCEPTED;
        if (dialog.stop_requested())
            return DFU_ERROR_STOPPED; // the block in flight is not ended either
        dialog.pause(wait.pause_before_next(status.bwPollTimeout));
    }
}

// After the device accepted the end of the image: asks for the status, as DFU 1.1 requires,
// until the device confirms that it installed the image. A device that leaves the bus now
// has accepted the whole image and restarts into it.
int await_manifestation(dialog_services& dialog, const dfu_interface& dif)
{
    status_wait wait(dialog, DFU_MAX_MANIFEST_WAIT_MS);
    for (;;) {
        dfu_status status{};
        const int r = ask_device_status(dialog, dif, &status);
        if (r == LIBUSB_ERROR_NO_DEVICE) {
            dialog.on_installed(dfu_installed::left);
            return 0;
        }
        if (r < 0)
            return r;
        switch (status.bState) {
        case DFU_STATE_DFU_IDLE: dialog.on_installed(dfu_installed::idle); return 0;
        case DFU_STATE_DFU_MANIFEST_WAIT_RESET: dialog.on_installed(dfu_installed::wait_reset); return 0;
        case DFU_STATE_DFU_MANIFEST_SYNC:
        case DFU_STATE_DFU_MANIFEST: break;
        default: return DFU_ERROR_NOT_ACCEPTED; // dfuERROR, a malformed reply, or a state with no image
        }
        wait.announced(status.bwPollTimeout);
        if (wait.over())
            return DFU_ERROR_NOT_ACCEPTED;
        dialog.pause(wait.pause_before_next(status.bwPollTimeout));
    }
}

// Sends the blocks; *block counts every data DFU_DNLOAD sent, a failed one included.
int send_blocks(dialog_services& dialog, image_file& file, const dfu_interface& dif, int transfer_size,
                std::uint8_t* buffer, int* block)
{
    int progress = 0;
    const std::int64_t size = file.size();
    for (std::int64_t remaining = size; remaining > 0;) {
        if (dialog.stop_requested())
            return DFU_ERROR_STOPPED; // a cut image: the end-of-image request is not sent
        const int length = static_cast<int>(std::min<std::int64_t>(remaining, transfer_size));
        if (!file.read(buffer, length))
            return DFU_ERROR_NOT_ACCEPTED;
        const int sent =
            dfu_download(dif.usb_handle, dif.bInterfaceNumber, (*block)++, buffer, static_cast<std::uint16_t>(length));
        if (sent != length)
            return DFU_ERROR_NOT_ACCEPTED;
        if (const int r = await_block_taken(dialog, dif); r != 0)
            return r;
        remaining -= length;
        dialog.set_progress_pos(progress++);
        dialog.on_block_acknowledged(size - remaining);
        dialog.pump_messages();
    }
    return 0;
}

// Fills the bar once the device confirmed the image, so that a finished update looks
// different from one that stopped: the block positions end one step short of the range, and
// an image below one transfer size has the empty range 0 to 0.
void show_complete(dialog_services& dialog, int high)
{
    if (high == 0) {
        high = 1;
        dialog.set_progress_range(0, high);
    }
    dialog.set_progress_pos(high);
}

int send_image(dialog_services& dialog, const char* path, const dfu_interface& dif, int transfer_size)
{
    image_file file(path);
    if (const int error = file.error(); error != 0) {
        dialog.show_error(kOpenFailed, error);
        return error;
    }

    dialog.on_download_started(file.size(), transfer_size);
    const std::unique_ptr<std::uint8_t[]> buffer{new (std::nothrow) std::uint8_t[transfer_size]};
    if (!buffer)
        return DFU_ERROR_NO_MEMORY;

    const int high = static_cast<int>(file.size() / transfer_size);
    dialog.set_progress_range(0, high);
    dialog.set_progress_pos(0);
    int block = 0;
    if (const int r = send_blocks(dialog, file, dif, transfer_size, buffer.get(), &block); r != 0)
        return r; // the bar stays where the last acknowledged block put it
    // A zero-length DFU_DNLOAD tells a DFU 1.1 device that the image is whole, and it then
    // installs it. So it goes out only after every block was taken: a cut image must never be
    // installed.
    if (dfu_download(dif.usb_handle, dif.bInterfaceNumber, block, nullptr, 0) != 0)
        return DFU_ERROR_NOT_ACCEPTED;
    dialog.on_manifesting();
    if (const int r = await_manifestation(dialog, dif); r != 0)
        return r;
    show_complete(dialog, high);
    return 0;
}

} // namespace

int ask_device_status(dialog_services& dialog, const dfu_interface& dif, dfu_status* status)
{
    const int received = dfu_get_status(dif.usb_handle, dif.bInterfaceNumber, status);
    if (received == 6)
        dialog.on_status(*status);
    return received;
}

int refuse_image(dialog_services& dialog, int error)
{
    dialog.wait_cursor(true);
    dialog.enable_control(dialog_control::load_image, false);
    dialog.enable_control(dialog_control::update_firmware, false);
    dialog.show_error(kOpenFailed, error);
    dialog.wait_cursor(false);
    dialog.enable_control(dialog_control::load_image, true);
    dialog.enable_control(dialog_control::update_firmware, true);
    return error;
}

int download_image(dialog_services& dialog, const char* path, const dfu_interface& dif, int transfer_size)
{
    if (transfer_size < 1 || transfer_size > kMaxTransferSize)
        return DFU_ERROR_BAD_TRANSFER_SIZE;
    if (!dif.usb_handle)
        return LIBUSB_ERROR_INVALID_PARAM;

    dialog.wait_cursor(true);
    dialog.enable_control(dialog_control::load_image, false);
    dialog.enable_control(dialog_control::update_firmware, false);

    const int result = send_image(dialog, path ? path : "", dif, transfer_size);

    dialog.wait_cursor(false);
    dialog.enable_control(dialog_control::load_image, true);
    dialog.enable_control(dialog_control::update_firmware, true);
    return result;
}

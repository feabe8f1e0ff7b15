#include "dfu/image_download.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dfu/dfu_requests.h"
#include "usb/file_descriptor.h"

namespace {

constexpr const char* kOpenFailed = "Input file open failed";
constexpr int kMaxTransferSize = 0xFFFF; // wLength of one DFU_DNLOAD

#ifdef _WIN32
// Binary, or the C library would turn CR LF into LF and end the image at its first 0x1A.
constexpr int kImageOpenFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
#else
// O_NONBLOCK keeps a FIFO from blocking the window in open(); its seek then fails, so it is
// never read.
constexpr int kImageOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
#endif

// Opens the image and learns its size, or gives the errno value that says why the file
// cannot be sent.
int openImage(const char* path, int* fd, std::int32_t* size)
{
    *fd = ::open(path, kImageOpenFlags);
    if (*fd < 0)
        return errno;
    struct stat info {};
    if (::fstat(*fd, &info) == 0 && S_ISDIR(info.st_mode))
        return EISDIR;
    const off_t end = ::lseek(*fd, 0, SEEK_END);
    if (end < 0 || ::lseek(*fd, 0, SEEK_SET) < 0)
        return errno;
    if (end > std::numeric_limits<std::int32_t>::max())
        return EFBIG; // the block and progress counters are 32-bit
    *size = static_cast<std::int32_t>(end);
    return 0;
}

// Reads exactly length bytes unless the file ends or fails first.
bool readBlock(int fd, std::uint8_t* buffer, int length)
{
    int done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, buffer + done, static_cast<std::size_t>(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<int>(n);
    }
    return true;
}

// Polls DFU_GETSTATUS until the device has taken the block just sent.
int awaitBlockTaken(dialog_services& dialog, const dfu_interface& dif)
{
    const long long start = dialog.milliseconds_now();
    for (int polls = 1;; ++polls) {
        dfu_status status{};
        const int r = dfu_get_status(dif.usb_handle, dif.bInterfaceNumber, &status);
        if (r < 0)
            return r;
        if (status.bState == DFU_STATE_DFU_DNLOAD_IDLE)
            return 0;
        if (status.bState == DFU_STATE_DFU_ERROR) // a reply of other than six bytes included
            return DFU_ERROR_NOT_ACCEPTED;
        // Bounded by count for a device that answers at once, and by time for one that
        // takes nearly its timeout to say it is still busy.
        if (polls == DFU_MAX_STATUS_POLLS || dialog.milliseconds_now() - start >= DFU_MAX_BLOCK_WAIT_MS)
            return DFU_ERROR_NOT_ACCEPTED;
        dialog.pause(DFU_STATUS_POLL_INTERVAL_MS);
    }
}

// Sends the blocks; *block counts every data DFU_DNLOAD sent, a failed one included.
int sendBlocks(dialog_services& dialog, int fd, std::int32_t size, const dfu_interface& dif, int transferSize,
               std::uint8_t* buffer, int* block)
{
    int progress = 0;
    for (std::int32_t remaining = size; remaining > 0;) {
        if (dialog.stop_requested())
            return DFU_ERROR_STOPPED; // a cut image: the end-of-image request is not sent
        const int length = std::min(remaining, transferSize);
        if (!readBlock(fd, buffer, length))
            return DFU_ERROR_NOT_ACCEPTED;
        const int sent =
            dfu_download(dif.usb_handle, dif.bInterfaceNumber, (*block)++, buffer, static_cast<std::uint16_t>(length));
        if (sent != length)
            return DFU_ERROR_NOT_ACCEPTED;
        if (const int r = awaitBlockTaken(dialog, dif); r != 0)
            return r;
        remaining -= length;
        dialog.set_progress_pos(progress++);
        dialog.pump_messages();
    }
    return 0;
}

// Fills the bar once the whole image was taken, so that a finished update looks different
// from one that stopped: the block positions end one step short of the range, and an image
// below one transfer size has the empty range 0 to 0.
void showComplete(dialog_services& dialog, int high)
{
    if (high == 0) {
        high = 1;
        dialog.set_progress_range(0, high);
    }
    dialog.set_progress_pos(high);
}

int sendImage(dialog_services& dialog, const char* path, const dfu_interface& dif, int transferSize)
{
    int rawFd = -1;
    std::int32_t size = 0;
    const int openError = openImage(path, &rawFd, &size);
    const usb::FileDescriptor fd{rawFd};
    if (openError != 0) {
        dialog.show_error(kOpenFailed, openError);
        return openError;
    }

    const std::unique_ptr<std::uint8_t[]> buffer{new (std::nothrow) std::uint8_t[transferSize]};
    if (!buffer)
        return DFU_ERROR_NO_MEMORY;

    const int high = size / transferSize;
    dialog.set_progress_range(0, high);
    dialog.set_progress_pos(0);
    // A zero-length DFU_DNLOAD tells a DFU 1.1 device that the image is whole, and it then
    // installs it. So it goes out only after every block of a non-empty image was taken: a
    // cut image must never be installed, and in dfuIDLE (an empty file) the request would
    // only stall and leave the device in dfuERROR, which this updater never clears.
    if (size == 0)
        return DFU_ERROR_EMPTY_IMAGE;
    int block = 0;
    if (const int r = sendBlocks(dialog, fd.get(), size, dif, transferSize, buffer.get(), &block); r != 0)
        return r; // the bar stays where the last acknowledged block put it
    showComplete(dialog, high);
    (void)dfu_download(dif.usb_handle, dif.bInterfaceNumber, block, nullptr, 0); // its outcome changes nothing
    return 0;
}

} // namespace

int download_image(dialog_services& dialog, const char* path, const dfu_interface& dif, int transfer_size)
{
    if (transfer_size < 1 || transfer_size > kMaxTransferSize)
        return DFU_ERROR_BAD_TRANSFER_SIZE;
    if (!dif.usb_handle)
        return LIBUSB_ERROR_INVALID_PARAM;

    dialog.wait_cursor(true);
    dialog.enable_control(dialog_control::load_image, false);
    dialog.enable_control(dialog_control::update_firmware, false);

    const int result = sendImage(dialog, path ? path : "", dif, transfer_size);

    dialog.wait_cursor(false);
    dialog.enable_control(dialog_control::load_image, true);
    dialog.enable_control(dialog_control::update_firmware, true);
    return result;
}

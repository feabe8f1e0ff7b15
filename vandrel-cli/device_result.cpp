#include "device_result.h"

#include <cerrno>
#include <cstring>

#include <libusb.h>

#include "dfu/image_download.h"
#include "dfu/update_sequence.h"
#include "exit_status.h"

namespace {

std::string libusbName(int code)
{
    return libusb_error_name(code);
}

} // namespace

void describeResult(DeviceResult& result, int code, Road road, bool downloadStarted, const std::string& imageError)
{
    result.code = code;
    if (code == 0 && road == Road::Download) {
        result.codeName = "OK";
        result.words = "OK";
        result.exitStatus = 0;
        return;
    }
    if (code == DFU_ERROR_STOPPED) {
        result.codeName = "DFU_ERROR_STOPPED";
        result.words = downloadStarted
                           ? "interrupted: no block after the one in flight, and the cut image was not ended"
                           : "interrupted before the download";
        result.exitStatus = kExitInterrupted;
        return;
    }
    if (road == Road::Download && code > 0) { // the file, which was checked, changed since
        result.codeName = "IMAGE_OPEN_FAILED";
        result.words = "the image could not be sent: " + (imageError.empty() ? std::strerror(code) : imageError) +
                       " (" + std::strerror(code) + ")";
        result.exitStatus = (code == ENOENT || code == EACCES) ? kExitNoInput : kExitDataError;
        return;
    }
    if (road == Road::Download && downloadStarted) {
        result.exitStatus = kExitIoError;
        if (code == DFU_ERROR_NOT_ACCEPTED) {
            result.codeName = "DFU_ERROR_NOT_ACCEPTED";
            result.words = "failed during the download: the device did not take a block or reported an error";
        } else {
            result.codeName = libusbName(code);
            result.words = std::string("failed during the download: ") + libusb_strerror(code);
        }
        return;
    }
    result.exitStatus = kExitUnavailable;
    if (road == Road::Download && code == DFU_ERROR_NO_TRANSFER_SIZE) {
        result.codeName = "DFU_ERROR_NO_TRANSFER_SIZE";
        result.words = "cannot be written to: its DFU interface names no transfer size";
    } else if (road == Road::Download && code == DFU_ERROR_NO_MEMORY) {
        result.codeName = "DFU_ERROR_NO_MEMORY";
        result.words = "no memory for the block buffer";
        result.exitStatus = kExitIoError;
    } else if (code == 0 && road == Road::BeforeDownload) {
        result.codeName = "OK";
        result.words = "detached, but the update did not go on";
    } else if (code > 0) { // the number of bytes of a status reply in a state that is left alone
        result.codeName = "NOT_IDLE";
        result.words = "is neither in its application nor idle in DFU mode (left as it is; a device in dfuERROR "
                       "needs a reset)";
    } else if (code == LIBUSB_ERROR_ACCESS) {
        result.codeName = libusbName(code);
#ifdef _WIN32
        result.words = "no permission to open it: close any other program that uses it, and check that the WinUSB "
                       "driver is bound to it";
#else
        result.words = "no permission to open it: install the udev rules and replug the device";
#endif
    } else if (code == CLI_ERROR_NOT_RETURNED) {
        result.codeName = "NOT_RETURNED";
        result.words = "did not come back in DFU mode";
    } else if (code == CLI_ERROR_STILL_APPLICATION) {
        result.codeName = "STILL_IN_APPLICATION";
        result.words = "came back still in its application";
    } else if (code == CLI_ERROR_NOT_FOUND) {
        result.codeName = "NOT_FOUND";
        result.words = "is not attached, or could not be opened";
    } else {
        result.codeName = libusbName(code);
        result.words = std::string("could not be used: ") + libusb_strerror(code);
    }
}

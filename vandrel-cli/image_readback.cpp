/*
 * Proves an update by uploading the device's image and comparing it with the bytes sent, block by
 * block as they arrive. The checks run from cheap to costly: descriptors first, then opening,
 * claiming and selecting the alternate setting, then the device's state, and only then uploads. A
 * step that rules the readback out ends it with NotPossible or Failed; Different is kept for an
 * upload that worked but did not match.
 */
#include "image_readback.h"

#include <algorithm>

#include "dfu/dfu_requests.h"
#include "discovery/dfu_functional_descriptor.h"
#include "discovery/dfu_interfaces.h"
#include "usb/owners.h"

namespace {

Readback outcome(Readback::Outcome how, std::string words)
{
    return {how, std::move(words)};
}

std::string usbWords(const char* what, int code)
{
    return std::string(what) + ": " + libusb_error_name(code);
}

} // namespace

Readback readBack(libusb_device* device, const std::vector<std::uint8_t>& expected)
{
    using O = Readback::Outcome;
    dfu_interface dif{};
    if (!device || find_dfu_interfaces(device, take_first_dfu_interface, &dif) != 1)
        return outcome(O::NotPossible, "no DFU interface to read it back from");
    if ((dif.flags & DFU_MODE_FLAG) == 0)
        return outcome(O::NotPossible, "the device is back in its application, where it cannot upload");
    // Zeroed first because the call's result is ignored: a descriptor left unfilled has
    // bitCanUpload clear and ends at the next check.
    dfu_functional_descriptor functional{};
    (void)get_dfu_functional_descriptor(device, dif.bConfigurationValue, dif.bInterfaceNumber, &functional);
    if ((functional.bmAttributes & DFU_ATTRIBUTE_CAN_UPLOAD) == 0)
        return outcome(O::NotPossible, "the device cannot upload (bitCanUpload is clear)");
    const int transferSize = dfu_le16(functional.wTransferSize);
    if (transferSize == 0)
        return outcome(O::NotPossible, "the device names no transfer size");

    libusb_device_handle* raw = nullptr;
    if (const int r = libusb_open(device, &raw); r < 0)
        return outcome(O::Failed, usbWords("cannot open it", r));
    const usb::DeviceHandle handle{raw};
    if (const int r = libusb_claim_interface(handle.get(), dif.bInterfaceNumber); r < 0)
        return outcome(O::Failed, usbWords("cannot claim its DFU interface", r));
    // Declared after handle, so it is destroyed first, while the handle it refers to still exists.
    const usb::InterfaceClaim claim{handle.get(), dif.bInterfaceNumber};
    if (const int r = libusb_set_interface_alt_setting(handle.get(), dif.bInterfaceNumber, 0); r < 0)
        return outcome(O::Failed, usbWords("cannot select its alternate setting", r));
    dfu_status status{};
    // A full DFU_GETSTATUS answer is 6 bytes. A shorter one is no error code, so it gets words of
    // its own and status is not used.
    if (const int r = dfu_get_status(handle.get(), dif.bInterfaceNumber, &status); r != 6)
        return outcome(O::Failed, r < 0 ? usbWords("DFU_GETSTATUS failed", r) : "DFU_GETSTATUS gave no status");
    if (status.bState != DFU_STATE_DFU_IDLE)
        return outcome(O::NotPossible, "the device is in " + dfu_state_name(status.bState) + ", not dfuIDLE");

    std::vector<std::uint8_t> block(static_cast<std::size_t>(transferSize));
    std::size_t read = 0;
    bool ended = false;
    for (int number = 0; read < expected.size(); ++number) {
        const int got = dfu_upload(handle.get(), dif.bInterfaceNumber, number, block.data(),
                                   static_cast<std::uint16_t>(transferSize));
        if (got < 0)
            return outcome(O::Failed, usbWords("DFU_UPLOAD failed", got));
        // The last block may hold more than the image has left, so only the part inside the image
        // is compared. With 100 bytes expected and blocks of 64, the second block counts for 36 at
        // most.
        const std::size_t take = std::min(static_cast<std::size_t>(got), expected.size() - read);
        if (!std::equal(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take),
                        expected.begin() + static_cast<std::ptrdiff_t>(read))) {
            // The offset within the block is added to the bytes already matched: with read at 128
            // and a difference at index 2, the message names byte 130, counted from 0.
            const auto at = std::mismatch(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take),
                                          expected.begin() + static_cast<std::ptrdiff_t>(read));
            (void)dfu_abort(handle.get(), dif.bInterfaceNumber);
            return outcome(O::Different, "the image read back differs at byte " +
                                             std::to_string(read + static_cast<std::size_t>(at.first - block.begin())));
        }
        read += take;
        // A short block, an empty one included, ends the upload on the device's side, so no
        // DFU_ABORT is needed after it.
        if (got < transferSize) {
            ended = true;
            break;
        }
    }
    if (read < expected.size())
        return outcome(O::Different, "the device gave back " + std::to_string(read) + " bytes of the " +
                                         std::to_string(expected.size()) + " sent");
    // A device that holds more than the image (its whole memory, say) is stopped where the
    // image ends.
    if (!ended)
        (void)dfu_abort(handle.get(), dif.bInterfaceNumber);
    return outcome(O::Same, "read back, the " + std::to_string(expected.size()) + " bytes sent");
}

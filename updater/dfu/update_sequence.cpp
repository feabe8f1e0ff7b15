#include "dfu/update_sequence.h"

#include <string>

#include "dfu/dfu_requests.h"
#include "dfu/image_download.h"
#include "dfu/image_file.h"
#include "discovery/dfu_functional_descriptor.h"
#include "discovery/dfu_interfaces.h"
#include "discovery/port_path.h"
#include "usb/access_hint.h"
#include "usb/owners.h"

namespace {

constexpr int kRuntimeAlternateSetting = 0; // always 0, whichever setting the scan found

int transferSizeOf(const dfu_interface& dif)
{
    dfu_functional_descriptor descriptor{};
    // A missing or short descriptor leaves the zeros, and so a transfer size of 0.
    (void)get_dfu_functional_descriptor(dif.usb_device, dif.bConfigurationValue, dif.bInterfaceNumber, &descriptor);
    return dfu_le16(descriptor.wTransferSize);
}

// A device that an earlier failure left in dfuERROR, or in the middle of a download, an
// upload or the end of an image, would refuse every new image until it is power-cycled: it
// is brought back to dfuIDLE and asked for its state once more.
int recover(dialog_services& dialog, const dfu_interface& dif, int received, dfu_status* status)
{
    if (received != 6) // a malformed reply is no state to act on
        return received;
    int r = 0;
    switch (status->bState) {
    case DFU_STATE_DFU_ERROR: r = dfu_clear_status(dif.usb_handle, dif.bInterfaceNumber); break;
    case DFU_STATE_DFU_DNLOAD_IDLE:
    case DFU_STATE_DFU_UPLOAD_IDLE:
    case DFU_STATE_DFU_MANIFEST_SYNC: r = dfu_abort(dif.usb_handle, dif.bInterfaceNumber); break;
    default: return received;
    }
    if (r < 0)
        return r;
    dialog.on_recovered(status->bState);
    return ask_device_status(dialog, dif, status);
}

} // namespace

int update_device(dialog_services& dialog, libusb_device* device)
{
    if (!device)
        return LIBUSB_ERROR_INVALID_PARAM;

    // Every road leads to the image: a device in its application comes back to take it. An
    // image that cannot be sent stops the update before the device is touched at all.
    const std::string path = dialog.take_image_path();
    if (const int error = image_file(path.c_str()).error(); error != 0)
        return refuse_image(dialog, error);

    dfu_interface dif{};
    dif.usb_device = device;
    libusb_device_handle* raw = nullptr;
    if (const int r = libusb_open(device, &raw); r < 0) {
        // Every attempt is the user's own click or resume, so every refusal is named.
        if (usb::isRemediable(r))
            usb::reportWindowedOpenHint("vandrel", device, r);
        return r;
    }
    const usb::DeviceHandle handle{raw};
    dif.usb_handle = handle.get();

    // The list only offers devices with a DFU interface, but the device may have changed
    // since; without one, class requests to a zeroed record would reach interface 0.
    if (const int found = find_dfu_interfaces(device, take_first_dfu_interface, &dif); found != 1)
        return found < 0 ? found : LIBUSB_ERROR_NOT_FOUND;
    const int transferSize = transferSizeOf(dif);

    if (const int r = libusb_claim_interface(handle.get(), dif.bInterfaceNumber); r < 0)
        return r;
    const usb::InterfaceClaim claim{handle.get(), dif.bInterfaceNumber};
    if (const int r = libusb_set_interface_alt_setting(handle.get(), dif.bInterfaceNumber, kRuntimeAlternateSetting);
        r < 0)
        return r;

    dfu_status status{};
    int received = ask_device_status(dialog, dif, &status);
    if (received < 0)
        return received;
    received = recover(dialog, dif, received, &status);
    if (received < 0)
        return received;

    switch (status.bState) {
    case DFU_STATE_APP_IDLE:
    case DFU_STATE_APP_DETACH:
        // Noted before the request: a device that resets before it answers still comes back.
        dialog.set_pending_device(libusb_get_bus_number(device), port_path_of(device));
        {
            const int r = dfu_detach(handle.get(), dif.bInterfaceNumber);
            dialog.on_detached(r);
            return r;
        }
    case DFU_STATE_DFU_IDLE:
        if (transferSize == 0)
            return DFU_ERROR_NO_TRANSFER_SIZE;
        return download_image(dialog, path.c_str(), dif, transferSize);
    default: return received;
    }
}

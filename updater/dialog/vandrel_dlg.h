#pragma once
// The main dialog's logic: start-up and tear-down, the device list and its rebuild on every
// arrival or removal, the update of the selected device and the resumed update of a detached
// one, the image path and its settings entry, and the rule that enables "Update Firmware".
// It draws nothing and includes no toolkit: its window is a DialogView and the system a
// DialogPlatform, so the same logic serves the Qt view on Linux and the Win32 view on Windows,
// and its tests run against a recording view.
//
// The view owns the dialog and calls its handlers: OnInitDialog once its controls exist,
// OnDestroy before they go, and the On... handlers for the user's actions and for device
// notifications. All on the window's thread.

#include <memory>
#include <string>

#include "dialog/dialog_platform.h"
#include "dialog/dialog_view.h"
#include "discovery/port_path.h"
#include "usb/owners.h"

struct dfu_interface;

class CVandrelDlg {
public:
    CVandrelDlg(DialogView& view, DialogPlatform& platform);
    CVandrelDlg(const CVandrelDlg&) = delete;
    CVandrelDlg& operator=(const CVandrelDlg&) = delete;
    ~CVandrelDlg() = default;

    // Start-up, in this order: the (empty) path into the edit box, the icon, the settings
    // path, the libusb context ("Cannot initialize libusb" box on failure; the dialog goes on
    // without one), the title, the device notification, the device list, the DFU request
    // timeout of 5000 ms, the remembered path into the edit box and back, the enabling rule.
    void OnInitDialog();
    // Tear-down, in this order: the edit box into the path, the path into the settings file
    // (even when empty), the list emptied with the references of its entries, the
    // notification withdrawn, the libusb context closed. Runs once; later calls do nothing.
    void OnDestroy();

    // "Load Image": the file dialog, then the chosen path into the edit box and the rule.
    void OnLoadImage();
    // The user changed the edit box: its text into the path, then the rule.
    void OnImagePathChange();
    // "Update Firmware": UpdateDevice for the selected entry's device, under the busy
    // pointer. Without a device (no entry selected) it only applies the rule.
    void OnUpdateFirmware();
    // A USB device arrived or left (any device, DFU or not): rebuilds the list and, when a
    // detached device is awaited, selects the first entry on its bus and port path, updates
    // it and then awaits nothing, whatever the update did. The system's notification reaches
    // it through DialogPlatform::RegisterForDeviceNotification.
    void OnDeviceChange(DeviceChange change);

    // Rebuilds the list from a fresh enumeration, selects its first entry, applies the rule.
    // Always 0.
    int RefreshDeviceList();
    // Updates one device (update_device()): detaches it when it runs its application,
    // downloads the image from the edit box when it is in DFU mode and idle. Never shown.
    [[nodiscard]] int UpdateDevice(libusb_device* device);
    // Sends the image file at path through dif (download_image()).
    [[nodiscard]] int DownloadImage(const std::string& path, const dfu_interface& dif, int transferSize);
    // Enables "Update Firmware" exactly when an entry is selected and the path is not empty.
    void RefreshUpdateButton();
    // Edit box exchange: true copies the edit box into the path, false the path into the edit
    // box, without a change notification. Always true.
    bool UpdateData(bool saveAndValidate = true);
    void PumpMessages();
    // Error box captioned "ERROR" with "<text>, Status=<status>"; a status of 0 shows errno.
    void ShowError(const char* text, int status);

    const std::string& ImagePath() const { return m_imagePath; }
    const std::string& IniPath() const { return m_iniPath; }
    libusb_context* UsbContext() const { return m_usbContext.get(); }
    bool HasDeviceNotification() const { return m_hDeviceNotify != nullptr; }
    int PendingBus() const { return m_pendingBus; }
    const usb_port_path& PendingPort() const { return m_pendingPort; }

private:
    class EngineServices;

    void MakeIniPath();
    std::string ReadIniString(const char* section, const char* key, const char* fallback) const;
    void SetTitleFromVersion();
    bool RegisterForDeviceNotification();

    DialogView& m_view;
    DialogPlatform& m_platform;
    // Bus and whole port path of a device sent DFU_DETACH and awaited back in DFU mode; the
    // bus is -1 when none is awaited.
    int m_pendingBus = -1;
    usb_port_path m_pendingPort;
    std::string m_iniPath;
    std::string m_imagePath; // the bytes of a file name
    // In the order start-up opens them, so that they are closed in the reverse: the
    // notification is withdrawn before the context it watches goes. Empty when opening
    // failed; OnDestroy closes them in that order.
    usb::Context m_usbContext;
    std::unique_ptr<DeviceNotification> m_hDeviceNotify;
    bool m_destroyed = false;
};

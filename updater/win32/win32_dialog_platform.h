#pragma once
// The main dialog's system services on Windows: the settings file (win32_settings_location.h),
// read and written with the wide private-profile functions, in UTF-16 where a text needs it
// (win32_profile_file.h), every path and value passed as UTF-8; the title from the program's own version
// block; and USB arrivals and removals from the window system's device notifications, which
// reach the dialog's window as WM_DEVICECHANGE.

#include <windows.h>

#include "dialog/dialog_platform.h"

class Win32DeviceNotification;

class Win32DialogPlatform final : public DialogPlatform {
public:
    // The dialog's window, which device notifications are registered for; set before the
    // dialog's start-up.
    void AttachWindow(HWND window) { m_window = window; }

    // The program's name with ".ini" for its extension, beside it or in %APPDATA%\Tarnwell.
    std::string SettingsFilePath() override;
    std::string ReadProfileString(const std::string& section, const std::string& key, const std::string& fallback,
                                  const std::string& path) override;
    bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value,
                            const std::string& path) override;
    std::string TitleFromVersionBlock() override;
    // Registers the window for the USB device interface class. A refusal gives the system's
    // last-error code (positive, as the error box shows it) and no registration. The context
    // is not needed: Windows watches every device.
    int RegisterForDeviceNotification(libusb_context* context, std::function<void(DeviceChange)> onChange,
                                      std::unique_ptr<DeviceNotification>& registration) override;

    // The window's WM_DEVICECHANGE: arrivals and completed removals of device interfaces go to
    // the registration's handler; everything else is ignored. Always TRUE, so that no
    // removal is ever refused.
    BOOL OnDeviceChange(WPARAM event, LPARAM data);

private:
    friend class Win32DeviceNotification;

    HWND m_window = nullptr;
    Win32DeviceNotification* m_notification = nullptr; // the live registration, if any
};

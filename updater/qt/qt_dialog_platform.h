#pragma once
// The main dialog's system services on Linux, with Qt: the settings file where
// settings_location puts it, read and written as a private-profile file; the title from the
// version block that the program carries as a resource; and USB arrivals and removals from
// libusb's hot-plug events (UsbHotplugMonitor), delivered to the dialog from the event loop.

#include "dialog/dialog_platform.h"

class QtDialogPlatform final : public DialogPlatform {
public:
    std::string SettingsFilePath() override;
    std::string ReadProfileString(const std::string& section, const std::string& key, const std::string& fallback,
                                  const std::string& path) override;
    bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value,
                            const std::string& path) override;
    std::string TitleFromVersionBlock() override;
    int RegisterForDeviceNotification(libusb_context* context, std::function<void(DeviceChange)> onChange,
                                      std::unique_ptr<DeviceNotification>& registration) override;
};

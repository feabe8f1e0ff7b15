#pragma once
// What the main dialog needs from the system beyond its window: where its settings file lies
// and how it is read and written, the title that the program's version block gives, and the
// notification of USB devices that arrive or leave. The Qt view's implementation places the
// settings file by its own rules and watches libusb's hot-plug events; the Win32 view's uses
// the private-profile and version functions and RegisterDeviceNotification.

#include <functional>
#include <memory>
#include <string>

#include <libusb.h>

// What happened to a USB device. The dialog handles both alike.
enum class DeviceChange { Arrived, Left };

// A registration for device notifications; destroying it withdraws the registration. Destroy
// it before the libusb context that it was registered on.
class DeviceNotification {
public:
    virtual ~DeviceNotification() = default;
};

class DialogPlatform {
public:
    virtual ~DialogPlatform() = default;

    // Full path of the settings file, as the bytes of a file name.
    virtual std::string SettingsFilePath() = 0;
    // The value of key in section of the private-profile file at path, cut to 255 bytes;
    // fallback when the file, the section or the key is missing or the file cannot be read.
    virtual std::string ReadProfileString(const std::string& section, const std::string& key,
                                          const std::string& fallback, const std::string& path) = 0;
    // Sets key in section of that file to value; false when it cannot be written.
    virtual bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value,
                                    const std::string& path) = 0;

    // The window title that the program's version block gives (its description and
    // " v<major>.<minor>.<patch>"); empty without a block.
    virtual std::string TitleFromVersionBlock() = 0;

    // Registers for arrivals and removals of every USB device on context. Each one leads to
    // one call of onChange, later, on the dialog's thread, from its event loop or message
    // pump: never from inside this call nor from inside libusb's event handling, where no
    // USB request may be made. 0 with the registration in `registration`, or a negative
    // code (libusb's where it refused) with `registration` left empty.
    virtual int RegisterForDeviceNotification(libusb_context* context, std::function<void(DeviceChange)> onChange,
                                              std::unique_ptr<DeviceNotification>& registration) = 0;
};

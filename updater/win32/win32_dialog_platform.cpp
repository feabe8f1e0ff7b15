/*
 * Backs the main dialog with Windows services: a private-profile settings file, a window title
 * built from the program's version block, and USB arrival and removal notices. Text crosses this
 * boundary as UTF-8 and is converted to UTF-16 around the system calls. For notices, the window
 * must be attached before registration; the registration object then links itself into the
 * platform, and the window's device-change message travels through the platform to that object's
 * handler. Destroying the registration ends the link, after which such messages are still answered
 * but reach nobody.
 */
#include "win32_dialog_platform.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <dbt.h>

#include "dfu/wide_path.h"
#include "win32_profile_file.h"
#include "win32_settings_location.h"
#include "win32_text.h"

namespace {

// The USB device interface class, {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr DWORD kProfileValueSize = 256; // 255 characters and the terminator

// A value of the version block as UTF-8, or nothing when the block has no such entry.
bool QueryVersionText(const void* block, const wchar_t* name, std::wstring& value)
{
    void* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block, name, &text, &length))
        return false;
    // An entry that exists but has no characters counts as found, with an empty value; a missing
    // entry leaves value untouched. The copy stops at the first null character, not at length.
    value = text && length > 0 ? std::wstring(static_cast<const wchar_t*>(text)) : std::wstring();
    return true;
}

} // namespace

// Ties a system notification handle to the platform's m_notification pointer for exactly its own
// lifetime. It keeps a reference to the platform, so the platform must outlive it. Copying is
// deleted because two owners would unregister the same handle twice.
class Win32DeviceNotification final : public DeviceNotification {
public:
    Win32DeviceNotification(Win32DialogPlatform& platform, HDEVNOTIFY handle,
                            std::function<void(DeviceChange)> onChange)
        : m_platform(platform), m_handle(handle), m_onChange(std::move(onChange))
    {
        m_platform.m_notification = this;
    }
    ~Win32DeviceNotification() override
    {
        // The link is cut before unregistering, so a device message handled from here on finds no
        // registration and cannot call into a half-destroyed object.
        m_platform.m_notification = nullptr;
        (void)UnregisterDeviceNotification(m_handle);
    }
    Win32DeviceNotification(const Win32DeviceNotification&) = delete;
    Win32DeviceNotification& operator=(const Win32DeviceNotification&) = delete;

    void Changed(DeviceChange change) const { m_onChange(change); }

private:
    Win32DialogPlatform& m_platform;
    HDEVNOTIFY m_handle;
    std::function<void(DeviceChange)> m_onChange;
};

// Gives an empty path when the program's own path is unknown. ReadProfileString then answers with
// its fallback and WriteProfileString refuses, so no settings file is touched.
std::string Win32DialogPlatform::SettingsFilePath()
{
    const std::wstring program = ProgramFilePath();
    return program.empty() ? std::string() : utf8FromWide(SettingsFileFor(program));
}

std::string Win32DialogPlatform::ReadProfileString(const std::string& section, const std::string& key,
                                                   const std::string& fallback, const std::string& path)
{
    const auto wideSection = wideFromUtf8(section), wideKey = wideFromUtf8(key), wideFallback = wideFromUtf8(fallback),
               widePath = wideFromUtf8(path);
    // The fallback is returned as it came when any text fails to convert or there is no path; the
    // system is not asked.
    if (!wideSection || !wideKey || !wideFallback || !widePath || widePath->empty())
        return fallback;
    wchar_t value[kProfileValueSize] = {};
    // The count returned leaves out the terminator and is at most 255, so value and n together
    // delimit the text exactly.
    const DWORD n = GetPrivateProfileStringW(wideSection->c_str(), wideKey->c_str(), wideFallback->c_str(), value,
                                             kProfileValueSize, widePath->c_str());
    return utf8FromWide({value, n});
}

bool Win32DialogPlatform::WriteProfileString(const std::string& section, const std::string& key,
                                             const std::string& value, const std::string& path)
{
    const auto wideSection = wideFromUtf8(section), wideKey = wideFromUtf8(key), wideValue = wideFromUtf8(value),
               widePath = wideFromUtf8(path);
    if (!wideSection || !wideKey || !wideValue || !widePath || widePath->empty())
        return false; // a text that would not come back as it was is not written
    // Must come before the write: the system's wide write function keeps an existing file's
    // encoding and does not turn an 8-bit file into UTF-16 itself. All three texts are passed
    // joined, since a character in any one of them can require UTF-16.
    if (!PrepareUnicodeProfile(*widePath, *wideSection + *wideKey + *wideValue))
        return false;
    return WritePrivateProfileStringW(wideSection->c_str(), wideKey->c_str(), wideValue->c_str(), widePath->c_str()) !=
           FALSE;
}

// Builds the title from the file description plus the first three parts of the file version.
// Without a version block, a translation or a description the title is empty; without a usable
// version it is the description alone.
std::string Win32DialogPlatform::TitleFromVersionBlock()
{
    std::wstring title;
    const std::optional<std::wstring> program = systemPath(utf8FromWide(ProgramFilePath()));
    const DWORD size = program && !program->empty() ? GetFileVersionInfoSizeW(program->c_str(), nullptr) : 0;
    if (size == 0)
        return {};
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(program->c_str(), 0, size, block.data()))
        return {};
    void* translation = nullptr;
    UINT length = 0;
    // One translation is two 16-bit words, hence at least 4 bytes. Only the first pair is used:
    // words 0x0409 and 0x04B0 select the table "040904b0".
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation, &length) || !translation ||
        length < 4)
        return {};
    const auto* pair = static_cast<const WORD*>(translation); // language, then code page
    wchar_t name[64];
    std::wstring value;
    (void)swprintf(name, 64, L"\\StringFileInfo\\%04x%04x\\FileDescription", pair[0], pair[1]);
    if (!QueryVersionText(block.data(), name, title))
        return {};
    // Entry names are matched without regard to case: this finds "FileVersion".
    (void)swprintf(name, 64, L"\\StringFileInfo\\%04x%04x\\FILEVERSION", pair[0], pair[1]);
    int major = 0, minor = 0, patch = 0, build = 0;
    if (QueryVersionText(block.data(), name, value) &&
        swscanf(value.c_str(), L"%d.%d.%d.%d", &major, &minor, &patch, &build) == 4) {
        wchar_t suffix[64];
        (void)swprintf(suffix, 64, L" v%d.%d.%d", major, minor, patch);
        title += suffix;
    }
    return Utf8FromWide(title);
}

int Win32DialogPlatform::RegisterForDeviceNotification(libusb_context*, std::function<void(DeviceChange)> onChange,
                                                       std::unique_ptr<DeviceNotification>& registration)
{
    // The 8-bit variant, 32 bytes, with an empty name.
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kUsbDeviceInterface;
    const HDEVNOTIFY handle = RegisterDeviceNotificationA(m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    // The error code is read at once, before another system call can replace it; registration is
    // left as the caller passed it.
    if (!handle)
        return static_cast<int>(GetLastError());
    registration = std::make_unique<Win32DeviceNotification>(*this, handle, std::move(onChange));
    return 0;
}

BOOL Win32DialogPlatform::OnDeviceChange(WPARAM event, LPARAM data)
{
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    // The event is tested first because only these two events are sure to carry a device record;
    // for others data may be zero or mean something else, and the header must not be read.
    if ((event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) || !header ||
        header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return TRUE;
    // Without a registration the window was never meant to hear of devices.
    if (m_notification)
        m_notification->Changed(event == DBT_DEVICEARRIVAL ? DeviceChange::Arrived : DeviceChange::Left);
    return TRUE;
}

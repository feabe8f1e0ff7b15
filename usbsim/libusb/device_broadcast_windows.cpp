#include "usbsim/libusb/device_broadcast.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>
// after windows.h, which they need
#include <dbt.h>

namespace usbsim {

namespace {

// The USB device interface class, {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// The window functions as the program loaded them. Nothing here links user32.dll: a console
// program that never loaded it has no window to tell, and is not made to load it, which under
// wine would start a desktop for it, with the bus's lock held meanwhile.
struct User32 {
    decltype(&EnumWindows) enumWindows;
    decltype(&GetWindowThreadProcessId) windowProcess;
    decltype(&GetClassNameW) className;
    decltype(&IsWindow) isWindow;
    decltype(&SendMessageW) sendMessage;
};

template <typename Function>
Function lookUp(HMODULE module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Null while the program has not loaded user32.dll; once it has, it stays loaded.
const User32* loadedUser32()
{
    static std::atomic<const User32*> functions{nullptr};
    if (const User32* known = functions.load(std::memory_order_acquire))
        return known;
    const HMODULE module = GetModuleHandleW(L"user32.dll");
    if (!module)
        return nullptr;
    static const User32 found{lookUp<decltype(&EnumWindows)>(module, "EnumWindows"),
                              lookUp<decltype(&GetWindowThreadProcessId)>(module, "GetWindowThreadProcessId"),
                              lookUp<decltype(&GetClassNameW)>(module, "GetClassNameW"),
                              lookUp<decltype(&IsWindow)>(module, "IsWindow"),
                              lookUp<decltype(&SendMessageW)>(module, "SendMessageW")};
    if (!found.enumWindows || !found.windowProcess || !found.className || !found.isWindow || !found.sendMessage)
        return nullptr;
    functions.store(&found, std::memory_order_release);
    return &found;
}

struct Notice {
    WPARAM event;              // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
    std::vector<HWND> windows; // the process's top-level windows when it happened
    std::wstring name;         // the interface's symbolic link name
};

// Sends the notices in the order they happened, one window at a time, each send returning once
// the window has handled it, as Windows delivers them.
class Broadcaster {
public:
    void queue(Notice notice)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_notices.push_back(std::move(notice));
            if (!m_started) {
                m_started = true;
                std::thread([this] { run(); }).detach();
            }
        }
        m_queued.notify_one();
    }

private:
    void run()
    {
        for (;;) {
            Notice notice;
            {
                std::unique_lock lock(m_mutex);
                m_queued.wait(lock, [this] { return !m_notices.empty(); });
                notice = std::move(m_notices.front());
                m_notices.pop_front();
            }
            send(notice);
        }
    }

    static void send(const Notice& notice)
    {
        // DEV_BROADCAST_DEVICEINTERFACE_W with its name in place of the one-character array.
        const std::size_t size =
            offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (notice.name.size() + 1) * sizeof(wchar_t);
        std::vector<std::byte> storage(size);
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
        record->dbcc_size = static_cast<DWORD>(size);
        record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record->dbcc_reserved = 0;
        record->dbcc_classguid = kUsbDeviceInterface;
        std::memcpy(record->dbcc_name, notice.name.c_str(), (notice.name.size() + 1) * sizeof(wchar_t));
        const User32& user32 = *loadedUser32(); // there, since the program had windows
        for (HWND window : notice.windows)
            if (user32.isWindow(window))
                (void)user32.sendMessage(window, WM_DEVICECHANGE, notice.event, reinterpret_cast<LPARAM>(record));
    }

    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<Notice> m_notices;
    bool m_started = false;
};

// Never destroyed: its thread may be inside a send while the program's statics go.
Broadcaster& broadcaster()
{
    static Broadcaster* const instance = new Broadcaster;
    return *instance;
}

BOOL CALLBACK collectOwnWindow(HWND window, LPARAM windows)
{
    const User32& user32 = *loadedUser32(); // called by its EnumWindows
    DWORD process = 0;
    (void)user32.windowProcess(window, &process);
    // The input method's windows are the system's, not the program's: wine's do not answer a
    // message sent from another thread, which would hold up every later notice.
    wchar_t className[8] = {};
    (void)user32.className(window, className, 8);
    if (process == GetCurrentProcessId() && wcscmp(className, L"IME") != 0)
        reinterpret_cast<std::vector<HWND>*>(windows)->push_back(window);
    return TRUE;
}

} // namespace

void broadcastDeviceChange(bool arrived, std::uint16_t vendor, std::uint16_t product, const std::string& where)
{
    Notice notice{
        arrived ? static_cast<WPARAM>(DBT_DEVICEARRIVAL) : static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE), {}, {}};
    const User32* user32 = loadedUser32();
    if (!user32)
        return; // a program without user32.dll has no window
    (void)user32->enumWindows(collectOwnWindow, reinterpret_cast<LPARAM>(&notice.windows));
    if (notice.windows.empty())
        return; // no window to tell, and no thread started for a program without any
    // The form of Windows' names, with the bus and port path where the serial number goes.
    char name[160];
    std::snprintf(name, sizeof name, "\\\\?\\USB#VID_%04X&PID_%04X#%s#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", vendor,
                  product, where.c_str());
    for (const char* c = name; *c; ++c)
        notice.name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    broadcaster().queue(std::move(notice));
}

} // namespace usbsim

// dialog_probe TITLE [close | settext ID TEXT]: reads a running dialog from outside, as a
// test sees it. Finds the top-level window whose title is TITLE and prints one line for the
// window and one per control, in screen pixels, and the list box's entries:
//   window <style> <exstyle> <left> <top> <right> <bottom> client <width> <height>
//   control <id> <class> <style> <enabled 0|1> <left> <top> <right> <bottom> [text]
//   progress <low> <high> <position>
//   entry <index> <selected 0|1> <text>
// With "close" it closes the window as its system menu does instead; with "settext ID TEXT"
// it puts TEXT into the window's control ID (searched among all its descendants), as pasting
// would, so that a name outside every keyboard layout can be given to a file dialog. Exit
// status 1 when no such window or control exists. Text is printed and taken as UTF-8.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>
// after windows.h, which they need
#include <commctrl.h>
#include <shellapi.h>

namespace {

std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    (void)WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(const char* text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1)
        (void)MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    return out;
}

std::wstring textOf(HWND window)
{
    wchar_t buffer[1024] = {};
    (void)SendMessageW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

BOOL CALLBACK printControl(HWND control, LPARAM)
{
    wchar_t className[64] = {};
    (void)GetClassNameW(control, className, 64);
    RECT r;
    (void)GetWindowRect(control, &r);
    const std::wstring name = className;
    std::printf("control %d %s 0x%08lX %d %ld %ld %ld %ld", GetDlgCtrlID(control), utf8(name).c_str(),
                static_cast<unsigned long>(GetWindowLongW(control, GWL_STYLE)), IsWindowEnabled(control) ? 1 : 0,
                r.left, r.top, r.right, r.bottom);
    if (_wcsicmp(className, L"ListBox") != 0)
        std::printf(" %s", utf8(textOf(control)).c_str());
    std::printf("\n");
    if (_wcsicmp(className, L"msctls_progress32") == 0)
        std::printf("progress %ld %ld %ld\n", static_cast<long>(SendMessageW(control, PBM_GETRANGE, TRUE, 0)),
                    static_cast<long>(SendMessageW(control, PBM_GETRANGE, FALSE, 0)),
                    static_cast<long>(SendMessageW(control, PBM_GETPOS, 0, 0)));
    if (_wcsicmp(className, L"ListBox") == 0) {
        const auto count = static_cast<int>(SendMessageW(control, LB_GETCOUNT, 0, 0));
        const auto selected = static_cast<int>(SendMessageW(control, LB_GETCURSEL, 0, 0));
        for (int i = 0; i < count; ++i) {
            wchar_t entry[512] = {};
            (void)SendMessageW(control, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(entry));
            std::printf("entry %d %d %s\n", i, i == selected ? 1 : 0, utf8(entry).c_str());
        }
    }
    return TRUE;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: dialog_probe TITLE [close]\n");
        return 2;
    }
    const HWND window = FindWindowW(nullptr, wide(argv[1]).c_str());
    if (!window) {
        std::printf("no window\n");
        return 1;
    }
    if (argc > 2 && std::string(argv[2]) == "close") {
        (void)PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
    }
    if (argc > 4 && std::string(argv[2]) == "settext") {
        // The text from the wide command line: argv went through the ANSI code page.
        int count = 0;
        wchar_t** wideArgs = CommandLineToArgvW(GetCommandLineW(), &count);
        if (!wideArgs || count < 5)
            return 2;
        struct Search {
            int id;
            HWND found;
        } search{std::atoi(argv[3]), nullptr};
        (void)EnumChildWindows(
            window,
            [](HWND child, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                if (GetDlgCtrlID(child) != s->id)
                    return TRUE;
                s->found = child;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        const bool set =
            search.found && SendMessageW(search.found, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wideArgs[4])) != FALSE;
        (void)LocalFree(wideArgs);
        return set ? 0 : 1;
    }
    RECT r, client;
    (void)GetWindowRect(window, &r);
    (void)GetClientRect(window, &client);
    std::printf("window 0x%08lX 0x%08lX %ld %ld %ld %ld client %ld %ld\n",
                static_cast<unsigned long>(GetWindowLongW(window, GWL_STYLE)),
                static_cast<unsigned long>(GetWindowLongW(window, GWL_EXSTYLE)), r.left, r.top, r.right, r.bottom,
                client.right, client.bottom);
    (void)EnumChildWindows(window, printControl, 0);
    std::fflush(stdout);
    return 0;
}

#include "win32_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <vector>

#include "dfu/wide_path.h"

#include "win32_resource.h"
#include "win32_text.h"

namespace {

constexpr WPARAM kInertKey = 252;     // a key code that no control acts on
constexpr DWORD kLongestPath = 32768; // characters, the system's own limit

} // namespace

Win32Window::Win32Window(HINSTANCE instance)
    : m_instance(instance), m_hIcon(LoadIconW(instance, MAKEINTRESOURCEW(IDI_VANDREL_WINDOW)))
{
}

INT_PTR Win32Window::DoModal()
{
    m_hwnd = CreateDialogParamW(m_instance, MAKEINTRESOURCEW(IDD_VANDREL), nullptr, DialogProc,
                                reinterpret_cast<LPARAM>(this));
    if (!m_hwnd)
        return -1;
    MSG message;
    while (!m_ending && GetMessageW(&message, nullptr, 0, 0) > 0) {
        PreTranslateMessage(message);
        if (IsDialogMessageW(m_hwnd, &message))
            continue;
        (void)TranslateMessage(&message);
        (void)DispatchMessageW(&message);
    }
    (void)DestroyWindow(m_hwnd);
    return IDCANCEL;
}

void Win32Window::PreTranslateMessage(MSG& message) const
{
    if (message.message != WM_KEYDOWN || (message.wParam != VK_RETURN && message.wParam != VK_ESCAPE))
        return;
    if (message.hwnd == m_hwnd || IsChild(m_hwnd, message.hwnd))
        message.wParam = kInertKey;
}

INT_PTR CALLBACK Win32Window::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<Win32Window*>(lParam);
        (void)SetWindowLongPtrW(window, DWLP_USER, lParam);
        self->m_hwnd = window;
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, DWLP_USER));
    return self ? self->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR Win32Window::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: OnInitDialog(); return TRUE; // the focus goes to the first control in tab order, the list box
    case WM_PAINT:
        if (!IsIconic(m_hwnd))
            return FALSE;
        OnPaint();
        return TRUE;
    case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_COMMAND: OnCommand(LOWORD(wParam), HIWORD(wParam)); return TRUE;
    case WM_DEVICECHANGE:
        (void)SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, m_platform.OnDeviceChange(wParam, lParam));
        return TRUE;
    case WM_CLOSE:
        // As EndDialog does: the window goes once this loop has control again, never from
        // inside a handler, such as a download that dispatches messages between blocks and
        // still uses the libusb context that the tear-down closes.
        m_ending = true;
        return TRUE;
    case WM_DESTROY:
        m_dlg.OnDestroy(); // the controls still exist
        (void)SetWindowLongPtrW(m_hwnd, DWLP_USER, 0);
        return TRUE;
    default: return FALSE;
    }
}

void Win32Window::OnInitDialog()
{
    m_deviceList.Attach(GetDlgItem(m_hwnd, IDC_DEVICE_LIST));
    m_platform.AttachWindow(m_hwnd);
    m_dlg.OnInitDialog();
    CenterWindow();
}

void Win32Window::OnCommand(WORD id, WORD code)
{
    // IDOK and IDCANCEL (the dialog manager's Enter and Escape, the close box's WM_CLOSE is
    // handled on its own) do nothing: there is no such button.
    if (id == IDC_LOAD_IMAGE && code == BN_CLICKED)
        m_dlg.OnLoadImage();
    else if (id == IDC_UPDATE_FIRMWARE && code == BN_CLICKED)
        m_dlg.OnUpdateFirmware();
    else if (id == IDC_IMAGE_PATH && code == EN_CHANGE && !m_quiet)
        m_dlg.OnImagePathChange();
}

void Win32Window::OnPaint()
{
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(m_hwnd, &paint);
    (void)SendMessageW(m_hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    (void)GetClientRect(m_hwnd, &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    (void)DrawIcon(dc, x, y, m_hIcon);
    (void)EndPaint(m_hwnd, &paint);
}

void Win32Window::CenterWindow() const
{
    RECT area, window;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0) || !GetWindowRect(m_hwnd, &window))
        return;
    const int width = window.right - window.left, height = window.bottom - window.top;
    (void)SetWindowPos(m_hwnd, nullptr, area.left + (area.right - area.left - width) / 2,
                       area.top + (area.bottom - area.top - height) / 2, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::string Win32Window::GetImagePathText() const
{
    return utf8FromWide(WindowTextOf(GetDlgItem(m_hwnd, IDC_IMAGE_PATH)));
}

void Win32Window::SetImagePathText(const std::string& path)
{
    m_quiet = true;
    // The path came from this box, the file dialog or the settings file, all UTF-16 text.
    (void)SetDlgItemTextW(m_hwnd, IDC_IMAGE_PATH, wideFromUtf8(path).value_or(WideFromUtf8(path)).c_str());
    m_quiet = false;
}

void Win32Window::EnableControl(int id, bool enable)
{
    if (const HWND control = GetDlgItem(m_hwnd, id))
        (void)EnableWindow(control, enable);
}

void Win32Window::SetProgressRange(int low, int high)
{
    (void)SendDlgItemMessageW(m_hwnd, IDC_PROGRESS, PBM_SETRANGE32, static_cast<WPARAM>(low),
                              static_cast<LPARAM>(high));
}

void Win32Window::SetProgressPos(int pos)
{
    (void)SendDlgItemMessageW(m_hwnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

void Win32Window::SetTitle(const std::string& title)
{
    (void)SetWindowTextW(m_hwnd, WideFromUtf8(title).c_str());
}

void Win32Window::SetIcon()
{
    (void)SendMessageW(m_hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    (void)SendMessageW(m_hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
}

void Win32Window::WaitCursor(bool on)
{
    // Shown at once and not held: the next WM_SETCURSOR shows the window's own pointer again.
    (void)SetCursor(LoadCursorA(nullptr, on ? IDC_WAIT : IDC_ARROW));
}

void Win32Window::PumpMessages()
{
    // Messages for the dialog and its controls, dispatched as they are: no key translation
    // and no dialog keyboard handling. Messages sent from other threads (device
    // notifications) are delivered inside PeekMessage itself.
    MSG message;
    while (PeekMessageW(&message, m_hwnd, 0, 0, PM_REMOVE))
        (void)DispatchMessageW(&message);
}

void Win32Window::ShowErrorBox(const std::string& text, const std::string& caption)
{
    (void)MessageBoxW(m_hwnd, WideFromUtf8(text).c_str(), WideFromUtf8(caption).c_str(), MB_OK | MB_ICONERROR);
}

std::optional<std::string> Win32Window::RunImageFileDialog()
{
    // Room for the longest path the system takes, not MAX_PATH: a file deeper than that
    // would fail the dialog.
    std::vector<wchar_t> file(kLongestPath, L'\0');
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = m_hwnd;
    dialog.lpstrFilter = L"inc files (*.inc)\0*.inc\0All files (*.*)\0*.*\0";
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = kLongestPath;
    dialog.lpstrDefExt = L"inc";
    // No checks of the program's own: a name that does not exist is accepted, and the
    // read-only check box shows (its state is not used).
    dialog.Flags = OFN_EXPLORER;
    if (!GetOpenFileNameW(&dialog))
        return std::nullopt;
    return utf8FromWide(file.data());
}

#pragma once
// The main dialog's window on Windows: dialog template IDD_VANDREL of vandrel.rc as the view of
// the dialog's logic (CVandrelDlg). It runs the dialog modally with a message loop of its own,
// so that Enter and Escape are taken from the keyboard before the dialog manager sees them:
// neither presses a button nor closes the window, which closes by its close box, its system
// menu or Alt+F4 alone. It forwards the controls' notifications and WM_DEVICECHANGE to the
// logic, and paints the icon of a minimised window itself.

#include <windows.h>

#include "dialog/dialog_view.h"
#include "dialog/vandrel_dlg.h"
#include "win32_dialog_platform.h"
#include "win32_list_box.h"

class Win32Window final : private DialogView {
public:
    explicit Win32Window(HINSTANCE instance);
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window (its start-up runs before it is shown), runs it until it is closed
    // and destroyed. IDCANCEL, or -1 when the window could not be created.
    INT_PTR DoModal();

private:
    DeviceListControl& DeviceList() override { return m_deviceList; }
    std::string GetImagePathText() const override;
    void SetImagePathText(const std::string& path) override;
    void EnableControl(int id, bool enable) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int pos) override;
    void SetTitle(const std::string& title) override;
    void SetIcon() override;
    void WaitCursor(bool on) override;
    void PumpMessages() override;
    void ShowErrorBox(const std::string& text, const std::string& caption) override;
    std::optional<std::string> RunImageFileDialog() override;

    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void OnCommand(WORD id, WORD code);
    void OnPaint();
    // Enter and Escape become a key code that no control acts on.
    void PreTranslateMessage(MSG& message) const;
    // As a dialog without an owner whose template puts it at 0, 0: centred on the work area.
    void CenterWindow() const;

    HINSTANCE m_instance;
    HWND m_hwnd = nullptr;
    HICON m_hIcon;
    bool m_quiet = false;  // the program's own change of the edit box, which notifies nobody
    bool m_ending = false; // closed: the message loop ends and destroys the window
    Win32ListBox m_deviceList;
    Win32DialogPlatform m_platform;
    CVandrelDlg m_dlg{*this, m_platform};
};

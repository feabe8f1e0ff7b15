#include "win32_list_box.h"

#include "win32_text.h"

void Win32ListBox::reset()
{
    (void)SendMessageW(m_hwnd, LB_RESETCONTENT, 0, 0);
}

void Win32ListBox::add(const std::string& label, libusb_device* device)
{
    const std::wstring text = WideFromUtf8(label);
    (void)SendMessageW(m_hwnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    (void)SendMessageW(m_hwnd, LB_SETITEMDATA, static_cast<WPARAM>(count() - 1), reinterpret_cast<LPARAM>(device));
}

int Win32ListBox::count() const
{
    const LRESULT n = SendMessageW(m_hwnd, LB_GETCOUNT, 0, 0);
    return n == LB_ERR ? 0 : static_cast<int>(n);
}

libusb_device* Win32ListBox::device_at(int index) const
{
    if (index < 0 || index >= count())
        return nullptr;
    const LRESULT data = SendMessageW(m_hwnd, LB_GETITEMDATA, static_cast<WPARAM>(index), 0);
    return data == LB_ERR ? nullptr : reinterpret_cast<libusb_device*>(data);
}

void Win32ListBox::select(int index)
{
    // An index of no entry clears the selection, which LB_SETCURSEL does for -1 alone.
    if (index < 0 || index >= count())
        index = -1;
    (void)SendMessageW(m_hwnd, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int Win32ListBox::selected() const
{
    const LRESULT index = SendMessageW(m_hwnd, LB_GETCURSEL, 0, 0);
    return index == LB_ERR ? -1 : static_cast<int>(index);
}

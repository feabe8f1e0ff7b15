/*
 * Wraps a Win32 list box whose entries carry a device pointer as item data, and adds a tooltip
 * showing separate details for the entry under the pointer. Attach must come first, as the other
 * methods send messages to the window it stores. The details live in a vector parallel to the
 * entries, and reset empties both together. A window subclass watches mouse moves and changes the
 * tooltip's text when the pointer reaches another entry.
 */
#include "win32_list_box.h"

// after windows.h, which it needs
#include <commctrl.h>

#include "win32_text.h"

namespace {

constexpr UINT_PTR kSubclassId = 1;

// The tool is the whole list box; the tooltip's text changes with the entry under the pointer.
TOOLINFOW listTool(HWND listBox, LPWSTR text)
{
    // The tooltip control recognises a tool by hwnd and uId together, so adding and updating must
    // both build it here. TTF_SUBCLASS lets the tooltip see the list's mouse messages without any
    // relaying.
    TOOLINFOW tool{};
    tool.cbSize = TTTOOLINFOW_V2_SIZE; // understood by every version of the common controls
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = GetParent(listBox);
    tool.uId = reinterpret_cast<UINT_PTR>(listBox);
    tool.lpszText = text;
    return tool;
}

} // namespace

void Win32ListBox::Attach(HWND listBox)
{
    m_hwnd = listBox;
    const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(listBox, GWLP_HINSTANCE));
    m_tooltip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, GetParent(listBox), nullptr, instance, nullptr);
    // No subclass is installed in this case either, so FollowPointer never runs with a null
    // tooltip.
    if (!m_tooltip)
        return; // the list works without it
    wchar_t none[] = L"";
    TOOLINFOW tool = listTool(listBox, none);
    (void)SendMessageW(m_tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    (void)SendMessageW(m_tooltip, TTM_SETMAXTIPWIDTH, 0, 600);
    (void)SetWindowSubclass(listBox, ListProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
}

// Gets the object through the subclass data, so the Win32ListBox must outlive the window or at
// least its messages. The subclass removes itself at WM_NCDESTROY, the last message a window
// receives, and each message still goes on to the default handling.
LRESULT CALLBACK Win32ListBox::ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR self)
{
    if (message == WM_MOUSEMOVE)
        reinterpret_cast<Win32ListBox*>(self)->FollowPointer(lParam);
    else if (message == WM_NCDESTROY)
        (void)RemoveWindowSubclass(hwnd, ListProc, kSubclassId);
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

void Win32ListBox::FollowPointer(LPARAM at)
{
    const LRESULT hit = SendMessageW(m_hwnd, LB_ITEMFROMPOINT, 0, at);
    const int entry = HIWORD(hit) == 0 ? static_cast<int>(LOWORD(hit)) : -1; // HIWORD 1: outside every entry
    // Mouse moves arrive in streams; the text is sent only when the entry changes.
    if (entry == m_tipEntry)
        return;
    m_tipEntry = entry;
    // Outside the entries, or on one without details, the text is empty, and a tooltip with empty
    // text does not appear.
    std::wstring text = entry >= 0 && entry < static_cast<int>(m_details.size()) ? m_details[entry] : L"";
    TOOLINFOW tool = listTool(m_hwnd, text.data());
    (void)SendMessageW(m_tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

void Win32ListBox::set_details(int index, const std::string& details)
{
    if (index < 0)
        return;
    // Details may be set in any order. With one element stored, index 3 grows the vector to four
    // and leaves 1 and 2 empty.
    if (m_details.size() <= static_cast<std::size_t>(index))
        m_details.resize(static_cast<std::size_t>(index) + 1);
    m_details[static_cast<std::size_t>(index)] = WideFromUtf8(details);
}

void Win32ListBox::reset()
{
    (void)SendMessageW(m_hwnd, LB_RESETCONTENT, 0, 0);
    m_details.clear();
    // Forgetting the entry makes the next move over a rebuilt list fetch new text, even at the
    // same index as before.
    m_tipEntry = -1;
}

// The new entry is taken to be the last one, which holds only while the list box does not sort.
// The device pointer is stored as it is, and reset releases nothing.
void Win32ListBox::add(const std::string& label, libusb_device* device)
{
    const std::wstring text = WideFromUtf8(label);
    (void)SendMessageW(m_hwnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    (void)SendMessageW(m_hwnd, LB_SETITEMDATA, static_cast<WPARAM>(count() - 1), reinterpret_cast<LPARAM>(device));
}

int Win32ListBox::count() const
{
    const LRESULT n = SendMessageW(m_hwnd, LB_GETCOUNT, 0, 0);
    // A failed query counts as an empty list, so device_at then returns null and select clears the
    // selection.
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

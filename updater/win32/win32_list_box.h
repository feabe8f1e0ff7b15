#pragma once
// The device list over the dialog's list box (IDC_DEVICE_LIST): entries through the list box
// messages, each entry's device in its item data, and each entry's details in a tooltip that
// follows the entry under the pointer (a list box has no tooltips of its own per entry).

#include <string>
#include <vector>

#include <windows.h>

#include "dialog/dialog_view.h"

class Win32ListBox final : public DeviceListControl {
public:
    Win32ListBox() = default;
    Win32ListBox(const Win32ListBox&) = delete;
    Win32ListBox& operator=(const Win32ListBox&) = delete;

    // Takes the list box and gives it its tooltip, which ends with the list box's window.
    void Attach(HWND listBox);

    void reset() override;
    void add(const std::string& label, libusb_device* device) override;
    int count() const override;
    libusb_device* device_at(int index) const override;
    void select(int index) override;
    int selected() const override;
    void set_details(int index, const std::string& details) override;

private:
    static LRESULT CALLBACK ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                     DWORD_PTR self);
    // Shows the details of the entry under the pointer, or nothing below the last entry.
    void FollowPointer(LPARAM at);

    HWND m_hwnd = nullptr;
    HWND m_tooltip = nullptr;
    std::vector<std::wstring> m_details; // per entry
    int m_tipEntry = -1;                 // whose details the tooltip holds
};

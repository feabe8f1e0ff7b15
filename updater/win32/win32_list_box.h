#pragma once
// The device list over the dialog's list box (IDC_DEVICE_LIST): entries through the list box
// messages, each entry's device in its item data.

#include <windows.h>

#include "dialog/dialog_view.h"

class Win32ListBox final : public DeviceListControl {
public:
    void Attach(HWND listBox) { m_hwnd = listBox; }

    void reset() override;
    void add(const std::string& label, libusb_device* device) override;
    int count() const override;
    libusb_device* device_at(int index) const override;
    void select(int index) override;
    int selected() const override;

private:
    HWND m_hwnd = nullptr;
};

#pragma once
// The dialog's device list in Qt: a list widget that behaves as the Windows single-selection
// list box does, and that the dialog's logic fills and reads through DeviceListControl
// (Control()). Each entry carries its libusb_device; the entry's reference belongs to the
// device list (discovery/device_list.h), which gives it back before it drops the entry.

#include <QListWidget>

#include "dialog/dialog_view.h"

class QtListBox final : public QListWidget {
public:
    explicit QtListBox(QWidget* parent = nullptr);

    DeviceListControl& Control() { return m_control; }
    const DeviceListControl& Control() const { return m_control; }

protected:
    // Qt's single selection lets Ctrl+click, Ctrl+Space and a click below the last entry
    // clear the selection; the Windows list box does not.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;

private:
    // Kept apart from the widget: device_list_box::reset() would otherwise override
    // QAbstractItemView::reset(), which Qt calls on its own.
    class ListControl final : public DeviceListControl {
    public:
        explicit ListControl(QtListBox& list) : m_list(list) {}

        void reset() override;
        void add(const std::string& label, libusb_device* device) override;
        int count() const override;
        libusb_device* device_at(int index) const override;
        void select(int index) override;
        int selected() const override;
        void set_details(int index, const std::string& details) override;

    private:
        QtListBox& m_list;
    };

    ListControl m_control{*this};
};

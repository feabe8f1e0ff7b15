/*
 * Backs the device list with list widget items, each holding its device pointer under kDeviceRole,
 * and translates between row numbers and items. User input passes through selectionCommand, which
 * keeps an entry selected, while the program can still clear the selection through select.
 */
#include "qt/qt_list_box.h"

#include <QVariant>

namespace {

constexpr int kDeviceRole = Qt::UserRole;

} // namespace

QtListBox::QtListBox(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows must stay in the order of the add calls, because callers address entries by index.
    setSortingEnabled(false);
}

QItemSelectionModel::SelectionFlags QtListBox::selectionCommand(const QModelIndex& index, const QEvent* event) const
{
    // A click below the last entry selects nothing, and so would clear the selection.
    if (!index.isValid())
        return QItemSelectionModel::NoUpdate;
    const QItemSelectionModel::SelectionFlags command = QListWidget::selectionCommand(index, event);
    if (command & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle))
        return QItemSelectionModel::NoUpdate; // the entry stays selected
    return command;
}

void QtListBox::ListControl::reset()
{
    m_list.clear();
}

void QtListBox::ListControl::add(const std::string& label, libusb_device* device)
{
    auto* entry = new QListWidgetItem(QString::fromLatin1(label.c_str()), &m_list); // libusb's 8-bit text
    // libusb_device is an opaque type, so the pointer is stored as void* and cast back in
    // device_at.
    entry->setData(kDeviceRole, QVariant::fromValue(static_cast<void*>(device)));
}

void QtListBox::ListControl::set_details(int index, const std::string& details)
{
    if (QListWidgetItem* entry = m_list.item(index))
        entry->setToolTip(QString::fromLatin1(details.c_str()));
}

int QtListBox::ListControl::count() const
{
    return m_list.count();
}

libusb_device* QtListBox::ListControl::device_at(int index) const
{
    // item() gives null for a row out of range, so the -1 that selected() returns for no selection
    // yields a null device.
    const QListWidgetItem* entry = m_list.item(index);
    return entry ? static_cast<libusb_device*>(entry->data(kDeviceRole).value<void*>()) : nullptr;
}

void QtListBox::ListControl::select(int index)
{
    if (index < 0 || index >= m_list.count()) {
        m_list.setCurrentRow(-1);
        m_list.clearSelection();
        return;
    }
    m_list.setCurrentRow(index);
}

int QtListBox::ListControl::selected() const
{
    // Qt tracks the current item apart from the selection, so a current entry that is not selected
    // counts as none.
    const QListWidgetItem* entry = m_list.currentItem();
    return entry && entry->isSelected() ? m_list.row(entry) : -1;
}

/*
 * Maps list box calls onto QListWidget, keeping each entry's pointer in the item itself so that it
 * moves and disappears with the entry. Qt tracks the current entry apart from the selected one, so
 * reading and clearing the selection deal with both. selectionCommand filters what user input may
 * do to the selection.
 */
#include "ui/list_box.h"

#include <QVariant>

namespace {

constexpr int kItemDataRole = Qt::UserRole;

} // namespace

CListBox::CListBox(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
}

void CListBox::ResetContent()
{
    clear();
}

// With sorting off the new entry is always last, so its index is count() - 1.
int CListBox::AddString(const QString& label)
{
    addItem(label);
    return count() - 1;
}

int CListBox::GetCount() const
{
    return count();
}

int CListBox::SetItemDataPtr(int index, void* itemData)
{
    QListWidgetItem* entry = item(index);
    if (!entry)
        return LB_ERR;
    entry->setData(kItemDataRole, QVariant::fromValue(itemData));
    return 0;
}

void* CListBox::GetItemDataPtr(int index) const
{
    const QListWidgetItem* entry = item(index);
    // An entry whose data was never set holds an invalid QVariant, which converts to nullptr.
    return entry ? entry->data(kItemDataRole).value<void*>() : nullptr;
}

int CListBox::GetCurSel() const
{
    const QListWidgetItem* entry = currentItem();
    // An entry can be current, holding the keyboard focus, without being selected; that counts as
    // no selection.
    return entry && entry->isSelected() ? row(entry) : LB_ERR;
}

int CListBox::SetCurSel(int index)
{
    if (index < 0 || index >= count()) {
        setCurrentRow(-1);
        clearSelection();
        return LB_ERR;
    }
    setCurrentRow(index);
    return index;
}

QItemSelectionModel::SelectionFlags CListBox::selectionCommand(const QModelIndex& index, const QEvent* event) const
{
    // A click below the last entry selects nothing, and so would clear the selection.
    if (!index.isValid())
        return QItemSelectionModel::NoUpdate;
    const QItemSelectionModel::SelectionFlags command = QListWidget::selectionCommand(index, event);
    // Tests single bits because the command may also carry row or column flags. Ctrl+click on the
    // selected entry asks for Deselect and is dropped here.
    if (command & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle))
        return QItemSelectionModel::NoUpdate; // the entry stays selected
    return command;
}

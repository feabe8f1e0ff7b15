#pragma once
// Stands in for the Windows list box: a single-selection, unsorted list of text entries,
// each of which carries one pointer of item data. Indices count from 0; -1 (LB_ERR) answers
// an index that names no entry. As in the Windows control, the user can move the selection
// but never clear it: only the program does that (SetCurSel(-1), ResetContent()).

#include <QListWidget>

class CListBox : public QListWidget {
public:
    static constexpr int LB_ERR = -1;

    explicit CListBox(QWidget* parent = nullptr);

    // Removes every entry. The item data is only forgotten: whoever stored it frees it.
    void ResetContent();
    // Appends an entry with no item data; returns its index.
    int AddString(const QString& label);
    int GetCount() const;
    // LB_ERR for an index out of range, else 0.
    int SetItemDataPtr(int index, void* itemData);
    // nullptr for an index out of range or an entry without data.
    void* GetItemDataPtr(int index) const;
    // The selected entry, or LB_ERR when none is.
    int GetCurSel() const;
    // Selects the entry; -1 clears the selection. Returns index, or LB_ERR for -1 and for an
    // index out of range (which also clears the selection).
    int SetCurSel(int index);

protected:
    // Qt's single selection lets Ctrl+click, Ctrl+Space and a click below the last entry
    // clear the selection.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
};

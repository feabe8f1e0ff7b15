#pragma once
// The main dialog's window in Qt: the controls of the dialog template, laid out in dialog
// units, as the view of the dialog's logic (CVandrelDlg). It forwards the user's actions and
// the window's life to the logic, and adds what only a window does: painting the icon of a
// minimised window, and keeping Enter and Escape from pressing a button or closing it.
//
// Its controls are named for tests and tools: "deviceList", "progress", "imagePath",
// "loadImage" and "updateFirmware".

#include <QDialog>
#include <QIcon>

#include "dialog/dialog_view.h"
#include "dialog/vandrel_dlg.h"
#include "qt/qt_dialog_platform.h"

class CProgressCtrl;
class QtListBox;
class QLineEdit;
class QPushButton;

class QtWindow final : public QDialog, private DialogView {
    Q_OBJECT

public:
    // Builds the controls, then runs the dialog's start-up (OnInitDialog).
    explicit QtWindow(QWidget* parent = nullptr);
    // Runs the dialog's tear-down (OnDestroy) while the controls still exist.
    ~QtWindow() override;

    CVandrelDlg& Dlg() { return m_dlg; }

protected:
    void paintEvent(QPaintEvent* event) override { OnPaint(event); }
    bool eventFilter(QObject* watched, QEvent* event) override { return PreTranslateMessage(watched, event); }

private:
    DeviceListControl& DeviceList() override;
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

    void CreateControls();
    // Dialog units of the template to pixels of the dialog's font.
    QRect MapDialogRect(int x, int y, int width, int height) const;
    QWidget* GetDlgItem(int id) const;
    void OnPaint(QPaintEvent* event);
    bool PreTranslateMessage(QObject* watched, QEvent* event);

    QIcon m_hIcon;
    QtListBox* m_deviceList = nullptr;
    CProgressCtrl* m_progress = nullptr;
    QLineEdit* m_imagePathEdit = nullptr;
    QPushButton* m_loadImageButton = nullptr;
    QPushButton* m_updateFirmwareButton = nullptr;
    QtDialogPlatform m_platform;
    CVandrelDlg m_dlg{*this, m_platform};
};

/*
 * Connects the dialog's Qt widgets to its logic in both directions. User actions go from the
 * controls through signals into m_dlg, and m_dlg answers through the DialogView overrides, which
 * change the controls or open modal boxes. The controls must exist before m_dlg starts up and
 * until it has torn down, so the constructor and destructor fix that order. An application-wide
 * event filter withholds a few keys from the window's own widgets.
 */
#include "qt/qt_window.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>

#include "qt/qt_file_name_bytes.h"
#include "qt/qt_list_box.h"
#include "qt/qt_progress_ctrl.h"
#include "qt/qt_wait_cursor.h"

namespace {

constexpr int kIconSize = 32; // the system's icon size for a minimised window

} // namespace

// m_dlg receives this view as a member, before the body runs and while the control pointers are
// still null. The body therefore creates the controls first and calls OnInitDialog only once they
// exist and are connected.
QtWindow::QtWindow(QWidget* parent) : QDialog(parent), m_hIcon(QStringLiteral(":/icons/vandrel-16.png"))
{
    CreateControls();

    connect(m_loadImageButton, &QPushButton::clicked, this, [this] { m_dlg.OnLoadImage(); });
    connect(m_updateFirmwareButton, &QPushButton::clicked, this, [this] { m_dlg.OnUpdateFirmware(); });
    connect(m_imagePathEdit, &QLineEdit::textChanged, this, [this] { m_dlg.OnImagePathChange(); });
    QCoreApplication::instance()->installEventFilter(this); // sees keys before the controls do

    m_dlg.OnInitDialog();
    m_deviceList->setFocus(); // the first control in tab order
}

QtWindow::~QtWindow()
{
    // This body runs before m_dlg is destroyed and before the QWidget base deletes the child
    // controls, so calls back into the view still find both.
    m_dlg.OnDestroy();
}

void QtWindow::CreateControls()
{
    setWindowTitle(QStringLiteral("Vandrel"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Must come before the first MapDialogRect, which measures the window's current font.
    setFont(QFont(QStringLiteral("Courier New"), 10));

    // Each control is a child of this window, which deletes it; the member pointers own nothing.
    m_deviceList = new QtListBox(this);
    m_deviceList->setObjectName(QStringLiteral("deviceList"));
    m_deviceList->setGeometry(MapDialogRect(7, 7, 165, 64));

    m_progress = new CProgressCtrl(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setGeometry(MapDialogRect(7, 90, 270, 16));

    m_imagePathEdit = new QLineEdit(this);
    m_imagePathEdit->setObjectName(QStringLiteral("imagePath"));
    m_imagePathEdit->setGeometry(MapDialogRect(7, 74, 270, 13));

    m_loadImageButton = new QPushButton(tr("Load Image"), this);
    m_loadImageButton->setObjectName(QStringLiteral("loadImage"));
    m_loadImageButton->setGeometry(MapDialogRect(282, 74, 71, 14));

    m_updateFirmwareButton = new QPushButton(tr("Update Firmware"), this);
    m_updateFirmwareButton->setObjectName(QStringLiteral("updateFirmware"));
    m_updateFirmwareButton->setGeometry(MapDialogRect(282, 91, 71, 14));

    // The template has no default button: Enter must not press either of them.
    for (QPushButton* button : {m_loadImageButton, m_updateFirmwareButton}) {
        // Qt turns autoDefault on for push buttons inside a QDialog, which would make the focused
        // one the default.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    setTabOrder(m_deviceList, m_imagePathEdit);
    setTabOrder(m_imagePathEdit, m_loadImageButton);
    setTabOrder(m_loadImageButton, m_updateFirmwareButton);

    setFixedSize(MapDialogRect(0, 0, 360, 113).size());
}

// Products are divided last and truncated. With base units of 8 by 16 pixels, the rectangle (7,
// 74, 270, 13) becomes (14, 148, 540, 26).
QRect QtWindow::MapDialogRect(int x, int y, int width, int height) const
{
    // Dialog base units as Windows takes them from the dialog font: the average width of
    // the 52 Latin letters, rounded, and the font's height.
    const QFontMetrics metrics(font());
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing by 26 gives twice the average width; adding 1 and halving rounds it. A total of 390
    // gives 15, then 8, for an average of 7.5.
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    return {x * baseX / 4, y * baseY / 8, width * baseX / 4, height * baseY / 8};
}

// An id that names no control gives nullptr, which EnableControl relies on to ignore it.
QWidget* QtWindow::GetDlgItem(int id) const
{
    switch (id) {
    case IDC_DEVICE_LIST: return m_deviceList;
    case IDC_PROGRESS: return m_progress;
    case IDC_IMAGE_PATH: return m_imagePathEdit;
    case IDC_LOAD_IMAGE: return m_loadImageButton;
    case IDC_UPDATE_FIRMWARE: return m_updateFirmwareButton;
    default: return nullptr;
    }
}

DeviceListControl& QtWindow::DeviceList()
{
    return m_deviceList->Control();
}

// The path goes through fileNameBytes here and fileNameText in SetImagePathText, not through the
// UTF-8 conversion used for titles and messages.
std::string QtWindow::GetImagePathText() const
{
    return fileNameBytes(m_imagePathEdit->text()).toStdString();
}

void QtWindow::SetImagePathText(const std::string& path)
{
    // textChanged also fires for changes made by code. Without the blocker, a path set by the
    // logic would come back to it through OnImagePathChange.
    const QSignalBlocker quiet{m_imagePathEdit};
    m_imagePathEdit->setText(fileNameText(QByteArray::fromStdString(path)));
}

void QtWindow::EnableControl(int id, bool enable)
{
    if (QWidget* control = GetDlgItem(id))
        control->setEnabled(enable);
}

void QtWindow::SetProgressRange(int low, int high)
{
    m_progress->SetRange32(low, high);
}

void QtWindow::SetProgressPos(int pos)
{
    (void)m_progress->SetPos(pos);
}

void QtWindow::SetTitle(const std::string& title)
{
    setWindowTitle(QString::fromStdString(title));
}

void QtWindow::SetIcon()
{
    setWindowIcon(m_hIcon);
}

void QtWindow::WaitCursor(bool on)
{
    DoWaitCursor(on ? 1 : -1);
}

// AllEvents includes user input, so a click or an edit can call into m_dlg before this returns.
// Pending repaints, such as those of the progress bar, are delivered here too.
void QtWindow::PumpMessages()
{
    // Without WaitForMoreEvents the loop dispatches what is waiting and returns.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Blocks until the box is closed. exec() runs an event loop that waits for input, which ends a
// busy pointer, so a caller that still needs one must turn it on again.
void QtWindow::ShowErrorBox(const std::string& text, const std::string& caption)
{
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok, this);
    (void)box.exec();
}

std::optional<std::string> QtWindow::RunImageFileDialog()
{
    QFileDialog dialog(this, QString(), QString(), tr("inc files (*.inc);;All files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile); // a name that does not exist yet is accepted too
    // Completes a new name typed without an extension: "image" becomes "image.inc".
    dialog.setDefaultSuffix(QStringLiteral("inc"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return fileNameBytes(dialog.selectedFiles().front()).toStdString();
}

void QtWindow::OnPaint(QPaintEvent* event)
{
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    // The added 1 puts an odd spare pixel before the icon: a width of 160 gives x = 64, and 161
    // gives 65.
    m_hIcon.paint(&painter, (width() - kIconSize + 1) / 2, (height() - kIconSize + 1) / 2, kIconSize, kIconSize);
}

// Returning true swallows the event; false lets it continue to its receiver.
bool QtWindow::PreTranslateMessage(QObject* watched, QEvent* event)
{
    // Enter and Escape reach no control of this window, so neither presses a button nor
    // closes the window. The windows it opens (file dialog, message box) keep theirs.
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* widget = qobject_cast<QWidget*>(watched);
    // window() gives the nearest top-level widget, so controls inside a child dialog answer with
    // that dialog and their keys pass.
    if (!widget || widget->window() != this)
        return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Key_Return is the main key and Key_Enter the keypad's.
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

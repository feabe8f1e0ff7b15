#include "ui/vandrel_dlg.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>

#include <libusb.h>

#include "dfu/dfu_requests.h"
#include "dfu/dialog_services.h"
#include "dfu/image_download.h"
#include "dfu/update_sequence.h"
#include "discovery/dfu_interfaces.h"
#include "ui/list_box.h"
#include "ui/progress_ctrl.h"
#include "ui/wait_cursor.h"

namespace {

constexpr int kDfuRequestTimeoutMs = 5000;

} // namespace

// What the update engine calls on the dialog, for the length of one engine call.
class CVandrelDlg::EngineServices final : public dialog_services {
public:
    explicit EngineServices(CVandrelDlg& dialog) : m_dialog(dialog) {}

    void wait_cursor(bool on) override { DoWaitCursor(on ? 1 : -1); }
    void enable_control(int id, bool enable) override
    {
        if (QWidget* control = m_dialog.GetDlgItem(id))
            control->setEnabled(enable);
    }
    void set_progress_range(int low, int high) override { m_dialog.m_progress->SetRange32(low, high); }
    void set_progress_pos(int pos) override { (void)m_dialog.m_progress->SetPos(pos); }
    void pump_messages() override { m_dialog.PumpMessages(); }
    void show_error(const char* text, int status) override { m_dialog.ShowError(text, status); }
    std::string take_image_path() override
    {
        (void)m_dialog.UpdateData(true);
        return QFile::encodeName(m_dialog.m_imagePath).toStdString();
    }
    void set_pending_device(int bus, int port) override
    {
        m_dialog.m_pendingBus = bus;
        m_dialog.m_pendingPort = port;
    }
    void pause(int milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

private:
    CVandrelDlg& m_dialog;
};

CVandrelDlg::CVandrelDlg(QWidget* parent) : QDialog(parent)
{
    CreateControls();

    connect(m_updateFirmwareButton, &QPushButton::clicked, this, &CVandrelDlg::OnUpdateFirmware);
    connect(m_imagePathEdit, &QLineEdit::textChanged, this, &CVandrelDlg::OnImagePathChange);

    OnInitDialog();
}

CVandrelDlg::~CVandrelDlg() = default;

void CVandrelDlg::CreateControls()
{
    setWindowTitle(QStringLiteral("Vandrel"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(QFont(QStringLiteral("Courier New"), 10));

    m_deviceList = new CListBox(this);
    m_deviceList->setObjectName(QStringLiteral("1000"));
    m_deviceList->setGeometry(MapDialogRect(7, 7, 165, 64));

    m_progress = new CProgressCtrl(this);
    m_progress->setObjectName(QStringLiteral("1001"));
    m_progress->setGeometry(MapDialogRect(7, 90, 270, 16));

    m_imagePathEdit = new QLineEdit(this);
    m_imagePathEdit->setObjectName(QStringLiteral("1002"));
    m_imagePathEdit->setGeometry(MapDialogRect(7, 74, 270, 13));

    m_loadImageButton = new QPushButton(tr("Load Image"), this);
    m_loadImageButton->setObjectName(QStringLiteral("1003"));
    m_loadImageButton->setGeometry(MapDialogRect(282, 74, 71, 14));

    m_updateFirmwareButton = new QPushButton(tr("Update Firmware"), this);
    m_updateFirmwareButton->setObjectName(QStringLiteral("1004"));
    m_updateFirmwareButton->setGeometry(MapDialogRect(282, 91, 71, 14));

    // The template has no default button: Enter must not press either of them.
    for (QPushButton* button : {m_loadImageButton, m_updateFirmwareButton}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    setTabOrder(m_deviceList, m_imagePathEdit);
    setTabOrder(m_imagePathEdit, m_loadImageButton);
    setTabOrder(m_loadImageButton, m_updateFirmwareButton);

    setFixedSize(MapDialogRect(0, 0, 360, 113).size());
}

QRect CVandrelDlg::MapDialogRect(int x, int y, int width, int height) const
{
    // Dialog base units as Windows takes them from the dialog font: the average width of
    // the 52 Latin letters, rounded, and the font's height.
    const QFontMetrics metrics(font());
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    return {x * baseX / 4, y * baseY / 8, width * baseX / 4, height * baseY / 8};
}

void CVandrelDlg::OnInitDialog()
{
    (void)UpdateData(false);
    dfu_init(kDfuRequestTimeoutMs);
    (void)UpdateData(false);
    (void)UpdateData(true);
    RefreshUpdateButton();
    m_deviceList->setFocus();
}

int CVandrelDlg::UpdateDevice(libusb_device* device)
{
    EngineServices services{*this};
    return update_device(services, device);
}

int CVandrelDlg::DownloadImage(const QString& path, const dfu_interface& dif, int transferSize)
{
    EngineServices services{*this};
    return download_image(services, QFile::encodeName(path).constData(), dif, transferSize);
}

QWidget* CVandrelDlg::GetDlgItem(int id) const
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

void CVandrelDlg::RefreshUpdateButton()
{
    m_updateFirmwareButton->setEnabled(m_deviceList->GetCurSel() != CListBox::LB_ERR && !m_imagePath.isEmpty());
}

bool CVandrelDlg::UpdateData(bool saveAndValidate)
{
    const QSignalBlocker quiet{m_imagePathEdit};
    if (saveAndValidate)
        m_imagePath = m_imagePathEdit->text();
    else
        m_imagePathEdit->setText(m_imagePath);
    return true;
}

void CVandrelDlg::PumpMessages()
{
    // Without WaitForMoreEvents the loop dispatches what is waiting and returns.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void CVandrelDlg::ShowError(const char* text, int status)
{
    if (status == 0)
        status = errno;
    QMessageBox box(QMessageBox::Critical, tr("ERROR"), QString::asprintf("%s, Status=%d", text ? text : "", status),
                    QMessageBox::Ok, this);
    (void)box.exec();
}

void CVandrelDlg::OnUpdateFirmware()
{
    // The download enables this button whatever is selected, and a list rebuilt during it
    // may be empty: such a click reaches no device.
    const int selected = m_deviceList->GetCurSel();
    auto* device = static_cast<libusb_device*>(m_deviceList->GetItemDataPtr(selected));
    if (!device) {
        RefreshUpdateButton();
        return;
    }
    DoWaitCursor(1);
    (void)UpdateDevice(device); // results are not shown; the download shows its own error box
}

void CVandrelDlg::OnImagePathChange()
{
    (void)UpdateData(true);
    RefreshUpdateButton();
}

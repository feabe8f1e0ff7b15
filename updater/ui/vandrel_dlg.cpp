#include "ui/vandrel_dlg.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>

#include <libusb.h>

#include "dfu/dfu_requests.h"
#include "dfu/dialog_services.h"
#include "dfu/image_download.h"
#include "dfu/update_sequence.h"
#include "discovery/device_list.h"
#include "discovery/dfu_interfaces.h"
#include "platform/device_notification.h"
#include "platform/file_name_bytes.h"
#include "platform/private_profile.h"
#include "platform/settings_location.h"
#include "platform/usb_hotplug_monitor.h"
#include "platform/version_block.h"
#include "ui/list_box.h"
#include "ui/progress_ctrl.h"
#include "ui/wait_cursor.h"

namespace {

constexpr int kDfuRequestTimeoutMs = 5000;
constexpr int kIconSize = 32; // the system's icon size for a minimised window
constexpr char kSettingsSection[] = "GENERAL";
constexpr char kImagePathKey[] = "FILENAME";

} // namespace

// What the update engine calls on the dialog, for the length of one engine call.
class CVandrelDlg::EngineServices final : public dialog_services {
public:
    explicit EngineServices(CVandrelDlg& dialog) : m_dialog(dialog) {}

    void wait_cursor(bool on) override { DoWaitCursor(on ? 1 : -1); }
    void enable_control(dialog_control control, bool enable) override
    {
        m_dialog.GetDlgItem(control == dialog_control::load_image ? IDC_LOAD_IMAGE : IDC_UPDATE_FIRMWARE)
            ->setEnabled(enable);
    }
    void set_progress_range(int low, int high) override { m_dialog.m_progress->SetRange32(low, high); }
    void set_progress_pos(int pos) override { (void)m_dialog.m_progress->SetPos(pos); }
    void pump_messages() override { m_dialog.PumpMessages(); }
    void show_error(const char* text, int status) override { m_dialog.ShowError(text, status); }
    std::string take_image_path() override
    {
        (void)m_dialog.UpdateData(true);
        return fileNameBytes(m_dialog.m_imagePath).toStdString();
    }
    void set_pending_device(int bus, const usb_port_path& port) override
    {
        m_dialog.m_pendingBus = bus;
        m_dialog.m_pendingPort = port;
    }
    void pause(int milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
    long long milliseconds_now() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

private:
    CVandrelDlg& m_dialog;
};

// The dialog's list box as the device list sees it.
class CVandrelDlg::DeviceListBox final : public device_list_box {
public:
    explicit DeviceListBox(CListBox& list) : m_list(list) {}

    void reset() override { m_list.ResetContent(); }
    void add(const std::string& label, libusb_device* device) override
    {
        m_list.AddString(QString::fromLatin1(label.c_str())); // libusb's 8-bit text, '?' for the rest
        m_list.SetItemDataPtr(m_list.GetCount() - 1, device);
    }
    int count() const override { return m_list.GetCount(); }
    libusb_device* device_at(int index) const override
    {
        return static_cast<libusb_device*>(m_list.GetItemDataPtr(index));
    }
    void select(int index) override { (void)m_list.SetCurSel(index); }

private:
    CListBox& m_list;
};

CVandrelDlg::CVandrelDlg(QWidget* parent) : QDialog(parent), m_hIcon(QStringLiteral(":/icons/vandrel-16.png"))
{
    CreateControls();

    connect(m_loadImageButton, &QPushButton::clicked, this, &CVandrelDlg::OnLoadImage);
    connect(m_updateFirmwareButton, &QPushButton::clicked, this, &CVandrelDlg::OnUpdateFirmware);
    connect(m_imagePathEdit, &QLineEdit::textChanged, this, &CVandrelDlg::OnImagePathChange);
    QCoreApplication::instance()->installEventFilter(this); // sees keys before the controls do

    OnInitDialog();
}

CVandrelDlg::~CVandrelDlg()
{
    OnDestroy();
}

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
    setWindowIcon(m_hIcon);
    MakeIniPath();
    if (const int r = libusb_init(&m_usbContext); r != 0) {
        m_usbContext = nullptr; // never used: the list stays empty and nothing is updated
        ShowError("Cannot initialize libusb", r);
    }
    SetTitleFromVersion();
    (void)RegisterForDeviceNotification(); // reports its own failure
    RefreshDeviceList();
    dfu_init(kDfuRequestTimeoutMs);
    m_imagePath = ReadIniString(kSettingsSection, kImagePathKey, "");
    (void)UpdateData(false);
    (void)UpdateData(true);
    RefreshUpdateButton();
    m_deviceList->setFocus();
}

void CVandrelDlg::OnDestroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    (void)UpdateData(true);
    (void)writeProfileString(kSettingsSection, kImagePathKey, fileNameBytes(m_imagePath), m_iniPath); // unreported
    DeviceListBox list{*m_deviceList};
    clear_device_list(list);
    if (m_hDeviceNotify) {
        delete m_hDeviceNotify; // deregisters before the context goes
        m_hDeviceNotify = nullptr;
    }
    if (m_usbContext) {
        libusb_exit(m_usbContext);
        m_usbContext = nullptr;
    }
}

void CVandrelDlg::MakeIniPath()
{
    m_iniPath = settingsFilePath(QCoreApplication::applicationFilePath());
}

QString CVandrelDlg::ReadIniString(const char* section, const char* key, const char* fallback) const
{
    return fileNameText(readProfileString(section, key, fallback, m_iniPath)); // the only value is a path
}

void CVandrelDlg::SetTitleFromVersion()
{
    QFile resource(QStringLiteral(":/vandrel.version"));
    if (!resource.open(QIODevice::ReadOnly)) {
        setWindowTitle(QString());
        return;
    }
    const VersionBlock block = VersionBlock::parse(resource.readAll().toStdString());
    setWindowTitle(QString::fromStdString(titleFromVersion(&block)));
}

bool CVandrelDlg::RegisterForDeviceNotification()
{
    // Without a libusb context there is nothing to be told about, and its failure has been
    // reported already.
    if (!m_usbContext)
        return false;
    auto monitor = std::make_unique<UsbHotplugMonitor>(m_usbContext);
    if (const int r = monitor->start(); r < 0) {
        ShowError("Error registering for device notification", r);
        return false;
    }
    // Queued: libusb's callbacks run inside its event handling, where no request may be made.
    connect(monitor.get(), &UsbHotplugMonitor::deviceArrived, this,
            [this] { NotifyDeviceChange(DBT_DEVICEARRIVAL); }, Qt::QueuedConnection);
    connect(monitor.get(), &UsbHotplugMonitor::deviceRemoved, this,
            [this] { NotifyDeviceChange(DBT_DEVICEREMOVECOMPLETE); }, Qt::QueuedConnection);
    monitor->setParent(this);
    m_hDeviceNotify = monitor.release(); // owned by the dialog from now on
    return true;
}

void CVandrelDlg::NotifyDeviceChange(unsigned event)
{
    DEV_BROADCAST_DEVICEINTERFACE_A record{};
    record.dbcc_size = sizeof record;
    record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record.dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;
    (void)OnDeviceChange(event, reinterpret_cast<std::uintptr_t>(&record));
}

bool CVandrelDlg::OnDeviceChange(unsigned event, std::uintptr_t notification)
{
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(notification);
    if ((event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) || !header ||
        header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return true;
    RefreshDeviceList();
    if (m_pendingBus == -1)
        return true;
    // The count is read anew for every entry: the update below pumps messages, and a
    // nested notification may rebuild the list.
    for (int i = 0; i < m_deviceList->GetCount(); ++i) {
        auto* device = static_cast<libusb_device*>(m_deviceList->GetItemDataPtr(i));
        if (is_device_at(device, m_pendingBus, m_pendingPort)) {
            (void)m_deviceList->SetCurSel(i);
            (void)UpdateDevice(device); // reports nothing here
            m_pendingBus = -1;          // resumed once, whatever the update did
            break;
        }
    }
    return true;
}

int CVandrelDlg::RefreshDeviceList()
{
    DeviceListBox list{*m_deviceList};
    (void)refresh_device_list(m_usbContext, list);
    (void)UpdateData(true);
    RefreshUpdateButton();
    return 0;
}

void CVandrelDlg::OnPaint(QPaintEvent* event)
{
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    m_hIcon.paint(&painter, (width() - kIconSize + 1) / 2, (height() - kIconSize + 1) / 2, kIconSize, kIconSize);
}

bool CVandrelDlg::PreTranslateMessage(QObject* watched, QEvent* event)
{
    // Enter and Escape reach no control of this window, so neither presses a button nor
    // closes the window. The windows it opens (file dialog, message box) keep theirs.
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this)
        return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

void CVandrelDlg::OnLoadImage()
{
    QFileDialog dialog(this, QString(), QString(), tr("inc files (*.inc);;All files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile); // a name that does not exist yet is accepted too
    dialog.setDefaultSuffix(QStringLiteral("inc"));
    DoWaitCursor(1);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    m_imagePath = dialog.selectedFiles().front();
    (void)UpdateData(false);
    (void)UpdateData(true);
    RefreshUpdateButton();
}

int CVandrelDlg::UpdateDevice(libusb_device* device)
{
    EngineServices services{*this};
    return update_device(services, device);
}

int CVandrelDlg::DownloadImage(const QString& path, const dfu_interface& dif, int transferSize)
{
    EngineServices services{*this};
    return download_image(services, fileNameBytes(path).constData(), dif, transferSize);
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

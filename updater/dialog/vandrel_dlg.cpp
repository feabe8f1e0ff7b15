#include "dialog/vandrel_dlg.h"

#include <cerrno>
#include <optional>
#include <utility>

#include <libusb.h>

#include "dfu/dfu_requests.h"
#include "dfu/dialog_services.h"
#include "dfu/image_download.h"
#include "dfu/update_sequence.h"
#include "discovery/device_list.h"

namespace {

constexpr int kDfuRequestTimeoutMs = 5000;
constexpr char kSettingsSection[] = "GENERAL";
constexpr char kImagePathKey[] = "FILENAME";
constexpr char kErrorCaption[] = "ERROR";

} // namespace

// What the update engine calls on the dialog, for the length of one engine call.
class CVandrelDlg::EngineServices final : public dialog_services {
public:
    explicit EngineServices(CVandrelDlg& dialog) : m_dialog(dialog) {}

    void wait_cursor(bool on) override { m_dialog.m_view.WaitCursor(on); }
    void enable_control(dialog_control control, bool enable) override
    {
        m_dialog.m_view.EnableControl(control == dialog_control::load_image ? IDC_LOAD_IMAGE : IDC_UPDATE_FIRMWARE,
                                      enable);
    }
    void set_progress_range(int low, int high) override { m_dialog.m_view.SetProgressRange(low, high); }
    void set_progress_pos(int pos) override { m_dialog.m_view.SetProgressPos(pos); }
    void pump_messages() override { m_dialog.PumpMessages(); }
    void show_error(const char* text, int status) override { m_dialog.ShowError(text, status); }
    std::string take_image_path() override
    {
        (void)m_dialog.UpdateData(true);
        return m_dialog.m_imagePath;
    }
    void set_pending_device(int bus, const usb_port_path& port) override
    {
        m_dialog.m_pendingBus = bus;
        m_dialog.m_pendingPort = port;
    }

private:
    CVandrelDlg& m_dialog;
};

CVandrelDlg::CVandrelDlg(DialogView& view, DialogPlatform& platform) : m_view(view), m_platform(platform)
{
}

void CVandrelDlg::OnInitDialog()
{
    (void)UpdateData(false);
    m_view.SetIcon();
    MakeIniPath();
    libusb_context* context = nullptr;
    if (const int r = libusb_init(&context); r != 0)
        ShowError("Cannot initialize libusb", r); // no context: the list stays empty, nothing is updated
    else
        m_usbContext.reset(context);
    SetTitleFromVersion();
    (void)RegisterForDeviceNotification(); // reports its own failure
    (void)RefreshDeviceList();
    dfu_init(kDfuRequestTimeoutMs);
    m_imagePath = ReadIniString(kSettingsSection, kImagePathKey, "");
    (void)UpdateData(false);
    (void)UpdateData(true);
    RefreshUpdateButton();
}

void CVandrelDlg::OnDestroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    (void)UpdateData(true);
    (void)m_platform.WriteProfileString(kSettingsSection, kImagePathKey, m_imagePath, m_iniPath); // unreported
    clear_device_list(m_view.DeviceList());
    m_hDeviceNotify.reset();
    m_usbContext.reset();
}

void CVandrelDlg::MakeIniPath()
{
    m_iniPath = m_platform.SettingsFilePath();
}

std::string CVandrelDlg::ReadIniString(const char* section, const char* key, const char* fallback) const
{
    return m_platform.ReadProfileString(section, key, fallback, m_iniPath);
}

void CVandrelDlg::SetTitleFromVersion()
{
    m_view.SetTitle(m_platform.TitleFromVersionBlock());
}

bool CVandrelDlg::RegisterForDeviceNotification()
{
    // Without a libusb context there is nothing to be told about, and its failure has been
    // reported already.
    if (!m_usbContext)
        return false;
    std::unique_ptr<DeviceNotification> registration;
    const int r = m_platform.RegisterForDeviceNotification(
        m_usbContext.get(), [this](DeviceChange change) { OnDeviceChange(change); }, registration);
    if (r < 0 || !registration) {
        ShowError("Error registering for device notification", r);
        return false;
    }
    m_hDeviceNotify = std::move(registration);
    return true;
}

void CVandrelDlg::OnDeviceChange(DeviceChange)
{
    (void)RefreshDeviceList();
    if (m_pendingBus == -1)
        return;
    DeviceListControl& list = m_view.DeviceList();
    const int entry = find_entry_at(list, m_pendingBus, m_pendingPort);
    if (entry < 0)
        return;
    list.select(entry);
    (void)UpdateDevice(list.device_at(entry)); // reports nothing here
    m_pendingBus = -1;                         // resumed once, whatever the update did
}

int CVandrelDlg::RefreshDeviceList()
{
    (void)refresh_device_list(m_usbContext.get(), m_view.DeviceList());
    (void)UpdateData(true);
    RefreshUpdateButton();
    return 0;
}

void CVandrelDlg::OnLoadImage()
{
    m_view.WaitCursor(true);
    std::optional<std::string> chosen = m_view.RunImageFileDialog();
    if (!chosen)
        return;
    m_imagePath = std::move(*chosen);
    (void)UpdateData(false);
    (void)UpdateData(true);
    RefreshUpdateButton();
}

int CVandrelDlg::UpdateDevice(libusb_device* device)
{
    EngineServices services{*this};
    return update_device(services, device);
}

int CVandrelDlg::DownloadImage(const std::string& path, const dfu_interface& dif, int transferSize)
{
    EngineServices services{*this};
    return download_image(services, path.c_str(), dif, transferSize);
}

void CVandrelDlg::RefreshUpdateButton()
{
    m_view.EnableControl(IDC_UPDATE_FIRMWARE, m_view.DeviceList().selected() != -1 && !m_imagePath.empty());
}

bool CVandrelDlg::UpdateData(bool saveAndValidate)
{
    if (saveAndValidate)
        m_imagePath = m_view.GetImagePathText();
    else
        m_view.SetImagePathText(m_imagePath);
    return true;
}

void CVandrelDlg::PumpMessages()
{
    m_view.PumpMessages();
}

void CVandrelDlg::ShowError(const char* text, int status)
{
    if (status == 0)
        status = errno;
    m_view.ShowErrorBox(std::string(text ? text : "") + ", Status=" + std::to_string(status), kErrorCaption);
}

void CVandrelDlg::OnUpdateFirmware()
{
    // The download enables this button whatever is selected, and a list rebuilt during it
    // may be empty: such a click reaches no device.
    DeviceListControl& list = m_view.DeviceList();
    libusb_device* device = list.device_at(list.selected());
    if (!device) {
        RefreshUpdateButton();
        return;
    }
    m_view.WaitCursor(true);
    // A full bar means that the device confirmed an image: one left from the last update
    // must not say so while this one waits for a device to come back.
    m_view.SetProgressPos(0);
    (void)UpdateDevice(device); // results are not shown; the download shows its own error box
}

void CVandrelDlg::OnImagePathChange()
{
    (void)UpdateData(true);
    RefreshUpdateButton();
}

#pragma once
// The main dialog: the list of DFU devices, the image path, the progress bar and the two
// buttons, with the window operations that the update engine and the device list use.

#include <cstdint>

#include <QDialog>
#include <QIcon>
#include <QString>

#include "discovery/port_path.h"

// Control identifiers of the dialog template.
constexpr int IDC_DEVICE_LIST = 1000;
constexpr int IDC_PROGRESS = 1001;
constexpr int IDC_IMAGE_PATH = 1002;
constexpr int IDC_LOAD_IMAGE = 1003;
constexpr int IDC_UPDATE_FIRMWARE = 1004;

class CListBox;
class CProgressCtrl;
class QLineEdit;
class QPushButton;
class UsbHotplugMonitor;
struct dfu_interface;
struct libusb_context;
struct libusb_device;

class CVandrelDlg : public QDialog {
    Q_OBJECT

public:
    explicit CVandrelDlg(QWidget* parent = nullptr);
    ~CVandrelDlg() override;

    // Rebuilds the device list from a fresh enumeration, selects its first entry and applies
    // the enabling rule of "Update Firmware". Always 0.
    int RefreshDeviceList();
    // A device arrived or left: event is DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE and
    // notification the address of the record's DEV_BROADCAST_HDR; other notifications are
    // ignored. Rebuilds the list and resumes the update of an awaited device. Always true.
    bool OnDeviceChange(unsigned event, std::uintptr_t notification);
    // Updates one device: detaches it when it runs its application, downloads the image
    // from the edit box when it is in DFU mode and idle. The result is never shown.
    int UpdateDevice(libusb_device* device);
    // Sends the image file at path through dif (open, interface claimed) in blocks of
    // transferSize bytes, 1 to 65535. Shows "Input file open failed" when the file cannot
    // be used. The results are those of download_image().
    int DownloadImage(const QString& path, const dfu_interface& dif, int transferSize);

    // The control with a template identifier (1000 to 1004), or nullptr.
    QWidget* GetDlgItem(int id) const;
    // "Update Firmware" is enabled exactly when an entry is selected and the path is set.
    void RefreshUpdateButton();
    // Edit box exchange: true copies the edit box into the image path, false the other
    // way. Notifications of the controls are dropped while it runs. Always true.
    bool UpdateData(bool saveAndValidate = true);
    // Dispatches every event that waits now, then returns; never waits for new ones.
    void PumpMessages();
    // Modal box captioned "ERROR" with "<text>, Status=<status>", an error icon and OK only;
    // a status of 0 shows errno instead. Returns once dismissed.
    void ShowError(const char* text, int status);

    const QString& ImagePath() const { return m_imagePath; }
    const QString& IniPath() const { return m_iniPath; }
    libusb_context* UsbContext() const { return m_usbContext; }
    CListBox* DeviceList() const { return m_deviceList; }
    bool HasDeviceNotification() const { return m_hDeviceNotify != nullptr; }
    int PendingBus() const { return m_pendingBus; }
    const usb_port_path& PendingPort() const { return m_pendingPort; }

protected:
    void paintEvent(QPaintEvent* event) override { OnPaint(event); }
    bool eventFilter(QObject* watched, QEvent* event) override { return PreTranslateMessage(watched, event); }

private:
    class EngineServices;
    class DeviceListBox;

    void OnInitDialog();
    void OnDestroy();
    void OnPaint(QPaintEvent* event);
    bool PreTranslateMessage(QObject* watched, QEvent* event);
    void OnLoadImage();
    void MakeIniPath();
    QString ReadIniString(const char* section, const char* key, const char* fallback) const;
    void SetTitleFromVersion();
    bool RegisterForDeviceNotification();
    void NotifyDeviceChange(unsigned event);
    void OnUpdateFirmware();
    void OnImagePathChange();
    void CreateControls();
    // Dialog units of the template to pixels of the dialog's font.
    QRect MapDialogRect(int x, int y, int width, int height) const;

    // Bus and whole port path of a device sent DFU_DETACH and awaited back in DFU mode; the
    // bus is -1 when none is awaited.
    int m_pendingBus = -1;
    usb_port_path m_pendingPort;
    QString m_iniPath;
    QIcon m_hIcon;
    QString m_imagePath;
    CListBox* m_deviceList = nullptr;
    // Owned by the dialog (a child object); null when registration failed.
    UsbHotplugMonitor* m_hDeviceNotify = nullptr;
    libusb_context* m_usbContext = nullptr;
    bool m_destroyed = false;
    CProgressCtrl* m_progress = nullptr;
    QLineEdit* m_imagePathEdit = nullptr;
    QPushButton* m_loadImageButton = nullptr;
    QPushButton* m_updateFirmwareButton = nullptr;
};

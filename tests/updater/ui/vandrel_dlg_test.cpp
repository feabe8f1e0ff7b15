#include "ui/vandrel_dlg.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "dfu/dialog_services.h"
#include "dfu/image_download.h"
#include "engine_fixture.h"
#include "ui/list_box.h"
#include "ui/progress_ctrl.h"
#include "ui/wait_cursor.h"
#include "usbsim/devices/dfu_device.h"

using engine_test::dfuRequests;
using engine_test::ImageFile;
using engine_test::Request;
using usbsim::DfuDevice;

namespace {

namespace dfu = usbsim::dfu;

constexpr std::uint8_t kBus = 3, kPort = 5;

// Answers the next modal message box as a user would, after noting what it showed.
class BoxCloser {
public:
    struct Seen {
        QString caption, text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        bool loadImageEnabled, updateFirmwareEnabled;
    };

    explicit BoxCloser(const CVandrelDlg& dialog)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this, &dialog] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            seen.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                            dialog.GetDlgItem(IDC_LOAD_IMAGE)->isEnabled(),
                            dialog.GetDlgItem(IDC_UPDATE_FIRMWARE)->isEnabled()});
            box->button(QMessageBox::Ok)->click();
        });
        m_timer.start(5);
    }
    std::vector<Seen> seen;

private:
    QTimer m_timer;
};

// Runs the event loop until it has waited for events at least once.
void RunEventLoopBriefly()
{
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
}

// Devices are plugged before the dialog is made, so that they arrive as attached ones and
// not as hot-plug events. Entries that a test lists own a reference on their device, as the
// device list's own entries do, and give it back before the dialog goes.
class VandrelDlgTest : public engine_test::EngineTest {
protected:
    void TearDown() override
    {
        if (dialog) {
            unlistAll();
            dialog.reset();
        }
        DoWaitCursor(-1);
        EngineTest::TearDown();
    }

    void makeDialog()
    {
        dialog.emplace();
        list = dynamic_cast<CListBox*>(dialog->GetDlgItem(IDC_DEVICE_LIST));
        progress = dynamic_cast<CProgressCtrl*>(dialog->GetDlgItem(IDC_PROGRESS));
        edit = dynamic_cast<QLineEdit*>(dialog->GetDlgItem(IDC_IMAGE_PATH));
        loadImage = dynamic_cast<QPushButton*>(dialog->GetDlgItem(IDC_LOAD_IMAGE));
        updateFirmware = dynamic_cast<QPushButton*>(dialog->GetDlgItem(IDC_UPDATE_FIRMWARE));
        ASSERT_TRUE(list && progress && edit && loadImage && updateFirmware);
        bus().clearLog();
    }
    // Plugs the device on bus 3, port 5, makes the dialog and lists the device as its one,
    // selected entry.
    libusb_device* plugAndList(std::shared_ptr<usbsim::Device> device)
    {
        bus().plug(std::move(device), kBus, {2, kPort});
        enumerate();
        makeDialog();
        libusb_device* listed = this->listed(kBus, kPort);
        listOnly(listed);
        bus().clearLog();
        return listed;
    }
    // What a rebuilt list ends with: this device alone, selected.
    void listOnly(libusb_device* device)
    {
        unlistAll();
        list->SetItemDataPtr(list->AddString(QStringLiteral("Tarnwell Controller 0x00A1")), libusb_ref_device(device));
        list->SetCurSel(0);
    }
    void unlistAll()
    {
        for (int i = 0; i < list->GetCount(); ++i)
            libusb_unref_device(static_cast<libusb_device*>(list->GetItemDataPtr(i)));
        list->ResetContent();
    }
    // The user types the path into the emptied edit box.
    void typePath(const std::string& path)
    {
        edit->clear();
        QTest::keyClicks(edit, QString::fromStdString(path));
    }

    std::optional<CVandrelDlg> dialog;
    CListBox* list = nullptr;
    CProgressCtrl* progress = nullptr;
    QLineEdit* edit = nullptr;
    QPushButton* loadImage = nullptr;
    QPushButton* updateFirmware = nullptr;
};

TEST_F(VandrelDlgTest, OpensWithLoadImageOnlyAndEnterPressesNoButton)
{
    makeDialog();
    EXPECT_TRUE(loadImage->isEnabled());
    EXPECT_FALSE(updateFirmware->isEnabled());
    EXPECT_EQ(QStringLiteral("Load Image"), loadImage->text());
    EXPECT_EQ(QStringLiteral("Update Firmware"), updateFirmware->text());
    EXPECT_EQ(nullptr, dialog->GetDlgItem(999));
    EXPECT_EQ(5000, dfu_timeout);

    QSignalSpy clicks(updateFirmware, &QPushButton::clicked);
    QSignalSpy loads(loadImage, &QPushButton::clicked);
    list->SetItemDataPtr(list->AddString(QStringLiteral("entry")), nullptr);
    list->SetCurSel(0);
    typePath("image.inc");
    ASSERT_TRUE(updateFirmware->isEnabled());
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(list, Qt::Key_Enter);
    EXPECT_EQ(0, clicks.count());
    EXPECT_EQ(0, loads.count());
}

TEST_F(VandrelDlgTest, ListBoxKeepsEntriesInOrderWithTheirData)
{
    makeDialog();
    int a = 0, b = 0;
    EXPECT_EQ(CListBox::LB_ERR, list->GetCurSel());
    EXPECT_EQ(0, list->AddString(QStringLiteral("same")));
    EXPECT_EQ(1, list->AddString(QStringLiteral("same")));
    EXPECT_EQ(2, list->AddString(QStringLiteral("Alpha")));
    EXPECT_EQ(0, list->SetItemDataPtr(0, &b));
    EXPECT_EQ(0, list->SetItemDataPtr(1, &a));
    EXPECT_EQ(CListBox::LB_ERR, list->SetItemDataPtr(3, &a));

    EXPECT_EQ(3, list->GetCount());
    EXPECT_EQ(&b, list->GetItemDataPtr(0));
    EXPECT_EQ(&a, list->GetItemDataPtr(1));
    EXPECT_EQ(nullptr, list->GetItemDataPtr(2));
    EXPECT_EQ(nullptr, list->GetItemDataPtr(-1));
    EXPECT_EQ(QStringLiteral("Alpha"), list->item(2)->text()); // not sorted
    EXPECT_EQ(1, list->SetCurSel(1));
    EXPECT_EQ(1, list->GetCurSel());
    EXPECT_EQ(CListBox::LB_ERR, list->SetCurSel(7));
    EXPECT_EQ(CListBox::LB_ERR, list->GetCurSel());

    list->SetCurSel(2);
    list->ResetContent();
    EXPECT_EQ(0, list->GetCount());
    EXPECT_EQ(CListBox::LB_ERR, list->GetCurSel());
}

// As in a Windows single-selection list box, the user moves the selection but never clears
// it: "Update Firmware" would stay on with nothing to update.
TEST_F(VandrelDlgTest, UserCanMoveButNotClearTheListSelection)
{
    makeDialog();
    for (const char* label : {"one", "two", "three"})
        list->AddString(QString::fromLatin1(label));
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&*dialog));
    list->SetCurSel(1);
    const auto centre = [&](int row) { return list->visualItemRect(list->item(row)).center(); };

    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, centre(1));
    EXPECT_EQ(1, list->GetCurSel()) << "Ctrl+click on the selected entry";
    QTest::keyClick(list, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(1, list->GetCurSel()) << "Ctrl+Space";
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(centre(2).x(), list->viewport()->height() - 2));
    EXPECT_EQ(1, list->GetCurSel()) << "click below the last entry";
    QTest::keyClick(list, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_NE(CListBox::LB_ERR, list->GetCurSel()) << "Ctrl+Down";
    EXPECT_EQ(1, list->selectedItems().size());

    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, centre(0));
    EXPECT_EQ(0, list->GetCurSel()) << "Ctrl+click on another entry moves the selection";
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(1, list->GetCurSel());
}

TEST_F(VandrelDlgTest, ProgressBarHoldsA32BitRangeAndNeverAnimates)
{
    makeDialog();
    int low = -1, high = -1;
    progress->SetRange32(0, 2'000'000'000);
    progress->SetPos(1'999'999'999);
    progress->GetRange(low, high);
    EXPECT_EQ(0, low);
    EXPECT_EQ(2'000'000'000, high);
    EXPECT_EQ(1'999'999'999, progress->value());
    EXPECT_EQ(1'999'999'999, progress->SetPos(2'000'000'001)); // kept within the range
    EXPECT_EQ(2'000'000'000, progress->GetPos());

    // An empty range (an empty or one-block image) shows an empty bar: Qt's busy animation
    // runs when minimum and maximum are equal.
    progress->SetRange32(0, 0);
    progress->SetPos(0);
    EXPECT_LT(progress->minimum(), progress->maximum());
    EXPECT_EQ(progress->minimum(), progress->value());
    EXPECT_EQ(0, progress->GetPos());
}

TEST_F(VandrelDlgTest, ShownBarEndsAtTheLastPositionOfADownload)
{
    // An image of 68 whole blocks of 1024 bytes: the range is 0 to 68 and the last block
    // sets 67. Qt repaints a bar only once its value has moved by a chunk's width.
    makeDialog();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&*dialog));
    progress->SetRange32(0, 68);
    for (int pos = 0; pos <= 67; ++pos) {
        progress->SetPos(pos);
        dialog->PumpMessages();
    }

    // What the window shows must be what a fresh paint of the bar shows.
    const auto barOnScreen = [&] {
        return dialog->screen()->grabWindow(dialog->winId(), progress->x(), progress->y(), progress->width(),
                                            progress->height());
    };
    const QImage shown = barOnScreen().toImage();
    progress->repaint();
    EXPECT_TRUE(shown == barOnScreen().toImage()) << "the window does not show position 67 of 68";
}

TEST_F(VandrelDlgTest, UpdateFirmwareNeedsAnEntryAndAPath)
{
    makeDialog();
    list->SetItemDataPtr(list->AddString(QStringLiteral("entry")), nullptr);
    const struct {
        bool selected;
        const char* typed;
        bool enabled;
    } cases[] = {{true, "x", true}, {true, "", false}, {false, "image.inc", false}, {false, "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.selected ? " selected" : " none selected"));
        list->SetCurSel(c.selected ? 0 : -1);
        typePath(c.typed);
        EXPECT_EQ(QString::fromUtf8(c.typed), dialog->ImagePath());
        EXPECT_EQ(c.enabled, updateFirmware->isEnabled());
    }
}

TEST_F(VandrelDlgTest, ExchangeCopiesWithoutChangeNotifications)
{
    makeDialog();
    typePath("first.inc");
    QSignalSpy changes(edit, &QLineEdit::textChanged);
    {
        const QSignalBlocker unseen{edit};
        edit->setText(QStringLiteral("typed.inc"));
    }

    EXPECT_TRUE(dialog->UpdateData(false));
    EXPECT_EQ(QStringLiteral("first.inc"), edit->text());
    EXPECT_EQ(0, changes.count());

    list->SetItemDataPtr(list->AddString(QStringLiteral("entry")), nullptr);
    list->SetCurSel(0);
    edit->clear(); // the user empties the box: this change is seen
    EXPECT_EQ(1, changes.count());
    EXPECT_FALSE(updateFirmware->isEnabled());
}

TEST_F(VandrelDlgTest, ErrorBoxShowsTextAndStatusOrErrno)
{
    makeDialog();
    const struct {
        int status;
        int errnoValue;
        const char* text;
    } cases[] = {{2, 0, "Input file open failed, Status=2"}, {0, EACCES, "Input file open failed, Status=13"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        BoxCloser closer{*dialog};
        errno = c.errnoValue;
        dialog->ShowError("Input file open failed", c.status);
        ASSERT_EQ(1u, closer.seen.size());
        EXPECT_EQ(QStringLiteral("ERROR"), closer.seen[0].caption);
        EXPECT_EQ(QString::fromUtf8(c.text), closer.seen[0].text);
        EXPECT_EQ(QMessageBox::Critical, closer.seen[0].icon);
        EXPECT_EQ(QMessageBox::StandardButtons(QMessageBox::Ok), closer.seen[0].buttons);
    }
}

TEST_F(VandrelDlgTest, PumpDispatchesWhatWaitsAndKeepsTheBusyPointer)
{
    makeDialog();
    DoWaitCursor(1);
    DoWaitCursor(1);
    int ran = 0;
    QMetaObject::invokeMethod(&*dialog, [&ran] { ++ran; }, Qt::QueuedConnection);
    QElapsedTimer clock;
    clock.start();
    dialog->PumpMessages();
    dialog->PumpMessages(); // nothing waits: returns at once
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(1, ran);
    EXPECT_TRUE(IsWaitCursorOn());
    EXPECT_NE(nullptr, QGuiApplication::overrideCursor());

    RunEventLoopBriefly(); // the loop waits for input: the busy pointer ends
    EXPECT_FALSE(IsWaitCursorOn());
    EXPECT_EQ(nullptr, QGuiApplication::overrideCursor());

    DoWaitCursor(1);
    DoWaitCursor(1);
    DoWaitCursor(-1); // one off ends any number of ons
    EXPECT_EQ(nullptr, QGuiApplication::overrideCursor());
}

TEST_F(VandrelDlgTest, DownloadImageDrivesTheWindow)
{
    ImageFile file;
    const auto bytes = file.write(160);
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    device->busyPolls = 2;
    plugAndList(device);
    const engine_test::ClaimedInterface claimed{listed(kBus, kPort), 0};
    bus().clearLog();
    std::optional<bool> loadDuring, updateDuring, busyDuring;
    QMetaObject::invokeMethod(
        &*dialog,
        [&] {
            loadDuring = loadImage->isEnabled();
            updateDuring = updateFirmware->isEnabled();
            busyDuring = IsWaitCursorOn();
        },
        Qt::QueuedConnection);

    EXPECT_EQ(0, dialog->DownloadImage(QString::fromStdString(file.path()), claimed.dif(), 64));

    EXPECT_EQ(bytes, device->image());
    EXPECT_EQ(std::optional(false), loadDuring);
    EXPECT_EQ(std::optional(false), updateDuring);
    EXPECT_EQ(std::optional(true), busyDuring);
    EXPECT_TRUE(loadImage->isEnabled());
    EXPECT_TRUE(updateFirmware->isEnabled());
    EXPECT_FALSE(IsWaitCursorOn());
    int low = -1, high = -1;
    progress->GetRange(low, high);
    EXPECT_EQ(0, low);
    EXPECT_EQ(2, high);
    EXPECT_EQ(2, progress->GetPos());

    // Status polls of one block are at least 10 ms apart; the first follows the block at once.
    const auto log = bus().transfers();
    for (std::size_t i = 1; i < log.size(); ++i) {
        if (log[i].setup.bRequest == dfu::GETSTATUS && log[i - 1].setup.bRequest == dfu::GETSTATUS) {
            EXPECT_GE(log[i].when - log[i - 1].when, std::chrono::milliseconds(10)) << "request " << i;
        }
    }
    EXPECT_EQ(9u, dfuRequests(dfu::GETSTATUS).size());
}

TEST_F(VandrelDlgTest, MissingFileBoxComesWhileTheButtonsAreOff)
{
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    plugAndList(device);
    const engine_test::ClaimedInterface claimed{listed(kBus, kPort), 0};
    bus().clearLog();
    ImageFile file; // its directory exists, the file does not
    BoxCloser closer{*dialog};

    EXPECT_EQ(ENOENT, dialog->DownloadImage(QString::fromStdString(file.path()), claimed.dif(), 64));

    ASSERT_EQ(1u, closer.seen.size());
    EXPECT_EQ(QStringLiteral("Input file open failed, Status=%1").arg(ENOENT), closer.seen[0].text);
    EXPECT_FALSE(closer.seen[0].loadImageEnabled);
    EXPECT_FALSE(closer.seen[0].updateFirmwareEnabled);
    EXPECT_TRUE(loadImage->isEnabled());
    EXPECT_TRUE(updateFirmware->isEnabled());
    EXPECT_TRUE(bus().transfers().empty());
}

TEST_F(VandrelDlgTest, UpdateClickDetachesAndTheBusyPointerEndsWithTheLoop)
{
    auto device = std::make_shared<DfuDevice>();
    device->detachReenumerates = false; // stays away: nothing resumes it
    plugAndList(device);
    typePath("image.inc");

    updateFirmware->click();

    EXPECT_EQ(1, device->detachCount());
    EXPECT_EQ(kBus, dialog->PendingBus());
    EXPECT_EQ("2." + std::to_string(kPort), dialog->PendingPort().text());
    EXPECT_TRUE(IsWaitCursorOn()); // the detach road never turns it off itself
    RunEventLoopBriefly();
    EXPECT_FALSE(IsWaitCursorOn());
    EXPECT_EQ(nullptr, QGuiApplication::overrideCursor());
}

TEST_F(VandrelDlgTest, DfuIdleDownloadsTheEditBoxTextOfNow)
{
    ImageFile before, now;
    before.write(10);
    const auto bytes = now.write(3000);
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    libusb_device* listedDevice = plugAndList(device);
    typePath(before.path());
    {
        const QSignalBlocker unseen{edit}; // no exchange follows this change
        edit->setText(QString::fromStdString(now.path()));
    }

    EXPECT_EQ(0, dialog->UpdateDevice(listedDevice));

    EXPECT_EQ(bytes, device->image());
    EXPECT_EQ(QString::fromStdString(now.path()), dialog->ImagePath());
    EXPECT_EQ(-1, dialog->PendingBus());
}

// Between blocks the pump lets other handlers run: a rebuilt device list turns "Update
// Firmware" back on, and a click on it starts a nested update of the device under download.
// Its own handle cannot claim the interface that the download holds (LIBUSB_ERROR_BUSY, as
// the kernel answers), so it sends nothing, releases nothing and closes its handle, and the
// download goes on.
TEST_F(VandrelDlgTest, NestedRefreshAndUpdateRunInsideTheDownload)
{
    ImageFile file;
    const auto bytes = file.write(3 * 1024);
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    libusb_device* listedDevice = plugAndList(device);
    typePath(file.path());
    std::optional<bool> enabledByRefresh;
    std::vector<usbsim::LogEntry> nested;
    QMetaObject::invokeMethod(
        &*dialog,
        [&] {
            listOnly(listedDevice);
            (void)dialog->UpdateData(true);
            dialog->RefreshUpdateButton();
            enabledByRefresh = updateFirmware->isEnabled();
            const auto before = bus().log().size();
            updateFirmware->click();
            nested.assign(bus().log().begin() + std::ptrdiff_t(before), bus().log().end());
        },
        Qt::QueuedConnection);

    EXPECT_EQ(0, dialog->UpdateDevice(listedDevice));

    EXPECT_EQ(std::optional(true), enabledByRefresh);
    const auto count = [&](const std::string& call, std::optional<int> result = std::nullopt) {
        return std::count_if(nested.begin(), nested.end(), [&](const usbsim::LogEntry& e) {
            return e.call == call && (!result || e.result == *result);
        });
    };
    EXPECT_EQ(1, count("libusb_open", 0));
    EXPECT_EQ(1, count("libusb_claim_interface", LIBUSB_ERROR_BUSY));
    EXPECT_EQ(1, count("libusb_claim_interface"));
    EXPECT_EQ(0, count("libusb_release_interface"));
    EXPECT_EQ(0, count("libusb_control_transfer"));
    EXPECT_EQ(1, count("libusb_close"));
    EXPECT_EQ(bytes, device->image());
    EXPECT_TRUE(device->imageComplete());
    EXPECT_EQ(4u, dfuRequests(dfu::DNLOAD).size());
    EXPECT_TRUE(dfuRequests(dfu::DETACH).empty());
    EXPECT_FALSE(IsWaitCursorOn());
}

TEST_F(VandrelDlgTest, ClickWithNoEntryReachesNoDevice)
{
    makeDialog();
    typePath("image.inc");
    updateFirmware->setEnabled(true); // as a download leaves it, whatever is listed

    updateFirmware->click();

    EXPECT_TRUE(bus().log().empty());
    EXPECT_FALSE(updateFirmware->isEnabled());
    EXPECT_FALSE(IsWaitCursorOn());
}

} // namespace

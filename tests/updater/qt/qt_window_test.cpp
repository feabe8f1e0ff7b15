// The Qt window as the view of the dialog's logic: what it shows, what it reads and writes
// through the real settings file and version block, how it keeps keys and events, and the
// hot-plug road through the real monitor. The logic itself is tested without Qt
// (tests/updater/dialog).

#include <cerrno>
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QScreen>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "usbsim/devices/dfu_device.h"
#include "window_fixture.h"

using usbsim::DfuDevice;
using window_test::WaitUntil;
using window_test::WindowTest;

namespace {

void writeSettings(const QByteArray& bytes)
{
    QFile file(settingsFilePath(QCoreApplication::applicationFilePath()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray readSettings()
{
    QFile file(settingsFilePath(QCoreApplication::applicationFilePath()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class VandrelWindowTest : public WindowTest {};

} // namespace

TEST_F(VandrelWindowTest, OpensWithTheVersionTitleAndAFixedSize)
{
    makeWindow();
    EXPECT_EQ(QStringLiteral("Heliomar FW Updater v" VANDREL_VERSION), window->windowTitle());
    EXPECT_EQ(QStringLiteral("Load Image"), loadImage().text());
    EXPECT_EQ(QStringLiteral("Update Firmware"), updateFirmware().text());
    EXPECT_TRUE(loadImage().isEnabled());
    EXPECT_FALSE(updateFirmware().isEnabled());
    EXPECT_EQ(5000, dfu_timeout);
    EXPECT_TRUE(dialog().HasDeviceNotification());
    EXPECT_TRUE(boxes.seen.empty());
    // Fixed size, a minimise box and no maximise box.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(VandrelWindowTest, SettingsFileIsReadAtStartAndWrittenBackAtClose)
{
    writeSettings("; kept\r\n[Other]\r\nA=1\r\n\r\n[GENERAL]\r\nFILENAME=/srv/fw/image.inc\r\n");
    bus().plug(std::make_shared<DfuDevice>(), 1, {2});
    makeWindow();
    EXPECT_EQ(QStringList{"Tarnwell Controller 0x00A1"}, labels());
    EXPECT_EQ(QStringLiteral("/srv/fw/image.inc"), imagePath().text());
    EXPECT_TRUE(updateFirmware().isEnabled());

    imagePath().setText(QStringLiteral("/srv/fw/next.inc"));
    window.reset();
    EXPECT_EQ("; kept\r\n[Other]\r\nA=1\r\n\r\n[GENERAL]\r\nFILENAME=/srv/fw/next.inc\r\n", readSettings());
}

TEST_F(VandrelWindowTest, LongStoredPathComesBackCut)
{
    writeSettings("[GENERAL]\nFILENAME=" + QByteArray(300, 'p') + "\n");
    makeWindow();
    EXPECT_EQ(QString(255, 'p'), imagePath().text());
}

// A file name that is not UTF-8 (made under a Latin-1 locale) goes from the settings file
// through the edit box to open() and back to the settings file byte for byte.
TEST_F(VandrelWindowTest, PathThatIsNotUtf8KeepsItsBytes)
{
    QTemporaryDir folder;
    const QByteArray path = QFile::encodeName(folder.path()) + "/caf\xE9.inc";
    {
        const QByteArray firmware(1500, '\x5A');
        std::FILE* file = std::fopen(path.constData(), "wb"); // the name's own bytes
        ASSERT_NE(nullptr, file);
        ASSERT_EQ(firmware.size(), qsizetype(std::fwrite(firmware.constData(), 1, firmware.size(), file)));
        std::fclose(file);
    }
    writeSettings("[GENERAL]\nFILENAME=" + path + "\n");
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(device);
    makeWindow();
    ASSERT_TRUE(updateFirmware().isEnabled());

    updateFirmware().click();

    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().shown.toStdString();
    EXPECT_EQ(std::vector<std::uint8_t>(1500, 0x5A), device->image());
    window.reset();
    EXPECT_EQ("[GENERAL]\nFILENAME=" + path + "\n", readSettings());
    std::remove(path.constData()); // QTemporaryDir cannot name it
}

TEST_F(VandrelWindowTest, EnterAndEscapeDoNothing)
{
    bus().plug(std::make_shared<DfuDevice>());
    makeWindow();
    imagePath().setText(QStringLiteral("/nonexistent.inc"));
    ASSERT_TRUE(updateFirmware().isEnabled());
    window->show();
    QSignalSpy updates(&updateFirmware(), &QPushButton::clicked);
    QSignalSpy loads(&loadImage(), &QPushButton::clicked);
    QWidget* controls[] = {&deviceList(), &imagePath(), &loadImage(), &updateFirmware()};
    for (QWidget* control : controls) {
        for (auto key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(control->objectName().toStdString() + " " + std::to_string(key));
            QTest::keyClick(control, key);
            EXPECT_TRUE(window->isVisible());
        }
    }
    EXPECT_EQ(0, updates.count());
    EXPECT_EQ(0, loads.count());
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(VandrelWindowTest, LoadImageOffersIncFilesAndAddsTheirExtension)
{
    makeWindow();
    imagePath().setText(QStringLiteral("/old.inc"));
    // Answers the file dialog once it is up, as a user would.
    QTimer answerer;
    std::optional<QString> choice;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!files)
            return;
        EXPECT_EQ(QStringLiteral("inc"), files->defaultSuffix());
        EXPECT_EQ((QStringList{"inc files (*.inc)", "All files (*)"}), files->nameFilters());
        if (choice) {
            files->selectFile(*choice);
            static_cast<QDialog*>(files)->accept();
        } else {
            files->reject();
        }
    });
    answerer.start(10);
    loadImage().click();
    EXPECT_EQ(QStringLiteral("/old.inc"), imagePath().text());

    // A name typed without an extension gets ".inc"; with no device listed the button stays off.
    choice = QStringLiteral("/tmp/fresh");
    loadImage().click();
    EXPECT_EQ(QStringLiteral("/tmp/fresh.inc"), imagePath().text());
    EXPECT_EQ("/tmp/fresh.inc", dialog().ImagePath());
    EXPECT_FALSE(updateFirmware().isEnabled());
}

// The program's own exchange does not reach the change handler; the user's changes do.
TEST_F(VandrelWindowTest, OnlyTheUsersChangesAreNotified)
{
    bus().plug(std::make_shared<DfuDevice>());
    makeWindow();
    QTest::keyClicks(&imagePath(), QStringLiteral("first.inc"));
    EXPECT_TRUE(updateFirmware().isEnabled());
    QSignalSpy changes(&imagePath(), &QLineEdit::textChanged);
    {
        const QSignalBlocker unseen{&imagePath()};
        imagePath().setText(QStringLiteral("typed.inc"));
    }

    EXPECT_TRUE(dialog().UpdateData(false));
    EXPECT_EQ(QStringLiteral("first.inc"), imagePath().text());
    EXPECT_EQ(0, changes.count());

    imagePath().clear(); // the user empties the box: this change is seen
    EXPECT_EQ(1, changes.count());
    EXPECT_EQ("", dialog().ImagePath());
    EXPECT_FALSE(updateFirmware().isEnabled());
}

TEST_F(VandrelWindowTest, ErrorBoxIsModalWithAnErrorIconAndOkOnly)
{
    makeWindow();
    errno = EACCES;
    dialog().ShowError("Input file open failed", 0);
    ASSERT_EQ(1u, boxes.seen.size());
    EXPECT_EQ(QStringLiteral("ERROR | Input file open failed, Status=%1").arg(EACCES), boxes.seen[0].shown);
    EXPECT_EQ(QMessageBox::Critical, boxes.seen[0].icon);
    EXPECT_EQ(QMessageBox::StandardButtons(QMessageBox::Ok), boxes.seen[0].buttons);
}

TEST_F(VandrelWindowTest, PumpDispatchesWhatWaitsAndKeepsTheBusyPointer)
{
    makeWindow();
    DoWaitCursor(1);
    DoWaitCursor(1);
    int ran = 0;
    QMetaObject::invokeMethod(
        window.get(), [&ran] { ++ran; }, Qt::QueuedConnection);
    QElapsedTimer clock;
    clock.start();
    dialog().PumpMessages();
    dialog().PumpMessages(); // nothing waits: returns at once
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(1, ran);
    EXPECT_TRUE(IsWaitCursorOn());
    EXPECT_NE(nullptr, QGuiApplication::overrideCursor());

    // The loop waits for input: the busy pointer ends.
    EXPECT_TRUE(WaitUntil([] { return !IsWaitCursorOn(); }));
    EXPECT_EQ(nullptr, QGuiApplication::overrideCursor());

    DoWaitCursor(1);
    DoWaitCursor(1);
    DoWaitCursor(-1); // one off ends any number of ons
    EXPECT_EQ(nullptr, QGuiApplication::overrideCursor());
}

TEST_F(VandrelWindowTest, ShownBarEndsAtTheLastPositionOfADownload)
{
    // An image of 68 whole blocks of 1024 bytes: the range is 0 to 68 and the last block
    // sets 67. Qt repaints a bar only once its value has moved by a chunk's width.
    makeWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    CProgressCtrl& bar = progress();
    bar.SetRange32(0, 68);
    for (int pos = 0; pos <= 67; ++pos) {
        bar.SetPos(pos);
        dialog().PumpMessages();
    }

    // What the window shows must be what a fresh paint of the bar shows.
    const auto barOnScreen = [&] {
        return window->screen()->grabWindow(window->winId(), bar.x(), bar.y(), bar.width(), bar.height());
    };
    const QImage shown = barOnScreen().toImage();
    bar.repaint();
    EXPECT_TRUE(shown == barOnScreen().toImage()) << "the window does not show position 67 of 68";
}

// The detach road leaves the busy pointer on; it ends once the window's loop waits again.
TEST_F(VandrelWindowTest, BusyPointerOfADetachEndsWithTheLoop)
{
    auto device = std::make_shared<DfuDevice>();
    device->detachReenumerates = false; // stays away: nothing resumes it
    bus().plug(device);
    makeWindow();
    QTemporaryDir folder;
    const QString image = folder.filePath(QStringLiteral("image.inc"));
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("image") == 5);
    file.close();
    imagePath().setText(image);

    updateFirmware().click();

    EXPECT_EQ(1, device->detachCount());
    EXPECT_TRUE(IsWaitCursorOn());
    EXPECT_TRUE(WaitUntil([] { return !IsWaitCursorOn(); }));
    EXPECT_EQ(nullptr, QGuiApplication::overrideCursor());
}

// The road of a typical update through the real hot-plug monitor: the device is detached,
// comes back in DFU mode (before it is configured) on the same bus and port path, and the
// update goes on by itself from the event loop.
TEST_F(VandrelWindowTest, HotplugResumesTheDetachedDevice)
{
    auto device = std::make_shared<DfuDevice>();
    device->busyPolls = 1;
    bus().plug(device, 1, {4, 3});
    makeWindow();
    QTemporaryDir folder;
    const QString image = folder.filePath(QStringLiteral("image.inc"));
    {
        QFile file(image);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2500, '\x42'));
    }
    imagePath().setText(image);
    bus().configureDelay = std::chrono::milliseconds(30); // it arrives before it is configured
    ASSERT_EQ(1, deviceList().count());
    updateFirmware().click();
    ASSERT_EQ(1, device->detachCount());
    ASSERT_EQ("4.3", dialog().PendingPort().text());

    ASSERT_TRUE(WaitUntil([&] { return dialog().PendingBus() == -1; }));
    EXPECT_EQ(std::vector<std::uint8_t>(2500, 0x42), device->image());
    EXPECT_TRUE(device->imageComplete());
    EXPECT_EQ(QStringList{"Tarnwell Controller DFU 0x00A1"}, labels());
    // The label as the device names itself; the tooltip says which device it is.
    EXPECT_EQ(QStringLiteral("29ac:0011 on bus 1, port 4.3 (1-4.3), serial 00A1"), deviceList().item(0)->toolTip());
    EXPECT_TRUE(loadImage().isEnabled());
    EXPECT_TRUE(updateFirmware().isEnabled());
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(VandrelWindowTest, WithoutHotplugTheListStaysAsItWas)
{
    usbsim::host().hotplugCapable = false;
    makeWindow();
    EXPECT_EQ((std::vector<QString>{"ERROR | Error registering for device notification, Status=-12"}), boxes.shown());
    EXPECT_FALSE(dialog().HasDeviceNotification());
    bus().plug(std::make_shared<DfuDevice>());
    // Bounded: what is checked is that the list never fills.
    EXPECT_FALSE(WaitUntil([&] { return deviceList().count() > 0; }, std::chrono::milliseconds(200)));
    EXPECT_EQ(1u, boxes.seen.size());
}

TEST_F(VandrelWindowTest, FailedLibusbStartShowsItsBoxBeforeTheWindow)
{
    usbsim::host().initFault = LIBUSB_ERROR_OTHER;
    bus().plug(std::make_shared<DfuDevice>());
    makeWindow();
    EXPECT_EQ((std::vector<QString>{"ERROR | Cannot initialize libusb, Status=-99"}), boxes.shown());
    EXPECT_FALSE(window->isVisible());
    window->show();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(0, deviceList().count());
    window.reset();
    const auto calls = bus().calls();
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "libusb_exit"));
}

/*
 * Runs the updater's dialog against a simulated USB bus and checks what it shows on opening, what
 * it keeps in its settings file and how it takes keys and file choices. A test first lays out its
 * surroundings (settings bytes, plugged devices, host faults) and then calls makeDialog(), because
 * the dialog meets them while it starts. Destroying it with dialog.reset() is what saves the path,
 * so the file is compared after that. Control 1002 is the path box, 1003 opens the file dialog and
 * 1004 starts the update, enabled while a device is listed and the path is not empty.
 */
#include <cstdio>

#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "dialog_fixture.h"
#include "usbsim/devices/descriptors.h"
#include "usbsim/devices/dfu_device.h"

using dialog_test::DialogTest;
using usbsim::DfuDevice;

namespace {

// Opened without text mode, so the line ends reach the file exactly as the test spells them. The
// file is flushed and closed on return, before the caller makes a dialog. A failed open ends this
// helper alone; the calling test is marked failed but runs on.
void writeSettings(const QByteArray& bytes)
{
    QFile file(settingsFilePath(QCoreApplication::applicationFilePath()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The placeholder tells a file that cannot be opened from one that is empty.
QByteArray readSettings()
{
    QFile file(settingsFilePath(QCoreApplication::applicationFilePath()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A device that is no DfuDevice, for checking that the dialog leaves it out of its list.
std::shared_ptr<usbsim::Device> keyboard()
{
    auto device = std::make_shared<usbsim::Device>();
    device->deviceDescriptor = usbsim::deviceDescriptor({});
    device->configurations = {usbsim::ConfigBuilder(1).interface(0, 0, 0x03, 1, 1, 1).endpoint(0x81, 3, 8).build()};
    return device;
}

class VandrelStartupTest : public DialogTest {
protected:
    // The cast is unchecked, so control 1002 has to remain a QLineEdit.
    QLineEdit& edit() const { return static_cast<QLineEdit&>(control(1002)); }
};

} // namespace

TEST_F(VandrelStartupTest, OpensEmptyWithoutDevicesOrSettings)
{
    makeDialog();
    EXPECT_EQ(QStringLiteral("Heliomar FW Updater v1.1.6"), dialog->windowTitle());
    EXPECT_EQ(0, list().GetCount());
    EXPECT_EQ(QString(), edit().text());
    EXPECT_TRUE(control(1003).isEnabled());
    EXPECT_FALSE(control(1004).isEnabled());
    EXPECT_EQ(5000, dfu_timeout);
    EXPECT_TRUE(dialog->HasDeviceNotification());
    EXPECT_TRUE(boxes.seen.empty());
    // Fixed size, a minimise box and no maximise box.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(VandrelStartupTest, RestoresThePathAndSelectsTheFirstDevice)
{
    // A comment and a foreign section stand before [GENERAL], so the comparison at the end shows
    // that saving changes the one value and keeps all other bytes.
    writeSettings("; kept\r\n[Other]\r\nA=1\r\n\r\n[GENERAL]\r\nFILENAME=/srv/fw/image.inc\r\n");
    bus().plug(keyboard(), 1, {1});
    bus().plug(std::make_shared<DfuDevice>(), 1, {2});
    bus().plug(std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu), 1, {3});
    makeDialog();
    // In libusb's order: the devices there before it started, in reverse port order.
    EXPECT_EQ((QStringList{"Tarnwell Controller DFU 0x00A1", "Tarnwell Controller 0x00A1"}), labels());
    // Index 0 is the device at port 3, the one plugged in already in DFU mode.
    EXPECT_EQ(0, list().GetCurSel());
    EXPECT_EQ(QStringLiteral("/srv/fw/image.inc"), edit().text());
    EXPECT_EQ(QStringLiteral("/srv/fw/image.inc"), dialog->ImagePath());
    EXPECT_TRUE(control(1004).isEnabled());

    edit().setText(QStringLiteral("/srv/fw/next.inc"));
    dialog.reset();
    EXPECT_EQ("; kept\r\n[Other]\r\nA=1\r\n\r\n[GENERAL]\r\nFILENAME=/srv/fw/next.inc\r\n", readSettings());
}

TEST_F(VandrelStartupTest, ClosingWithAnEmptyPathStoresItEmpty)
{
    writeSettings("[GENERAL]\r\nFILENAME=/srv/fw/image.inc\r\n");
    bus().plug(std::make_shared<DfuDevice>());
    makeDialog();
    ASSERT_TRUE(control(1004).isEnabled());
    edit().clear();
    EXPECT_FALSE(control(1004).isEnabled());
    // Typed through key events, where clear() changes the text by program; the button has to
    // follow both.
    QTest::keyClicks(&edit(), QStringLiteral("x"));
    EXPECT_TRUE(control(1004).isEnabled());
    EXPECT_EQ(QStringLiteral("x"), dialog->ImagePath());
    edit().clear();
    dialog.reset();
    EXPECT_EQ("[GENERAL]\r\nFILENAME=\r\n", readSettings());

    // A second dialog reads what the first one stored. The device is still plugged in, so it is
    // the empty path that keeps the button off.
    makeDialog();
    EXPECT_EQ(QString(), edit().text());
    EXPECT_FALSE(control(1004).isEnabled());
}

// A file name that is not UTF-8 (made under a Latin-1 locale) goes from the settings file
// through the edit box to open() and back to the settings file byte for byte.
TEST_F(VandrelStartupTest, PathThatIsNotUtf8KeepsItsBytes)
{
    QTemporaryDir folder;
    // In UTF-8 the byte E9 must be followed by two continuation bytes; here a dot follows, so the
    // name cannot be decoded.
    const QByteArray path = QFile::encodeName(folder.path()) + "/caf\xE9.inc";
    {
        const QByteArray firmware(1500, '\x5A');
        std::FILE* file = std::fopen(path.constData(), "wb"); // the name's own bytes
        ASSERT_NE(nullptr, file);
        ASSERT_EQ(firmware.size(), qsizetype(std::fwrite(firmware.constData(), 1, firmware.size(), file)));
        // Closed before the click, so that buffered bytes are in the file when the dialog reads
        // it.
        std::fclose(file);
    }
    writeSettings("[GENERAL]\nFILENAME=" + path + "\n");
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    bus().plug(device);
    makeDialog();
    ASSERT_TRUE(control(1004).isEnabled());

    // click() returns after the update has run, so the image can be compared without waiting.
    static_cast<QPushButton&>(control(1004)).click();

    // The message is evaluated only if the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front().toStdString();
    EXPECT_EQ(std::vector<std::uint8_t>(1500, 0x5A), device->image());
    dialog.reset();
    EXPECT_EQ("[GENERAL]\nFILENAME=" + path + "\n", readSettings());
    std::remove(path.constData()); // QTemporaryDir cannot name it
}

TEST_F(VandrelStartupTest, LongStoredPathComesBackCut)
{
    writeSettings("[GENERAL]\nFILENAME=" + QByteArray(300, 'p') + "\n");
    makeDialog();
    // Of the 300 bytes stored 255 reach the box: a longer path is cut, not refused.
    EXPECT_EQ(QString(255, 'p'), edit().text());
}

TEST_F(VandrelStartupTest, FailedLibusbStartShowsItsBoxAndTheWindowStillOpens)
{
    // Has to be set before makeDialog(), which is when libusb is started. LIBUSB_ERROR_OTHER is
    // the -99 in the box's text.
    bus().host().initFault = LIBUSB_ERROR_OTHER;
    bus().plug(std::make_shared<DfuDevice>());
    makeDialog();
    EXPECT_EQ((std::vector<QString>{"ERROR | Cannot initialize libusb, Status=-99"}), boxes.seen);
    EXPECT_EQ(0, list().GetCount());
    EXPECT_FALSE(dialog->HasDeviceNotification());
    EXPECT_EQ(QStringLiteral("Heliomar FW Updater v1.1.6"), dialog->windowTitle());
    dialog->show();
    EXPECT_TRUE(dialog->isVisible());
    dialog.reset();
    // Taken once the dialog is gone, so that its closing is covered too: a context that was never
    // made must not be given to libusb_exit().
    const auto calls = bus().calls();
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "libusb_exit"));
}

TEST_F(VandrelStartupTest, WithoutHotplugTheListStaysAsItWas)
{
    bus().host().hotplugCapable = false;
    makeDialog();
    EXPECT_EQ((std::vector<QString>{"ERROR | Error registering for device notification, Status=-12"}), boxes.seen);
    EXPECT_FALSE(dialog->HasDeviceNotification());
    bus().plug(std::make_shared<DfuDevice>());
    // Gives the dialog its chance to react, so that the empty list means an unnoticed arrival.
    settle();
    EXPECT_EQ(0, list().GetCount());
    EXPECT_EQ(1u, boxes.seen.size());
}

TEST_F(VandrelStartupTest, EnterAndEscapeDoNothing)
{
    bus().plug(std::make_shared<DfuDevice>());
    makeDialog();
    // With a device and a path the update button is enabled, so a key that pressed it would be
    // counted.
    edit().setText(QStringLiteral("/nonexistent.inc"));
    dialog->show();
    QSignalSpy updates(static_cast<QPushButton*>(&control(1004)), &QPushButton::clicked);
    for (int id : {1000, 1002, 1003, 1004}) {
        // A QDialog acts on keys its focused child leaves unhandled: Escape rejects it and Enter
        // presses a default button. Hence every key goes to every control.
        for (auto key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(id);
            QTest::keyClick(&control(id), key);
            EXPECT_TRUE(dialog->isVisible());
        }
    }
    EXPECT_EQ(0, updates.count());
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(VandrelStartupTest, LoadImageFillsTheEditBoxOrChangesNothing)
{
    makeDialog();
    edit().setText(QStringLiteral("/old.inc"));
    // Answers the file dialog once it is up, as a user would.
    QTimer answerer;
    std::optional<QString> choice;
    // click() blocks in the file dialog's own event loop, so the answer has to come from a timer
    // that this loop runs. A tick that finds no file dialog does nothing and the next one tries
    // again.
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!files)
            return;
        EXPECT_EQ(QStringLiteral("inc"), files->defaultSuffix());
        EXPECT_EQ((QStringList{"inc files (*.inc)", "All files (*)"}), files->nameFilters());
        if (choice) {
            files->selectFile(*choice);
            // QFileDialog makes accept() protected while QDialog has it public; the call is
            // virtual, so the file dialog's own version still runs.
            static_cast<QDialog*>(files)->accept();
        } else {
            files->reject();
        }
    });
    answerer.start(10);
    // Only stores the answer, so it has to come before the click; nullopt means cancel.
    auto answerFileDialog = [&](std::optional<QString> answer) { choice = answer; };
    answerFileDialog(std::nullopt);
    static_cast<QPushButton&>(control(1003)).click();
    EXPECT_EQ(QStringLiteral("/old.inc"), edit().text());
    EXPECT_FALSE(control(1004).isEnabled());

    // A name typed without an extension gets ".inc"; with no device listed the button stays off.
    answerFileDialog(QStringLiteral("/tmp/fresh"));
    static_cast<QPushButton&>(control(1003)).click();
    EXPECT_EQ(QStringLiteral("/tmp/fresh.inc"), edit().text());
    EXPECT_EQ(QStringLiteral("/tmp/fresh.inc"), dialog->ImagePath());
    EXPECT_FALSE(control(1004).isEnabled());
}

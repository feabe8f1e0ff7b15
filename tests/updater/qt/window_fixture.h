#pragma once
// The Qt window of the main dialog on the simulated bus: devices plugged first, then the
// window made as the program makes it, with the settings file beside the test program
// removed before and after, and every message box answered and noted.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "bus_fixture.h"
#include "dfu/dfu_requests.h"
#include "qt/qt_progress_ctrl.h"
#include "qt/qt_settings_location.h"
#include "qt/qt_wait_cursor.h"
#include "qt/qt_window.h"
#include "wait_until.h"

namespace window_test {

using test_wait::WaitUntil;

// Answers every modal message box with OK, after noting what it showed and whether the
// window's two buttons were enabled while it did.
class MessageBoxes {
public:
    struct Seen {
        QString shown; // "<caption> | <text>"
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        bool loadImageEnabled, updateFirmwareEnabled;
    };

    MessageBoxes()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            const auto enabled = [box](const char* name) {
                const auto* button = box->parentWidget() ? box->parentWidget()->findChild<QPushButton*>(name) : nullptr;
                return button && button->isEnabled();
            };
            seen.push_back({box->windowTitle() + " | " + box->text(), box->icon(), box->standardButtons(),
                            enabled("loadImage"), enabled("updateFirmware")});
            box->button(QMessageBox::Ok)->click();
        });
        m_timer.start(5);
    }
    std::vector<QString> shown() const
    {
        std::vector<QString> out;
        for (const auto& s : seen)
            out.push_back(s.shown);
        return out;
    }

    std::vector<Seen> seen;

private:
    QTimer m_timer;
};

class WindowTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        QFile::remove(settingsPath());
    }
    void TearDown() override
    {
        window.reset();
        QFile::remove(settingsPath());
        DoWaitCursor(-1);
        dfu_init(-1);
        BusTest::TearDown();
    }
    static QString settingsPath() { return settingsFilePath(QCoreApplication::applicationFilePath()); }

    void makeWindow() { window = std::make_unique<QtWindow>(); }
    CVandrelDlg& dialog() const { return window->Dlg(); }

    // The window's controls, by name.
    template <typename Control>
    Control& named(const char* name) const
    {
        auto* control = window->findChild<Control*>(QString::fromLatin1(name));
        if (!control)
            throw std::logic_error(std::string("no control named ") + name);
        return *control;
    }
    QListWidget& deviceList() const { return named<QListWidget>("deviceList"); }
    CProgressCtrl& progress() const { return named<CProgressCtrl>("progress"); }
    QLineEdit& imagePath() const { return named<QLineEdit>("imagePath"); }
    QPushButton& loadImage() const { return named<QPushButton>("loadImage"); }
    QPushButton& updateFirmware() const { return named<QPushButton>("updateFirmware"); }
    QStringList labels() const
    {
        QStringList out;
        for (int i = 0; i < deviceList().count(); ++i)
            out << deviceList().item(i)->text();
        return out;
    }

    MessageBoxes boxes;
    std::unique_ptr<QtWindow> window;
};

} // namespace window_test

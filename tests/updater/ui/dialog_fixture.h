#pragma once
// The whole dialog on the simulated bus: devices plugged first, then the dialog made as the
// program makes it, with the settings file beside the test program removed before and after,
// and every message box answered and noted.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "bus_fixture.h"
#include "dfu/dfu_requests.h"
#include "platform/settings_location.h"
#include "ui/list_box.h"
#include "ui/vandrel_dlg.h"

namespace dialog_test {

// Answers every modal message box with OK, after noting its caption and text.
class MessageBoxes {
public:
    MessageBoxes()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen.push_back(box->windowTitle() + " | " + box->text());
                box->button(QMessageBox::Ok)->click();
            }
        });
        m_timer.start(5);
    }
    std::vector<QString> seen;

private:
    QTimer m_timer;
};

class DialogTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        QFile::remove(settingsPath());
    }
    void TearDown() override
    {
        dialog.reset();
        QFile::remove(settingsPath());
        dfu_init(-1);
        BusTest::TearDown();
    }
    static QString settingsPath() { return settingsFilePath(QCoreApplication::applicationFilePath()); }

    void makeDialog() { dialog = std::make_unique<CVandrelDlg>(); }
    CListBox& list() const { return *static_cast<CListBox*>(dialog->GetDlgItem(1000)); }
    QWidget& control(int id) const { return *dialog->GetDlgItem(id); }
    QStringList labels() const
    {
        QStringList out;
        for (int i = 0; i < list().count(); ++i)
            out << list().item(i)->text();
        return out;
    }
    // Runs the event loop until the condition holds, for at most two seconds.
    static bool waitUntil(const std::function<bool()>& condition)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }
    // Lets the event loop run for a while (for things that must not happen).
    static void settle(int milliseconds = 100)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    MessageBoxes boxes;
    std::unique_ptr<CVandrelDlg> dialog;
};

} // namespace dialog_test

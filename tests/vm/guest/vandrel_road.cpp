/*
 * Takes the dialog through a listing or an update, reaching its controls by ID, and tells each
 * step as a line of text. Update begins with List and stops there if no device shows up. Between
 * steps RunUntil turns a Qt event loop on the calling thread, so the dialog goes on working while
 * its state is polled, and a bound that runs out ends the run with a FAILED line and 1.
 */
#include "vandrel_road.h"

#include <QEventLoop>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "dfu/dialog_services.h"
#include "ui/list_box.h"
#include "ui/progress_ctrl.h"
#include "ui/vandrel_dlg.h"

namespace {

constexpr int kListBoundMs = 10'000;
constexpr int kRoadBoundMs = 60'000;

} // namespace

VandrelRoad::VandrelRoad(CVandrelDlg& dialog, std::function<void(const std::string&)> say)
    : m_dialog(dialog), m_say(std::move(say))
{
}

// Polls done about every 20 ms. The condition is tested before the clock, so one that already
// holds succeeds without a turn of the loop, and one that comes true during the last turn still
// counts.
bool VandrelRoad::RunUntil(const std::function<bool()>& done, int boundMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > boundMs)
            return false;
        // The nested loop delivers the dialog's events and timers; a plain sleep here would hold
        // them up on this thread. The single-shot timer ends the turn even when nothing else
        // happens.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

int VandrelRoad::List()
{
    if (!RunUntil([&] { return m_dialog.DeviceList()->GetCount() > 0; }, kListBoundMs))
        return Fail("the device list stayed empty");
    TellList();
    return 0;
}

int VandrelRoad::Update(const QString& image, const QString& text, int entries)
{
    if (List() != 0)
        return 1;
    CListBox* list = m_dialog.DeviceList();
    // The first matching label wins, and without a match row 0 is used, which exists because List
    // succeeded.
    int entry = 0;
    for (int i = 0; i < list->GetCount(); ++i) {
        if (!text.isEmpty() && list->item(i)->text().contains(text)) {
            entry = i;
            break;
        }
    }
    list->SetCurSel(entry);
    Say("selected: " + list->item(entry)->text().toStdString());
    // Typed, as the user does: the change notification applies the enabling rule.
    qobject_cast<QLineEdit*>(m_dialog.GetDlgItem(IDC_IMAGE_PATH))->setText(image);
    auto* update = qobject_cast<QPushButton*>(m_dialog.GetDlgItem(IDC_UPDATE_FIRMWARE));
    if (!update->isEnabled())
        return Fail("\"Update Firmware\" is disabled");
    update->click();

    // A device in its application is detached and awaited; its return resumes the update.
    if (m_dialog.PendingBus() != -1) {
        Say("awaiting bus " + std::to_string(m_dialog.PendingBus()) + " port " + m_dialog.PendingPort().text());
        if (!RunUntil([&] { return m_dialog.PendingBus() == -1; }, kRoadBoundMs))
            return Fail("the detached device was not resumed");
        Say("resumed");
    }
    if (!RunUntil([&] { return m_dialog.GetDlgItem(IDC_LOAD_IMAGE)->isEnabled(); }, kRoadBoundMs))
        return Fail("the buttons did not come back");
    if (entries >= 0 && !RunUntil([&] { return m_dialog.DeviceList()->GetCount() == entries; }, kListBoundMs)) {
        // The state is told before the failure, so that the account shows what the list held
        // instead.
        TellState();
        return Fail("the list did not come to hold " + std::to_string(entries) + " entries");
    }
    TellState();
    return 0;
}

void VandrelRoad::TellList()
{
    const CListBox* list = m_dialog.DeviceList();
    for (int i = 0; i < list->GetCount(); ++i)
        Say("entry " + std::to_string(i) + ": " + list->item(i)->text().toStdString());
}

void VandrelRoad::TellState()
{
    // Unlike the qobject_cast calls above, this cast checks nothing: the control with this ID has
    // to be a CProgressCtrl.
    auto* progress = static_cast<CProgressCtrl*>(m_dialog.GetDlgItem(IDC_PROGRESS));
    int low = 0, high = 0;
    progress->GetRange(low, high);
    Say("progress " + std::to_string(progress->GetPos()) + " of " + std::to_string(low) + " to " +
        std::to_string(high));
    Say(std::string("buttons: Load Image ") + (m_dialog.GetDlgItem(IDC_LOAD_IMAGE)->isEnabled() ? "on" : "off") +
        ", Update Firmware " + (m_dialog.GetDlgItem(IDC_UPDATE_FIRMWARE)->isEnabled() ? "on" : "off"));
    Say("list:");
    TellList();
}

int VandrelRoad::Fail(const std::string& where)
{
    Say("FAILED: " + where);
    return 1;
}

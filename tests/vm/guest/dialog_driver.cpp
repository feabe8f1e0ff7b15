/*
 * Works the window's widgets, found by object name, through a listing or an update and hands the
 * account line by line to the caller's function. Update starts with List, so it goes on only once
 * the list has an entry, then selects, types, clicks and waits for the dialog to settle. A bound
 * that runs out becomes a FAILED line and the result 1.
 */
#include "dialog_driver.h"

#include <chrono>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "qt/qt_progress_ctrl.h"
#include "qt/qt_window.h"
#include "wait_until.h"

using test_wait::WaitUntil;

namespace {

constexpr std::chrono::milliseconds kListBound{10'000};
// Each wait gets the whole bound for itself: the resume and the return of the buttons can together
// take 120 s before Update fails.
constexpr std::chrono::milliseconds kUpdateBound{60'000};

// Name and type must both match a child of the window: findChild gives null otherwise, and the
// pointer is dereferenced at once.
template <typename Control>
Control& Named(QtWindow& window, const char* name)
{
    return *window.findChild<Control*>(QString::fromLatin1(name));
}

} // namespace

DialogDriver::DialogDriver(QtWindow& window, std::function<void(const std::string&)> say)
    : m_window(window), m_say(std::move(say))
{
}

int DialogDriver::List()
{
    auto& list = Named<QListWidget>(m_window, "deviceList");
    if (!WaitUntil([&] { return list.count() > 0; }, kListBound))
        return Fail("the device list stayed empty");
    TellList();
    return 0;
}

int DialogDriver::Update(const QString& image, const QString& text, int entries)
{
    if (List() != 0)
        return 1;
    auto& list = Named<QListWidget>(m_window, "deviceList");
    auto& loadImage = Named<QPushButton>(m_window, "loadImage");
    auto& update = Named<QPushButton>(m_window, "updateFirmware");
    const CVandrelDlg& dialog = m_window.Dlg();
    // Row 0 stands when text is empty or no label contains it; List has just seen at least one
    // row.
    int entry = 0;
    for (int i = 0; i < list.count(); ++i) {
        if (!text.isEmpty() && list.item(i)->text().contains(text)) {
            entry = i;
            break;
        }
    }
    list.setCurrentRow(entry);
    Say("selected: " + list.item(entry)->text().toStdString());
    // Typed, as the user does: the change notification applies the enabling rule.
    Named<QLineEdit>(m_window, "imagePath").setText(image);
    if (!update.isEnabled())
        return Fail("\"Update Firmware\" is disabled");
    // PendingBus is read right after the click, so a detach has to be on record by the time
    // click() returns; -1 means that nothing is awaited.
    update.click();

    // A device in its application is detached and awaited; its return resumes the update.
    if (dialog.PendingBus() != -1) {
        Say("awaiting bus " + std::to_string(dialog.PendingBus()) + " port " + dialog.PendingPort().text());
        if (!WaitUntil([&] { return dialog.PendingBus() == -1; }, kUpdateBound))
            return Fail("the detached device was not resumed");
        Say("resumed");
    }
    // Load Image being enabled again is taken as the end of the update, whatever its outcome; the
    // progress line tells how far it got.
    if (!WaitUntil([&] { return loadImage.isEnabled(); }, kUpdateBound))
        return Fail("the buttons did not come back");
    if (entries >= 0 && !WaitUntil([&] { return list.count() == entries; }, kListBound)) {
        TellState();
        return Fail("the list did not come to hold " + std::to_string(entries) + " entries");
    }
    TellState();
    return 0;
}

void DialogDriver::TellList()
{
    const auto& list = Named<QListWidget>(m_window, "deviceList");
    for (int i = 0; i < list.count(); ++i)
        Say("entry " + std::to_string(i) + ": " + list.item(i)->text().toStdString());
}

void DialogDriver::TellState()
{
    const auto& progress = Named<CProgressCtrl>(m_window, "progress");
    int low = 0, high = 0;
    progress.GetRange(low, high);
    Say("progress " + std::to_string(progress.GetPos()) + " of " + std::to_string(low) + " to " + std::to_string(high));
    Say(std::string("buttons: Load Image ") + (Named<QPushButton>(m_window, "loadImage").isEnabled() ? "on" : "off") +
        ", Update Firmware " + (Named<QPushButton>(m_window, "updateFirmware").isEnabled() ? "on" : "off"));
    Say("list:");
    TellList();
}

int DialogDriver::Fail(const std::string& where)
{
    Say("FAILED: " + where);
    return 1;
}

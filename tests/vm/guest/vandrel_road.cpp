// vm-vandrel-road: Vandrel's dialog in the guest, on Qt's offscreen platform and the real
// libusb, driven as its user drives it. Only the dialog's own controls and its public
// operations are used, so that what the dialog does on a real kernel and udev shows.
//
//   vm-vandrel-road list                      the entries of the device list, one a line
//   vm-vandrel-road update IMAGE TEXT [N]     selects the first entry whose label holds TEXT
//                                             (else the first), types IMAGE into the path box,
//                                             clicks "Update Firmware", waits for an awaited
//                                             device to be resumed, for the buttons to come
//                                             back and for the list to hold N entries (when
//                                             given: hot-plug events rebuild it), and prints
//                                             what the dialog shows
//
// Every error box the dialog shows is answered with OK and printed. Exit status 0 when the
// dialog came through (what it did is in the output), 1 when a bound ran out first.

#include <cstdio>
#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "dfu/dialog_services.h"
#include "ui/list_box.h"
#include "ui/progress_ctrl.h"
#include "ui/vandrel_dlg.h"

namespace {

constexpr int kListBoundMs = 10'000;
constexpr int kRoadBoundMs = 60'000;

// Runs the event loop until done() holds or boundMs have passed; false on the bound.
bool RunUntil(const std::function<bool()>& done, int boundMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > boundMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void PrintList(const CVandrelDlg& dialog)
{
    const CListBox* list = dialog.DeviceList();
    for (int i = 0; i < list->GetCount(); ++i)
        std::printf("entry %d: %s\n", i, qUtf8Printable(list->item(i)->text()));
}

// Answers each modal box as a user would, after printing what it said.
void AnswerBoxes(QTimer& timer)
{
    QObject::connect(&timer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        std::printf("box \"%s\": %s\n", qUtf8Printable(box->windowTitle()), qUtf8Printable(box->text()));
        box->button(QMessageBox::Ok)->click();
    });
    timer.start(10);
}

int Fail(const char* where)
{
    std::printf("FAILED: %s\n", where);
    return 1;
}

void PrintState(const CVandrelDlg& dialog)
{
    auto* progress = static_cast<CProgressCtrl*>(dialog.GetDlgItem(IDC_PROGRESS));
    int low = 0, high = 0;
    progress->GetRange(low, high);
    std::printf("progress %d of %d to %d\n", progress->GetPos(), low, high);
    std::printf("buttons: Load Image %s, Update Firmware %s\n",
                dialog.GetDlgItem(IDC_LOAD_IMAGE)->isEnabled() ? "on" : "off",
                dialog.GetDlgItem(IDC_UPDATE_FIRMWARE)->isEnabled() ? "on" : "off");
    std::printf("list:\n");
    PrintList(dialog);
}

int Update(CVandrelDlg& dialog, const QString& image, const QString& text, int entries)
{
    CListBox* list = dialog.DeviceList();
    int entry = 0;
    for (int i = 0; i < list->GetCount(); ++i) {
        if (!text.isEmpty() && list->item(i)->text().contains(text)) {
            entry = i;
            break;
        }
    }
    list->SetCurSel(entry);
    std::printf("selected: %s\n", qUtf8Printable(list->item(entry)->text()));
    // Typed, as the user does: the change notification applies the enabling rule.
    qobject_cast<QLineEdit*>(dialog.GetDlgItem(IDC_IMAGE_PATH))->setText(image);
    auto* update = qobject_cast<QPushButton*>(dialog.GetDlgItem(IDC_UPDATE_FIRMWARE));
    if (!update->isEnabled())
        return Fail("\"Update Firmware\" is disabled");
    update->click();

    // A device in its application is detached and awaited; its return resumes the update.
    if (dialog.PendingBus() != -1) {
        std::printf("awaiting bus %d port %d\n", dialog.PendingBus(), dialog.PendingPort());
        if (!RunUntil([&] { return dialog.PendingBus() == -1; }, kRoadBoundMs))
            return Fail("the detached device was not resumed");
        std::printf("resumed\n");
    }
    if (!RunUntil([&] { return dialog.GetDlgItem(IDC_LOAD_IMAGE)->isEnabled(); }, kRoadBoundMs))
        return Fail("the buttons did not come back");
    if (entries >= 0 && !RunUntil([&] { return dialog.DeviceList()->GetCount() == entries; }, kListBoundMs)) {
        PrintState(dialog);
        return Fail("the list did not come to hold the entries asked for");
    }
    PrintState(dialog);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString command = args.value(1);
    if (command != "list" && !(command == "update" && args.size() >= 4)) {
        std::fprintf(stderr, "usage: vm-vandrel-road list | update IMAGE TEXT [N]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTimer boxes;
    AnswerBoxes(boxes);

    CVandrelDlg dialog;
    dialog.show();
    if (!RunUntil([&] { return dialog.DeviceList()->GetCount() > 0; }, kListBoundMs)) {
        PrintList(dialog);
        return Fail("the device list stayed empty");
    }
    PrintList(dialog);
    if (command == "list")
        return 0;
    return Update(dialog, args.value(2), args.value(3), args.value(4, "-1").toInt());
}

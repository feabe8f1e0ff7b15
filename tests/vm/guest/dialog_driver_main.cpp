// vm-dialog-driver: Vandrel's dialog in the guest, on Qt's offscreen platform and the real
// libusb, driven along DialogDriver and told on standard output.
//
//   vm-dialog-driver list                      the entries of the device list, one a line
//   vm-dialog-driver update IMAGE TEXT [N]     the road of an update (see DialogDriver::Update)
//
// Every error box the dialog shows is answered with OK and printed. Exit status 0 when the
// dialog came through (what it did is in the output), 1 when a bound ran out first.

#include <cstdio>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "dialog_driver.h"
#include "qt/qt_window.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString command = args.value(1);
    if (command != "list" && !(command == "update" && args.size() >= 4)) {
        std::fprintf(stderr, "usage: vm-dialog-driver list | update IMAGE TEXT [N]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::printf("box \"%s\": %s\n", qUtf8Printable(box->windowTitle()), qUtf8Printable(box->text()));
            box->button(QMessageBox::Ok)->click();
        }
    });
    boxes.start(10);

    QtWindow dialog;
    dialog.show();
    DialogDriver driver(dialog, [](const std::string& line) { std::fputs(line.c_str(), stdout); });
    if (command == "list")
        return driver.List();
    return driver.Update(args.value(2), args.value(3), args.value(4, "-1").toInt());
}

#include <QApplication>

#include "ui/vandrel_dlg.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    CVandrelDlg dialog;
    (void)dialog.exec(); // the program ends when its one dialog closes, however it closed
    return 0;
}

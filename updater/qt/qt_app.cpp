#include "qt/qt_app.h"

#include "qt/qt_window.h"

CVandrelApp::CVandrelApp(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Vandrel"));
    setDesktopFileName(QStringLiteral("io.github.tarnwell.Vandrel"));
}

bool CVandrelApp::InitInstance()
{
    QtWindow dialog;
    (void)dialog.exec(); // however it was closed, the program ends with it
    return false;
}

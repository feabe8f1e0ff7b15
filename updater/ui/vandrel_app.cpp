#include "ui/vandrel_app.h"

#include "ui/vandrel_window.h"

CVandrelApp::CVandrelApp(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Vandrel"));
    setDesktopFileName(QStringLiteral("io.github.tarnwell.Vandrel"));
}

bool CVandrelApp::InitInstance()
{
    CVandrelWindow dialog;
    (void)dialog.exec(); // however it was closed, the program ends with it
    return false;
}

/*
 * Runs the application's one modal dialog, then exits with status 0.
 */
#include "qt/qt_app.h"

int main(int argc, char* argv[])
{
    CVandrelApp app(argc, argv);
    (void)app.InitInstance();
    return 0;
}

// Vandrel for Windows: the main dialog, run once; the program ends when it is closed.

#include <windows.h>
// after windows.h, which they need
#include <commctrl.h>

#include "win32_window.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    // The window classes of the progress bar and of the device list's tooltip.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    (void)InitCommonControlsEx(&controls);
    Win32Window dialog{instance};
    (void)dialog.DoModal();
    return 0;
}

#pragma once
// Identifiers of Vandrel's resources, shared by vandrel.rc and the code that loads them.

#define IDD_VANDREL 102        // the main dialog's template
#define IDI_VANDREL_FILE 133   // 32 x 32: the program file's icon
#define IDI_VANDREL_WINDOW 134 // 16 x 16: the window's big and small icon

// The controls of the template, as dialog/dialog_view.h names them for the code (which has
// them as constants, so the resource compiler alone sees these).
#ifdef RC_INVOKED
#define IDC_DEVICE_LIST 1000
#define IDC_PROGRESS 1001
#define IDC_IMAGE_PATH 1002
#define IDC_LOAD_IMAGE 1003
#define IDC_UPDATE_FIRMWARE 1004
#endif

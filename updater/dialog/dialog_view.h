#pragma once
// The main dialog's window as the dialog's logic (CVandrelDlg) sees it: the five controls of
// the dialog template and the few services of the window system that the dialog uses. The Qt
// view and the Win32 view, built on the same template, implement it. Every call comes on the
// window's thread.
//
// Text crossing this interface is 8-bit: file paths are the bytes of a file name as the
// system's file functions take them (on Linux any bytes, not necessarily UTF-8), everything
// else UTF-8. Each view converts to and from the text of its own controls.

#include <optional>
#include <string>

#include "discovery/device_list.h"

// Control identifiers of the dialog template.
constexpr int IDC_DEVICE_LIST = 1000;
constexpr int IDC_PROGRESS = 1001;
constexpr int IDC_IMAGE_PATH = 1002;
constexpr int IDC_LOAD_IMAGE = 1003;
constexpr int IDC_UPDATE_FIRMWARE = 1004;

// List box IDC_DEVICE_LIST: single selection and not sorted, so entries keep the order in
// which they were added. device_at() gives nullptr for an index that names no entry, and
// select() with such an index (-1 included) clears the selection. The user can move the
// selection but never clear it: only the program does that.
class DeviceListControl : public device_list_box {
public:
    // The selected entry, or -1 when none is.
    virtual int selected() const = 0;
};

class DialogView {
public:
    virtual ~DialogView() = default;

    virtual DeviceListControl& DeviceList() = 0;

    // The text of edit box IDC_IMAGE_PATH, and setting it. Setting it is the program's own
    // change: it raises no change notification (OnImagePathChange runs for the user's only).
    virtual std::string GetImagePathText() const = 0;
    virtual void SetImagePathText(const std::string& path) = 0;

    // Enables or disables a control by its identifier; an identifier of no control is ignored.
    virtual void EnableControl(int id, bool enable) = 0;

    // Progress bar IDC_PROGRESS: the range low to high with 32-bit bounds, and the position,
    // which the bar keeps within its range.
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgressPos(int pos) = 0;

    virtual void SetTitle(const std::string& title) = 0;
    // The program's icon, as the window's big and small icon.
    virtual void SetIcon() = 0;

    // Busy pointer on or off, at once. One off ends any number of ons. Neither holds the
    // pointer: the window system's next ordinary pointer update shows the usual one again.
    virtual void WaitCursor(bool on) = 0;

    // Dispatches every event that waits for the window and its controls, without keyboard
    // translation, and returns when none is left; never waits for new ones. Any handler of
    // the dialog may run inside it.
    virtual void PumpMessages() = 0;

    // A modal message box owned by the window, with an error icon and an OK button only.
    // Returns once the user has dismissed it.
    virtual void ShowErrorBox(const std::string& text, const std::string& caption) = 0;

    // Runs the "Load Image" file dialog modally: open mode, the filters "inc files" (*.inc,
    // active) and "All files", default extension "inc" (added to a name typed without
    // one), a name that does not exist accepted. The chosen path, or nothing when the user
    // cancelled.
    virtual std::optional<std::string> RunImageFileDialog() = 0;
};

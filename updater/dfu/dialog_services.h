#pragma once
// What the update engine needs from the window that it runs in: the busy pointer, the two
// buttons, the progress bar, the message pump, the error box, the image path from the edit
// box, the note of a detached device, and the pause between status polls and the clock
// that bounds them. The main dialog
// implements it; the engine stays free of any toolkit, so it is tested without one.

#include <string>

#include "discovery/port_path.h"

// The window's two buttons that start work ("Load Image" and "Update Firmware"), which a
// download holds off while it runs. The window maps them onto its own controls.
enum class dialog_control { load_image, update_firmware };

class dialog_services {
public:
    virtual ~dialog_services() = default;

    // Busy pointer on or off. One off ends any number of ons.
    virtual void wait_cursor(bool on) = 0;
    // Enables or disables one of the two buttons.
    virtual void enable_control(dialog_control control, bool enable) = 0;
    // The progress bar's range, low to high with 32-bit bounds, and its position.
    virtual void set_progress_range(int low, int high) = 0;
    virtual void set_progress_pos(int pos) = 0;
    // Dispatches every event that waits for the window, and returns when none is left.
    // Never waits for new ones. Any handler of the window may run inside it.
    virtual void pump_messages() = 0;
    // Modal error box "<text>, Status=<status>"; a status of 0 shows errno instead. Returns
    // when the user has dismissed it.
    virtual void show_error(const char* text, int status) = 0;
    // Copies the edit box's current text into the window's image path and returns that path
    // as a file name for open().
    virtual std::string take_image_path() = 0;
    // Notes the bus and the whole port path of a device that was sent DFU_DETACH and is
    // awaited back in DFU mode.
    virtual void set_pending_device(int bus, const usb_port_path& port) = 0;
    // Blocks the thread for the given time without dispatching anything.
    virtual void pause(int milliseconds) = 0;
    // A monotonic clock in milliseconds from any fixed start, for bounding waits.
    virtual long long milliseconds_now() = 0;
    // Asked before each block of a download: true ends it there, before the block is read or
    // sent. A window never stops a download; a console program does on Ctrl+C.
    virtual bool stop_requested() { return false; }
};

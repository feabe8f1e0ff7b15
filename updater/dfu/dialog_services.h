#pragma once
// What the update engine needs from the window that it runs in: the busy pointer, the two
// buttons, the progress bar, the message pump, the error box, the image path from the edit
// box, the note of a detached device, and the pause between status polls and the clock
// that bounds them. The main dialog implements it; the engine stays free of any toolkit, so
// it is tested without one. A console program implements it too, and follows the engine
// through the event calls at the end, which a window has no use for.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "dfu/dfu_requests.h"
#include "discovery/port_path.h"

// The window's two buttons that start work ("Load Image" and "Update Firmware"), which a
// download holds off while it runs. The window maps them onto its own controls.
enum class dialog_control { load_image, update_firmware };

// How a device confirmed that it installed the image it was sent.
enum class dfu_installed {
    idle,       // it reported dfuIDLE again (manifestation tolerant)
    wait_reset, // it reported dfuMANIFEST-WAIT-RESET: it starts the image on its next USB reset
    left,       // it left the bus after it accepted the end of the image (it restarts by itself)
};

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
    virtual void pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
    // A monotonic clock in milliseconds from any fixed start, for bounding waits.
    virtual long long milliseconds_now()
    {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    }
    // Asked before each block of a download and between the status requests for a block:
    // true ends the download there, with no further request. A window never stops a download;
    // a console program does on Ctrl+C.
    virtual bool stop_requested() { return false; }

    // What happened, as it happens. A window shows all it needs through the calls above.
    // Every well-formed status reply (six bytes) the device gave.
    virtual void on_status(const dfu_status& /*status*/) {}
    // A device found in dfuERROR was sent DFU_CLRSTATUS, or one left in the middle of a
    // transfer DFU_ABORT (`state` is where it was), before the update goes on.
    virtual void on_recovered(std::uint8_t /*state*/) {}
    // DFU_DETACH was sent, with this result.
    virtual void on_detached(int /*result*/) {}
    // The image of `size` bytes was opened for the download, and its blocks go out next
    // unless the block buffer cannot be had.
    virtual void on_download_started(std::int64_t /*size*/, int /*transfer_size*/) {}
    // The device took another block; `bytes` of the image are taken so far.
    virtual void on_block_acknowledged(std::int64_t /*bytes*/) {}
    // The device accepted the end of the image and is installing it.
    virtual void on_manifesting() {}
    // The device confirmed the image; the download returns 0 next.
    virtual void on_installed(dfu_installed /*how*/) {}
};

#pragma once
// The update engine's window, on a console: no pointer, buttons or pump; the progress goes
// to the device's job, which reports it, and the one error box becomes the job's failure
// text. It also tells the job which road the engine took (a detach, a download) and asks
// the stop flag before each block.

#include <atomic>
#include <functional>
#include <string>

#include "dfu/dialog_services.h"

class ConsoleDialog : public dialog_services {
public:
    // `onBlock` is called after each acknowledged block with the number acknowledged so far.
    ConsoleDialog(std::string imagePath, const std::atomic<bool>& stop, std::function<void()> onDownloadStart,
                  std::function<void(int blocks)> onBlock);

    void wait_cursor(bool) override {}
    void enable_control(dialog_control, bool) override {}
    void set_progress_range(int low, int high) override;
    void set_progress_pos(int) override {}
    void pump_messages() override;
    void show_error(const char* text, int status) override;
    std::string take_image_path() override;
    void set_pending_device(int bus, const usb_port_path& port) override;
    void pause(int milliseconds) override;
    long long milliseconds_now() override;
    bool stop_requested() override { return m_stop.load(); }

    bool detached() const { return m_detached; }
    bool downloadRoad() const { return m_downloadRoad; }
    bool downloadStarted() const { return m_downloadStarted; }
    int blocksAcknowledged() const { return m_blocks; }
    const std::string& errorText() const { return m_error; }

private:
    std::string m_imagePath;
    const std::atomic<bool>& m_stop;
    std::function<void()> m_onDownloadStart;
    std::function<void(int)> m_onBlock;
    bool m_detached = false;
    bool m_downloadRoad = false;
    bool m_downloadStarted = false;
    int m_blocks = 0;
    std::string m_error;
};

#pragma once
// The update engine's window, on a console: no pointer, buttons or pump. It follows the
// engine through its event calls: the road taken, the blocks acknowledged, the last status
// the device gave and how it confirmed the image. The one error box becomes the job's
// failure text, and the stop request (a signal, or the device's time is up) is asked before
// each block and between status requests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dfu/dialog_services.h"

class ConsoleDialog : public dialog_services {
public:
    // `onDownloadStart` is called when the blocks are about to go out, `onBlock` after each
    // acknowledged block with the bytes taken so far.
    ConsoleDialog(std::string imagePath, std::function<bool()> stop, std::function<void()> onDownloadStart,
                  std::function<void(std::int64_t bytes)> onBlock, std::function<void()> onManifesting = {});

    void wait_cursor(bool) override {}
    void enable_control(dialog_control, bool) override {}
    void set_progress_range(int, int) override {}
    void set_progress_pos(int) override {}
    void pump_messages() override {}
    void show_error(const char* text, int status) override;
    std::string take_image_path() override { return m_imagePath; }
    void set_pending_device(int, const usb_port_path&) override {}
    bool stop_requested() override { return m_stop(); }

    void on_status(const dfu_status& status) override { m_lastStatus = status; }
    void on_recovered(std::uint8_t state) override { m_recoveredFrom = state; }
    void on_detached(int) override { m_detached = true; }
    void on_download_started(std::int64_t size, int transferSize) override;
    void on_block_acknowledged(std::int64_t bytes) override;
    void on_manifesting() override;
    void on_installed(dfu_installed how) override { m_installed = how; }

    bool detached() const { return m_detached; }
    bool downloadStarted() const { return m_downloadStarted; }
    bool manifesting() const { return m_manifesting; }
    // Every block of the image was acknowledged.
    bool imageSent() const { return m_downloadStarted && m_bytes == m_size; }
    std::optional<dfu_installed> installed() const { return m_installed; }
    std::optional<dfu_status> lastStatus() const { return m_lastStatus; }
    std::optional<std::uint8_t> recoveredFrom() const { return m_recoveredFrom; }
    std::int64_t bytesAcknowledged() const { return m_bytes; }
    const std::string& errorText() const { return m_error; }

private:
    std::string m_imagePath;
    std::function<bool()> m_stop;
    std::function<void()> m_onDownloadStart;
    std::function<void()> m_onManifesting;
    std::function<void(std::int64_t)> m_onBlock;
    bool m_detached = false;
    bool m_downloadStarted = false;
    bool m_manifesting = false;
    std::optional<dfu_installed> m_installed;
    std::optional<dfu_status> m_lastStatus;
    std::optional<std::uint8_t> m_recoveredFrom;
    std::int64_t m_bytes = 0;
    std::int64_t m_size = 0;
    std::string m_error;
};

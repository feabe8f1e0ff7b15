#include "console_dialog.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

ConsoleDialog::ConsoleDialog(std::string imagePath, const std::atomic<bool>& stop,
                             std::function<void()> onDownloadStart, std::function<void(int blocks)> onBlock)
    : m_imagePath(std::move(imagePath)), m_stop(stop), m_onDownloadStart(std::move(onDownloadStart)),
      m_onBlock(std::move(onBlock))
{
}

void ConsoleDialog::set_progress_range(int, int)
{
    // The range is set once the file is open and the buffer allocated, before the first block
    // (and once more to fill the bar of an image below one block at its end).
    if (m_downloadStarted)
        return;
    m_downloadStarted = true;
    if (m_onDownloadStart)
        m_onDownloadStart();
}

// The engine pumps exactly once after each acknowledged block.
void ConsoleDialog::pump_messages()
{
    ++m_blocks;
    if (m_onBlock)
        m_onBlock(m_blocks);
}

void ConsoleDialog::show_error(const char* text, int status)
{
    m_error = std::string(text) + ", Status=" + std::to_string(status != 0 ? status : errno);
}

std::string ConsoleDialog::take_image_path()
{
    m_downloadRoad = true;
    return m_imagePath;
}

void ConsoleDialog::set_pending_device(int, const usb_port_path&)
{
    m_detached = true; // the job knows the place already and follows it itself
}

void ConsoleDialog::pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

long long ConsoleDialog::milliseconds_now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

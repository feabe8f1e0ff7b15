#include "console_dialog.h"

#include <cerrno>
#include <utility>

ConsoleDialog::ConsoleDialog(std::string imagePath, const std::atomic<bool>& stop,
                             std::function<void()> onDownloadStart, std::function<void(std::int64_t bytes)> onBlock)
    : m_imagePath(std::move(imagePath)), m_stop(stop), m_onDownloadStart(std::move(onDownloadStart)),
      m_onBlock(std::move(onBlock))
{
}

void ConsoleDialog::show_error(const char* text, int status)
{
    m_error = std::string(text) + ", Status=" + std::to_string(status != 0 ? status : errno);
}

void ConsoleDialog::on_download_started(std::int64_t size, int)
{
    m_downloadStarted = true;
    m_size = size;
    if (m_onDownloadStart)
        m_onDownloadStart();
}

void ConsoleDialog::on_block_acknowledged(std::int64_t bytes)
{
    m_bytes = bytes;
    if (m_onBlock)
        m_onBlock(bytes);
}

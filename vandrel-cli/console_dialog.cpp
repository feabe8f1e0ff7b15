/*
 * Records what the update engine reports and passes part of it on to callbacks. The state is
 * stored before the callback runs, so a callback already sees the new values.
 */
#include "console_dialog.h"

#include <cerrno>
#include <utility>

ConsoleDialog::ConsoleDialog(std::string imagePath, std::function<bool()> stop, std::function<void()> onDownloadStart,
                             std::function<void(std::int64_t bytes)> onBlock, std::function<void()> onManifesting)
    : m_imagePath(std::move(imagePath)), m_stop(std::move(stop)), m_onDownloadStart(std::move(onDownloadStart)),
      m_onManifesting(std::move(onManifesting)), m_onBlock(std::move(onBlock))
{
}

void ConsoleDialog::on_manifesting()
{
    m_manifesting = true;
    if (m_onManifesting)
        m_onManifesting();
}

void ConsoleDialog::show_error(const char* text, int status)
{
    // A status of 0 carries no code, so errno is shown instead.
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
    // A running total, not an increment: imageSent() compares it with m_size.
    m_bytes = bytes;
    if (m_onBlock)
        m_onBlock(bytes);
}

#include "usbsim/scenarios/scenario_dfu_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>

// The two POSIX calls below that Windows' C library lacks. The spool opens binary, or it
// would get CR LF for LF; an unnamed spool stays on the disk, as an open file cannot be removed.
constexpr int O_CLOEXEC = _O_NOINHERIT;
static int mkostemp(char* name, int flags)
{
    if (_mktemp_s(name, std::strlen(name) + 1) != 0)
        return -1;
    return _open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | flags, _S_IREAD | _S_IWRITE);
}
static ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset)
{
    if (_lseeki64(fd, offset, SEEK_SET) < 0)
        return -1;
    return _read(fd, buffer, static_cast<unsigned>(size));
}
#endif

namespace usbsim {

ScenarioDfuDevice::ScenarioDfuDevice(Mode mode, Identity identity, std::filesystem::path imageFile,
                                     std::filesystem::path journalFile)
    : DfuDevice(mode, std::move(identity)), m_imageFile(std::move(imageFile)), m_journalFile(std::move(journalFile))
{
}

ScenarioDfuDevice::~ScenarioDfuDevice()
{
    dropSpool();
}

Reply ScenarioDfuDevice::request(const Setup& setup, std::span<const std::uint8_t> out)
{
    Reply reply = DfuDevice::request(setup, out);
    constexpr std::uint8_t kClassRequest = 0x20, kTypeMask = 0x60;
    if (!m_journalFile.empty() && (setup.bmRequestType & kTypeMask) == kClassRequest)
        journal(describe(setup, reply));
    return reply;
}

// Only the resets that change the device's mode are the host's to send: the one that bus
// enumeration makes of every device would only fill the journal.
void ScenarioDfuDevice::reset()
{
    if (state() == dfu::appDETACH || state() == dfu::dfuMANIFEST_WAIT_RESET)
        journal("RESET " + dfu_state_name(state()));
    DfuDevice::reset();
}

void ScenarioDfuDevice::dropSpool()
{
    m_spool = usb::FileDescriptor();
    if (!m_spoolName.empty())
        ::unlink(m_spoolName.string().c_str());
    m_spoolName.clear();
}

void ScenarioDfuDevice::spoolFailed(const std::string& what)
{
    std::fprintf(stderr, "usbsim: %s: %s\n", what.c_str(), std::strerror(errno));
    dropSpool();
}

// The image goes beside imageFile, so that installing it is a rename on the same file system;
// without imageFile, a device that keeps no image in memory holds it in an unnamed file.
void ScenarioDfuDevice::imageStarted()
{
    dropSpool();
    if (!m_imageFile.empty()) {
        std::string name = m_imageFile.string() + ".partial-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return spoolFailed("cannot write the received image beside " + m_imageFile.string());
        m_spool = usb::FileDescriptor(fd);
        m_spoolName = name;
    } else if (!keepImage) {
        std::error_code error;
        std::string name = (std::filesystem::temp_directory_path(error) / "usbsim-image-XXXXXX").string();
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return spoolFailed("cannot keep the received image in " + name);
        ::unlink(name.c_str());
        m_spool = usb::FileDescriptor(fd);
    }
}

void ScenarioDfuDevice::imageReceived(std::span<const std::uint8_t> bytes)
{
    while (m_spool && !bytes.empty()) {
        const ssize_t n = ::write(m_spool.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return spoolFailed("cannot write the received image" +
                               (m_imageFile.empty() ? std::string() : " to " + m_imageFile.string()));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void ScenarioDfuDevice::manifest()
{
    journal("MANIFEST " + std::to_string(bytesReceived()));
    if (!m_imageFile.empty() && m_spool) {
#ifdef _WIN32
        // Windows renames no open file: the spool is closed, renamed and opened again.
        m_spool = usb::FileDescriptor();
        std::error_code error;
        std::filesystem::rename(m_spoolName, m_imageFile, error);
        if (error) {
            std::fprintf(stderr, "usbsim: cannot write the received image to %s: %s\n", m_imageFile.string().c_str(),
                         error.message().c_str());
            return dropSpool();
        }
        m_spoolName.clear();
        m_spool = usb::FileDescriptor(_open(m_imageFile.string().c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT));
#else
        if (std::rename(m_spoolName.string().c_str(), m_imageFile.string().c_str()) != 0)
            return spoolFailed("cannot write the received image to " + m_imageFile.string());
        m_spoolName.clear();
#endif
    } else if (!m_imageFile.empty()) {
        std::fprintf(stderr, "usbsim: the image was not written to %s\n", m_imageFile.string().c_str());
    }
    // Without keepImage the spool is now the firmware; with it, `firmware` holds a copy.
    m_installed = keepImage ? usb::FileDescriptor() : std::move(m_spool);
    m_installedSize = m_installed ? bytesReceived() : 0;
    m_spool = usb::FileDescriptor();
}

std::size_t ScenarioDfuDevice::firmwareSize() const
{
    return m_installed ? static_cast<std::size_t>(m_installedSize) : DfuDevice::firmwareSize();
}

std::vector<std::uint8_t> ScenarioDfuDevice::firmwareBlock(std::size_t offset, std::size_t size) const
{
    if (!m_installed)
        return DfuDevice::firmwareBlock(offset, size);
    std::vector<std::uint8_t> block(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(m_installed.get(), block.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a short block: the upload ends there
        done += static_cast<std::size_t>(n);
    }
    block.resize(done);
    return block;
}

// "DNLOAD 3 1024 -> ack dfuDNLOAD-SYNC": the request, its wValue and wLength, the answer
// and the state after it; a status request also names the state it reported.
std::string ScenarioDfuDevice::describe(const Setup& setup, const Reply& reply) const
{
    static const char* const requests[] = {"DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT"};
    std::string line =
        setup.bRequest < std::size(requests) ? requests[setup.bRequest] : "REQUEST " + std::to_string(setup.bRequest);
    line += " " + std::to_string(setup.wValue) + " " + std::to_string(setup.wLength) + " -> ";
    switch (reply.kind) {
    case Reply::Kind::Data: line += setup.isIn() ? "data" : "ack"; break;
    case Reply::Kind::Stall: line += "stall"; break;
    case Reply::Kind::Timeout: line += "timeout"; break;
    case Reply::Kind::Gone: line += "gone"; break;
    }
    constexpr std::size_t kStateByte = 4;
    if (setup.bRequest == dfu::GETSTATUS && reply.in.size() > kStateByte)
        line += " reported " + dfu_state_name(reply.in[kStateByte]);
    return line + " " + dfu_state_name(state());
}

// Appended and flushed at once: a test reads the file while the program runs.
void ScenarioDfuDevice::journal(const std::string& line) const
{
    if (m_journalFile.empty())
        return;
    std::ofstream file(m_journalFile, std::ios::app | std::ios::binary); // LF lines on every system
    file << line << '\n';
    file.close();
    if (!file)
        std::fprintf(stderr, "usbsim: cannot write the journal %s\n", m_journalFile.string().c_str());
}

} // namespace usbsim

/*
 * Turns a file or standard input into one set of bytes in memory and a private copy of them on
 * disk. load() works in a fixed order: read, split off the suffix, hash, write the copy. A step
 * that fails leaves its reason in m_problem, and its exit status ends the sequence. The bytes are
 * cut before they are hashed and written, so the size, the hash and the copy describe the same
 * content. The copy lasts only as long as the object.
 */
#include "firmware_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include "dfu/image_file.h"
#include "exit_status.h"
#include "sha256.h"
#include "usb/file_descriptor.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLargest = 0x7FFFFFFF; // what the download can count, as image_file says

#ifdef _WIN32
constexpr int kCopyFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_NOINHERIT;
#else
// O_EXCL makes the open fail if the name already exists, so nothing already there is written
// through; O_CLOEXEC keeps the descriptor out of programs this process executes.
constexpr int kCopyFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
#endif

// u8string() yields char8_t text in C++20, which does not convert to std::string, so the bytes are
// copied over.
std::string utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// A new folder only this user may enter, in the system's temporary folder (on Windows the
// user's own %TEMP%, which others cannot enter already).
fs::path makePrivateFolder(std::string& problem)
{
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error) {
        problem = "no temporary folder: " + error.message();
        return {};
    }
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path folder = temp / ("vandrel-cli-" + std::to_string(random()));
        // A name already taken returns false with no error, and the loop tries another; a real
        // error ends it at once.
        if (fs::create_directory(folder, error)) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
            return folder;
        }
        if (error)
            break;
    }
    problem = "cannot make a folder in " + utf8(temp) + (error ? ": " + error.message() : "");
    return {};
#else
    // mkdtemp overwrites the X characters in place, so afterwards the string holds the folder's
    // real name.
    std::string pattern = (temp / "vandrel-cli-XXXXXX").string(); // mkdtemp makes it 0700
    if (!::mkdtemp(pattern.data())) {
        problem = "cannot make a folder in " + temp.string() + ": " + std::strerror(errno);
        return {};
    }
    return pattern;
#endif
}

} // namespace

FirmwareImage::~FirmwareImage()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor. m_folder
    // is empty when no folder was made.
    std::error_code ignored;
    if (!m_folder.empty())
        fs::remove_all(m_folder, ignored);
}

int FirmwareImage::load(const std::string& path)
{
    m_name = path;
    if (const int status = path == "-" ? readStandardInput() : readFile(path); status != 0)
        return status;
    const SuffixRead read = readDfuSuffix(m_bytes);
    if (!read.problem.empty()) {
        m_problem = read.problem;
        return kExitDataError;
    }
    m_suffix = read.suffix;
    if (m_suffix) {
        // A 1040-byte file with a 16-byte suffix leaves 1024 bytes to send. readDfuSuffix has
        // checked that the length does not exceed the file, so the subtraction cannot wrap.
        m_bytes.resize(m_bytes.size() - m_suffix->length);
        if (m_bytes.empty()) {
            m_problem = "holds a DFU suffix and nothing else";
            return kExitDataError;
        }
    }
    m_sha256 = sha256Hex(m_bytes);
    return writeCopy();
}

int FirmwareImage::readFile(const std::string& path)
{
    image_file file(path.c_str());
    if (file.error() != 0) {
        m_problem = file.problem();
        return file.unopened() ? kExitNoInput : kExitDataError;
    }
    m_bytes.resize(static_cast<std::size_t>(file.size()));
    if (!file.read(m_bytes.data(), static_cast<int>(m_bytes.size()))) {
        m_problem = "could not be read in full (did it change while it was read?)";
        return kExitNoInput;
    }
    return 0;
}

int FirmwareImage::readStandardInput()
{
#ifdef _WIN32
    (void)::_setmode(0, O_BINARY); // raw bytes: no CR LF turned into LF, no end at 0x1A
#endif
    std::uint8_t buffer[65536];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
        m_bytes.insert(m_bytes.end(), buffer, buffer + got);
        // Checked after each block, so endless input stops at most one 64 KiB buffer past the
        // limit.
        if (m_bytes.size() > kLargest) {
            m_problem = "holds 2 GiB or more";
            return kExitDataError;
        }
        // fread comes back short only at the end of input or on an error; ferror below tells the
        // two apart.
        if (got < sizeof buffer)
            break;
    }
    // Comes before the empty check, so a read that fails at the first byte is reported as
    // unreadable, not as empty.
    if (std::ferror(stdin)) {
        m_problem = std::string("cannot be read: ") + std::strerror(errno);
        return kExitNoInput;
    }
    if (m_bytes.empty()) {
        m_problem = "is empty";
        return kExitDataError;
    }
    return 0;
}

int FirmwareImage::writeCopy()
{
    m_folder = makePrivateFolder(m_problem);
    if (m_folder.empty())
        return kExitIoError;
    const fs::path copyPath = fs::path(m_folder) / "image.bin";
    // The engine takes the path as UTF-8 text (on Windows it opens it wide from that).
    const std::string copy = utf8(copyPath);
#ifdef _WIN32
    usb::FileDescriptor fd{::_wopen(copyPath.c_str(), kCopyFlags, _S_IREAD | _S_IWRITE)};
#else
    usb::FileDescriptor fd{::open(copyPath.c_str(), kCopyFlags, 0600)};
#endif
    if (!fd) {
        m_problem = "cannot make its private copy " + copy + ": " + std::strerror(errno);
        return kExitIoError;
    }
    // write may take fewer bytes than asked, so the position moves by what it reports. Chunks of
    // at most 1 MiB keep the count within unsigned.
    for (std::size_t at = 0; at < m_bytes.size();) {
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(m_bytes.size() - at, 1u << 20));
        const auto wrote = ::write(fd.get(), m_bytes.data() + at, chunk);
        if (wrote <= 0) {
            m_problem = "cannot write its private copy " + copy + ": " + std::strerror(errno);
            return kExitIoError;
        }
        at += static_cast<std::size_t>(wrote);
    }
    // release() gives up ownership, so the descriptor is not closed twice. Closing by hand lets a
    // write error that appears only at close be reported.
    if (::close(fd.release()) != 0) {
        m_problem = "cannot write its private copy " + copy + ": " + std::strerror(errno);
        return kExitIoError;
    }
    m_copyPath = copy;
    return 0;
}

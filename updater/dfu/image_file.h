#pragma once
// A firmware image file as the updater sends it: opened for reading as raw bytes and sized
// once. One rule says which files can be sent, for Vandrel's download and for vandrel-cli's
// check before it touches any device: a regular file of 1 byte up to, not including, 2 GiB
// (the download counts bytes, blocks and progress in 32 bits).

#include <cstdint>
#include <string>

#include "usb/file_descriptor.h"

class image_file {
public:
    // Opens the file at path and learns its size; error() says whether it can be sent.
    explicit image_file(const char* path);

    // 0 when the file can be sent; otherwise the system's error code: the open's own (ENOENT,
    // EACCES, ...), EISDIR for a directory, ESPIPE for a pipe or socket, EINVAL for an empty
    // file or any other file that is not a regular one, EFBIG for 2 GiB or more. On Windows
    // the system's last-error code (GetLastError) instead: the open's own (2 for a missing
    // file, 3 for a missing folder, 32 for a file that another program holds for writing,
    // ...), ERROR_ACCESS_DENIED (5) for a folder, ERROR_BAD_FILE_TYPE for a pipe or a device,
    // ERROR_HANDLE_EOF for an empty file, ERROR_FILE_TOO_LARGE for 2 GiB or more (sized in 64
    // bits, so 4 GiB and more are seen too), ERROR_NO_UNICODE_TRANSLATION for a path that is
    // no exact text (dfu/wide_path.h).
    int error() const { return m_error; }
    // The file could not be opened at all (as against opened and refused).
    bool unopened() const { return m_unopened; }
    // Why the file cannot be sent, in words ("is empty", "No such file or directory", ...).
    std::string problem() const;

    std::int64_t size() const { return m_size; }
    // Reads exactly length bytes at the current position, unless the file ends or fails first.
    [[nodiscard]] bool read(std::uint8_t* buffer, int length);

private:
    void refuse(int error, const char* why);

    usb::FileDescriptor m_fd;
    int m_error = 0;
    bool m_unopened = false;
    const char* m_why = nullptr; // the words for a file that opened and is refused
    std::int64_t m_size = 0;
};

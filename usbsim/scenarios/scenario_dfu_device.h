#pragma once
// The DFU device of a scenario file. It leaves its traces in files, so that a program run on
// the shared library without hardware can be judged afterwards: the image it installed
// (imageFile) and a line for every DFU request it answered (journalFile). An image is written
// to a temporary file beside imageFile as it arrives and takes imageFile's name only when the
// device installs it, so imageFile never holds a cut image. A device that keeps no images in
// memory (keepImage false, as in the shared library) holds what it installed in that file, or
// in an unnamed temporary one, for DFU_UPLOAD to read: its memory does not grow with the image.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "usb/file_descriptor.h"
#include "usbsim/devices/dfu_device.h"

namespace usbsim {

class ScenarioDfuDevice final : public DfuDevice {
public:
    ScenarioDfuDevice(Mode mode, Identity identity, std::filesystem::path imageFile, std::filesystem::path journalFile);
    ~ScenarioDfuDevice() override;

protected:
    Reply request(const Setup& setup, std::span<const std::uint8_t> out) override;
    void reset() override;
    void imageStarted() override;
    void imageReceived(std::span<const std::uint8_t> bytes) override;
    void manifest() override;
    std::size_t firmwareSize() const override;
    std::vector<std::uint8_t> firmwareBlock(std::size_t offset, std::size_t size) const override;

private:
    std::string describe(const Setup& setup, const Reply& reply) const;
    void journal(const std::string& line) const;
    // Gives up the image under way: closes its file and removes a named one.
    void dropSpool();
    void spoolFailed(const std::string& what);

    std::filesystem::path m_imageFile;
    std::filesystem::path m_journalFile;
    usb::FileDescriptor m_spool;       // the image under way
    std::filesystem::path m_spoolName; // its name beside imageFile; empty when unnamed
    usb::FileDescriptor m_installed;   // the firmware installed from a spool
    std::uint64_t m_installedSize = 0;
};

} // namespace usbsim

#pragma once
// The image of a run, read once before any device is touched: every device gets these same
// bytes, whatever happens to the file afterwards. A DFU suffix at its end is taken off (and
// kept for the check against each device); the bytes that are sent, their size and SHA-256
// are what every result names. The engine downloads from a path, so it is given a private
// copy: a file made exclusively in a folder of this process's own, removed at the end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dfu_suffix.h"

class FirmwareImage {
public:
    FirmwareImage() = default;
    FirmwareImage(const FirmwareImage&) = delete;
    FirmwareImage& operator=(const FirmwareImage&) = delete;
    ~FirmwareImage();

    // Reads the file at `path` ("-": standard input) by the image rule (image_file), its DFU
    // suffix, and writes the private copy. Returns 0, or the exit status of a run that must
    // not go on (65, 66 or 74) with the reason in problem().
    int load(const std::string& path);
    const std::string& problem() const { return m_problem; }

    const std::string& name() const { return m_name; } // as given on the command line
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
    long long size() const { return static_cast<long long>(m_bytes.size()); }
    const std::string& sha256() const { return m_sha256; }
    const std::optional<DfuSuffix>& suffix() const { return m_suffix; }
    // The private copy, for the engine.
    const std::string& copyPath() const { return m_copyPath; }

private:
    int readFile(const std::string& path);
    int readStandardInput();
    int writeCopy();

    std::string m_name;
    std::string m_problem;
    std::vector<std::uint8_t> m_bytes;
    std::string m_sha256;
    std::optional<DfuSuffix> m_suffix;
    std::filesystem::path m_folder;
    std::string m_copyPath;
};

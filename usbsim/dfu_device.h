#pragma once
// A DFU 1.1 device: in run-time mode it runs its application (appIDLE) and offers a DFU
// run-time interface; DFU_DETACH sends it into DFU mode, where it takes an image block by
// block (dfuIDLE, dfuDNLOAD-SYNC, dfuDNBUSY, dfuDNLOAD-IDLE) and ends it with a
// zero-length DNLOAD. It keeps what it received so a test can compare it with the file.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "usbsim/device.h"

namespace usbsim {

namespace dfu {
// bState values
constexpr std::uint8_t appIDLE = 0, appDETACH = 1, dfuIDLE = 2, dfuDNLOAD_SYNC = 3, dfuDNBUSY = 4,
                       dfuDNLOAD_IDLE = 5, dfuMANIFEST_SYNC = 6, dfuMANIFEST = 7, dfuMANIFEST_WAIT_RESET = 8,
                       dfuUPLOAD_IDLE = 9, dfuERROR = 10;
// bRequest values
constexpr std::uint8_t DETACH = 0, DNLOAD = 1, UPLOAD = 2, GETSTATUS = 3, CLRSTATUS = 4, GETSTATE = 5, ABORT = 6;
// bStatus values used here
constexpr std::uint8_t OK = 0x00, errWRITE = 0x03, errADDRESS = 0x08, errSTALLEDPKT = 0x0F;
} // namespace dfu

// Who a DfuDevice says it is, in both modes.
struct DfuIdentity {
    std::uint16_t idVendor = 0x29AC;
    std::uint16_t runtimeProduct = 0x0010;
    std::uint16_t dfuProduct = 0x0011;
    std::string manufacturer = "Tarnwell";
    std::string product = "Controller";
    std::string serial = "00A1";
    std::uint8_t runtimeInterface = 1; // interface 0 is the application's own
    std::uint16_t transferSize = 1024;
};

class DfuDevice : public Device {
public:
    enum class Mode { Runtime, Dfu };

    using Identity = DfuIdentity;

    explicit DfuDevice(Mode mode = Mode::Runtime, Identity identity = {});

    // Behaviour.
    int busyPolls = 0;                 // dfuDNBUSY answers to GETSTATUS before each block is taken
    std::uint32_t pollTimeout = 0;     // bwPollTimeout reported with every status
    std::size_t capacity = std::numeric_limits<std::size_t>::max(); // more than this: dfuERROR
    long errorAtBlock = -1;            // the data block (counted from 0) whose status is dfuERROR
    int acceptOnly = -1;               // bytes of each block that it keeps; -1 keeps them all
    bool keepImage = true;             // false keeps only the count and the digest (long images)
    bool detachReenumerates = true;    // leaves its application by itself after DETACH

    // What it has seen.
    const std::vector<std::uint8_t>& image() const { return m_image; }
    std::uint64_t bytesReceived() const { return m_bytes; }
    std::uint64_t digest() const { return m_digest; } // FNV-1a over the bytes received
    long blocksReceived() const { return m_blocks; }
    bool imageComplete() const { return m_complete; } // a zero-length DNLOAD ended an image
    int detachCount() const { return m_detaches; }
    std::uint16_t lastDetachTimeout() const { return m_detachTimeout; }

    Mode mode() const { return m_mode; }
    std::uint8_t state() const { return m_state; }
    void setState(std::uint8_t state) { m_state = state; }
    // Switches the personality and descriptors, without leaving the bus.
    void setMode(Mode mode);

    static std::uint64_t digestOf(const std::vector<std::uint8_t>& bytes);

protected:
    Reply request(const Setup& setup, std::span<const std::uint8_t> out) override;

private:
    Reply download(const Setup& setup, std::span<const std::uint8_t> out);
    Reply status();
    std::uint8_t dfuInterface() const;

    Identity m_identity;
    Mode m_mode;
    std::uint8_t m_state = dfu::appIDLE;
    std::uint8_t m_status = dfu::OK;
    int m_busyLeft = 0;
    bool m_errorPending = false;
    std::vector<std::uint8_t> m_image;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_digest = 1469598103934665603ull;
    long m_blocks = 0;
    bool m_complete = false;
    int m_detaches = 0;
    std::uint16_t m_detachTimeout = 0;
};

} // namespace usbsim

#pragma once
// A DFU 1.1 device: in run-time mode it runs its application (appIDLE) and offers a DFU
// run-time interface; DFU_DETACH sends it into DFU mode, where it takes an image block by
// block (dfuIDLE, dfuDNLOAD-SYNC, dfuDNBUSY, dfuDNLOAD-IDLE), and, when its descriptor says
// bitCanUpload, hands back the firmware it holds in DFU_UPLOAD blocks (dfuUPLOAD-IDLE until a
// block comes back short). A zero-length DNLOAD in
// dfuDNLOAD-IDLE ends the image, and the device then manifests it (installs it as its
// firmware); in any other state that request stalls and sends the device to dfuERROR, which
// only DFU_CLRSTATUS or DFU_ABORT leave. It keeps what it received of the image in memory
// (keepImage) so that a test can compare it with the file; a subclass may keep it elsewhere.
//
// Manifestation follows DFU 1.1: after the end of the image the device is in
// dfuMANIFEST-SYNC and manifests on the next DFU_GETSTATUS (answered with dfuMANIFEST), then
// goes back to dfuIDLE through dfuMANIFEST-SYNC when its descriptor says
// bitManifestationTolerant, or waits for a USB reset in dfuMANIFEST-WAIT-RESET when it does
// not. A device with manifestOnEnd manifests on the end-of-image request itself, as many
// devices do, so that it needs no status request after it; one with restartAfterManifest
// then restarts into the new firmware at once, leaving the bus.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dfu_names.h"
#include "usbsim/devices/device.h"

namespace usbsim {

namespace dfu {
// bState values
constexpr std::uint8_t appIDLE = 0, appDETACH = 1, dfuIDLE = 2, dfuDNLOAD_SYNC = 3, dfuDNBUSY = 4, dfuDNLOAD_IDLE = 5,
                       dfuMANIFEST_SYNC = 6, dfuMANIFEST = 7, dfuMANIFEST_WAIT_RESET = 8, dfuUPLOAD_IDLE = 9,
                       dfuERROR = 10;
// bRequest values
constexpr std::uint8_t DETACH = 0, DNLOAD = 1, UPLOAD = 2, GETSTATUS = 3, CLRSTATUS = 4, GETSTATE = 5, ABORT = 6;
// bStatus values used here
constexpr std::uint8_t OK = 0x00, errWRITE = 0x03, errVERIFY = 0x07, errADDRESS = 0x08, errSTALLEDPKT = 0x0F;
// bmAttributes of the functional descriptor
constexpr std::uint8_t bitCanDnload = 0x01, bitCanUpload = 0x02, bitManifestationTolerant = 0x04, bitWillDetach = 0x08;
} // namespace dfu

// Who a DfuDevice says it is, in both modes.
struct DfuIdentity {
    std::uint16_t idVendor = 0x29AC;
    std::uint16_t runtimeProduct = 0x0010;
    std::uint16_t dfuProduct = 0x0011;
    std::string manufacturer = "Tarnwell";
    std::string product = "Controller";
    std::string serial = "00A1";
    std::string dfuSerial;             // the serial number in DFU mode, where it differs (empty: the same)
    std::uint8_t runtimeInterface = 1; // interface 0 is the application's own
    std::uint16_t transferSize = 1024;
    // bitManifestationTolerant: back to dfuIDLE after manifesting, rather than waiting for
    // a USB reset.
    bool manifestationTolerant = false;
    // bitCanUpload, and whether DFU_UPLOAD is answered at all.
    bool canUpload = true;
    // bitWillDetach, and the start value of detachReenumerates: a device that does not say
    // it detaches by itself waits in appDETACH for the host's USB reset.
    bool willDetach = true;
    // iInterface texts of the DFU interface in each mode; empty leaves the interface unnamed.
    std::string runtimeInterfaceName;
    std::string dfuInterfaceName;
};

class DfuDevice : public Device {
public:
    enum class Mode { Runtime, Dfu };

    using Identity = DfuIdentity;

    explicit DfuDevice(Mode mode = Mode::Runtime, Identity identity = {});

    // Behaviour.
    int busyPolls = 0;             // dfuDNBUSY answers to GETSTATUS before each block is taken
    std::uint32_t pollTimeout = 0; // bwPollTimeout reported with every status
    std::size_t capacity = std::numeric_limits<std::size_t>::max(); // more than this: dfuERROR
    long errorAtBlock = -1;            // the data block (counted from 0) whose status is dfuERROR
    int acceptOnly = -1;               // bytes of each block that it keeps; -1 keeps them all
    bool keepImage = true;             // false keeps only the count and the digest in memory
    bool detachReenumerates = true;    // leaves its application by itself after DETACH (set
                                       // from the identity's willDetach, which the descriptor says)
    bool manifestOnEnd = false;        // manifests on the end-of-image request itself
    bool restartAfterManifest = false; // once it installed an image, it leaves the bus and comes
                                       // back in run-time mode by itself
    bool failManifest = false;         // installing fails: dfuERROR (errVERIFY), nothing installed

    // What it has seen of the image it was last sent (a first block in dfuIDLE starts a new
    // one).
    const std::vector<std::uint8_t>& image() const { return m_image; }
    std::uint64_t bytesReceived() const { return m_bytes; }
    std::uint64_t digest() const { return m_digest; } // FNV-1a over the bytes received
    long blocksReceived() const { return m_blocks; }
    bool imageComplete() const { return m_complete; }       // a zero-length DNLOAD ended it
    bool imageManifested() const { return m_manifested; }   // and it was installed
    int manifestations() const { return m_manifestations; } // images installed, all told
    int detachCount() const { return m_detaches; }
    std::uint16_t lastDetachTimeout() const { return m_detachTimeout; }

    // The firmware it holds, which DFU_UPLOAD reads: set at the start, replaced by each image
    // it installs.
    std::vector<std::uint8_t> firmware;

    // A USB reset. In appDETACH it enters DFU mode; in dfuMANIFEST-WAIT-RESET it starts the
    // firmware it installed, so it is back in run-time mode; any other DFU-mode state ends what
    // was under way and leaves it in dfuIDLE. Either change of mode shows new descriptors,
    // which the host sees as a new device.
    void reset() override;

    Mode mode() const { return m_mode; }
    std::uint8_t state() const { return m_state; }
    void setState(std::uint8_t state) { m_state = state; }
    // Switches the personality and descriptors, without leaving the bus.
    void setMode(Mode mode);

    static std::uint64_t digestOf(const std::vector<std::uint8_t>& bytes);

protected:
    Reply request(const Setup& setup, std::span<const std::uint8_t> out) override;
    // Where the bytes of an image go besides image(): a first block in dfuIDLE starts a new
    // image, and each block's taken bytes follow.
    virtual void imageStarted() {}
    virtual void imageReceived(std::span<const std::uint8_t> /*bytes*/) {}
    // The device installs the whole image it received (image(), or only its count and
    // digest without keepImage).
    virtual void manifest() {}
    // The firmware DFU_UPLOAD reads: `firmware`, unless a subclass holds it elsewhere.
    virtual std::size_t firmwareSize() const { return firmware.size(); }
    virtual std::vector<std::uint8_t> firmwareBlock(std::size_t offset, std::size_t size) const;

private:
    Reply download(const Setup& setup, std::span<const std::uint8_t> out);
    Reply upload(const Setup& setup);
    Reply status();
    Reply statusReply(std::uint8_t state) const;
    Reply stallIntoError();
    void startManifestation();
    void installImage();
    std::uint8_t dfuInterface() const;

    Identity m_identity;
    Mode m_mode;
    std::uint8_t m_state = dfu::appIDLE;
    std::uint8_t m_status = dfu::OK;
    int m_busyLeft = 0;
    bool m_errorPending = false;
    std::vector<std::uint8_t> m_image;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_digest = 1469598103934665603ull; // FNV-1a offset basis
    long m_blocks = 0;
    bool m_complete = false;
    std::size_t m_uploaded = 0;     // bytes of the firmware handed back so far
    bool m_manifestPending = false; // the image is whole; the next GETSTATUS installs it
    bool m_manifested = false;
    int m_manifestations = 0;
    int m_detaches = 0;
    std::uint16_t m_detachTimeout = 0;
};

} // namespace usbsim

/*
 * Simulates the device side of a DFU transfer as a state machine driven by class requests, in
 * runtime or DFU mode. Each download block is followed by status requests until the device is back
 * in dfuDNLOAD-IDLE; an empty block then ends the image and starts manifestation. A block's write
 * error shows up in a later status reply, not in the answer to the block itself. Switching modes
 * rebuilds the strings, descriptors and state together, and fields such as busyPolls, errorAtBlock
 * and failManifest shape the behaviour.
 */
#include "usbsim/devices/dfu_device.h"

#include "usbsim/devices/descriptors.h"

namespace usbsim {

namespace {

constexpr std::uint8_t kClassOut = 0x21; // host to device | class | interface
constexpr std::uint8_t kClassIn = 0xA1;  // device to host | class | interface
constexpr std::uint8_t kManufacturer = 1, kProduct = 2, kSerial = 3, kRuntimeInterfaceName = 4, kDfuInterfaceName = 5;
constexpr std::uint8_t kRuntimeProtocol = 1, kDfuProtocol = 2;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
constexpr std::uint64_t kFnvBasis = 1469598103934665603ull;
constexpr std::uint8_t kBaseAttributes = dfu::bitCanDnload;

} // namespace

DfuDevice::DfuDevice(Mode mode, Identity identity) : m_identity(std::move(identity)), m_mode(mode)
{
    // request() goes by this copy, while the bitWillDetach that setMode() announces comes from
    // m_identity; changing one leaves the other alone.
    detachReenumerates = m_identity.willDetach;
    setString(kManufacturer, m_identity.manufacturer);
    setString(kSerial, m_identity.serial);
    if (!m_identity.runtimeInterfaceName.empty())
        setString(kRuntimeInterfaceName, m_identity.runtimeInterfaceName);
    if (!m_identity.dfuInterfaceName.empty())
        setString(kDfuInterfaceName, m_identity.dfuInterfaceName);
    setMode(mode);
}

// Replaces the state, strings and descriptors as one step, but tells the host nothing. Callers
// that re-enumerate do so afterwards, so that the host reads the new descriptors. The image, its
// digest and the manifestation counters are left alone.
void DfuDevice::setMode(Mode mode)
{
    m_mode = mode;
    const bool runtime = mode == Mode::Runtime;
    m_state = runtime ? dfu::appIDLE : dfu::dfuIDLE;
    setString(kProduct, runtime ? m_identity.product : m_identity.product + " DFU");
    setString(kSerial, runtime || m_identity.dfuSerial.empty() ? m_identity.serial : m_identity.dfuSerial);
    DeviceDescriptorFields fields;
    fields.idVendor = m_identity.idVendor;
    fields.idProduct = runtime ? m_identity.runtimeProduct : m_identity.dfuProduct;
    fields.iManufacturer = kManufacturer;
    fields.iProduct = kProduct;
    fields.iSerialNumber = kSerial;
    deviceDescriptor = usbsim::deviceDescriptor(fields);
    const std::uint8_t attributes =
        kBaseAttributes | (m_identity.manifestationTolerant ? dfu::bitManifestationTolerant : 0) |
        (m_identity.canUpload ? dfu::bitCanUpload : 0) | (m_identity.willDetach ? dfu::bitWillDetach : 0);
    m_uploaded = 0;
    ConfigBuilder config(1);
    if (runtime) {
        // Vendor-specific interfaces fill the numbers below the DFU one: a runtimeInterface of 2
        // gives interfaces 0 and 1 first, then DFU at 2, three in all.
        for (std::uint8_t number = 0; number < m_identity.runtimeInterface; ++number)
            config.interface(number, 0, 0xFF, 0, 0);
        // String index 0 means no string, so an empty name is not announced.
        config.dfuInterface(m_identity.runtimeInterface, 0, kRuntimeProtocol, m_identity.transferSize, attributes,
                            m_identity.runtimeInterfaceName.empty() ? 0 : kRuntimeInterfaceName);
    } else {
        config.dfuInterface(0, 0, kDfuProtocol, m_identity.transferSize, attributes,
                            m_identity.dfuInterfaceName.empty() ? 0 : kDfuInterfaceName);
    }
    configurations = {config.build()};
}

// Has to agree with the configuration that setMode() builds, where the DFU interface is number 0
// in DFU mode.
std::uint8_t DfuDevice::dfuInterface() const
{
    return m_mode == Mode::Runtime ? m_identity.runtimeInterface : 0;
}

// Uses the same basis and step per byte as download(), so the digest of an image equals m_digest
// however it was split into blocks, as long as every byte was taken. Change both together.
std::uint64_t DfuDevice::digestOf(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t h = kFnvBasis;
    for (auto b : bytes)
        h = (h ^ b) * kFnvPrime;
    return h;
}

Reply DfuDevice::request(const Setup& setup, std::span<const std::uint8_t> out)
{
    const bool forDfu = (setup.bmRequestType == kClassOut || setup.bmRequestType == kClassIn) &&
                        (setup.wIndex & 0xFF) == dfuInterface();
    // Class requests for another interface stall in the base class and leave the DFU state
    // untouched.
    if (!forDfu)
        return Device::request(setup, out);

    // A `break` from any case leads to the stall at the end, which also puts a DFU-mode device
    // into dfuERROR; in runtime mode the state stays as it was.
    switch (setup.bRequest) {
    case dfu::GETSTATUS:
        if (setup.bmRequestType != kClassIn)
            break;
        return status();
    case dfu::GETSTATE:
        if (setup.bmRequestType != kClassIn)
            break;
        return Reply::data({m_state});
    case dfu::DETACH:
        if (setup.bmRequestType != kClassOut || m_mode != Mode::Runtime)
            break;
        ++m_detaches;
        m_detachTimeout = setup.wValue;
        m_state = dfu::appDETACH;
        // The mode changes before the transport is told, so the device returns with its DFU
        // descriptors. Otherwise it stays in appDETACH until reset() makes the switch.
        if (detachReenumerates && transport()) {
            setMode(Mode::Dfu);
            transport()->reenumerate(*this);
        }
        return Reply::ack();
    case dfu::DNLOAD:
        if (setup.bmRequestType != kClassOut || m_mode != Mode::Dfu)
            break;
        return download(setup, out);
    case dfu::UPLOAD:
        if (setup.bmRequestType != kClassIn || m_mode != Mode::Dfu || !m_identity.canUpload)
            break;
        return upload(setup);
    case dfu::CLRSTATUS:
        if (m_state != dfu::dfuERROR)
            break;
        m_state = dfu::dfuIDLE;
        m_status = dfu::OK;
        return Reply::ack();
    case dfu::ABORT:
        // In runtime mode the state is kept, so an ABORT does not cancel a pending appDETACH. In
        // DFU mode the next block starts a new image.
        m_state = m_mode == Mode::Dfu ? dfu::dfuIDLE : m_state;
        m_manifestPending = false;
        m_uploaded = 0;
        return Reply::ack();
    default: break;
    }
    if (m_mode == Mode::Dfu)
        return stallIntoError();
    return Reply::stall();
}

// A request the device does not expect in its state: it stalls, and a DFU-mode device goes
// to dfuERROR.
Reply DfuDevice::stallIntoError()
{
    m_state = dfu::dfuERROR;
    m_status = dfu::errSTALLEDPKT;
    m_manifestPending = false;
    return Reply::stall();
}

// The end of a whole image: manifest now or on the next status request.
void DfuDevice::startManifestation()
{
    m_complete = true;
    m_state = dfu::dfuMANIFEST_SYNC;
    m_manifestPending = true;
    // With manifestOnEnd the image is installed before the empty block is answered, and the
    // pending flag is cleared again; otherwise status() finds the flag and installs it.
    if (manifestOnEnd)
        installImage();
}

// Once the image is in, a tolerant device waits in dfuMANIFEST-SYNC for the status request
// that returns it to dfuIDLE; any other waits for a USB reset.
void DfuDevice::installImage()
{
    // Cleared on failure too, so that the next status request reports dfuERROR instead of
    // installing again.
    m_manifestPending = false;
    if (failManifest) {
        m_state = dfu::dfuERROR;
        m_status = dfu::errVERIFY;
        return;
    }
    m_manifested = true;
    ++m_manifestations;
    // Without keepImage the old firmware stays, and that is what firmwareBlock() goes on reading.
    if (keepImage)
        firmware = m_image;
    // Runs once the firmware and counters are up to date but before the state is settled, so a
    // state set inside it is overwritten.
    manifest();
    m_state = m_identity.manifestationTolerant ? dfu::dfuMANIFEST_SYNC : dfu::dfuMANIFEST_WAIT_RESET;
    // setMode() replaces the state just chosen with appIDLE.
    if (restartAfterManifest && transport()) {
        setMode(Mode::Runtime);
        transport()->reenumerate(*this);
    }
}

Reply DfuDevice::download(const Setup& setup, std::span<const std::uint8_t> out)
{
    if (setup.wLength == 0) {
        // Only an image of at least one block that the device has taken can end: in dfuIDLE
        // there is nothing to end, and in any other state a block is still unfinished.
        if (m_state != dfu::dfuDNLOAD_IDLE)
            return stallIntoError();
        startManifestation();
        return Reply::ack();
    }
    if (m_state != dfu::dfuIDLE && m_state != dfu::dfuDNLOAD_IDLE)
        return stallIntoError();
    if (m_state == dfu::dfuIDLE) { // a new image
        m_image.clear();
        m_bytes = 0;
        m_digest = kFnvBasis;
        m_blocks = 0;
        m_complete = false;
        m_manifested = false;
        imageStarted();
    }
    // A negative acceptOnly means no limit. With 16, a 64-byte block adds 16 bytes to the digest,
    // the image and the byte count, yet is still acknowledged.
    const std::size_t taken = acceptOnly < 0 ? out.size() : std::min<std::size_t>(out.size(), acceptOnly);
    for (std::size_t i = 0; i < taken; ++i)
        m_digest = (m_digest ^ out[i]) * kFnvPrime;
    if (keepImage)
        m_image.insert(m_image.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(taken));
    imageReceived(out.first(taken));
    m_bytes += taken;
    // Compared before m_blocks goes up, so blocks count from 0: an errorAtBlock of 2 fails the
    // third block. Filling the capacity exactly is no error.
    m_errorPending = m_blocks == errorAtBlock || m_bytes > capacity;
    // Provisional: it is reported only if status() moves to dfuERROR, and is set back to OK when
    // the block succeeds.
    m_status = m_bytes > capacity ? dfu::errADDRESS : dfu::errWRITE;
    ++m_blocks;
    m_busyLeft = busyPolls;
    m_state = dfu::dfuDNLOAD_SYNC;
    return Reply::ack(); // what it did not keep is lost: the host cannot know
}

// The firmware from the start in dfuIDLE, or on from the last block in dfuUPLOAD-IDLE. A
// block shorter than asked for, an empty one too, ends the upload.
Reply DfuDevice::upload(const Setup& setup)
{
    if (m_state == dfu::dfuIDLE)
        m_uploaded = 0;
    else if (m_state != dfu::dfuUPLOAD_IDLE)
        return stallIntoError();
    // The amount left cannot go below zero, and size - left is the offset. For 100 bytes and a
    // wLength of 64, the blocks are 64 bytes at 0 and 36 at 64, which ends the upload. For 128
    // bytes, a third, empty block ends it.
    const std::size_t size = firmwareSize();
    const std::size_t left = size - std::min(m_uploaded, size);
    std::vector<std::uint8_t> block = firmwareBlock(size - left, std::min<std::size_t>(left, setup.wLength));
    const std::size_t n = block.size();
    m_uploaded += n;
    m_state = n == setup.wLength ? dfu::dfuUPLOAD_IDLE : dfu::dfuIDLE;
    if (m_state == dfu::dfuIDLE)
        m_uploaded = 0;
    return Reply::data(std::move(block));
}

// Both ends are clamped to the firmware, so an offset past the end gives an empty block instead of
// an invalid range.
std::vector<std::uint8_t> DfuDevice::firmwareBlock(std::size_t offset, std::size_t size) const
{
    const std::size_t from = std::min(offset, firmware.size());
    const std::size_t n = std::min(size, firmware.size() - from);
    return {firmware.begin() + static_cast<std::ptrdiff_t>(from),
            firmware.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

void DfuDevice::reset()
{
    if (m_state == dfu::appDETACH) {
        setMode(Mode::Dfu);
        return;
    }
    // Tested before the general DFU-mode case, which would otherwise send a device with a finished
    // image back to dfuIDLE instead of runtime mode.
    if (m_state == dfu::dfuMANIFEST_WAIT_RESET) {
        setMode(Mode::Runtime);
        return;
    }
    if (m_mode == Mode::Dfu) {
        m_state = dfu::dfuIDLE;
        m_status = dfu::OK;
        m_manifestPending = false;
        m_errorPending = false;
        m_uploaded = 0;
    }
}

// Status requests drive the state machine: each one first moves the state on, then reports it.
Reply DfuDevice::status()
{
    switch (m_state) {
    case dfu::dfuDNLOAD_SYNC:
    case dfu::dfuDNBUSY:
        // With busyPolls at 2, two requests report dfuDNBUSY and the third reports dfuDNLOAD-IDLE
        // or the pending error.
        if (m_busyLeft > 0) {
            --m_busyLeft;
            m_state = dfu::dfuDNBUSY;
        } else if (m_errorPending) {
            m_errorPending = false;
            m_state = dfu::dfuERROR;
        } else {
            m_state = dfu::dfuDNLOAD_IDLE;
            m_status = dfu::OK;
        }
        break;
    case dfu::dfuMANIFEST_SYNC:
        if (m_manifestPending) {
            installImage();
            // Reports dfuMANIFEST although installImage() has already moved m_state on; the host
            // learns the outcome, a failure included, from its next request.
            return statusReply(dfu::dfuMANIFEST);
        }
        m_state = dfu::dfuIDLE;
        break;
    default: break;
    }
    return statusReply(m_state);
}

Reply DfuDevice::statusReply(std::uint8_t state) const
{
    // A leftover or provisional error code is hidden unless the reported state is dfuERROR.
    const std::uint8_t reportedStatus = state == dfu::dfuERROR ? m_status : dfu::OK;
    // The poll timeout takes three bytes, lowest first: 1000 becomes 0xE8, 0x03, 0x00. The final 0
    // is the string index, meaning no text.
    return Reply::data({reportedStatus, static_cast<std::uint8_t>(pollTimeout & 0xFF),
                        static_cast<std::uint8_t>((pollTimeout >> 8) & 0xFF),
                        static_cast<std::uint8_t>((pollTimeout >> 16) & 0xFF), state, 0});
}

} // namespace usbsim

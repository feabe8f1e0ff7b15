/*
 * Turns the raw facts of one device's update into a name, a sentence and an exit status.
 * describeResult() returns at the first case that fits, so the order of its tests is part of their
 * meaning: a confirmed install, a stop, an image sent but not confirmed, then the positive codes
 * and zero. What is left is looked up in kOutcomes, and failing that gets libusb's own name and
 * text. setOutcome() fills the same fields for a caller that already knows the outcome.
 */
#include "device_result.h"

#include <cerrno>
#include <cstring>

#include <libusb.h>

#include "dfu/image_download.h"
#include "dfu/update_sequence.h"
#include "exit_status.h"

namespace {

// The outcomes with a fixed name, meaning and exit status.
struct Outcome {
    int code;
    const char* name;
    const char* words;
    int exitStatus;
    bool downloadOnly = false; // the engine's code shares its value with a libusb one
};

// The remedy depends on the platform, so the table row takes its words from here.
constexpr const char* kAccessWords =
#ifdef _WIN32
    "no permission to open it: close any other program that uses it, and check that the WinUSB driver is bound to it";
#else
    "no permission to open it: install the udev rules and replug the device";
#endif

// clang-format off
constexpr Outcome kOutcomes[] = {
    {DFU_ERROR_NO_TRANSFER_SIZE, "DFU_ERROR_NO_TRANSFER_SIZE",
     "cannot be written to: its DFU interface names no transfer size", kExitUnavailable},
    {DFU_ERROR_NO_MEMORY, "DFU_ERROR_NO_MEMORY", "no memory for the block buffer", kExitIoError, true},
    {DFU_ERROR_NOT_ACCEPTED, "DFU_ERROR_NOT_ACCEPTED",
     "failed during the download: the device did not take a block or reported an error", kExitIoError},
    {CLI_ERROR_NOT_RETURNED, "NOT_RETURNED", "did not come back in DFU mode", kExitUnavailable},
    {CLI_ERROR_STILL_APPLICATION, "STILL_IN_APPLICATION", "came back still in its application", kExitUnavailable},
    {CLI_ERROR_NOT_FOUND, "NOT_FOUND", "is not attached, or could not be opened", kExitUnavailable},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", kAccessWords, kExitUnavailable},
};
// clang-format on

const char* installedText(dfu_installed how)
{
    switch (how) {
    case dfu_installed::idle: return "dfuIDLE";
    case dfu_installed::wait_reset: return "dfuMANIFEST-WAIT-RESET";
    case dfu_installed::left: return "left the bus";
    }
    return "";
}

// Does not touch result.code; setOutcome() and describeResult() store it themselves.
void set(DeviceResult& result, std::string name, std::string words, int exitStatus)
{
    result.codeName = std::move(name);
    result.words = std::move(words);
    result.exitStatus = exitStatus;
}

} // namespace

void setOutcome(DeviceResult& result, int code, std::string name, std::string words, int exitStatus)
{
    result.code = code;
    set(result, std::move(name), std::move(words), exitStatus);
}

void describeResult(DeviceResult& result, const UpdateFacts& facts)
{
    const int code = facts.code;
    result.code = code;
    // Done before any return, because the sentences below quote result.state and result.status.
    // Without a last status both are left as they were.
    if (facts.lastStatus) {
        result.state = dfu_state_name(facts.lastStatus->bState);
        result.status = dfu_status_name(facts.lastStatus->bStatus);
    }
    if (facts.installed)
        result.installed = installedText(*facts.installed);

    // Code 0 alone is not success: the device must also have confirmed the image.
    if (code == 0 && facts.installed)
        return set(result, "OK", "OK", kExitOk);
    // Tested ahead of imageSent, so a stop after the last block still reads as interrupted.
    if (code == DFU_ERROR_STOPPED)
        return set(result, "DFU_ERROR_STOPPED",
                   facts.downloadStarted
                       ? "interrupted: no block after the one in flight, and the cut image was not ended"
                       : "interrupted before the download",
                   kExitInterrupted);
    // The code plays no part here: with all blocks acknowledged, the missing confirmation is
    // reported whatever error ended the run.
    if (facts.imageSent) // every block went out and was taken, and yet nothing is confirmed
        return set(
            result, "NOT_CONFIRMED",
            std::string("the image was sent, but the device ") +
                (facts.manifesting ? "did not confirm that it installed it" : "refused the request that ends it") +
                " (last reported " +
                (result.state.empty() ? std::string("no state")
                                      : "state " + result.state + ", status " + result.status) +
                ")",
            kExitIoError);
    // The code is an errno value in this case, hence strerror(). A file that is gone or may not be
    // read gets the no-input status, any other error the data status.
    if (code > 0 && !facts.imageError.empty()) // the file, which was checked, changed since
        return set(result, "IMAGE_OPEN_FAILED",
                   "the image could not be sent: " + facts.imageError + " (" + std::strerror(code) + ")",
                   (code == ENOENT || code == EACCES) ? kExitNoInput : kExitDataError);
    // Has to follow the case above: both codes are positive, and only imageError tells them apart.
    if (code > 0) // the number of bytes of a status reply in a state that is left alone
        return set(result, "NOT_IDLE",
                   "is neither in its application nor idle in DFU mode (left as it is, in " +
                       (result.state.empty() ? std::string("no state it could report") : result.state) + ")",
                   kExitUnavailable);
    // Zero with a confirmed install has returned above, so nothing was confirmed here.
    if (code == 0)
        return set(result, "OK", "detached, but the update did not go on", kExitUnavailable);
    // A failed download names what the device last reported, so that errWRITE and errADDRESS
    // do not read alike.
    const std::string reported = facts.downloadStarted && !result.state.empty()
                                     ? " (last reported state " + result.state + ", status " + result.status + ")"
                                     : "";
    // Before the download a downloadOnly row is passed over, and the same number falls through to
    // libusb's name for it. The last report is added to I/O failures only: a block refused with
    // errWRITE ends in "status errWRITE)", while NOT_RETURNED keeps its plain words.
    for (const Outcome& outcome : kOutcomes) {
        if (outcome.code == code && (!outcome.downloadOnly || facts.downloadStarted))
            return set(result, outcome.name, outcome.words + (outcome.exitStatus == kExitIoError ? reported : ""),
                       outcome.exitStatus);
    }
    if (facts.downloadStarted)
        return set(result, libusb_error_name(code),
                   std::string("failed during the download: ") + libusb_strerror(code) + reported, kExitIoError);
    set(result, libusb_error_name(code), std::string("could not be used: ") + libusb_strerror(code), kExitUnavailable);
}

#include "dfu/image_download.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "dfu/dfu_requests.h"
#include "engine_fixture.h"
#include "fake_dialog.h"
#include "usbsim/devices/dfu_device.h"

using engine_test::dfuRequests;
using engine_test::ImageFile;
using engine_test::Request;
using usbsim::DfuDevice;
using usbsim::Reply;

namespace {

namespace dfu = usbsim::dfu;
constexpr std::uint8_t DNLOAD = dfu::DNLOAD, GETSTATUS = dfu::GETSTATUS;

const std::vector<std::string> kBusyOn = {"cursor on", "disable Load Image", "disable Update Firmware"};
const std::vector<std::string> kBusyOff = {"cursor off", "enable Load Image", "enable Update Firmware"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The two kinds of device a user may plug in: one that installs the image on the status
// request after the end of the image, as DFU 1.1 orders it, and one that installs it on the
// end-of-image request itself (the Tarnwell-like one); each either manifestation tolerant
// (back to dfuIDLE) or waiting for a USB reset afterwards.
struct DeviceModel {
    const char* name;
    bool manifestOnEnd;
    bool tolerant;
};
const DeviceModel kModels[] = {
    {"Strict", false, false},
    {"StrictTolerant", false, true},
    {"OnEnd", true, false},
    {"OnEndTolerant", true, true},
};

// A DFU-mode device, opened with interface 0 claimed, as the update sequence hands it over.
class ImageDownloadTest : public engine_test::ClaimedDfuDeviceTest {
protected:
    virtual DeviceModel model() const { return kModels[0]; }
    DfuDevice::Identity identity() const override
    {
        DfuDevice::Identity identity;
        identity.manifestationTolerant = model().tolerant;
        return identity;
    }
    bool manifestOnEnd() const override { return model().manifestOnEnd; }

    int download(int transferSize) { return download_image(dialog, file.path().c_str(), dif, transferSize); }

    FakeDialog dialog;
    ImageFile file;
};

enum class StatusFault { None, Stall, ThreeBytes };

struct DownloadCase {
    const char* name;
    std::size_t fileSize;
    int transferSize;
    int busyPolls = 0;
    long errorAtBlock = -1;
    int outTransferred = -1; // what the host library reports for each block sent
    StatusFault statusFault = StatusFault::None;
    bool initialised = true;
    // expected
    int result;
    std::vector<std::string> ranges; // "0..3"; the second fills the bar of a short image
    std::vector<int> positions;      // the first 0 is set with the range; full at the end
    std::vector<Request> dnloads;    // only a whole image is ended by a zero-length one
    int blockStatusRequests;         // those for the blocks; a whole image adds the device's own
    std::size_t bytesTaken;
    std::uint8_t stateAfter; // the device's DFU state once a failed download returned
};

void PrintTo(const DownloadCase& c, std::ostream* out)
{
    *out << c.name;
}

// Every failure leaves the device with nothing installed, in a state from which a later
// update can start again or that shows the failure.
// One row per line, as a table.
// clang-format off
const DownloadCase kDownloadCases[] = {
    {.name = "ThreeWholeBlocks", .fileSize = 192, .transferSize = 64, .result = 0, .ranges = {"0..3"},
     .positions = {0, 0, 1, 2, 3}, .dnloads = {{DNLOAD, 0, 64}, {DNLOAD, 1, 64}, {DNLOAD, 2, 64}, {DNLOAD, 3, 0}},
     .blockStatusRequests = 3, .bytesTaken = 192, .stateAfter = 0},
    {.name = "HalfLastBlock", .fileSize = 160, .transferSize = 64, .result = 0, .ranges = {"0..2"},
     .positions = {0, 0, 1, 2, 2}, .dnloads = {{DNLOAD, 0, 64}, {DNLOAD, 1, 64}, {DNLOAD, 2, 32}, {DNLOAD, 3, 0}},
     .blockStatusRequests = 3, .bytesTaken = 160, .stateAfter = 0},
    {.name = "OneByte", .fileSize = 1, .transferSize = 64, .result = 0, .ranges = {"0..0", "0..1"},
     .positions = {0, 0, 1}, .dnloads = {{DNLOAD, 0, 1}, {DNLOAD, 1, 0}}, .blockStatusRequests = 1, .bytesTaken = 1,
     .stateAfter = 0},
    {.name = "BusyTwicePerBlock", .fileSize = 128, .transferSize = 64, .busyPolls = 2, .result = 0,
     .ranges = {"0..2"}, .positions = {0, 0, 1, 2}, .dnloads = {{DNLOAD, 0, 64}, {DNLOAD, 1, 64}, {DNLOAD, 2, 0}},
     .blockStatusRequests = 6, .bytesTaken = 128, .stateAfter = 0},
    {.name = "ErrorAfterSecondBlock", .fileSize = 192, .transferSize = 64, .errorAtBlock = 1,
     .result = DFU_ERROR_NOT_ACCEPTED, .ranges = {"0..3"}, .positions = {0, 0},
     .dnloads = {{DNLOAD, 0, 64}, {DNLOAD, 1, 64}}, .blockStatusRequests = 2, .bytesTaken = 128,
     .stateAfter = dfu::dfuERROR},
    {.name = "PartOfFirstBlockTaken", .fileSize = 192, .transferSize = 64, .outTransferred = 10,
     .result = DFU_ERROR_NOT_ACCEPTED, .ranges = {"0..3"}, .positions = {0}, .dnloads = {{DNLOAD, 0, 64}},
     .blockStatusRequests = 0, .bytesTaken = 64, .stateAfter = dfu::dfuDNLOAD_SYNC},
    {.name = "StatusStalls", .fileSize = 128, .transferSize = 64, .statusFault = StatusFault::Stall,
     .result = LIBUSB_ERROR_PIPE, .ranges = {"0..2"}, .positions = {0}, .dnloads = {{DNLOAD, 0, 64}},
     .blockStatusRequests = 1, .bytesTaken = 64, .stateAfter = dfu::dfuDNLOAD_SYNC},
    {.name = "StatusThreeBytesLong", .fileSize = 128, .transferSize = 64, .statusFault = StatusFault::ThreeBytes,
     .result = DFU_ERROR_NOT_ACCEPTED, .ranges = {"0..2"}, .positions = {0}, .dnloads = {{DNLOAD, 0, 64}},
     .blockStatusRequests = 1, .bytesTaken = 64, .stateAfter = dfu::dfuDNLOAD_SYNC},
    {.name = "NotInitialised", .fileSize = 128, .transferSize = 64, .initialised = false,
     .result = DFU_ERROR_NOT_INITIALISED, .ranges = {"0..2"}, .positions = {0}, .dnloads = {{DNLOAD, 0, 64}},
     .blockStatusRequests = 0, .bytesTaken = 64, .stateAfter = dfu::dfuDNLOAD_SYNC},
};
// clang-format on

class DownloadTable : public ImageDownloadTest,
                      public ::testing::WithParamInterface<std::tuple<DownloadCase, DeviceModel>> {
protected:
    DeviceModel model() const override { return std::get<1>(GetParam()); }
};

// Each row on each kind of device: the download reports success, and fills the bar, exactly
// when the device installed the image byte for byte.
TEST_P(DownloadTable, RequestsProgressAndResultFollowTheDevice)
{
    const DownloadCase& c = std::get<0>(GetParam());
    const bool whole = c.result == 0;
    const auto bytes = file.write(c.fileSize);
    device->busyPolls = c.busyPolls;
    device->errorAtBlock = c.errorAtBlock;
    bus().faults(*device).outTransferred = c.outTransferred;
    if (c.statusFault != StatusFault::None) {
        device->handler = [fault = c.statusFault](const usbsim::Setup& s,
                                                  std::span<const std::uint8_t>) -> std::optional<Reply> {
            if (s.bRequest != GETSTATUS)
                return std::nullopt;
            return fault == StatusFault::Stall ? Reply::stall() : Reply::data({0, 0, 0});
        };
    }
    if (!c.initialised)
        dfu_init(-1);

    EXPECT_EQ(c.result, download(c.transferSize));

    // A whole image is followed by the status requests through which the device installs
    // it: one after the end for a device that installed it on the end itself, two for one
    // that installs it on the first (dfuMANIFEST) and confirms it on the next.
    const int manifestRequests = whole ? (model().manifestOnEnd ? 1 : 2) : 0;
    EXPECT_EQ(c.dnloads, dfuRequests(DNLOAD));
    EXPECT_EQ(c.blockStatusRequests + manifestRequests, static_cast<int>(dfuRequests(GETSTATUS).size()));
    const auto dataBlocks =
        std::count_if(c.dnloads.begin(), c.dnloads.end(), [](const Request& r) { return r.wLength; });
    const auto acknowledged = static_cast<int>(c.positions.size()) - 1 - (whole ? 1 : 0);
    EXPECT_EQ(c.positions, dialog.positions);
    EXPECT_EQ(acknowledged, dialog.pumps);
    // The first poll of a block goes out at once; every further one follows a 10 ms pause,
    // and so does the device's confirmation after dfuMANIFEST.
    EXPECT_EQ(std::vector<int>(std::size_t(c.busyPolls) * std::size_t(dataBlocks) + (manifestRequests == 2), 10),
              dialog.pauses);
    std::vector<std::string> ranges;
    for (const auto& range : c.ranges)
        ranges.push_back("range " + range);
    EXPECT_EQ(concat(concat(kBusyOn, ranges), kBusyOff), dialog.trace);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(c.bytesTaken)), device->image());
    EXPECT_EQ(whole, device->imageManifested() && device->firmware == bytes);
    const std::uint8_t stateAfter =
        whole ? (model().tolerant ? dfu::dfuIDLE : dfu::dfuMANIFEST_WAIT_RESET) : c.stateAfter;
    EXPECT_EQ(dfu_state_name(stateAfter), dfu_state_name(device->state()));
}

INSTANTIATE_TEST_SUITE_P(ImageDownload, DownloadTable,
                         ::testing::Combine(::testing::ValuesIn(kDownloadCases), ::testing::ValuesIn(kModels)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + std::get<1>(row.param).name;
                         });

// After the last block: the end of the image and the device's confirmation. Success, and a
// full bar, only where the device accepted the end and then reported the image installed
// (or restarted into it); everything else fails with the bar one step short.
struct EndCase {
    const char* name;
    bool manifestOnEnd = false;
    bool restart = false;
    std::optional<Reply> endReply = std::nullopt;      // the device's answer to the end-of-image request
    std::optional<Reply> manifestReply = std::nullopt; // its answer to every status request after it
    int result = 0;
    bool installed = false;
};

class EndOfImage : public ImageDownloadTest, public ::testing::WithParamInterface<EndCase> {};

const std::uint8_t kManifesting[] = {dfu::OK, 0xE8, 0x03, 0, dfu::dfuMANIFEST, 0}; // 1000 ms asked for

// clang-format off
const EndCase kEndCases[] = {
    {.name = "EndStalls", .endReply = Reply::stall(), .result = DFU_ERROR_NOT_ACCEPTED, .installed = false},
    {.name = "EndTimesOut", .endReply = Reply::timeout(), .result = DFU_ERROR_NOT_ACCEPTED, .installed = false},
    {.name = "GoneDuringEnd", .endReply = Reply::gone(), .result = DFU_ERROR_NOT_ACCEPTED, .installed = false},
    {.name = "RestartsAfterAcceptingEnd", .manifestOnEnd = true, .restart = true, .result = 0, .installed = true},
    {.name = "ErrorWhileInstalling", .manifestReply = Reply::data({dfu::errWRITE, 0, 0, 0, dfu::dfuERROR, 0}),
     .result = DFU_ERROR_NOT_ACCEPTED, .installed = false},
    {.name = "StatusStallsAfterEnd", .manifestReply = Reply::stall(), .result = LIBUSB_ERROR_PIPE,
     .installed = false},
    {.name = "InstallsForever",
     .manifestReply = Reply::data(std::vector<std::uint8_t>(std::begin(kManifesting), std::end(kManifesting))),
     .result = DFU_ERROR_NOT_ACCEPTED, .installed = false},
    {.name = "BackInDownloadIdle", .manifestReply = Reply::data({0, 0, 0, 0, dfu::dfuDNLOAD_IDLE, 0}),
     .result = DFU_ERROR_NOT_ACCEPTED, .installed = false},
};
// clang-format on

TEST_P(EndOfImage, DoneOnlyWhenTheDeviceConfirmedIt)
{
    const EndCase& c = GetParam();
    const auto bytes = file.write(128);
    device->manifestOnEnd = c.manifestOnEnd;
    device->restartAfterManifest = c.restart;
    device->handler = [this, c](const usbsim::Setup& s, std::span<const std::uint8_t>) -> std::optional<Reply> {
        if (s.bRequest == DNLOAD && s.wLength == 0 && c.endReply)
            return c.endReply;
        if (s.bRequest == GETSTATUS && device->imageComplete() && c.manifestReply)
            return c.manifestReply;
        return std::nullopt;
    };

    EXPECT_EQ(c.result, download(64));

    EXPECT_EQ(c.installed, device->imageManifested() && device->firmware == bytes);
    EXPECT_EQ(c.result == 0 ? 2 : 1, dialog.positions.back()); // full, or one step short
    EXPECT_EQ((Request{DNLOAD, 2, 0}), dfuRequests(DNLOAD).back());
    if (std::string(c.name) == "InstallsForever") { // the device's 1000 ms, until the bound
        EXPECT_GE(dialog.clockMs, DFU_MAX_MANIFEST_WAIT_MS);
        EXPECT_EQ(1000, dialog.pauses.back());
    }
    EXPECT_EQ(kBusyOff, std::vector<std::string>(dialog.trace.end() - 3, dialog.trace.end()));
}

INSTANTIATE_TEST_SUITE_P(ImageDownload, EndOfImage, ::testing::ValuesIn(kEndCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ImageDownloadTest, MissingFileShowsTheErrorBoxAndSendsNothing)
{
    EXPECT_EQ(ENOENT, download(64));

    EXPECT_TRUE(dfuRequests().empty());
    EXPECT_EQ(concat(concat(kBusyOn, {"error Input file open failed, Status=" + std::to_string(ENOENT)}), kBusyOff),
              dialog.trace);
    EXPECT_TRUE(dialog.positions.empty());
}

#ifndef _WIN32 // FIFOs, sparse files and truncate(): what Windows does here is left to its own tests
// Files that open but cannot be sent: each gets the open-failure box with its own errno,
// before any request and without touching the progress bar.
TEST_F(ImageDownloadTest, UnusableFilesAreRefusedBeforeAnyRequest)
{
    const std::string fifo = file.directory() + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string huge = file.directory() + "/huge.inc";
    ASSERT_EQ(0, ::close(::creat(huge.c_str(), 0600)));
    ASSERT_EQ(0, ::truncate(huge.c_str(), off_t{1} << 31));    // 2 GiB of holes, no disk space
    const std::string empty = file.directory() + "/empty.inc"; // nothing to send, and no image to end
    ASSERT_EQ(0, ::close(::creat(empty.c_str(), 0600)));

    const struct {
        std::string path;
        int error;
    } cases[] = {{file.directory(), EISDIR}, {fifo, ESPIPE}, {huge, EFBIG}, {empty, EINVAL}};
    for (const auto& c : cases) {
        const TableRow tableRow(c.path);
        dialog = FakeDialog{};
        EXPECT_EQ(c.error, download_image(dialog, c.path.c_str(), dif, 64));
        EXPECT_EQ(
            concat(concat(kBusyOn, {"error Input file open failed, Status=" + std::to_string(c.error)}), kBusyOff),
            dialog.trace);
        EXPECT_TRUE(dialog.positions.empty());
    }
    EXPECT_TRUE(dfuRequests().empty());
}

TEST_F(ImageDownloadTest, FileThatShrinksWhileSentEndsWithShortRead)
{
    file.write(192);
    dialog.onPump = [this] { ASSERT_EQ(0, ::truncate(file.path().c_str(), 100)); };

    EXPECT_EQ(DFU_ERROR_NOT_ACCEPTED, download(64));

    // The second block finds only 36 of its 64 bytes and is never sent, nor is the cut image
    // ended: the device keeps waiting for the rest and installs nothing.
    EXPECT_EQ((std::vector<Request>{{DNLOAD, 0, 64}}), dfuRequests(DNLOAD));
    EXPECT_EQ(64u, device->bytesReceived());
    EXPECT_EQ(dfu::dfuDNLOAD_IDLE, device->state());
    EXPECT_EQ(0, device->manifestations());
}
#endif

// A device that never finishes a block is given up after the time bound, however quickly or
// slowly it answers each status request, and never before the longest wait it asked for
// (bwPollTimeout) has passed: an erase it announces as longer than the bound is waited for.
TEST_F(ImageDownloadTest, DeviceBusyForeverIsGivenUp)
{
    const struct {
        const char* name;
        int statusMs;              // how long each status request takes
        std::uint32_t pollTimeout; // what the device asks for with each "still busy"
        int polls;
        long long atLeastMs;
    } cases[] = {
        {"AnswersAtOnce", 0, 0, 12001, DFU_MAX_BLOCK_WAIT_MS},
        {"AnswersJustBeforeItsTimeout", 4990, 0, 25, DFU_MAX_BLOCK_WAIT_MS},         // 25 * 4990 + 24 * 10 ms
        {"AsksForFiveMinutes", 0, 300'000, 3, 300'000 + DFU_POLL_TIMEOUT_MARGIN_MS}, // asked again at 5 min
    };
    file.write(64);
    for (const auto& c : cases) {
        const TableRow tableRow(c.name);
        bus().clearLog();
        dialog = FakeDialog{};
        device->setState(dfu::dfuIDLE);
        device->handler = [this, c](const usbsim::Setup& s, std::span<const std::uint8_t>) -> std::optional<Reply> {
            if (s.bRequest != GETSTATUS)
                return std::nullopt;
            dialog.clockMs += c.statusMs;
            const auto t = c.pollTimeout;
            return Reply::data({0, std::uint8_t(t), std::uint8_t(t >> 8), std::uint8_t(t >> 16), dfu::dfuDNBUSY, 0});
        };

        EXPECT_EQ(DFU_ERROR_NOT_ACCEPTED, download(64));

        EXPECT_EQ(c.polls, static_cast<int>(dfuRequests(GETSTATUS).size()));
        EXPECT_EQ(std::size_t(c.polls - 1), dialog.pauses.size());
        EXPECT_GE(dialog.clockMs, c.atLeastMs);
        EXPECT_LE(dialog.clockMs, c.atLeastMs + DFU_POLL_TIMEOUT_MARGIN_MS + 5000);
        EXPECT_EQ((std::vector<Request>{{DNLOAD, 0, 64}}), dfuRequests(DNLOAD)); // the image is not ended
        EXPECT_EQ(kBusyOff, std::vector<std::string>(dialog.trace.end() - 3, dialog.trace.end()));
    }
}

// The status requests of a block keep the distance the device asks for (bwPollTimeout), and
// never come closer than 10 ms.
TEST_F(ImageDownloadTest, PollsKeepTheDistanceTheDeviceAsksFor)
{
    file.write(128);
    device->busyPolls = 1;
    device->pollTimeout = 50;

    EXPECT_EQ(0, download(64));

    // One "busy" per block, then the strict device's dfuMANIFEST before it confirms.
    EXPECT_EQ((std::vector<int>{50, 50, 50}), dialog.pauses);
}

TEST_F(ImageDownloadTest, BlockNumberWrapsAfter65535)
{
    constexpr int blocks = 65538;
    const auto bytes = file.write(blocks);

    EXPECT_EQ(0, download(1));

    const auto dnloads = dfuRequests(DNLOAD);
    ASSERT_EQ(std::size_t(blocks + 1), dnloads.size());
    EXPECT_EQ(65535, dnloads[65535].wValue);
    EXPECT_EQ(0, dnloads[65536].wValue);
    EXPECT_EQ(1, dnloads[65537].wValue);
    EXPECT_EQ((Request{DNLOAD, 2, 0}), dnloads.back());
    EXPECT_EQ(bytes, device->image());
    EXPECT_EQ("range 0.." + std::to_string(blocks), dialog.trace[3]);
    EXPECT_EQ(blocks, dialog.positions.back()); // full
}

TEST_F(ImageDownloadTest, InvalidArgumentsDoNothing)
{
    file.write(64);
    for (int size : {0, -1, 65536}) {
        const TableRow tableRow(std::to_string(size));
        EXPECT_EQ(DFU_ERROR_BAD_TRANSFER_SIZE, download(size));
    }
    dif.usb_handle = nullptr;
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, download(64));
    EXPECT_TRUE(dialog.trace.empty());
    EXPECT_TRUE(dfuRequests().empty());
}

} // namespace

// A stop asked for between blocks ends the download before the next block: the blocks sent
// so far were acknowledged, the cut image is never ended (so never installed), and nothing
// is read or sent after the stop.
TEST_F(ImageDownloadTest, StopBeforeABlockEndsWithoutTheEndOfImage)
{
    struct StoppingDialog : FakeDialog {
        int asked = 0;
        int stopAt = 0; // the question, counted from 1, that is answered yes
        bool stop_requested() override { return ++asked == stopAt; }
    };
    file.write(192);
    for (const int stopAt : {1, 3}) {
        SCOPED_TRACE(stopAt);
        bus().clearLog();
        device->reset();
        StoppingDialog stopping;
        stopping.stopAt = stopAt;

        EXPECT_EQ(DFU_ERROR_STOPPED, download_image(stopping, file.path().c_str(), dif, 64));

        std::vector<Request> sent;
        for (int block = 0; block < stopAt - 1; ++block)
            sent.push_back({DNLOAD, std::uint16_t(block), 64});
        EXPECT_EQ(sent, dfuRequests(DNLOAD));
        EXPECT_EQ(stopAt, stopping.asked);
        EXPECT_FALSE(device->imageManifested());
        EXPECT_EQ(concat(concat(kBusyOn, {"range 0..3"}), kBusyOff), stopping.trace);
    }
}

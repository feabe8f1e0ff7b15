/*
 * Drives a simulated DFU device through the libusb API and checks that it follows the DFU state
 * machine for detaching, downloading, manifesting, uploading, failing and being reset. The fixture
 * keeps one open handle, and its helpers wrap the class requests as control transfers on that
 * handle. Table tests rebuild the bus and context for each row, set up a device, plug it and then
 * open it. A status request can itself move the device to its next state, so the number and order
 * of getStatus calls are part of what is tested.
 */
#include <libusb.h>

#include "bus_fixture.h"
#include "usbsim/devices/dfu_device.h"

namespace dfu = usbsim::dfu;

namespace {

// Owns m_handle, which belongs to the current m_context and so has to be closed before that
// context ends.
class DfuDeviceTest : public ContextTest {
protected:
    // The handle goes first, since libusb wants every handle closed before libusb_exit.
    void TearDown() override
    {
        closeHandle();
        ContextTest::TearDown();
    }
    // Can be called repeatedly: the pointer is cleared after closing, so a later call does
    // nothing.
    void closeHandle()
    {
        if (m_handle)
            libusb_close(m_handle);
        m_handle = nullptr;
    }
    void open()
    {
        // Drops any earlier handle, so a test can call open() again after the device
        // re-enumerates. The list must hold exactly one device, which is why these tests run
        // without root hubs. A failed assertion here leaves only this helper, not the test that
        // called it.
        closeHandle();
        libusb_device** list = nullptr;
        ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
        ASSERT_EQ(0, libusb_open(list[0], &m_handle));
        // Unreferencing the listed devices is fine here because an open handle keeps a reference
        // to its own device.
        libusb_free_device_list(list, 1);
    }
    // A bus and context of its own for one row of a table, as a new test gets.
    void freshBus()
    {
        // Teardown runs from the inside out: handle, context, bus. Root hubs are switched off
        // after the reset and before the new context, so that open() finds the plugged device
        // alone.
        closeHandle();
        libusb_exit(m_context);
        usbsim::resetBus();
        bus().rootHubs = false;
        ASSERT_EQ(0, libusb_init(&m_context));
    }
    // The length sent is data.size(), which for an IN request is the most the device may return.
    // The result is the number of bytes transferred or a negative libusb error. An IN transfer
    // does not shrink data, so callers must use the result to know how much of it is valid.
    int request(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                std::vector<std::uint8_t>& data)
    {
        return libusb_control_transfer(m_handle, type, req, value, index, data.data(),
                                       static_cast<std::uint16_t>(data.size()), 1000);
    }
    // Returns bState, byte 4 of the six-byte GETSTATUS answer. This is the state the device
    // reports, which may differ from the one it holds afterwards, and asking may advance it. The
    // interface number matters: the tests use 1 in runtime mode and 0 in DFU mode.
    std::uint8_t getStatus(std::uint16_t interfaceNumber = 0)
    {
        std::vector<std::uint8_t> status(6);
        EXPECT_EQ(6, request(0xA1, dfu::GETSTATUS, 0, interfaceNumber, status));
        return status[4];
    }
    // 0x21 is a class request to an interface, host to device. An empty vector makes the
    // zero-length DNLOAD that ends an image. The target is interface 0, so this helper suits a
    // device in DFU mode.
    int dnload(std::uint16_t block, std::vector<std::uint8_t> data)
    {
        return request(0x21, dfu::DNLOAD, block, 0, data);
    }

    libusb_device_handle* m_handle = nullptr;
};

} // namespace

TEST_F(DfuDeviceTest, DetachComesBackInDfuModeOnTheSamePort)
{
    // A device made without a mode starts in runtime mode, where its DFU function is interface 1.
    auto device = std::make_shared<usbsim::DfuDevice>();
    bus().plug(device, 2, {4, 3});
    open();
    EXPECT_EQ(dfu::appIDLE, getStatus(1));
    std::vector<std::uint8_t> none;
    // For DETACH wValue carries the timeout, here 1000, which the device records.
    EXPECT_EQ(0, request(0x21, dfu::DETACH, 1000, 1, none));
    EXPECT_EQ(1, device->detachCount());
    EXPECT_EQ(1000, device->lastDetachTimeout());
    EXPECT_EQ(usbsim::DfuDevice::Mode::Dfu, device->mode());
    // The old handle belongs to the device as it was before the detach, so the new descriptors
    // need a fresh one.
    open();
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(libusb_get_device(m_handle), &d);
    EXPECT_EQ(0x0011, d.idProduct);
    // The device was plugged at ports {4, 3}; libusb reports the last hop, 3, as its port number.
    EXPECT_EQ(3, libusb_get_port_number(libusb_get_device(m_handle)));
    EXPECT_EQ(dfu::dfuIDLE, getStatus());
}

TEST_F(DfuDeviceTest, TakesAnImageBlockByBlock)
{
    auto device = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu);
    // Each block now takes two busy answers before the third status request reports
    // dfuDNLOAD-IDLE.
    device->busyPolls = 2;
    bus().plug(device);
    open();
    EXPECT_EQ(3, dnload(0, {1, 2, 3}));
    EXPECT_EQ(dfu::dfuDNBUSY, getStatus());
    EXPECT_EQ(dfu::dfuDNBUSY, getStatus());
    EXPECT_EQ(dfu::dfuDNLOAD_IDLE, getStatus());
    EXPECT_EQ(2, dnload(1, {4, 5}));
    device->busyPolls = 0;
    EXPECT_EQ(dfu::dfuDNBUSY, getStatus()); // the busy count was set when the block came
    EXPECT_EQ(dfu::dfuDNBUSY, getStatus());
    EXPECT_EQ(dfu::dfuDNLOAD_IDLE, getStatus());
    // The end-of-image request carries the next block number, 2, and no data.
    EXPECT_EQ(0, dnload(2, {}));
    EXPECT_TRUE(device->imageComplete());
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4, 5}), device->image());
    EXPECT_EQ(usbsim::DfuDevice::digestOf(device->image()), device->digest());
}

// How an image ends, by DFU 1.1: a zero-length DNLOAD only ends an image of which every block
// was taken, and the device then manifests it, on the next status request or on the request
// itself; what follows depends on bitManifestationTolerant, which its descriptor states.
TEST_F(DfuDeviceTest, EndOfImageFollowsTheDfuStateMachine)
{
    // One way to end an image: how the device is set up, what the host sends, and what must be
    // seen right after the last request and on the polls that follow.
    struct Case {
        const char* name;
        bool tolerant;
        bool manifestOnEnd;
        int blocks;     // data blocks sent before the end-of-image request
        bool askStatus; // after each block
        int endResult;  // of the end-of-image request
        std::uint8_t stateAfterEnd;
        bool manifestedAtEnd;
        std::vector<std::uint8_t> statuses; // reported by the status requests that follow
    };
    // One row per line, as a table.
    // clang-format off
    const Case cases[] = {
        {"EmptyImageStallsIntoError", false, true, 0, true, LIBUSB_ERROR_PIPE, dfu::dfuERROR, false,
         {dfu::dfuERROR, dfu::dfuERROR}},
        {"UnacknowledgedBlockStallsIntoError", false, true, 1, false, LIBUSB_ERROR_PIPE, dfu::dfuERROR, false,
         {dfu::dfuERROR}},
        {"OnStatus", false, false, 2, true, 0, dfu::dfuMANIFEST_SYNC, false,
         {dfu::dfuMANIFEST, dfu::dfuMANIFEST_WAIT_RESET, dfu::dfuMANIFEST_WAIT_RESET}},
        {"OnStatusTolerant", true, false, 2, true, 0, dfu::dfuMANIFEST_SYNC, false,
         {dfu::dfuMANIFEST, dfu::dfuIDLE, dfu::dfuIDLE}},
        {"OnEnd", false, true, 2, true, 0, dfu::dfuMANIFEST_WAIT_RESET, true, {dfu::dfuMANIFEST_WAIT_RESET}},
        {"OnEndTolerant", true, true, 2, true, 0, dfu::dfuMANIFEST_SYNC, true, {dfu::dfuIDLE, dfu::dfuIDLE}},
    };
    // clang-format on

    for (const auto& c : cases) {
        const TableRow tableRow(c.name, [this] { closeHandle(); });
        freshBus();
        usbsim::DfuDevice::Identity identity;
        // The identity feeds the descriptor, so it has to be settled before the device is
        // constructed.
        identity.manifestationTolerant = c.tolerant;
        auto device = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu, identity);
        device->manifestOnEnd = c.manifestOnEnd;
        bus().plug(device);
        open();

        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(0, libusb_get_active_config_descriptor(libusb_get_device(m_handle), &config));
        const auto& alt = config->interface[0].altsetting[0];
        // The DFU functional descriptor is the interface's only extra data: 9 bytes, with the
        // attribute bits at offset 2.
        ASSERT_EQ(9, alt.extra_length);
        EXPECT_EQ(c.tolerant, (alt.extra[2] & dfu::bitManifestationTolerant) != 0);
        libusb_free_config_descriptor(config);

        for (int block = 0; block < c.blocks; ++block) {
            EXPECT_EQ(2, dnload(static_cast<std::uint16_t>(block), {7, 8}));
            if (c.askStatus) {
                // The status request acknowledges the block. In the row that skips it the block
                // stays unacknowledged, and the empty DNLOAD that follows stalls.
                EXPECT_EQ(dfu::dfuDNLOAD_IDLE, getStatus());
            }
        }
        EXPECT_EQ(c.endResult, dnload(static_cast<std::uint16_t>(c.blocks), {}));
        // Reads the state from the device itself, because a GETSTATUS here could already start the
        // manifestation. Comparing names instead of numbers makes a failure readable.
        EXPECT_EQ(dfu_state_name(c.stateAfterEnd), dfu_state_name(device->state()));
        EXPECT_EQ(c.manifestedAtEnd, device->imageManifested());
        std::vector<std::uint8_t> statuses;
        // The expected list sets the number of polls. In OnStatus the first poll reports
        // dfuMANIFEST, and the next two both report dfuMANIFEST-WAIT-RESET, so the last one shows
        // that the state holds.
        for (std::size_t i = 0; i < c.statuses.size(); ++i)
            statuses.push_back(getStatus());
        EXPECT_EQ(c.statuses, statuses);
        // By now every image that ended without a stall has been manifested, whether on the
        // request or on the first poll.
        EXPECT_EQ(c.endResult == 0, device->imageManifested());
        // Exactly one manifestation is expected, so further polls must not install the image
        // again.
        EXPECT_EQ(c.endResult == 0 ? 1 : 0, device->manifestations());
    }
}

TEST_F(DfuDeviceTest, ReportsErrorsAsDfuError)
{
    // In errorAtBlock and acceptOnly -1 switches the behaviour off. expectedTaken is what the host
    // sees transferred, which may exceed what the device kept.
    struct Case {
        const char* name;
        long errorAtBlock;
        std::size_t capacity;
        int acceptOnly;
        int expectedTaken;
    };
    // The first row fails on block 0, the second because 4 bytes exceed a capacity of 3, and the
    // third keeps 1 byte of the 4.
    const Case cases[] = {
        {"OnDemand", 0, 100, -1, 4},
        {"OverCapacity", -1, 3, -1, 4},
        {"KeepsPartOfTheBlock", 0, 100, 1, 4}, // the host cannot tell
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.name, [this] { closeHandle(); });
        freshBus();
        auto device = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu);
        device->errorAtBlock = c.errorAtBlock;
        device->capacity = c.capacity;
        device->acceptOnly = c.acceptOnly;
        bus().plug(device);
        open();
        // The transfer reports all four bytes as sent even though the block fails; the host learns
        // of the error from the next status request.
        EXPECT_EQ(c.expectedTaken, dnload(0, {9, 9, 9, 9}));
        // Without acceptOnly all 4 bytes count as received, even those over the capacity.
        EXPECT_EQ(c.acceptOnly < 0 ? 4u : std::uint64_t(c.acceptOnly), device->bytesReceived());
        EXPECT_EQ(dfu::dfuERROR, getStatus());
        EXPECT_EQ(LIBUSB_ERROR_PIPE, dnload(1, {1})); // stays in dfuERROR until cleared
        EXPECT_FALSE(device->imageComplete());
        EXPECT_FALSE(device->imageManifested());
    }
}

// DFU_UPLOAD hands back the held firmware in blocks of the length asked for, in
// dfuUPLOAD-IDLE until a block comes back short (an empty one too), and only from a device
// whose descriptor says bitCanUpload; any other upload stalls.
TEST_F(DfuDeviceTest, UploadsWhatItHoldsWhenItSaysItCan)
{
    // results and states run in parallel: entry i belongs to upload i, and a negative result is a
    // libusb error.
    struct Case {
        const char* name;
        bool canUpload;
        std::size_t held;
        std::vector<int> results;         // of the uploads of 4 bytes, in turn
        std::vector<std::uint8_t> states; // after each
    };
    // With 6 bytes held, blocks of 4 give 4 and then a short 2, which ends the upload. With 8 the
    // second block is still full, so only a third, empty one tells the host that nothing is left.
    const Case cases[] = {
        {"ShortLastBlock", true, 6, {4, 2}, {dfu::dfuUPLOAD_IDLE, dfu::dfuIDLE}},
        {"WholeBlocksEndOnAnEmptyOne", true, 8, {4, 4, 0}, {dfu::dfuUPLOAD_IDLE, dfu::dfuUPLOAD_IDLE, dfu::dfuIDLE}},
        {"NothingHeld", true, 0, {0}, {dfu::dfuIDLE}},
        {"CannotUpload", false, 6, {LIBUSB_ERROR_PIPE}, {dfu::dfuERROR}},
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.name, [this] { closeHandle(); });
        freshBus();
        usbsim::DfuDevice::Identity identity;
        identity.canUpload = c.canUpload;
        auto device = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu, identity);
        // Counting up from 0xA0 gives every byte its own value, so a repeated, skipped or swapped
        // block would show in the comparison.
        for (std::size_t i = 0; i < c.held; ++i)
            device->firmware.push_back(static_cast<std::uint8_t>(0xA0 + i));
        bus().plug(device);
        open();

        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(0, libusb_get_active_config_descriptor(libusb_get_device(m_handle), &config));
        EXPECT_EQ(c.canUpload, (config->interface[0].altsetting[0].extra[2] & dfu::bitCanUpload) != 0);
        libusb_free_config_descriptor(config);

        std::vector<std::uint8_t> received;
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            std::vector<std::uint8_t> block(4);
            const int r = request(0xA1, dfu::UPLOAD, static_cast<std::uint16_t>(i), 0, block);
            EXPECT_EQ(c.results[i], r);
            // A stall gives a negative result and an empty block gives 0; neither has bytes to
            // append.
            if (r > 0)
                received.insert(received.end(), block.begin(), block.begin() + r);
            EXPECT_EQ(dfu_state_name(c.states[i]), dfu_state_name(getStatus()));
        }
        // A device that cannot upload still holds its 6 bytes while received stays empty, so the
        // comparison makes sense only for the others.
        if (c.canUpload) {
            EXPECT_EQ(device->firmware, received);
        }
    }
}

TEST_F(DfuDeviceTest, UploadOutOfTurnStallsAndAbortEndsIt)
{
    auto device = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu);
    // Ten bytes make blocks of 4, 4 and 2, so one or two uploads of 4 leave the device in
    // dfuUPLOAD-IDLE.
    device->firmware.assign(10, 0x5A);
    bus().plug(device);
    open();
    std::vector<std::uint8_t> block(4);
    EXPECT_EQ(4, request(0xA1, dfu::UPLOAD, 0, 0, block));
    EXPECT_EQ(LIBUSB_ERROR_PIPE, dnload(0, {1})); // no download in dfuUPLOAD-IDLE
    EXPECT_EQ(dfu::dfuERROR, getStatus());
    std::vector<std::uint8_t> none;
    // Clearing the error brings the device back to dfuIDLE, from which the next upload is
    // accepted.
    EXPECT_EQ(0, request(0x21, dfu::CLRSTATUS, 0, 0, none));
    EXPECT_EQ(4, request(0xA1, dfu::UPLOAD, 0, 0, block));
    EXPECT_EQ(0, request(0x21, dfu::ABORT, 0, 0, none));
    EXPECT_EQ(dfu::dfuIDLE, getStatus());
    EXPECT_EQ(4, request(0xA1, dfu::UPLOAD, 0, 0, block)); // from the start again
    EXPECT_EQ(4, request(0xA1, dfu::UPLOAD, 1, 0, block));
    EXPECT_EQ(2, request(0xA1, dfu::UPLOAD, 2, 0, block));

    // The short block above ended the upload and returned the device to dfuIDLE, so a download may
    // start.
    EXPECT_EQ(4, dnload(0, {1, 2, 3, 4})); // a device that installs an image holds it
    EXPECT_EQ(dfu::dfuDNLOAD_IDLE, getStatus());
    EXPECT_EQ(0, dnload(1, {}));
    EXPECT_EQ(dfu::dfuMANIFEST, getStatus());
    // Installing replaces the ten old bytes with the four new ones, which a later upload would
    // return.
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4}), device->firmware);
}

// A USB reset through libusb_reset_device: in appDETACH the device enters DFU mode, in
// dfuMANIFEST-WAIT-RESET it runs the firmware it installed; both show new descriptors, so the
// device re-enumerates on its port and the handle is done with (LIBUSB_ERROR_NOT_FOUND). In
// any other state the handle stays usable, with its claim.
TEST_F(DfuDeviceTest, ResetChangesModeWhereDfuSaysSo)
{
    // result is what libusb_reset_device must return; productAfter and stateAfter describe the
    // device found on the port afterwards, 0x0010 being the runtime product and 0x0011 the DFU
    // one.
    struct Case {
        const char* name;
        usbsim::DfuDevice::Mode mode;
        std::uint8_t state;
        int result;
        std::uint16_t productAfter;
        std::uint8_t stateAfter;
    };
    using Mode = usbsim::DfuDevice::Mode;
    const Case cases[] = {
        {"AppDetachEntersDfuMode", Mode::Runtime, dfu::appDETACH, LIBUSB_ERROR_NOT_FOUND, 0x0011, dfu::dfuIDLE},
        {"ManifestWaitResetRunsTheNewFirmware", Mode::Dfu, dfu::dfuMANIFEST_WAIT_RESET, LIBUSB_ERROR_NOT_FOUND, 0x0010,
         dfu::appIDLE},
        {"DownloadUnderWayIsDropped", Mode::Dfu, dfu::dfuDNLOAD_IDLE, 0, 0x0011, dfu::dfuIDLE},
        {"ErrorIsCleared", Mode::Dfu, dfu::dfuERROR, 0, 0x0011, dfu::dfuIDLE},
        {"ApplicationGoesOn", Mode::Runtime, dfu::appIDLE, 0, 0x0010, dfu::appIDLE},
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.name, [this] { closeHandle(); });
        freshBus();
        auto device = std::make_shared<usbsim::DfuDevice>(c.mode);
        // Puts the device straight into the state under test, without the requests that would
        // normally lead there.
        device->setState(c.state);
        bus().plug(device, 1, {4});
        open();
        const std::uint16_t dfuInterface = c.mode == Mode::Runtime ? 1 : 0;
        // Claimed before the reset, so that the release further down can tell whether the claim
        // survived.
        ASSERT_EQ(0, libusb_claim_interface(m_handle, dfuInterface));

        EXPECT_EQ(c.result, libusb_reset_device(m_handle));

        if (c.result == 0) {
            EXPECT_EQ(dfu_state_name(c.stateAfter), dfu_state_name(getStatus(dfuInterface)));
            // Releasing succeeds only if the interface is still claimed on this handle.
            EXPECT_EQ(0, libusb_release_interface(m_handle, dfuInterface));
        } else {
            std::vector<std::uint8_t> status(6);
            // After LIBUSB_ERROR_NOT_FOUND the old handle still exists but no longer reaches a
            // device, so both a transfer and a release report that it is gone.
            EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, request(0xA1, dfu::GETSTATUS, 0, dfuInterface, status));
            EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_release_interface(m_handle, dfuInterface));
            open(); // the returned device, on the same port
            EXPECT_EQ(4, libusb_get_port_number(libusb_get_device(m_handle)));
            // The mode has switched, so the DFU interface number has too: 1 when the device now
            // runs its application, 0 when it came back in DFU mode.
            EXPECT_EQ(dfu_state_name(c.stateAfter), dfu_state_name(getStatus(c.stateAfter == dfu::appIDLE ? 1 : 0)));
        }
        libusb_device_descriptor d{};
        // m_handle is the original handle if the reset kept it and the reopened one otherwise, so
        // one check serves both outcomes.
        libusb_get_device_descriptor(libusb_get_device(m_handle), &d);
        EXPECT_EQ(c.productAfter, d.idProduct);
    }
}

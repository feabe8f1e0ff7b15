/*
 * Drives the DFU request functions against a simulated device through libusb, and checks both the
 * transfer that reached the bus and the result handed back. The fixture plugs in and opens one
 * device per test; a test picks the device's reply with answer(), calls a request function and
 * looks at the bus log through lastTransfer(). What dfu_init sets outlasts a call: it is the
 * timeout of status and detach requests, and -1 makes both refuse to run. The fixture therefore
 * sets it before each test and resets it afterwards.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "bus_fixture.h"
#include "dfu/dfu_requests.h"
#include "usbsim/devices/descriptors.h"
#include "usbsim/devices/dfu_device.h"

using usbsim::Bytes;
using usbsim::Reply;

namespace {

constexpr std::uint8_t kInterface = 1;

class DfuRequestsTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        dfu_init(5000);
        m_device = std::make_shared<usbsim::DfuDevice>();
        // Tests go on using m_handle after dfu_detach, so the device has to stay where it is.
        m_device->detachReenumerates = false;
        bus().plug(m_device);
        m_devices = std::make_unique<Listing>();
        ASSERT_EQ(0, libusb_open((*m_devices)[0], &m_handle));
        // Cleared last, so that the log holds only what the test itself sends.
        bus().clearLog();
    }
    void TearDown() override
    {
        libusb_close(m_handle);
        m_devices.reset();
        dfu_init(-1);
        BusTest::TearDown();
    }
    // The reply is captured by value and given to every request, whatever its type, until the next
    // call.
    void answer(Reply reply)
    {
        m_device->handler = [reply](const usbsim::Setup&, auto) { return reply; };
    }
    // With nothing logged this gives a default entry, so a comparison fails instead of back()
    // being called on an empty vector.
    usbsim::LogEntry lastTransfer() const
    {
        const auto transfers = usbsim::bus().transfers();
        return transfers.empty() ? usbsim::LogEntry{} : transfers.back();
    }

    // The transfer's SETUP packet and timeout: "a1 03 0000 0001 0006, 5000 ms"
    // (bmRequestType bRequest wValue wIndex wLength).
    static std::string wire(const usbsim::LogEntry& t)
    {
        char text[48];
        std::snprintf(text, sizeof text, "%02x %02x %04x %04x %04x, %u ms", t.setup.bmRequestType, t.setup.bRequest,
                      t.setup.wValue, t.setup.wIndex, t.setup.wLength, static_cast<unsigned>(t.timeout));
        return text;
    }

    std::shared_ptr<usbsim::DfuDevice> m_device;
    std::unique_ptr<Listing> m_devices;
    libusb_device_handle* m_handle = nullptr;
};

} // namespace

TEST_F(DfuRequestsTest, WireBytesOfEveryRequest)
{
    dfu_status status{};
    ASSERT_EQ(6, dfu_get_status(m_handle, kInterface, &status));
    EXPECT_EQ("a1 03 0000 0001 0006, 5000 ms", wire(lastTransfer()));

    dfu_init(1234);
    // The functional descriptor's own detach timeout (255) is not what is sent.
    ASSERT_EQ(0, dfu_detach(m_handle, kInterface));
    // The wValue 03e8 is 1000; the 1234 from dfu_init shows up only as the transfer's timeout.
    EXPECT_EQ("21 00 03e8 0001 0000, 1234 ms", wire(lastTransfer()));

    answer(Reply::ack());
    const std::uint8_t block[] = {0xDE, 0xAD, 0xBE, 0xEF};
    // Interface 0xFE has its top bit set: wIndex must come out as 00fe, not sign-extended to fffe.
    ASSERT_EQ(4, dfu_download(m_handle, 0xFE, 7, block, sizeof block));
    // The download's timeout is fixed, whatever dfu_timeout is.
    EXPECT_EQ("21 01 0007 00fe 0004, 5000 ms", wire(lastTransfer()));
    EXPECT_EQ(Bytes(block, block + 4), lastTransfer().data);

    // A null block of length 0 is still sent; in DFU this request marks the end of the image.
    ASSERT_EQ(0, dfu_download(m_handle, kInterface, 3, nullptr, 0));
    EXPECT_EQ("21 01 0003 0001 0000, 5000 ms", wire(lastTransfer()));
    EXPECT_TRUE(lastTransfer().data.empty());
}

// The result is the byte count or the libusb error. Below six bytes the state becomes 10
// (dfuERROR), even in FiveBytes, whose last byte already is a state of 2.
TEST_F(DfuRequestsTest, StatusFollowsTheReply)
{
    struct Case {
        const char* name;
        Reply reply;
        int result;
        std::uint8_t state;
    };
    const Case cases[] = {
        {"DfuIdleWhateverThePollTimeout", Reply::data({0, 0xFF, 0xFF, 0xFF, 2, 0}), 6, 2},
        {"DnloadIdle", Reply::data({0, 0x32, 0, 0, 5, 0}), 6, 5},
        {"StateAboveTen", Reply::data({0, 0, 0, 0, 0x42, 0}), 6, 0x42},
        {"LongerReplyIsCutToSix", Reply::data({0, 0, 0, 0, 2, 0, 9, 9}), 6, 2},
        {"FiveBytes", Reply::data({0, 0, 0, 0, 2}), 5, 10},
        {"ThreeBytes", Reply::data({0, 0, 0}), 3, 10},
        {"NoBytes", Reply::data({}), 0, 10},
        {"Stall", Reply::stall(), LIBUSB_ERROR_PIPE, 10},
        {"Timeout", Reply::timeout(), LIBUSB_ERROR_TIMEOUT, 10},
        {"Gone", Reply::gone(), LIBUSB_ERROR_NO_DEVICE, 10},
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.name);
        answer(c.reply);
        dfu_status status{};
        // No row expects 0x77, so a state left unwritten would show.
        status.bState = 0x77;
        EXPECT_EQ(c.result, dfu_get_status(m_handle, kInterface, &status));
        EXPECT_EQ(c.state, status.bState);
    }
}

TEST_F(DfuRequestsTest, FullReplyFillsEveryField)
{
    answer(Reply::data({0x0E, 0x10, 0x27, 0x01, 4, 0x05}));
    dfu_status status{};
    ASSERT_EQ(6, dfu_get_status(m_handle, kInterface, &status));
    EXPECT_EQ(0x0E, status.bStatus);
    // The poll timeout is three bytes, low byte first: 10 27 01 gives 0x012710.
    EXPECT_EQ(0x012710u, status.bwPollTimeout);
    EXPECT_EQ(4, status.bState);
    EXPECT_EQ(5, status.iString);
}

TEST_F(DfuRequestsTest, NothingGoesOutBeforeInit)
{
    dfu_init(-1);
    dfu_status status{};
    status.bState = 0x77;
    EXPECT_EQ(DFU_ERROR_NOT_INITIALISED, dfu_get_status(m_handle, kInterface, &status));
    // Refused before anything is sent, the call leaves the state alone, whereas a failed transfer
    // sets it to 10.
    EXPECT_EQ(0x77, status.bState);
    EXPECT_EQ(DFU_ERROR_NOT_INITIALISED, dfu_detach(m_handle, kInterface));
    EXPECT_TRUE(usbsim::bus().transfers().empty());

    answer(Reply::ack());
    const std::uint8_t data = 1; // not "byte": Windows headers declare a type of that name
    // A download goes out even without dfu_init.
    EXPECT_EQ(1, dfu_download(m_handle, kInterface, 0, &data, 1));
    EXPECT_EQ(1u, usbsim::bus().transfers().size());
}

TEST_F(DfuRequestsTest, BlockNumberWrapsAtSixteenBits)
{
    answer(Reply::ack());
    const std::uint8_t data = 1; // not "byte": Windows headers declare a type of that name
    // The expected wValues are 0xFFFF, 0 and 1.
    for (int block : {65535, 65536, 65537}) {
        const TableRow tableRow(std::to_string(block));
        EXPECT_EQ(1, dfu_download(m_handle, kInterface, block, &data, 1));
        EXPECT_EQ(block & 0xFFFF, lastTransfer().setup.wValue);
    }
}

TEST_F(DfuRequestsTest, FailuresPassThroughUnchanged)
{
    const std::uint8_t block[] = {1, 2, 3};
    answer(Reply::ack());
    // Only 2 of the 3 bytes are taken; the short count comes back as it is, not as an error.
    usbsim::bus().faults(*m_device).outTransferred = 2;
    EXPECT_EQ(2, dfu_download(m_handle, kInterface, 0, block, 3));
    // With -1 here the handler's reply decides the result again.
    usbsim::bus().faults(*m_device).outTransferred = -1;
    answer(Reply::stall());
    EXPECT_EQ(LIBUSB_ERROR_PIPE, dfu_download(m_handle, kInterface, 0, block, 3));
    EXPECT_EQ(LIBUSB_ERROR_PIPE, dfu_detach(m_handle, kInterface));
    answer(Reply::timeout());
    EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, dfu_detach(m_handle, kInterface));
}

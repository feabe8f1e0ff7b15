/*
 * Tests RedirTransport from the far end of a socket pair, where a usbredir parser plays the guest.
 * Serve connects the two and waits for the device to be announced; Send, SetConfiguration and
 * Cancel only queue packets, and PumpUntil then moves the bytes and runs the transport's timers on
 * the test's own thread. The parser's callbacks append what arrives to events, which the tests
 * search by id or compare by order. Nothing moves outside PumpUntil, so each expectation on
 * traffic needs a pump before it.
 */
#include "usbsim/redir/redir_transport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "usbsim/devices/dfu_device.h"
#include "usbsim/devices/tarnwell_device.h"

using usbsim::DfuDevice;
using usbsim::RedirTransport;
using usbsim::Reply;

namespace {

namespace dfu = usbsim::dfu;

constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kStandardIn = 0x80; // device to host | standard | device
constexpr std::uint8_t kClassOut = 0x21;   // host to device | class | interface
constexpr std::uint8_t kVendorIn = 0xC0;   // device to host | vendor | device

// QEMU's side of the connection: a usb-redir parser in the usb-guest role that records
// what the transport sends, in order.
class RedirTransportTest : public ::testing::Test {
protected:
    // One flat record serves all kinds. Vendor, product and speed are filled for "connect",
    // control and data for "control", status for "control" and "configuration"; the rest stays
    // zero or empty, and so does the id of "connect" and "disconnect".
    struct Event {
        explicit Event(std::string k, std::uint64_t i = 0) : kind(std::move(k)), id(i) {}
        std::string kind; // "connect", "disconnect", "control", "configuration"
        std::uint64_t id = 0;
        usb_redir_control_packet_header control{};
        std::vector<std::uint8_t> data;
        std::uint16_t vendor = 0, product = 0;
        std::uint8_t status = 0, speed = 0;
    };

    // Has to come first in a test, since the other helpers use the parser and the transport made
    // here. An ASSERT that fails in here leaves Serve but not the calling test.
    void Serve(std::shared_ptr<usbsim::Device> device)
    {
        m_device = std::move(device);
        int fds[2];
        // Both ends are non-blocking because one thread serves them in turn: a blocking read on an
        // empty socket would stop the pump for good.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
        m_transport = std::make_unique<RedirTransport>(m_device, fds[0], "test", nullptr);
        // With no delay, leaving and reconnecting are due at the next pump, which keeps the tests
        // short and lets them take silence as a sign that nothing is coming.
        m_transport->reconnectDelay = std::chrono::milliseconds(0);
        m_transport->leaveDelay = std::chrono::milliseconds(0);
        m_guestFd = fds[1];

        m_guest = usbredirparser_create();
        m_guest->priv = this;
        // The parser takes 0 as "nothing at the moment". An empty non-blocking socket makes read
        // return -1, which is therefore turned into 0; other errors and the end of the stream look
        // the same, and show up as a PumpUntil that runs out.
        m_guest->read_func = [](void* priv, std::uint8_t* data, int count) {
            const ssize_t r = read(Self(priv).m_guestFd, data, static_cast<std::size_t>(count));
            return r < 0 ? 0 : static_cast<int>(r);
        };
        m_guest->write_func = [](void* priv, std::uint8_t* data, int count) {
            const ssize_t r = write(Self(priv).m_guestFd, data, static_cast<std::size_t>(count));
            return r < 0 ? 0 : static_cast<int>(r);
        };
        m_guest->log_func = [](void*, int, const char*) {};
        m_guest->hello_func = [](void*, usb_redir_hello_header*) {};
        m_guest->ep_info_func = [](void*, usb_redir_ep_info_header*) {};
        m_guest->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) {
            Event e{"connect"};
            e.vendor = h->vendor_id;
            e.product = h->product_id;
            e.speed = h->speed;
            Self(priv).events.push_back(e);
        };
        m_guest->device_disconnect_func = [](void* priv) { Self(priv).events.emplace_back("disconnect"); };
        // Kept apart from events, so it does not appear in the orders that KindsFrom gives; a
        // later announcement overwrites the earlier one.
        m_guest->interface_info_func = [](void* priv, usb_redir_interface_info_header* h) {
            Self(priv).interfaces = *h;
        };
        m_guest->configuration_status_func = [](void* priv, std::uint64_t id,
                                                usb_redir_configuration_status_header* h) {
            Event e{"configuration", id};
            e.status = h->status;
            Self(priv).events.push_back(e);
        };
        // The parser hands the data over to this callback, so the bytes are copied into the event
        // first and the buffer is freed afterwards. A reply without data comes with a null pointer
        // and leaves the event's data empty.
        m_guest->control_packet_func = [](void* priv, std::uint64_t id, usb_redir_control_packet_header* h,
                                          std::uint8_t* data, int length) {
            Event e{"control", id};
            e.control = *h;
            e.status = h->status;
            e.data.assign(data, data + length);
            Self(priv).events.push_back(e);
            if (data)
                usbredirparser_free_packet_data(Self(priv).m_guest, data);
        };
        std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        // A usbredir capability counts only when both sides declare it, so this list also decides
        // which packet forms the transport may use towards this guest.
        for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                        usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, cap);
        char version[] = "test guest";
        usbredirparser_init(m_guest, version, caps, USB_REDIR_CAPS_SIZE, 0);
        // Waiting here means that a test starts with the device announced and one "connect"
        // already in events; later arrivals are therefore counted from 2.
        ASSERT_TRUE(PumpUntil([&] { return Count("connect") == 1; }));
    }

    // The transport goes while the guest's socket is still open. Only the guest's end is closed
    // here, as the other was given to the transport; the parser is null if Serve failed before
    // creating it.
    void TearDown() override
    {
        m_transport.reset();
        if (m_guest) {
            usbredirparser_destroy(m_guest);
            close(m_guestFd);
        }
    }

    // Moves bytes both ways and runs the transport's timers until done() holds; false once the
    // bound has passed.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(2))
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Due timers run first, so that what they queue can leave with the flush of the same
            // pass. The guest then writes before the transport receives, and its own read comes
            // last, to pick up what the transport has sent so far. There is no sleep: the loop
            // spins until done() holds or the bound is over.
            m_transport->runDue(std::chrono::steady_clock::now());
            m_transport->flush();
            usbredirparser_do_write(m_guest);
            m_transport->receive();
            usbredirparser_do_read(m_guest);
        }
        return true;
    }

    // Queues a control request and returns the id under which ReplyTo finds the answer. The
    // endpoint is just the direction bit: 0xC0 gives 0x80 and 0x21 gives 0. The length field is
    // the request's wLength and is set apart from the size of out, so the caller must keep the two
    // in step when sending data.
    std::uint64_t Send(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                       std::uint16_t length, std::vector<std::uint8_t> out = {})
    {
        usb_redir_control_packet_header h{};
        h.endpoint = requestType & 0x80;
        h.requesttype = requestType;
        h.request = request;
        h.value = value;
        h.index = index;
        h.length = length;
        const std::uint64_t id = ++m_nextId;
        usbredirparser_send_control_packet(m_guest, id, &h, out.empty() ? nullptr : out.data(),
                                           static_cast<int>(out.size()));
        return id;
    }

    // Draws from the same counter as Send, so a configuration and a control request never share an
    // id within a test.
    std::uint64_t SetConfiguration(std::uint8_t value)
    {
        usb_redir_set_configuration_header h{value};
        usbredirparser_send_set_configuration(m_guest, ++m_nextId, &h);
        return m_nextId;
    }

    void Cancel(std::uint64_t id) { usbredirparser_send_cancel_data_packet(m_guest, id); }

    int Count(const std::string& kind) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.kind == kind;
        return n;
    }

    // Returns a copy, which stays valid when later packets make events grow. An empty result means
    // that no control reply with this id has arrived yet, whatever its status would be.
    std::optional<Event> ReplyTo(std::uint64_t id) const
    {
        for (const auto& e : events)
            if (e.kind == "control" && e.id == id)
                return e;
        return std::nullopt;
    }

    // Kinds of the events after the first `from`, in order.
    std::vector<std::string> KindsFrom(std::size_t from) const
    {
        std::vector<std::string> kinds;
        for (std::size_t i = from; i < events.size(); ++i)
            kinds.push_back(events[i].kind);
        return kinds;
    }

    std::vector<Event> events;
    usb_redir_interface_info_header interfaces{};
    // Open to the tests, which change its delays and read its counts; null until Serve has run.
    std::unique_ptr<RedirTransport> m_transport;

private:
    static RedirTransportTest& Self(void* priv) { return *static_cast<RedirTransportTest*>(priv); }

    std::shared_ptr<usbsim::Device> m_device;
    usbredirparser* m_guest = nullptr;
    int m_guestFd = -1;
    std::uint64_t m_nextId = 0;
};

// There is no pump after Serve, so the interface information has to arrive no later than the
// connect packet for these checks to hold.
TEST_F(RedirTransportTest, ConnectAnnouncesTheDeviceAsItsDescriptorsSay)
{
    Serve(std::make_shared<DfuDevice>());

    const auto& connect = events.front();
    EXPECT_EQ(0x29AC, connect.vendor);
    EXPECT_EQ(0x0010, connect.product);
    EXPECT_EQ(usb_redir_speed_high, connect.speed);
    ASSERT_EQ(2u, interfaces.interface_count);
    EXPECT_EQ(1, interfaces.interface[1]);
    EXPECT_EQ(0xFE, interfaces.interface_class[1]); // the DFU run-time interface
}

// The cases share one device and run in order, and what a setUp changes stays changed: replyLength
// is still 5 when the Stall case runs.
TEST_F(RedirTransportTest, ControlRepliesFollowTheDevice)
{
    auto device = std::make_shared<usbsim::TarnwellDevice>();
    Serve(device);
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::uint8_t requestType, request;
        std::uint16_t value, length;
        std::uint8_t status;
        std::size_t bytes;
    };
    // Value 0x0100 asks for the device descriptor, which is 18 bytes long: a request for 64 gets
    // all 18, and one for 8 gets the first 8.
    const Case cases[] = {
        {"WholeDescriptor", [] {}, kStandardIn, kGetDescriptor, 0x0100, 64, usb_redir_success, 18},
        {"CutToWLength", [] {}, kStandardIn, kGetDescriptor, 0x0100, 8, usb_redir_success, 8},
        {"ShortVersionBlock", [&] { device->replyLength = 5; }, kVendorIn, usbsim::tarnwell::kGetVersion, 0, 9,
         usb_redir_success, 5},
        {"Stall", [&] { device->versionAnswer = usbsim::TarnwellDevice::VersionAnswer::Stall; }, kVendorIn,
         usbsim::tarnwell::kGetVersion, 0, 9, usb_redir_stall, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        const auto id = Send(c.requestType, c.request, c.value, 0, c.length);
        ASSERT_TRUE(PumpUntil([&] { return ReplyTo(id).has_value(); }));
        EXPECT_EQ(c.status, ReplyTo(id)->status);
        EXPECT_EQ(c.bytes, ReplyTo(id)->data.size());
        // The header of a reply carries the length actually returned, not the one asked for: 18
        // after a request for 64, and 0 after a stall.
        EXPECT_EQ(c.bytes, ReplyTo(id)->control.length);
    }
}

TEST_F(RedirTransportTest, UnansweredRequestIsAnsweredCancelledOnlyWhenTheHostCancels)
{
    auto device = std::make_shared<usbsim::TarnwellDevice>();
    device->versionAnswer = usbsim::TarnwellDevice::VersionAnswer::Timeout;
    Serve(device);

    const auto id = Send(kVendorIn, usbsim::tarnwell::kGetVersion, 0, 0, 9);
    // This wait is meant to run out: 100 ms of pumping without a reply shows that the transport
    // does not answer by itself before the cancel is sent.
    EXPECT_FALSE(PumpUntil([&] { return ReplyTo(id).has_value(); }, std::chrono::milliseconds(100)));
    Cancel(id);
    ASSERT_TRUE(PumpUntil([&] { return ReplyTo(id).has_value(); }));
    EXPECT_EQ(usb_redir_cancelled, ReplyTo(id)->status);
    EXPECT_EQ(1, m_transport->counts().cancelled);
}

TEST_F(RedirTransportTest, DetachIsAnsweredBeforeTheDeviceLeavesAndComesBackInDfuMode)
{
    auto device = std::make_shared<DfuDevice>();
    Serve(device);
    const auto config = SetConfiguration(1);
    ASSERT_TRUE(PumpUntil([&] { return Count("configuration") == 1; }));
    EXPECT_EQ(config, events.back().id);
    // Taken after the configuration reply, so that the order checked below starts with the detach.
    const std::size_t before = events.size();

    const auto id = Send(kClassOut, dfu::DETACH, 1000, 1, 0);
    // Serve has already seen the first connect, so the second one marks the device's return; by
    // then the reply and the disconnect must be in events too.
    ASSERT_TRUE(PumpUntil([&] { return Count("connect") == 2; }));

    EXPECT_EQ((std::vector<std::string>{"control", "disconnect", "connect"}), KindsFrom(before));
    EXPECT_EQ(usb_redir_success, ReplyTo(id)->status);
    EXPECT_EQ(0x0011, events.back().product);
    EXPECT_EQ(0, device->activeConfiguration()); // it arrives unconfigured again
}

TEST_F(RedirTransportTest, DeviceThatIsGoneLeavesWithoutAnswering)
{
    auto device = std::make_shared<DfuDevice>(DfuDevice::Mode::Dfu);
    // Only the download is answered here; for other requests the handler returns nullopt.
    device->handler = [](const usbsim::Setup& setup, std::span<const std::uint8_t>) -> std::optional<Reply> {
        if (setup.bRequest == dfu::DNLOAD)
            return Reply::gone();
        return std::nullopt;
    };
    Serve(device);
    const std::size_t before = events.size();

    const auto id = Send(kClassOut, dfu::DNLOAD, 0, 0, 4, {1, 2, 3, 4});
    ASSERT_TRUE(PumpUntil([&] { return Count("disconnect") == 1; }));

    // The reconnect delay is 0, so a device that was going to return would have time to do so
    // within these 100 ms.
    EXPECT_FALSE(PumpUntil([&] { return Count("connect") == 2; }, std::chrono::milliseconds(100)));
    EXPECT_EQ(std::vector<std::string>{"disconnect"}, KindsFrom(before));
    EXPECT_FALSE(ReplyTo(id).has_value());
}

TEST_F(RedirTransportTest, ConfigureDelayHoldsBackTheConfigurationStatus)
{
    auto device = std::make_shared<DfuDevice>();
    Serve(device);
    // Set after Serve, so only the request below meets the delay. The 300 ms lie well inside
    // PumpUntil's bound of 2 s.
    m_transport->configureDelay = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();

    SetConfiguration(1);
    ASSERT_TRUE(PumpUntil([&] { return Count("configuration") == 1; }));

    // The limit is 50 ms below the configured delay, which leaves room for timing differences yet
    // still fails for a status sent at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(usb_redir_success, events.back().status);
    EXPECT_EQ(1, device->activeConfiguration());
}

} // namespace

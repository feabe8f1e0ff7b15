/*
 * Checks the simulated USB host through the libusb calls a program makes: references and claims,
 * hotplug events, device order, injected faults and modelled time. A test typically plugs a
 * DfuDevice into bus(), finds it in a device list, opens it and compares the results with those of
 * libusb on Linux. A change on the bus makes the context's poll descriptor readable, and the
 * callbacks run once the test handles events. Delays, faults and handlers live on the shared bus
 * or device and have to be set before the call that is to meet them.
 */
#include <optional>
#include <span>
#include <vector>

#include <libusb.h>
#include <poll.h>

#include "bus_fixture.h"
#include "usbsim/bus_path.h"
#include "usbsim/devices/dfu_device.h"

namespace {

class SimBusTest : public ContextTest {
protected:
    // Plugs a new device into bus 1. The bus keeps it alive, so a test that needs no handler,
    // fault or unplugging may drop the result.
    std::shared_ptr<usbsim::DfuDevice> plugDfu(std::uint8_t port)
    {
        auto device = std::make_shared<usbsim::DfuDevice>();
        bus().plug(device, 1, {port});
        return device;
    }
};

// Keeps the events in the order in which the callbacks ran. From listen() on, libusb holds a
// pointer to this object, so it must stay where it is and outlive the registration; the tests
// deregister before it goes out of scope.
struct HotplugLog {
    std::vector<std::pair<libusb_hotplug_event, int>> events; // event, port
    // Static because libusb takes a plain function pointer; the object comes back through the user
    // data. Returning 0 keeps the callback registered, where 1 would remove it.
    static int record(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self)
    {
        static_cast<HotplugLog*>(self)->events.emplace_back(event, libusb_get_port_number(device));
        return 0;
    }
    // Registers for arrivals and departures of every device; the callback's handle.
    libusb_hotplug_callback_handle listen(libusb_context* context)
    {
        libusb_hotplug_callback_handle handle = 0;
        // The 0 after the events leaves out LIBUSB_HOTPLUG_ENUMERATE, so devices already plugged
        // in are not reported and the log starts empty.
        EXPECT_EQ(0, libusb_hotplug_register_callback(
                         context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
                         LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &record, this,
                         &handle));
        return handle;
    }
};

// The time limit of 0 makes poll() look without waiting, so the answer holds for this moment only.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

} // namespace

TEST_F(SimBusTest, CountsEveryReferenceTheProgramHolds)
{
    plugDfu(3);
    libusb_device** list = nullptr;
    ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
    libusb_device* device = list[0];
    // The one reference is the list's.
    EXPECT_EQ(1, usbsim::host().refCount(device));
    libusb_ref_device(device);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(0, libusb_open(device, &handle));
    // The list, libusb_ref_device() and the open handle hold one each.
    EXPECT_EQ(3, usbsim::host().refCount(device));
    // The 1 also drops the list's reference to its device. After the unref below, the handle's
    // reference is the last one and keeps the device pointer valid for the rest of the test.
    libusb_free_device_list(list, 1);
    libusb_unref_device(device);
    EXPECT_EQ(1, usbsim::host().refCount(device));

    ASSERT_EQ(0, libusb_claim_interface(handle, 1));
    EXPECT_NE("", usbsim::host().leakReport());
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(0, libusb_get_config_descriptor(device, 0, &config));
    const std::string report = usbsim::host().leakReport();
    // Searched for rather than compared whole, because the open handle, the claim and the
    // descriptor are all outstanding at this point.
    EXPECT_NE(std::string::npos, report.find("interface 1 still claimed"));
    EXPECT_NE(std::string::npos, report.find("1 configuration descriptor(s) not freed"));
    libusb_free_config_descriptor(config);
    EXPECT_EQ(0, libusb_release_interface(handle, 1));
    libusb_close(handle);
}

TEST_F(SimBusTest, ExitReportsWhatWasLeftBehind)
{
    plugDfu(1);
    // A context of the test's own, so that it can be closed here while m_context stays as it is.
    libusb_context* other = nullptr;
    ASSERT_EQ(0, libusb_init(&other));
    libusb_device** list = nullptr;
    ASSERT_EQ(1, libusb_get_device_list(other, &list));
    // Taken before the list is freed and held across libusb_exit() on purpose: this is the one
    // reference the report has to name.
    libusb_device* kept = libusb_ref_device(list[0]);
    libusb_free_device_list(list, 1);
    testing::internal::CaptureStderr();
    libusb_exit(other);
    // The captured text is dropped, since a report is expected here; the check reads exitReports()
    // instead.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(1u, usbsim::host().exitReports().size());
    EXPECT_NE(std::string::npos, usbsim::host().exitReports()[0].find("1 reference(s) held"));
    libusb_unref_device(kept);
    // The report outlives its context, so this expected one is removed rather than left for a
    // later look at the list.
    usbsim::host().clearExitReports();
}

TEST_F(SimBusTest, ReenumerationKeepsBusAndPortWithANewAddress)
{
    auto device = plugDfu(3);
    HotplugLog log;
    const auto callback = log.listen(m_context);
    libusb_device** list = nullptr;
    ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
    // A reference of its own keeps this pointer usable after the list is freed and the device has
    // left the bus.
    libusb_device* before = libusb_ref_device(list[0]);
    libusb_free_device_list(list, 1);
    const int oldAddress = libusb_get_device_address(before);

    bus().reenumerate(*device);

    const libusb_pollfd** fds = libusb_get_pollfds(m_context);
    ASSERT_TRUE(fds && fds[0]);
    // The descriptor is readable before any event is handled, which is how a polling program
    // learns that it has to call libusb.
    EXPECT_TRUE(readable(fds[0]->fd));
    EXPECT_TRUE(log.events.empty()); // callbacks run only from event handling
    timeval zero{0, 0};
    // A zero time handles what is pending and returns at once. This single call delivers both the
    // departure and the return, and leaves the descriptor quiet again.
    EXPECT_EQ(0, libusb_handle_events_timeout_completed(m_context, &zero, nullptr));
    EXPECT_FALSE(readable(fds[0]->fd));
    libusb_free_pollfds(fds);
    using E = std::pair<libusb_hotplug_event, int>;
    EXPECT_EQ((std::vector<E>{{LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 3}, {LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 3}}),
              log.events);

    libusb_device_handle* handle = nullptr;
    // The old libusb_device goes on standing for the device that left. After a re-enumeration a
    // program has to look up the new one in a fresh list.
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_open(before, &handle));
    libusb_unref_device(before);
    ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
    EXPECT_EQ(3, libusb_get_port_number(list[0]));
    EXPECT_EQ(1, libusb_get_bus_number(list[0]));
    EXPECT_NE(oldAddress, libusb_get_device_address(list[0]));
    libusb_free_device_list(list, 1);
    libusb_hotplug_deregister_callback(m_context, callback);
}

TEST_F(SimBusTest, ConfigurationArrivesAfterTheDevice)
{
    bus().configureDelay = std::chrono::milliseconds(50);
    // Taken before plugging, so that the time measured below cannot come out shorter than the
    // delay.
    const auto plugged = usbsim::Clock::now();
    plugDfu(2);
    libusb_device** list = nullptr;
    ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
    libusb_config_descriptor* config = nullptr;
    // Until it is configured the device can be listed and opened, but it has no active
    // configuration: the value reads 0 and there is no interface to claim.
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_get_active_config_descriptor(list[0], &config));
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(0, libusb_open(list[0], &handle));
    int value = -1;
    EXPECT_EQ(0, libusb_get_configuration(handle, &value));
    EXPECT_EQ(0, value);
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_claim_interface(handle, 1));

    // The call that makes the condition true is also the one that fills config, so there is one
    // descriptor to free. The list is kept until the end because list[0] is used here.
    ASSERT_TRUE(waitFor([&] { return libusb_get_active_config_descriptor(list[0], &config) == 0; }));
    // Only a lower bound, so that a slow machine does not fail the test.
    EXPECT_GE(usbsim::Clock::now() - plugged, std::chrono::milliseconds(50));
    EXPECT_EQ(1, config->bConfigurationValue);
    libusb_free_config_descriptor(config);
    EXPECT_EQ(0, libusb_claim_interface(handle, 1));
    EXPECT_EQ(0, libusb_release_interface(handle, 1));
    libusb_close(handle);
    libusb_free_device_list(list, 1);
}

TEST_F(SimBusTest, InjectedFaultsAndVanishedDevices)
{
    auto device = plugDfu(1);
    // A reference into the bus's own record for this device: what is written to it affects the
    // next calls. Setting a field back to 0 lets the call through again.
    auto& faults = bus().faults(*device);
    libusb_device** list = nullptr;
    ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
    libusb_device* d = list[0];
    libusb_device_handle* handle = nullptr;

    faults.open = LIBUSB_ERROR_ACCESS;
    EXPECT_EQ(LIBUSB_ERROR_ACCESS, libusb_open(d, &handle));
    faults.open = 0;
    ASSERT_EQ(0, libusb_open(d, &handle));
    faults.claim = LIBUSB_ERROR_BUSY;
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_claim_interface(handle, 1));
    faults.claim = 0;
    ASSERT_EQ(0, libusb_claim_interface(handle, 1));
    faults.altSetting = LIBUSB_ERROR_PIPE;
    EXPECT_EQ(LIBUSB_ERROR_PIPE, libusb_set_interface_alt_setting(handle, 1, 0));
    libusb_config_descriptor* config = nullptr;
    // Looking up a configuration by index and by value have separate faults. The same
    // configuration has index 0 and value 1.
    faults.configByIndex[0] = LIBUSB_ERROR_IO;
    EXPECT_EQ(LIBUSB_ERROR_IO, libusb_get_config_descriptor(d, 0, &config));
    faults.configByValue = LIBUSB_ERROR_NO_MEM;
    EXPECT_EQ(LIBUSB_ERROR_NO_MEM, libusb_get_config_descriptor_by_value(d, 1, &config));

    bus().unplug(*device);
    unsigned char byte = 0;
    // The handle outlives the device: requests and even the release give NO_DEVICE, but the handle
    // still has to be closed.
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_control_transfer(handle, 0x80, 0, 0, 0, &byte, 1, 100));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_release_interface(handle, 1));
    libusb_close(handle);
    libusb_free_device_list(list, 1);

    // This fault belongs to the host and not to one device, so it comes last. A failed listing
    // hands out no list, so nothing is freed after it.
    usbsim::host().enumerateFault = LIBUSB_ERROR_NO_MEM;
    EXPECT_EQ(LIBUSB_ERROR_NO_MEM, libusb_get_device_list(m_context, &list));
}

TEST_F(SimBusTest, TimeoutsWaitOnlyWhenAskedTo)
{
    auto device = plugDfu(1);
    device->handler = [](const usbsim::Setup&, auto) { return usbsim::Reply::timeout(); };
    libusb_device** list = nullptr;
    ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(0, libusb_open(list[0], &handle));
    libusb_free_device_list(list, 1);
    unsigned char buffer[4];
    // Checks that the transfer times out and returns how long the call really took; 200 ms is the
    // time limit it passes.
    auto elapsed = [&] {
        const auto start = usbsim::Clock::now();
        EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, libusb_control_transfer(handle, 0xC0, 1, 0, 0, buffer, 4, 200));
        return usbsim::Clock::now() - start;
    };
    // By default a timeout is reported without being waited for, well below the 200 ms asked for.
    // With realTimeouts the caller waits them out.
    EXPECT_LT(elapsed(), std::chrono::milliseconds(100));
    bus().realTimeouts = true;
    EXPECT_GE(elapsed(), std::chrono::milliseconds(200));
    libusb_close(handle);
}

// As libusb lists devices on Linux: root hubs and the hubs in front of deeper devices too,
// those present when the context was made in the reverse of their sysfs order, and each later
// arrival in front.
TEST_F(SimBusTest, ListsDevicesInLinuxLibusbOrder)
{
    // The order at the start depends on what is plugged in when a context is made. So the
    // fixture's context is closed, the bus is filled, and m_context is made anew only then.
    libusb_exit(m_context);
    usbsim::resetBus(); // with root hubs
    auto port = [](libusb_device* d) {
        std::uint8_t ports[8];
        // A root hub has no port numbers, so n is 0 and it is named after its bus, such as usb1;
        // any other device gets a name such as 1-4.2. Eight entries are enough, since USB allows
        // no more than seven levels.
        const int n = libusb_get_port_numbers(d, ports, 8);
        const auto bus = libusb_get_bus_number(d);
        return n == 0 ? "usb" + std::to_string(bus) : usbsim::busPortPath(bus, std::span(ports, n));
    };
    auto listed = [&] {
        std::vector<std::string> names;
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list(m_context, &list);
        for (ssize_t i = 0; i < count; ++i)
            names.push_back(port(list[i]));
        libusb_free_device_list(list, 1);
        return names;
    };
    // sysfs paths in text order: usb1, usb1/1-1, usb1/1-10, usb1/1-2, usb1/1-2/1-2.1, ...; the
    // device at 1-4.2 brings the hub at 1-4, the device at 1-2.1 sits behind a device of the
    // test's own.
    for (const auto& [busNumber, ports] : std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>{
             {1, {2}}, {2, {1}}, {1, {10}}, {1, {1}}, {1, {2, 1}}, {1, {4, 2}}})
        bus().plug(std::make_shared<usbsim::DfuDevice>(), busNumber, ports);
    ASSERT_EQ(0, libusb_init(&m_context));
    // Six devices were plugged in and nine are listed: the two root hubs and the hub at 1-4 come
    // on top. In text order usb2/2-1 is the last path, so it leads the reversed list, and usb1
    // ends it.
    const std::vector<std::string> atStart{"2-1", "usb2", "1-4.2", "1-4", "1-2.1", "1-2", "1-10", "1-1", "usb1"};
    EXPECT_EQ(atStart, listed());

    auto late = std::make_shared<usbsim::DfuDevice>();
    bus().plug(late, 1, {3});
    auto withLate = atStart;
    // By its path it would stand between 1-4 and 1-2.1; as a later arrival it goes to the front
    // instead.
    withLate.insert(withLate.begin(), "1-3");
    EXPECT_EQ(withLate, listed());

    // A device that drops off in the middle of a request is gone from the bus.
    late->handler = [](const usbsim::Setup&, auto) { return usbsim::Reply::gone(); };
    Listing devices;
    libusb_device* lateDevice = nullptr;
    // The port number alone identifies it, as no other device on either bus sits at a port 3.
    for (int i = 0; i < devices.size(); ++i)
        if (libusb_get_port_number(devices[i]) == 3)
            lateDevice = devices[i];
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(0, libusb_open(lateDevice, &handle));
    unsigned char byte = 0;
    // The request that makes the device drop off is itself answered with NO_DEVICE, and the
    // listing below is back to what it was at the start.
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_control_transfer(handle, 0xC0, 1, 0, 0, &byte, 1, 100));
    libusb_close(handle);
    EXPECT_EQ(atStart, listed());

    // Parents: the hub at 1-4, then the root hub, which has none.
    libusb_device** list = nullptr;
    // libusb vouches for a parent pointer only while a device list is held, so the chain is
    // followed before the list is freed.
    const auto count = libusb_get_device_list(m_context, &list);
    std::vector<std::string> chain;
    for (ssize_t i = 0; i < count; ++i)
        if (port(list[i]) == "1-4.2")
            for (libusb_device* d = list[i]; d; d = libusb_get_parent(d))
                chain.push_back(port(d));
    libusb_free_device_list(list, 1);
    EXPECT_EQ((std::vector<std::string>{"1-4.2", "1-4", "usb1"}), chain);
}

// The kernel gives an interface to one open file of a device at a time: the handle that holds
// it may claim it again, any other (another context's too) is refused until it is released.
TEST_F(SimBusTest, ClaimHeldThroughAnotherHandleIsBusy)
{
    plugDfu(1);
    Listing mine, theirs;
    // Three handles to the same device, two opened through one listing and the third through the
    // other.
    libusb_device_handle *first = nullptr, *second = nullptr, *third = nullptr;
    ASSERT_EQ(0, libusb_open(mine[0], &first));
    ASSERT_EQ(0, libusb_open(mine[0], &second));
    ASSERT_EQ(0, libusb_open(theirs[0], &third));

    EXPECT_EQ(0, libusb_claim_interface(first, 1));
    EXPECT_EQ(0, libusb_claim_interface(first, 1));
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_claim_interface(second, 1));
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_claim_interface(third, 1));
    EXPECT_EQ(0, libusb_claim_interface(second, 0));                       // another interface is free
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_release_interface(third, 1)); // not its claim
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_set_configuration(third, 1));      // claims stand in the way

    // The two claims made through this handle count as one: a single release frees the interface
    // for the third handle.
    EXPECT_EQ(0, libusb_release_interface(first, 1));
    EXPECT_EQ(0, libusb_claim_interface(third, 1));
    EXPECT_EQ(0, libusb_release_interface(third, 1));
    EXPECT_EQ(0, libusb_release_interface(second, 0));
    // Goes through now that interface 1 and the second handle's interface 0 are both released.
    EXPECT_EQ(0, libusb_set_configuration(third, 1));
    libusb_close(first);
    libusb_close(second);
    libusb_close(third);
}

// Options, texts and the calls a synchronous program makes besides those above, as libusb
// 1.0.26 documents them.
TEST_F(SimBusTest, OptionsVersionAndDeviceCalls)
{
    const libusb_version* version = libusb_get_version();
    EXPECT_EQ((std::vector<int>{1, 0, 26}), (std::vector<int>{version->major, version->minor, version->micro}));
    EXPECT_EQ(0, libusb_set_option(m_context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_DEBUG));
    // The levels end at LIBUSB_LOG_LEVEL_DEBUG, which is 4, so 9 is out of range.
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, libusb_set_option(m_context, LIBUSB_OPTION_LOG_LEVEL, 9));
    // UsbDk is a Windows driver, so the option has no meaning on Linux.
    EXPECT_EQ(LIBUSB_ERROR_NOT_SUPPORTED, libusb_set_option(m_context, LIBUSB_OPTION_USE_USBDK));
    // Marks the end of the options and is none itself.
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, libusb_set_option(m_context, LIBUSB_OPTION_MAX));
    EXPECT_STREQ("Resource busy", libusb_strerror(LIBUSB_ERROR_BUSY));
    EXPECT_EQ(0, libusb_setlocale("en_GB.UTF-8"));
    // Too short to hold a two-letter language code.
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, libusb_setlocale("x"));

    plugDfu(1);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(m_context, 0x29AC, 0x0010);
    ASSERT_NE(nullptr, handle);
    // One off in the product id, so nothing matches and no handle is opened.
    EXPECT_EQ(nullptr, libusb_open_device_with_vid_pid(m_context, 0x29AC, 0x0011));
    libusb_device* device = libusb_get_device(handle);
    EXPECT_EQ(1, libusb_get_port_number(device));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_get_max_packet_size(device, 0x81)); // endpoint 0 alone
    EXPECT_EQ(0, libusb_kernel_driver_active(handle, 1));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_detach_kernel_driver(handle, 1));
    EXPECT_EQ(0, libusb_set_auto_detach_kernel_driver(handle, 1));
    // Starts at -1, so that the 0 checked below shows that the refused call wrote it.
    int transferred = -1;
    unsigned char byte = 0;
    EXPECT_EQ(LIBUSB_ERROR_NOT_SUPPORTED, libusb_bulk_transfer(handle, 0x81, &byte, 1, &transferred, 100));
    EXPECT_EQ(0, transferred);
    libusb_bos_descriptor* bos = nullptr;
    EXPECT_EQ(LIBUSB_ERROR_PIPE, libusb_get_bos_descriptor(handle, &bos)); // a USB 2.0 device stalls it
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    ASSERT_NE(nullptr, transfer);
    // A refused transfer stays with the caller, who still has to free it.
    EXPECT_EQ(LIBUSB_ERROR_NOT_SUPPORTED, libusb_submit_transfer(transfer));
    libusb_free_transfer(transfer);
    libusb_close(handle);

    // Without device discovery, asked for before the context is made, a context lists nothing.
    EXPECT_EQ(0, libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY));
    libusb_context* blind = nullptr;
    ASSERT_EQ(0, libusb_init(&blind));
    libusb_device** list = nullptr;
    // An empty bus is not an error: the count is 0 and there is still a list to free.
    EXPECT_EQ(0, libusb_get_device_list(blind, &list));
    libusb_free_device_list(list, 1);
    libusb_exit(blind);
}

// As on a real host, a device that re-enumerates is off the bus for a while: its departure
// is heard at once, its return once the time is over, with nobody polling in between.
TEST_F(SimBusTest, ReenumeratedDeviceReturnsLater)
{
    // Has to be set before reenumerate(). Without it the device leaves and returns within the one
    // call.
    bus().reconnectDelay = std::chrono::milliseconds(80);
    auto device = plugDfu(3);
    HotplugLog log;
    const auto callback = log.listen(m_context);
    const auto left = usbsim::Clock::now();
    bus().reenumerate(*device);
    timeval zero{0, 0};
    // Delivers the departure and quiets the descriptor, so that the poll() below can be woken only
    // by the return.
    libusb_handle_events_timeout_completed(m_context, &zero, nullptr);
    using E = std::pair<libusb_hotplug_event, int>;
    EXPECT_EQ((std::vector<E>{{LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 3}}), log.events);
    libusb_device** list = nullptr;
    // While the device is away the listing succeeds and is empty.
    EXPECT_EQ(0, libusb_get_device_list(m_context, &list));
    libusb_free_device_list(list, 1);

    const libusb_pollfd** fds = libusb_get_pollfds(m_context);
    ASSERT_TRUE(fds && fds[0]);
    pollfd p{fds[0]->fd, POLLIN, 0};
    // The 1000 ms are only an upper limit against hanging; the wake-up is due after 80 ms and
    // needs no call into libusb meanwhile.
    EXPECT_EQ(1, poll(&p, 1, 1000)); // woken when the device is due back
    libusb_free_pollfds(fds);
    EXPECT_GE(usbsim::Clock::now() - left, std::chrono::milliseconds(80));
    libusb_handle_events_timeout_completed(m_context, &zero, nullptr);
    EXPECT_EQ((std::vector<E>{{LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 3}, {LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 3}}),
              log.events);
    EXPECT_EQ(1, libusb_get_device_list(m_context, &list));
    libusb_free_device_list(list, 1);
    libusb_hotplug_deregister_callback(m_context, callback);
}

// The modelled wire time is waited for every transfer the device answers, a stalled one too,
// and not for a device that is gone.
TEST_F(SimBusTest, WireTimeIsWaitedForEachAnsweredTransfer)
{
    auto device = plugDfu(1);
    // Request 9 is refused with a stall and all others are acknowledged, so the test chooses the
    // outcome by the request number.
    device->handler = [](const usbsim::Setup& setup, auto) -> std::optional<usbsim::Reply> {
        if (setup.bRequest == 9)
            return usbsim::Reply::stall();
        return usbsim::Reply::ack();
    };
    libusb_device** list = nullptr;
    ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(0, libusb_open(list[0], &handle));
    libusb_free_device_list(list, 1);
    std::vector<unsigned char> block(1000);
    // Sends 1000 bytes to the device, checks the result against the expected count or error, and
    // returns the time the call took.
    auto elapsed = [&](std::uint8_t request, int expected) {
        const auto start = usbsim::Clock::now();
        EXPECT_EQ(expected, libusb_control_transfer(handle, 0x40, request, 0, 0, block.data(), 1000, 1000));
        return usbsim::Clock::now() - start;
    };
    EXPECT_LT(elapsed(1, 1000), std::chrono::milliseconds(15)); // off by default
    // 1000 bytes are 8000 bits, which take 10 ms at 800,000 bits a second; with the fixed 20 ms a
    // full transfer lasts at least 30 ms.
    bus().wireTime = {std::chrono::milliseconds(20), 800'000};  // 1000 bytes: 10 ms more
    EXPECT_GE(elapsed(1, 1000), std::chrono::milliseconds(30));
    const auto stalled = elapsed(9, LIBUSB_ERROR_PIPE);
    // A stalled transfer costs the fixed 20 ms but not the 10 ms for its data, so it has to end
    // before 30 ms.
    EXPECT_GE(stalled, std::chrono::milliseconds(20));
    EXPECT_LT(stalled, std::chrono::milliseconds(30));
    bus().unplug(*device);
    EXPECT_LT(elapsed(1, LIBUSB_ERROR_NO_DEVICE), std::chrono::milliseconds(15));
    libusb_close(handle);
}

// A device plugged or unplugged for a later time arrives or leaves when that time has come:
// the contexts are woken for it, and a transfer to a device due to leave fails at once, even
// before anybody handles events.
TEST_F(SimBusTest, ScheduledArrivalAndDepartureReachHotplugCallbacks)
{
    auto leaving = plugDfu(3);
    auto arriving = std::make_shared<usbsim::DfuDevice>();
    HotplugLog log;
    const auto callback = log.listen(m_context);
    libusb_device** list = nullptr;
    ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(0, libusb_open(list[0], &handle));
    libusb_free_device_list(list, 1);

    // Taken before both are scheduled, so that the lower bounds below hold however long the calls
    // take.
    const auto start = usbsim::Clock::now();
    bus().plugLater(arriving, 1, {4}, std::chrono::milliseconds(40));
    // Far enough behind the arrival at 40 ms for the checks in between to finish while the device
    // is still there.
    bus().unplugLater(*leaving, std::chrono::milliseconds(300));
    const libusb_pollfd** fds = libusb_get_pollfds(m_context);
    ASSERT_TRUE(fds && fds[0]);
    pollfd p{fds[0]->fd, POLLIN, 0};
    timeval zero{0, 0};
    using E = std::pair<libusb_hotplug_event, int>;
    EXPECT_EQ(1, poll(&p, 1, 1000));
    EXPECT_GE(usbsim::Clock::now() - start, std::chrono::milliseconds(40));
    libusb_handle_events_timeout_completed(m_context, &zero, nullptr);
    EXPECT_EQ((std::vector<E>{{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 4}}), log.events);
    libusb_handle_events_timeout_completed(m_context, &zero, nullptr); // the arrival's own wake-up
    // The descriptor has to be quiet here, or the next poll() would return at once instead of
    // waiting for the departure.
    EXPECT_EQ(0, poll(&p, 1, 0));

    unsigned char status[6];
    // Works as usual before the departure is due; a DFU status reply is 6 bytes long.
    EXPECT_EQ(6, libusb_control_transfer(handle, 0xA1, usbsim::dfu::GETSTATUS, 0, 1, status, 6, 100));
    EXPECT_EQ(1, poll(&p, 1, 1000)); // woken when the device is due to leave
    EXPECT_GE(usbsim::Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE,
              libusb_control_transfer(handle, 0xA1, usbsim::dfu::GETSTATUS, 0, 1, status, 6, 100));
    // The transfer already failed above, but the log gets the departure only from this call.
    libusb_handle_events_timeout_completed(m_context, &zero, nullptr);
    EXPECT_EQ((std::vector<E>{{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 4}, {LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 3}}),
              log.events);
    libusb_free_pollfds(fds);
    libusb_close(handle);
    libusb_hotplug_deregister_callback(m_context, callback);
}

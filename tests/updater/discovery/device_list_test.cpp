#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "discovery/device_list.h"
#include "port_path_literal.h"
#include "usb/access_hint.h"
#include "usbsim/devices/descriptors.h"
#include "usbsim/devices/dfu_device.h"

#ifdef _WIN32
#include "libtw/trace_capture_windows.h"
#endif

using usbsim::ConfigBuilder;
using usbsim::Reply;

namespace {

// What Vandrel's hints wrote while `run` ran: standard error, or on Windows, where a program
// with a window has none, the debugger output.
std::string hintsWrittenBy(const std::function<void()>& run)
{
#ifdef _WIN32
    TraceCapture capture;
    run();
    return capture.take();
#else
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
#endif
}

class FakeListBox : public device_list_box {
public:
    void reset() override
    {
        entries.clear();
        selected = -1;
    }
    void add(const std::string& label, libusb_device* device) override { entries.emplace_back(label, device); }
    int count() const override { return static_cast<int>(entries.size()); }
    libusb_device* device_at(int index) const override { return entries.at(index).second; }
    void select(int index) override { selected = index; }
    void set_details(int index, const std::string& text) override
    {
        details.resize(entries.size());
        details.at(static_cast<std::size_t>(index)) = text;
    }

    std::vector<std::string> labels() const
    {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(e.first);
        return out;
    }

    std::vector<std::pair<std::string, libusb_device*>> entries;
    std::vector<std::string> details;
    int selected = -1;
};

constexpr std::uint8_t kManufacturer = 1, kProduct = 2, kSerial = 3;

class DeviceListTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        ASSERT_EQ(0, libusb_init(&m_context));
    }
    void TearDown() override
    {
        clear_device_list(m_list);
        libusb_exit(m_context);
        BusTest::TearDown();
    }
    // A DFU device with these strings; nullptr leaves the index at 0.
    std::shared_ptr<usbsim::Device> plug(const char* manufacturer, const char* product, const char* serial,
                                         std::uint8_t port = 1)
    {
        return plugAt(1, {port}, manufacturer, product, serial);
    }
    std::shared_ptr<usbsim::Device> plugAt(std::uint8_t busNumber, std::vector<std::uint8_t> ports,
                                           const char* manufacturer, const char* product, const char* serial)
    {
        auto device = std::make_shared<usbsim::Device>();
        usbsim::DeviceDescriptorFields fields;
        if (manufacturer) {
            fields.iManufacturer = kManufacturer;
            device->setString(kManufacturer, manufacturer);
        }
        if (product) {
            fields.iProduct = kProduct;
            device->setString(kProduct, product);
        }
        if (serial) {
            fields.iSerialNumber = kSerial;
            device->setString(kSerial, serial);
        }
        device->deviceDescriptor = usbsim::deviceDescriptor(fields);
        device->configurations = {ConfigBuilder(1).dfuInterface(0, 0, 2, 1024).build()};
        bus().plug(device, busNumber, std::move(ports));
        return device;
    }
    std::shared_ptr<usbsim::Device> plugNonDfu(std::uint8_t cls, std::uint8_t port)
    {
        auto device = std::make_shared<usbsim::Device>();
        device->deviceDescriptor = usbsim::deviceDescriptor({});
        device->configurations = {ConfigBuilder(1).interface(0, 0, cls, 1, 1, 1).endpoint(0x81, 3, 8).build()};
        device->handler = [](const usbsim::Setup&, auto) -> std::optional<Reply> {
            ADD_FAILURE() << "a device without DFU interface was asked something";
            return Reply::stall();
        };
        bus().plug(device, 1, {port});
        return device;
    }
    void refresh() { EXPECT_EQ(0, refresh_device_list(m_context, m_list)); }

    libusb_context* m_context = nullptr;
    FakeListBox m_list;
};

} // namespace

TEST_F(DeviceListTest, LabelsFromTheDeviceStrings)
{
    struct Case {
        const char* manufacturer;
        const char* product;
        const char* serial;
        std::string label;
    };
    const Case cases[] = {
        {"Maker", "Board", "00A1", "Maker Board 0x00A1"},
        {nullptr, "Board", "00A1", " Board 0x00A1"},
        {"Maker", "Board", nullptr, "Maker Board"},
        {"Maker", nullptr, "00A1", "Maker 0x00A1"},
        {nullptr, nullptr, "1234", " 0x1234"},
        {nullptr, nullptr, nullptr, ""},
        {"Ger\u00e4t", "Board", "7", "Ger?t Board 0x7"},
        {"M", "a\U0001F600b", nullptr, "M a??b"},
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.label, [this] { clear_device_list(m_list); });
        usbsim::resetBus();
        ASSERT_EQ(0, libusb_init(&m_context));
        m_list.reset();
        plug(c.manufacturer, c.product, c.serial);
        refresh();
        EXPECT_EQ(std::vector<std::string>{c.label}, m_list.labels());
        EXPECT_EQ(0, m_list.selected);
    }
}

TEST_F(DeviceListTest, LongProductKeepsItsFirst127Characters)
{
    plug("M", std::string(200, 'p').c_str(), nullptr);
    refresh();
    EXPECT_EQ(std::vector<std::string>{"M " + std::string(127, 'p')}, m_list.labels());
}

TEST_F(DeviceListTest, OnlyDfuDevicesInEnumerationOrder)
{
    plugNonDfu(0x08, 1); // mass storage
    auto a = plug("Maker", "Board", "00A1", 2);
    plugNonDfu(0x03, 3); // keyboard
    auto b = plug("Maker", "Board", "00A1", 4);
    refresh();
    ASSERT_EQ(2, m_list.count());
    EXPECT_EQ(m_list.labels()[0], m_list.labels()[1]);
    // libusb lists the devices that were there before it started in reverse port order.
    EXPECT_EQ(4, libusb_get_port_number(m_list.device_at(0)));
    EXPECT_EQ(2, libusb_get_port_number(m_list.device_at(1)));
    EXPECT_EQ(0, m_list.selected);
}

// Two look-alikes (another maker's device with the same strings) share a label; their details
// tell them apart by vendor:product, place and serial number.
TEST_F(DeviceListTest, LookAlikesAreToldApartByTheirDetails)
{
    plugAt(1, {2, 4}, "Maker", "Board", "00A1");
    auto other = plugAt(2, {3}, "Maker", "Board", nullptr);
    usbsim::DeviceDescriptorFields fields;
    fields.idVendor = 0x1209;
    fields.idProduct = 0x7001;
    fields.iManufacturer = kManufacturer;
    fields.iProduct = kProduct;
    other->deviceDescriptor = usbsim::deviceDescriptor(fields);
    refresh();

    ASSERT_EQ(2, m_list.count());
    ASSERT_EQ(2u, m_list.details.size());
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < 2; ++i)
        shown.push_back(m_list.labels()[i] + " | " + m_list.details[i]);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ((std::vector<std::string>{"Maker Board 0x00A1 | 1209:0001 on bus 1, port 2.4 (1-2.4), serial 00A1",
                                        "Maker Board | 1209:7001 on bus 2, port 3 (2-3), serial none"}),
              shown);
}

TEST_F(DeviceListTest, NoDfuDeviceLeavesTheListEmpty)
{
    plugNonDfu(0x08, 1);
    plugNonDfu(0x03, 2);
    m_list.selected = 2;
    refresh();
    EXPECT_EQ(0, m_list.count());
    EXPECT_EQ(-1, m_list.selected);
}

TEST_F(DeviceListTest, DevicesThatCannotBeShownAreLeftOut)
{
    auto closed = plug("Closed", "Board", "1", 1);
    bus().faults(*closed).open = LIBUSB_ERROR_ACCESS;
    auto slow = plug("Slow", "Board", "2", 2);
    slow->handler = [](const usbsim::Setup& s, auto) -> std::optional<Reply> {
        if ((s.wValue & 0xFF) == kSerial)
            return Reply::timeout();
        return std::nullopt;
    };
    plug("Fine", "Board", "3", 3);
    refresh();
    EXPECT_EQ(std::vector<std::string>{"Fine Board 0x3"}, m_list.labels());
    // The slow device was asked for its manufacturer and product before its serial failed.
    int stringRequests = 0;
    for (const auto& t : bus().transfers())
        stringRequests += t.device == "1-2" && (t.setup.wValue >> 8) == LIBUSB_DT_STRING ? 1 : 0;
    EXPECT_EQ(6, stringRequests);
}

// Missing udev rules look like no device at all unless the refused open is named; the list is
// rebuilt at every arrival and removal, so the name comes once per plug-in, not per refresh.
TEST_F(DeviceListTest, DeviceRefusedForLackOfPermissionIsNamedOncePerPlugIn)
{
    // A place no other test uses, since what was written is remembered for the process.
    auto refused = plugAt(2, {4, 1}, "Refused", "Board", "1");
    bus().faults(*refused).open = LIBUSB_ERROR_ACCESS;
    auto busy = plugAt(2, {4, 2}, "Busy", "Board", "2");
    bus().faults(*busy).open = LIBUSB_ERROR_BUSY;
    plugAt(2, {4, 3}, "Fine", "Board", "3");
    const std::string hint = "vandrel: no permission to open USB device 1209:0001 on bus 2, port 4.1 (2-4.1); " +
                             std::string(usb::accessRemedy()) + "\n";

    EXPECT_EQ(hint, hintsWrittenBy([this] {
                  refresh();
                  refresh();
              }));
    EXPECT_EQ(std::vector<std::string>{"Fine Board 0x3"}, m_list.labels());

    // Plugged in again, still without the rules.
    bus().unplug(*refused);
    bus().plug(refused, 2, {4, 1});
    EXPECT_EQ(hint, hintsWrittenBy([this] {
                  refresh();
                  refresh();
              }));
}

#ifdef _WIN32
// On Windows every device lacks the WinUSB driver until the user binds it, which libusb
// reports as NOT_SUPPORTED (NOT_FOUND for a composite device): the list stays without it, and
// the debugger output names it and the remedy, once per plug-in.
TEST_F(DeviceListTest, DeviceWithoutItsDriverIsNamedOncePerPlugIn)
{
    auto bare = plugAt(2, {5, 1}, "Bare", "Board", "1");
    bus().faults(*bare).open = LIBUSB_ERROR_NOT_SUPPORTED;
    auto composite = plugAt(2, {5, 2}, "Composite", "Board", "2");
    bus().faults(*composite).open = LIBUSB_ERROR_NOT_FOUND;
    const std::string remedy = "; " + std::string(usb::driverRemedy()) + "\n";
    const std::string hints =
        "vandrel: USB device 1209:0001 on bus 2, port 5.1 (2-5.1) has no WinUSB driver bound" + remedy +
        "vandrel: USB device 1209:0001 on bus 2, port 5.2 (2-5.2) has no WinUSB driver bound" + remedy;

    std::string written = hintsWrittenBy([this] {
        refresh();
        refresh();
    });
    // In libusb's order, whichever it is.
    EXPECT_EQ(hints.size(), written.size()) << written;
    EXPECT_NE(std::string::npos, written.find(hints.substr(0, hints.size() / 2))) << written;
    EXPECT_NE(std::string::npos, written.find(hints.substr(hints.size() / 2))) << written;
    EXPECT_TRUE(m_list.labels().empty());
}
#endif

TEST_F(DeviceListTest, EveryEntryOwnsExactlyOneReference)
{
    plug("A", "Board", "1", 1);
    plugNonDfu(0x08, 2);
    plug("B", "Board", "2", 3);
    for (int round = 0; round < 25; ++round)
        refresh();
    ASSERT_EQ(2, m_list.count());
    for (int i = 0; i < m_list.count(); ++i)
        EXPECT_EQ(1, usbsim::host().refCount(m_list.device_at(i)));
    // The entries keep their devices valid after the device has left the bus.
    auto device = m_list.device_at(0);
    ASSERT_EQ(3, libusb_get_port_number(device));
    bus().unplug(*bus().attachments().back()->device);
    EXPECT_EQ(3, libusb_get_port_number(device));
    clear_device_list(m_list);
    EXPECT_EQ("", usbsim::host().leakReport());
}

TEST_F(DeviceListTest, FailedEnumerationOrNoContextGivesAnEmptyList)
{
    plug("A", "Board", "1");
    refresh();
    ASSERT_EQ(1, m_list.count());
    usbsim::host().enumerateFault = LIBUSB_ERROR_NO_MEM;
    refresh();
    EXPECT_EQ(0, m_list.count());
    usbsim::host().enumerateFault = 0;
    EXPECT_EQ(0, refresh_device_list(nullptr, m_list));
    EXPECT_EQ(0, m_list.count());
}

// The awaited device of a resumed update is found on its bus and whole port path: the last
// port number alone is shared by devices behind different hubs, and the same path on another
// bus is another place.
TEST_F(DeviceListTest, AwaitedEntryIsFoundByBusAndWholePortPath)
{
    plugAt(1, {1, 3}, "A", "Board", "1");
    plugAt(1, {2, 3}, "B", "Board", "2");
    plugAt(2, {1, 3}, "C", "Board", "3");
    refresh();
    ASSERT_EQ(3, m_list.count());
    const auto path = port_path_literal;
    const struct {
        const char* name;
        int bus;
        usb_port_path path;
        const char* found; // the label of the entry found, nullptr for none
    } cases[] = {
        {"bus 1 at 1.3", 1, path({1, 3}), "A Board 0x1"}, {"bus 1 at 2.3", 1, path({2, 3}), "B Board 0x2"},
        {"bus 2 at 1.3", 2, path({1, 3}), "C Board 0x3"}, {"the last port alone", 1, path({3}), nullptr},
        {"the hub above it", 1, path({1}), nullptr},      {"a port below it", 1, path({1, 3, 1}), nullptr},
        {"another bus", 3, path({1, 3}), nullptr},        {"nothing awaited", -1, path({1, 3}), nullptr},
        {"path not known", 1, usb_port_path{}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int entry = find_entry_at(m_list, c.bus, c.path);
        if (!c.found) {
            EXPECT_EQ(-1, entry);
            continue;
        }
        ASSERT_GE(entry, 0);
        EXPECT_EQ(c.found, m_list.labels()[static_cast<std::size_t>(entry)]);
    }

    // Two entries at one place: the first in list order. An empty list finds nothing.
    libusb_device* device = m_list.device_at(1);
    FakeListBox twice; // borrows the devices: no reference of its own to give back
    twice.add("first", device);
    twice.add("second", device);
    EXPECT_EQ(0, find_entry_at(twice, libusb_get_bus_number(device), port_path_of(device)));
    EXPECT_EQ(-1, find_entry_at(FakeListBox{}, 1, path({1, 3})));
}

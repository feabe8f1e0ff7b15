/*
 * Checks how find_dfu_interfaces() scans a simulated device: which alternates reach the callback,
 * in what order, and what the scan returns. The callback steers it: 0 carries on, while another
 * value ends the scan and becomes its result. record() collects the visits in a vector that tests
 * compare with the expected sequence; other tests pass the callbacks that count matches or take
 * the first one. Each test plugs its device before it creates the Listing and scans the first
 * entry.
 */
#include <cstring>
#include <vector>

#include "bus_fixture.h"
#include "discovery/dfu_interfaces.h"
#include "usbsim/devices/descriptors.h"

using usbsim::Bytes;
using usbsim::ConfigBuilder;

namespace {

constexpr std::uint8_t kDfuClass = 0xFE, kDfuSubclass = 0x01;

// The part of a dfu_interface that identifies an alternate, copied out so that whole scans can be
// compared with ==.
struct Visit {
    std::uint8_t configuration, interfaceNumber, alternate;
    bool dfuMode;
    bool operator==(const Visit&) const = default;
};

// `user_data` has to point to a std::vector<Visit>, since the cast cannot check it. Returning 0
// keeps the scan going, so that all matches are recorded.
int record(const dfu_interface* dif, void* user_data)
{
    EXPECT_EQ(nullptr, dif->usb_handle);
    static_cast<std::vector<Visit>*>(user_data)->push_back(
        {dif->bConfigurationValue, dif->bInterfaceNumber, dif->bAlternateSetting, (dif->flags & DFU_MODE_FLAG) != 0});
    return 0;
}

class DfuInterfaceScanTest : public BusTest {
protected:
    // Plugs a device with these configurations; bNumConfigurations counts them.
    void plug(std::vector<Bytes> configurations)
    {
        auto device = std::make_shared<usbsim::Device>();
        usbsim::DeviceDescriptorFields fields;
        fields.idVendor = 0x1234;
        fields.idProduct = 0x5678;
        fields.bcdDevice = 0x0203;
        // Has to come before the move below, after which the size of the parameter can no longer
        // be relied on.
        fields.bNumConfigurations = static_cast<std::uint8_t>(configurations.size());
        device->deviceDescriptor = usbsim::deviceDescriptor(fields);
        device->configurations = std::move(configurations);
        m_device = device;
        bus().plug(device);
    }
    std::shared_ptr<usbsim::Device> m_device;
};

} // namespace

TEST_F(DfuInterfaceScanTest, VisitsEveryDfuAlternateInOrder)
{
    struct Case {
        const char* name;
        std::vector<Bytes> configurations;
        std::vector<Visit> visits;
    };
    // An alternate matches by class 0xFE and subclass 1 alone. The protocol only decides the mode
    // flag: 2 sets it, while 0, 1 and 5 leave it clear. Configurations are visited in the order
    // the device holds them but reported by their value, so the last row gives 7 before 3.
    const Case cases[] = {
        {"NoConfigurations", {}, {}},
        {"MassStorageOnly",
         {ConfigBuilder(1).interface(0, 0, 0x08, 0x06, 0x50, 2).endpoint(0x81, 2, 512).endpoint(0x02, 2, 512).build()},
         {}},
        {"CompositeWithRunTimeInterface2",
         {ConfigBuilder(1)
              .interface(0, 0, 0x03, 1, 1, 1)
              .endpoint(0x81, 3, 8)
              .interface(1, 0, 0xFF, 0, 0)
              .dfuInterface(2, 0, 1, 64)
              .build()},
         {{1, 2, 0, false}}},
        {"ThreeDfuModeAlternates",
         {ConfigBuilder(1).dfuInterface(0, 0, 2, 1024).dfuInterface(0, 1, 2, 1024).dfuInterface(0, 2, 2, 1024).build()},
         {{1, 0, 0, true}, {1, 0, 1, true}, {1, 0, 2, true}}},
        {"OtherSubclassesAreNotDfu",
         {ConfigBuilder(1).interface(0, 0, kDfuClass, 2, 0).interface(1, 0, kDfuClass, 3, 0).build()},
         {}},
        {"ProtocolTakesNoPartInTheMatch",
         {ConfigBuilder(1)
              .interface(0, 0, kDfuClass, kDfuSubclass, 0)
              .interface(1, 0, kDfuClass, kDfuSubclass, 5)
              .build()},
         {{1, 0, 0, false}, {1, 1, 0, false}}},
        {"TwoConfigurationsByValue",
         {ConfigBuilder(7).dfuInterface(0, 0, 1, 64).build(),
          ConfigBuilder(3).interface(0, 0, 0xFF, 0, 0).dfuInterface(1, 0, 2, 64).build()},
         {{7, 0, 0, false}, {3, 1, 0, true}}},
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.name);
        usbsim::resetBus();
        plug(c.configurations);
        Listing devices;
        std::vector<Visit> visits;
        EXPECT_EQ(0, find_dfu_interfaces(devices[0], record, &visits));
        EXPECT_EQ(c.visits, visits);
        int count = 0;
        EXPECT_EQ(0, find_dfu_interfaces(devices[0], count_dfu_interface, &count));
        EXPECT_EQ(static_cast<int>(c.visits.size()), count);
        // Without a callback the scan only tells whether there is a match: 1 even for the row with
        // three alternates, 0 for none.
        EXPECT_EQ(c.visits.empty() ? 0 : 1, find_dfu_interfaces(devices[0], nullptr, nullptr));
    }
}

TEST_F(DfuInterfaceScanTest, TakeFirstFillsTheRecordAndKeepsItsHandle)
{
    plug({ConfigBuilder(1).dfuInterface(0, 0, 2, 1024).dfuInterface(0, 1, 2, 1024).build(),
          ConfigBuilder(2).dfuInterface(0, 0, 1, 64).build()});
    Listing devices;
    dfu_interface record{};
    // Non-zero bytes everywhere keep a field that was never written from passing as correct: an
    // untouched bInterfaceNumber would read 0xA5, not the expected 0.
    std::memset(&record, 0xA5, sizeof record);
    // Serves only as a recognisable non-null value to compare afterwards; no device is opened
    // here.
    auto* const handle = reinterpret_cast<libusb_device_handle*>(&record);
    record.usb_handle = handle;
    // Three alternates match, two in configuration 1 and one in configuration 2. The result 1
    // comes from the callback, which stops the scan at the first, so the fields below describe
    // configuration 1, alternate 0.
    EXPECT_EQ(1, find_dfu_interfaces(devices[0], take_first_dfu_interface, &record));
    EXPECT_EQ(0x1234, record.idVendor);
    EXPECT_EQ(0x5678, record.idProduct);
    EXPECT_EQ(0x0203, record.bcdDevice);
    EXPECT_EQ(1, record.bConfigurationValue);
    EXPECT_EQ(0, record.bInterfaceNumber);
    EXPECT_EQ(0, record.bAlternateSetting);
    EXPECT_EQ(DFU_MODE_FLAG, record.flags);
    EXPECT_EQ(devices[0], record.usb_device);
    EXPECT_EQ(handle, record.usb_handle);
}

TEST_F(DfuInterfaceScanTest, TakeFirstLeavesTheRecordAloneWithoutDfu)
{
    plug({ConfigBuilder(1).interface(0, 0, 0xFF, 0, 0).build()});
    Listing devices;
    dfu_interface record{};
    // A marker that differs from the zeroed record: it survives because no alternate matches and
    // the callback is not called.
    record.bInterfaceNumber = 9;
    EXPECT_EQ(0, find_dfu_interfaces(devices[0], take_first_dfu_interface, &record));
    EXPECT_EQ(9, record.bInterfaceNumber);
}

TEST_F(DfuInterfaceScanTest, StopsWithTheCodeOfAConfigurationItCannotGet)
{
    plug({ConfigBuilder(1).dfuInterface(0, 0, 1, 64).build(), ConfigBuilder(2).dfuInterface(0, 0, 1, 64).build()});
    // The key is the position, not the value: 1 is the second configuration, whose value is 2. The
    // first stays readable.
    bus().faults(*m_device).configByIndex[1] = LIBUSB_ERROR_IO;
    Listing devices;
    std::vector<Visit> visits;
    EXPECT_EQ(LIBUSB_ERROR_IO, find_dfu_interfaces(devices[0], record, &visits));
    // The visit made before the failure stays recorded, so a caller that gets an error may already
    // have seen some of the interfaces.
    EXPECT_EQ((std::vector<Visit>{{1, 0, 0, false}}), visits);
}

TEST_F(DfuInterfaceScanTest, VisitorResultStopsTheScan)
{
    plug({ConfigBuilder(1).dfuInterface(0, 0, 2, 64).dfuInterface(0, 1, 2, 64).build()});
    Listing devices;
    int calls = 0;
    // Seven is neither 0 nor the 1 of a plain match, so getting it back shows that the callback's
    // own value is passed through. It captures nothing, which lets it convert to a function
    // pointer; the counter therefore travels through the user data.
    auto stopWithSeven = [](const dfu_interface*, void* n) {
        ++*static_cast<int*>(n);
        return 7;
    };
    EXPECT_EQ(7, find_dfu_interfaces(devices[0], stopWithSeven, &calls));
    // Two alternates match, but the second is not visited.
    EXPECT_EQ(1, calls);
}

/*
 * Plugs simulated devices whose class bytes are chosen by hand, and checks what
 * get_dfu_functional_descriptor() returns, copies out and prints to standard error. plug() builds
 * a device with one configuration and attaches the raw bytes to its alternates; lookUp() lists the
 * bus, queries the first device and hands everything back in an Outcome. A device therefore has to
 * be plugged before lookUp() is called. Tests that plug repeatedly reset the bus first, so that
 * the first device is the one just plugged.
 */
#include <cstring>
#include <random>

#include "bus_fixture.h"
#include "discovery/dfu_functional_descriptor.h"
#include "usbsim/devices/descriptors.h"

using usbsim::Bytes;
using usbsim::ConfigBuilder;

namespace {

constexpr std::uint8_t kConfig = 1;

class DfuFunctionalDescriptorTest : public BusTest {
protected:
    // A device whose configuration 1 has interface 0 with these alternates' class bytes,
    // handed out as they stand.
    void plug(const std::vector<Bytes>& extras)
    {
        auto device = std::make_shared<usbsim::Device>();
        device->deviceDescriptor = usbsim::deviceDescriptor({});
        ConfigBuilder config(kConfig);
        // The index in `extras` is the alternate setting number, so an empty element still creates
        // an alternate, one without class bytes.
        for (std::size_t alt = 0; alt < extras.size(); ++alt)
            config.interface(0, static_cast<std::uint8_t>(alt), 0xFE, 1, 2);
        device->configurations = {config.build()};
        for (std::size_t alt = 0; alt < extras.size(); ++alt)
            bus().faults(*device).extraBytes[{0, static_cast<int>(alt)}] = extras[alt];
        m_device = device;
        bus().plug(device);
    }
    // Looks up into a destination pre-filled with `fill`; returns result, bytes and stderr.
    struct Outcome {
        int result;
        Bytes destination;
        std::string errors;
    };
    Outcome lookUp(std::uint8_t config = kConfig, std::uint8_t interfaceNumber = 0, std::uint8_t fill = 0)
    {
        Listing devices;
        dfu_functional_descriptor desc;
        // The fill shows which bytes were written: with 0xEE, a seven-byte descriptor leaves the
        // last two bytes at 0xEE.
        std::memset(&desc, fill, sizeof desc);
        testing::internal::CaptureStderr();
        const int r = get_dfu_functional_descriptor(devices[0], config, interfaceNumber, &desc);
        const std::string errors = testing::internal::GetCapturedStderr();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&desc);
        return {r, Bytes(bytes, bytes + sizeof desc), errors};
    }
    std::shared_ptr<usbsim::Device> m_device;
};

// Two-byte fields are little-endian: 0x00, 0x04 at offset 5 is a transfer size of 0x0400 = 1024,
// and 0xFF, 0x00 at offset 3 a detach timeout of 255.
const Bytes kFunctional{9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x04, 0x10, 0x01};

} // namespace

TEST_F(DfuFunctionalDescriptorTest, ReadsTheTransferSize)
{
    plug({kFunctional});
    const auto out = lookUp();
    ASSERT_EQ(9, out.result);
    dfu_functional_descriptor desc;
    std::memcpy(&desc, out.destination.data(), sizeof desc);
    EXPECT_EQ(1024, dfu_le16(desc.wTransferSize));
    EXPECT_EQ(255, dfu_le16(desc.wDetachTimeOut));
    EXPECT_EQ(0x0B, desc.bmAttributes);
    EXPECT_EQ(0x0110, dfu_le16(desc.bcdDFUVersion));
    EXPECT_EQ("", out.errors);
}

TEST_F(DfuFunctionalDescriptorTest, WalksTheClassBytes)
{
    const Bytes vendor{5, 0x24, 1, 2, 3};
    const Bytes seven{7, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x04};
    const Bytes twelve{12, 0x21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Claims nine bytes but has six, so the list ends inside the descriptor.
    const Bytes cut{9, 0x21, 0x0B, 0xFF, 0x00, 0x00};
    const Bytes second{9, 0x21, 0x01, 0, 0, 0x40, 0, 0x10, 0x01};
    const std::uint8_t F = 0xEE; // destination bytes not written keep this
    struct Case {
        const char* name;
        std::vector<Bytes> extras; // one per alternate setting
        int result;
        Bytes destination;
        std::string errors;
    };
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A match returns the number of bytes copied: the smallest of the claimed length, the bytes
    // left and nine. Twelve claimed gives 9; nine claimed with six left gives 6. A zero length
    // cannot be stepped over, so it prints the error and ends that alternate, but the next one is
    // still searched. Without a match the last alternate sets the result: -1 if its list was
    // broken, 0 if it was walked to the end, even when an earlier one printed the error.
    const Case cases[] = {
        {"AfterAVendorDescriptor", {join(vendor, kFunctional)}, 9, kFunctional, ""},
        {"SevenBytes", {seven}, 7, join(seven, {F, F}), ""},
        {"LongerThanNineIsCut", {twelve}, 9, Bytes(twelve.begin(), twelve.begin() + 9), ""},
        {"CutShortByTheEnd", {cut}, 6, join(cut, {F, F, F}), ""},
        {"FirstOfTwoWins", {join(kFunctional, second)}, 9, kFunctional, ""},
        {"FoundInTheSecondAlternate", {{}, kFunctional}, 9, kFunctional, ""},
        {"ZeroLengthThenNextAlternate",
         {{0, 0x24, 1}, kFunctional},
         9,
         kFunctional,
         "Error: Invalid descriptor list\n"},
        {"ZeroLengthInTheLastAlternate",
         {{5, 0x24, 1, 2, 3, 0, 0x21}},
         -1,
         Bytes(9, F),
         "Error: Invalid descriptor list\n"},
        {"NoClassBytes", {{}, {}}, 0, Bytes(9, F), ""},
        {"OneByteIsSkipped", {{9}}, 0, Bytes(9, F), ""},
        {"LengthOne", {{1, 0x21}}, 1, join({1}, Bytes(8, F)), ""},
        {"LaterAlternateDecides", {{0, 1}, {3, 0x24, 0}}, 0, Bytes(9, F), "Error: Invalid descriptor list\n"},
        {"StepsPastTheEnd", {{200, 0x24, 0, 0}}, 0, Bytes(9, F), ""},
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.name);
        usbsim::resetBus();
        plug(c.extras);
        const auto out = lookUp(kConfig, 0, F);
        EXPECT_EQ(c.result, out.result);
        EXPECT_EQ(c.destination, out.destination);
        EXPECT_EQ(c.errors, out.errors);
    }
}

TEST_F(DfuFunctionalDescriptorTest, ConfigurationProblems)
{
    plug({kFunctional});
    auto out = lookUp(2);
    EXPECT_EQ(-1, out.result);
    EXPECT_EQ("Error: Device is unconfigured\n", out.errors);
    EXPECT_EQ(Bytes(9, 0), out.destination);

    // An interface that the configuration lacks is no error: the result is 0 without a message,
    // unlike the missing configuration above.
    out = lookUp(kConfig, 1);
    EXPECT_EQ(0, out.result);
    EXPECT_EQ("", out.errors);
    EXPECT_EQ(Bytes(9, 0), out.destination);

    // Set only after the lookups above, which need the configuration to be readable.
    bus().faults(*m_device).configByValue = LIBUSB_ERROR_IO;
    out = lookUp();
    EXPECT_EQ(-1, out.result);
    EXPECT_EQ("Error: failed libusb_config_descriptor_by_value()\n", out.errors);
}

// Whatever the class bytes hold, the walk stays inside them (the sanitizer build checks
// every access) and copies at most nine bytes.
TEST_F(DfuFunctionalDescriptorTest, StaysInBoundsOnAnyBytes)
{
    // The fixed seed gives the same byte lists in every run, so a failing round can be repeated.
    std::mt19937 random(20261216);
    for (int round = 0; round < 2000; ++round) {
        usbsim::resetBus();
        std::vector<Bytes> extras(1 + random() % 3);
        for (auto& extra : extras) {
            extra.resize(random() % 24);
            for (auto& value : extra) { // not "byte": Windows headers declare a type of that name
                const auto pick = random() % 8;
                // Purely random bytes would seldom form a descriptor, so one pick in eight is the
                // type 0x21 and another a small length from 0 to 11.
                value = pick == 0 ? 0x21 : pick == 1 ? static_cast<std::uint8_t>(random() % 12) : random() % 256;
            }
        }
        plug(extras);
        const auto out = lookUp();
        ASSERT_GE(out.result, -1);
        ASSERT_LE(out.result, 9);
    }
}

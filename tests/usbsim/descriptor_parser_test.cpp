/*
 * Checks the functions that turn raw USB descriptor bytes into libusb structures. ConfigBuilder
 * assembles well-formed or deliberately broken configurations, parseConfig turns them into a
 * ParsedConfig, and the tests read the result through its libusb descriptor. The other tests feed
 * whole and cut device descriptors to parseDeviceDescriptor and look up configurations by value in
 * a list that holds a truncated entry.
 */
#include <gtest/gtest.h>

#include "usbsim/devices/descriptor_parser.h"
#include "usbsim/devices/descriptors.h"

using usbsim::Bytes;
using usbsim::ConfigBuilder;
using usbsim::ParsedConfig;

namespace {

// Expects success but does not stop the test, so callers assert the returned pointer before they
// dereference it.
std::unique_ptr<ParsedConfig> parse(const Bytes& bytes)
{
    std::unique_ptr<ParsedConfig> out;
    EXPECT_EQ(0, usbsim::parseConfig(bytes, out));
    return out;
}

} // namespace

TEST(DescriptorParserTest, GroupsAlternatesAndKeepsClassBytesWithTheirOwner)
{
    // The first byte of a descriptor is its own length and the second its type, so these two are 5
    // and 4 bytes long.
    const Bytes vendor{5, 0x24, 1, 2, 3};
    const Bytes endpointExtra{4, 0x25, 9, 9};
    const auto bytes = ConfigBuilder(3)
                           .raw({4, 0x30, 0xAA, 0xBB}) // before the first interface: the configuration's own
                           .interface(0, 0, 0xFF, 0, 0, 1)
                           .raw(vendor)
                           .endpoint(0x81, 0x02, 64)
                           .raw(endpointExtra)
                           .interface(0, 1, 0xFF, 0, 0)
                           .dfuInterface(1, 0, 1, 512)
                           .build();
    auto config = parse(bytes);
    ASSERT_TRUE(config);
    const auto& d = config->descriptor;
    EXPECT_EQ(3, d.bConfigurationValue);
    ASSERT_EQ(2, d.bNumInterfaces);
    ASSERT_EQ(4, d.extra_length);
    EXPECT_EQ(0xAA, d.extra[2]);

    const auto& first = d.interface[0];
    ASSERT_EQ(2, first.num_altsetting);
    EXPECT_EQ(1, first.altsetting[1].bAlternateSetting);
    EXPECT_EQ(Bytes(first.altsetting[0].extra, first.altsetting[0].extra + first.altsetting[0].extra_length), vendor);
    ASSERT_EQ(1, first.altsetting[0].bNumEndpoints);
    EXPECT_EQ(0x81, first.altsetting[0].endpoint[0].bEndpointAddress);
    EXPECT_EQ(64, first.altsetting[0].endpoint[0].wMaxPacketSize);
    EXPECT_EQ(4, first.altsetting[0].endpoint[0].extra_length);
    EXPECT_EQ(0, first.altsetting[1].extra_length);
    EXPECT_EQ(nullptr, first.altsetting[1].extra);

    const auto& dfu = d.interface[1].altsetting[0];
    EXPECT_EQ(0xFE, dfu.bInterfaceClass);
    ASSERT_EQ(9, dfu.extra_length);
    EXPECT_EQ(0x21, dfu.extra[1]);
}

TEST(DescriptorParserTest, FewerInterfacesThanAnnouncedEndsTheList)
{
    // numInterfaces(3) makes the header announce three interfaces while the bytes hold one; the
    // parsed count must be 1, or a reader would index past the array.
    auto config = parse(ConfigBuilder(1).interface(0, 0, 8, 6, 80).numInterfaces(3).build());
    ASSERT_TRUE(config);
    EXPECT_EQ(1, config->descriptor.bNumInterfaces);
}

TEST(DescriptorParserTest, RefusesWhatLibusbRefuses)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The second row has a configuration's length but type 4, an interface. In the third a length
    // of 0 would never move a parser forward. In the last the interface promises one endpoint, but
    // the next descriptor is another interface.
    const Case cases[] = {
        {"TooShort", {9, 2, 9, 0}},
        {"NotAConfiguration", {9, 4, 9, 0, 0, 1, 0, 0x80, 50}},
        {"ZeroLengthClassDescriptor", ConfigBuilder(1).interface(0, 0, 0xFE, 1, 2).raw({0, 0x21, 1}).build()},
        {"EndpointExpectedButOtherFound",
         ConfigBuilder(1).interface(0, 0, 0xFF, 0, 0, 1).interface(1, 0, 0xFF, 0, 0).build()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ParsedConfig> out;
        EXPECT_EQ(LIBUSB_ERROR_IO, usbsim::parseConfig(c.bytes, out));
        EXPECT_FALSE(out);
    }
}

// A device descriptor shorter than its 18 bytes still gives every field, those it lacks as 0,
// so that no reader of a device's bytes runs past them.
TEST(DescriptorParserTest, DeviceDescriptorFieldsBeyondTheBytesReadAsZero)
{
    usbsim::DeviceDescriptorFields fields;
    fields.idVendor = 0x29AC;
    fields.idProduct = 0x0011;
    fields.iSerialNumber = 3;
    const Bytes whole = usbsim::deviceDescriptor(fields);
    const auto d = usbsim::parseDeviceDescriptor(whole);
    EXPECT_EQ(0x29AC, d.idVendor);
    EXPECT_EQ(0x0011, d.idProduct);
    EXPECT_EQ(3, d.iSerialNumber);
    EXPECT_EQ(1, d.bNumConfigurations);

    // idProduct occupies offsets 10 and 11, so the first 11 bytes keep its low byte alone and
    // 0x0011 reads as 0x11.
    const auto cut = usbsim::parseDeviceDescriptor(std::span(whole).first(11));
    EXPECT_EQ(0x29AC, cut.idVendor);
    EXPECT_EQ(0x11, cut.idProduct); // its high byte was not there
    EXPECT_EQ(0, cut.iSerialNumber);
    EXPECT_EQ(0, usbsim::parseDeviceDescriptor({}).bLength);
}

TEST(DescriptorParserTest, FindsAConfigurationByItsValue)
{
    // The middle entry ends after two bytes, before bConfigurationValue at offset 5.
    const std::vector<Bytes> configurations{ConfigBuilder(2).build(), {9, 2}, ConfigBuilder(5).build()};
    // Comparing addresses shows that the result points into the caller's vector and is not a copy.
    EXPECT_EQ(&configurations[2], usbsim::findConfiguration(configurations, 5));
    EXPECT_EQ(&configurations[0], usbsim::findConfiguration(configurations, 2));
    EXPECT_EQ(nullptr, usbsim::findConfiguration(configurations, 0)); // the cut one has no value
    EXPECT_EQ(std::nullopt, usbsim::configurationValue(configurations[1]));
}

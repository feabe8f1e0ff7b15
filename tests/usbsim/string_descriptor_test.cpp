/*
 * Checks libusb_get_string_descriptor_ascii against one simulated USB device. The fixture plugs
 * the device in and opens it through libusb, and each test then changes the shared m_device (its
 * strings, languages or handler) and calls read() over the handle that is already open. A read
 * takes two control requests, first for the language list and then for the string itself, so the
 * tests cover the converted text, the requests sent and the error for a bad answer to either one.
 */
#include <string>

#include <libusb.h>

#include "bus_fixture.h"
#include "usbsim/devices/descriptors.h"

namespace {

// Must not be 0: string index 0 asks for the language list, and FailsOnBadAnswers tells the two
// requests apart by that.
constexpr std::uint8_t kProduct = 2;

class StringDescriptorTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        // Without root hubs the plugged device is the only one listed, which the count of 1 and
        // the use of list[0] below depend on.
        bus().rootHubs = false;
        m_device = std::make_shared<usbsim::Device>();
        usbsim::DeviceDescriptorFields fields;
        fields.iProduct = kProduct;
        m_device->deviceDescriptor = usbsim::deviceDescriptor(fields);
        m_device->configurations = {usbsim::ConfigBuilder(1).interface(0, 0, 0xFF, 0, 0).build()};
        bus().plug(m_device);
        ASSERT_EQ(0, libusb_init(&m_context));
        libusb_device** list = nullptr;
        ASSERT_EQ(1, libusb_get_device_list(m_context, &list));
        ASSERT_EQ(0, libusb_open(list[0], &m_handle));
        // The 1 also drops the list's device references; the open handle holds its own.
        libusb_free_device_list(list, 1);
    }
    void TearDown() override
    {
        libusb_close(m_handle);
        libusb_exit(m_context);
        BusTest::TearDown();
    }
    // The text and result of reading the product string into a buffer of `size` bytes.
    std::pair<int, std::string> read(int size = 128)
    {
        // The filler is not NUL, so if the call left out the terminator, 0xEE bytes would follow
        // the text and the comparison would fail.
        std::string buffer(static_cast<std::size_t>(size), '\xEE');
        const int r = libusb_get_string_descriptor_ascii(m_handle, kProduct,
                                                         reinterpret_cast<unsigned char*>(buffer.data()), size);
        return {r, r >= 0 ? std::string(buffer.c_str()) : std::string()};
    }

    std::shared_ptr<usbsim::Device> m_device;
    libusb_context* m_context = nullptr;
    libusb_device_handle* m_handle = nullptr;
};

} // namespace

TEST_F(StringDescriptorTest, OneCharacterPerCodeUnit)
{
    struct Case {
        const char* name;
        std::u16string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Ascii", u"Board", "Board"},
        {"Latin1", u"Ger\u00e4t", "Ger?t"},
        {"OutsideTheBasicPlane", u"a\U0001F600b", "a??b"},
        {"Longest", std::u16string(126, u'x'), std::string(126, 'x')},
        {"CutTo127", std::u16string(200, u'y'), std::string(127, 'y')},
        {"Empty", u"", ""},
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.name);
        m_device->strings[kProduct] = c.text;
        const auto [r, text] = read();
        EXPECT_EQ(static_cast<int>(c.expected.size()), r);
        EXPECT_EQ(c.expected, text);
    }
}

TEST_F(StringDescriptorTest, AsksInTheFirstLanguageOfTheList)
{
    m_device->languages = {0x0407, 0x0409};
    m_device->setString(kProduct, "Platine");
    bus().clearLog();
    EXPECT_EQ(7, read().first);
    const auto transfers = bus().transfers();
    ASSERT_EQ(2u, transfers.size());
    // wValue holds the descriptor type (3, string) in its high byte and the index in its low byte:
    // 0x0300 for the list, 0x0302 for the product. wIndex is the language, 0 for the list.
    EXPECT_EQ(0x0300, transfers[0].setup.wValue);
    EXPECT_EQ(0, transfers[0].setup.wIndex);
    EXPECT_EQ(0x0300 | kProduct, transfers[1].setup.wValue);
    EXPECT_EQ(0x0407, transfers[1].setup.wIndex);
    EXPECT_EQ(1000u, transfers[1].timeout);
}

TEST_F(StringDescriptorTest, SmallBufferKeepsRoomForTheNul)
{
    m_device->setString(kProduct, "Board");
    const auto [r, text] = read(3);
    // The result leaves out the NUL: 3 bytes hold "Bo" and the terminator.
    EXPECT_EQ(2, r);
    EXPECT_EQ("Bo", text);
}

TEST_F(StringDescriptorTest, FailsOnBadAnswers)
{
    using usbsim::Reply;
    struct Case {
        const char* name;
        bool forLanguages; // which of the two requests gets the answer
        Reply answer;
        int expected;
    };
    const Case cases[] = {
        {"LanguagesStall", true, Reply::stall(), LIBUSB_ERROR_PIPE},
        {"LanguagesTimeout", true, Reply::timeout(), LIBUSB_ERROR_TIMEOUT},
        {"NoLanguage", true, Reply::data({2, LIBUSB_DT_STRING}), LIBUSB_ERROR_IO},
        {"LanguagesNotAString", true, Reply::data({4, LIBUSB_DT_DEVICE, 9, 4}), LIBUSB_ERROR_IO},
        {"StringTimeout", false, Reply::timeout(), LIBUSB_ERROR_TIMEOUT},
        {"StringNotAString", false, Reply::data({4, LIBUSB_DT_CONFIG, 'a', 0}), LIBUSB_ERROR_IO},
        {"ClaimsMoreThanArrived", false, Reply::data({10, LIBUSB_DT_STRING, 'a', 0}), LIBUSB_ERROR_IO},
        {"HeaderOnlyHalf", false, Reply::data({2}), LIBUSB_ERROR_IO},
        {"StringGone", false, Reply::gone(), LIBUSB_ERROR_NO_DEVICE}, // last: the device leaves the bus
    };
    for (const auto& c : cases) {
        const TableRow tableRow(c.name);
        m_device->handler = [&](const usbsim::Setup& s, auto) -> std::optional<Reply> {
            // The low byte of wValue is the string index: 0 for the language list, 2 for the
            // product string. Only the request the row names gets its answer.
            const bool languages = (s.wValue & 0xFF) == 0;
            if (languages == c.forLanguages)
                return c.answer;
            return std::nullopt;
        };
        EXPECT_EQ(c.expected, read().first);
    }
}

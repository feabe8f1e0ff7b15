/*
 * Answers control transfers for a simulated device from its stored descriptors. A transfer goes to
 * the handler first, then to the virtual request(), whose default serves standard requests and
 * stalls the others. SET_CONFIGURATION and SET_INTERFACE arriving this way end in the same virtual
 * setters that a transport may call directly, so an override covers both routes.
 */
#include "usbsim/devices/device.h"

#include <libusb.h>

#include "usbsim/devices/descriptor_parser.h"

namespace usbsim {

namespace {

// The lead byte tells how many continuation bytes follow, and each adds six bits: E2 82 AC goes
// from 0x2 to 0x82 to 0x20AC. If the text ends inside a sequence, the bits read so far become the
// character.
std::u16string utf8ToUtf16(const std::string& text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t cp = lead;
        std::size_t extra = 0;
        if (lead >= 0xF0) {
            cp = lead & 0x07;
            extra = 3;
        } else if (lead >= 0xE0) {
            cp = lead & 0x0F;
            extra = 2;
        } else if (lead >= 0xC0) {
            cp = lead & 0x1F;
            extra = 1;
        }
        ++i;
        for (std::size_t k = 0; k < extra && i < text.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        // Code points beyond 16 bits need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

} // namespace

void Device::setString(std::uint8_t index, const std::string& utf8)
{
    strings[index] = utf8ToUtf16(utf8);
}

Reply Device::control(const Setup& setup, std::span<const std::uint8_t> out)
{
    if (handler) {
        // A request answered here goes no further: a handler that acknowledges SET_CONFIGURATION
        // leaves m_configuration as it was unless it calls setConfiguration() itself.
        if (auto answer = handler(setup, out))
            return *answer;
    }
    return request(setup, out);
}

int Device::setConfiguration(std::uint8_t value)
{
    // 0 is the unconfigured state and needs no matching descriptor.
    if (value != 0) {
        if (!findConfiguration(configurations, value))
            return LIBUSB_ERROR_NOT_FOUND;
    }
    m_configuration = value;
    return 0;
}

int Device::setInterface(std::uint8_t, std::uint8_t)
{
    return 0;
}

Reply Device::request(const Setup& setup, std::span<const std::uint8_t>)
{
    // Bits 5 and 6 hold the request's type, with 0 for standard: 0x80 passes, while the class
    // request 0x21 leaves 0x20 and stalls.
    if ((setup.bmRequestType & 0x60) == 0)
        return standardRequest(setup);
    return Reply::stall();
}

Reply Device::standardRequest(const Setup& setup)
{
    constexpr std::uint8_t deviceToHost = 0x80;
    if (setup.bmRequestType == deviceToHost && setup.bRequest == LIBUSB_REQUEST_GET_DESCRIPTOR) {
        // The high byte is the type and the low byte the index: 0x0302 asks for string 2.
        const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
        const auto index = static_cast<std::uint8_t>(setup.wValue & 0xFF);
        switch (type) {
        case LIBUSB_DT_DEVICE: return Reply::data(deviceDescriptor);
        case LIBUSB_DT_CONFIG:
            // The index is a position in the list, not a bConfigurationValue; a configuration with
            // value 1 is usually at index 0.
            if (index < configurations.size())
                return Reply::data(configurations[index]);
            return Reply::stall();
        case LIBUSB_DT_STRING: {
            // The first byte is a placeholder until the final length is known.
            std::vector<std::uint8_t> bytes{0, LIBUSB_DT_STRING};
            if (index == 0) {
                for (auto language : languages) {
                    bytes.push_back(static_cast<std::uint8_t>(language & 0xFF));
                    bytes.push_back(static_cast<std::uint8_t>(language >> 8));
                }
            } else {
                auto it = strings.find(index);
                if (it == strings.end())
                    return Reply::stall();
                for (char16_t unit : it->second) {
                    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
                    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
                }
            }
            if (bytes.size() > 255) // a descriptor's length is one byte: a long text is cut mid-unit
                bytes.resize(255);
            bytes[0] = static_cast<std::uint8_t>(bytes.size());
            return Reply::data(std::move(bytes));
        }
        default: return Reply::stall();
        }
    }
    if (setup.bmRequestType == deviceToHost && setup.bRequest == LIBUSB_REQUEST_GET_CONFIGURATION)
        return Reply::data({m_configuration});
    if (setup.bmRequestType == deviceToHost && setup.bRequest == LIBUSB_REQUEST_GET_STATUS)
        return Reply::data({0, 0});
    if (setup.bmRequestType == 0x00 && setup.bRequest == LIBUSB_REQUEST_SET_CONFIGURATION)
        return setConfiguration(static_cast<std::uint8_t>(setup.wValue)) == 0 ? Reply::ack() : Reply::stall();
    // The packet carries the interface in wIndex and the alternate setting in wValue, hence the
    // order of the arguments.
    if (setup.bmRequestType == 0x01 && setup.bRequest == LIBUSB_REQUEST_SET_INTERFACE)
        return setInterface(static_cast<std::uint8_t>(setup.wIndex), static_cast<std::uint8_t>(setup.wValue)) == 0
                   ? Reply::ack()
                   : Reply::stall();
    return Reply::stall();
}

} // namespace usbsim

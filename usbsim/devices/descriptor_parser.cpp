/*
 * Walks a configuration descriptor front to back with one shrinking cursor and fills a
 * ParsedConfig, which owns the arrays and extra blocks that the libusb structures point to. The
 * walk reads the header, then one group of alternate settings per interface, each with its extra
 * bytes and endpoints. Pointers to interfaces, alternates and endpoints are set only after the
 * walk, because the vectors grow during it. Device descriptors and configuration values are read
 * apart from this, at fixed offsets.
 */
#include "usbsim/devices/descriptor_parser.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

namespace {

constexpr int kDeviceSize = 18;
constexpr int kConfigSize = 9;
constexpr std::size_t kConfigurationValueAt = 5;
constexpr int kInterfaceSize = 9;
constexpr int kEndpointSize = 7;
constexpr int kMaxInterfaces = 32;
constexpr int kMaxEndpoints = 32;

// length() and type() read the first two bytes unchecked, so a caller must first know that size()
// is at least 2.
struct Cursor {
    std::span<const std::uint8_t> rest;
    std::size_t size() const { return rest.size(); }
    std::uint8_t length() const { return rest[0]; }
    std::uint8_t type() const { return rest[1]; }
    void advance(std::size_t n) { rest = rest.subspan(n); }
};

bool endsExtra(std::uint8_t type)
{
    return type == LIBUSB_DT_ENDPOINT || type == LIBUSB_DT_INTERFACE || type == LIBUSB_DT_CONFIG ||
           type == LIBUSB_DT_DEVICE;
}

std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

class Parser {
public:
    explicit Parser(ParsedConfig& config) : m_config(config) {}

    // Collects class-specific descriptors up to the next standard one. false on a
    // descriptor shorter than its header; a descriptor cut short by the end ends the walk.
    bool extra(Cursor& c, const unsigned char*& extra, int& length)
    {
        const std::uint8_t* begin = c.rest.data();
        // `begin` stays put while the cursor moves, so the whole run is copied as one block:
        // descriptors of 9 and 5 bytes give 14 extra bytes.
        std::size_t taken = 0;
        while (c.size() >= 2) {
            if (c.length() < 2)
                return false;
            // The cut descriptor is not added to `taken`, so its remains are dropped. Emptying the
            // cursor makes the endpoint or interface read that follows end quietly too.
            if (c.length() > c.size()) {
                c.advance(c.size());
                break;
            }
            if (endsExtra(c.type()))
                break;
            taken += c.length();
            c.advance(c.length());
        }
        extra = nullptr;
        length = 0;
        if (taken > 0) {
            auto copy = std::make_unique<unsigned char[]>(taken);
            std::memcpy(copy.get(), begin, taken);
            extra = copy.get();
            length = static_cast<int>(taken);
            // Moving the unique_ptr leaves the bytes where they are, so `extra` stays valid for as
            // long as the ParsedConfig lives.
            m_config.extras.push_back(std::move(copy));
        }
        return true;
    }

    // Returns false on malformed bytes; stops quietly (setting `more` false) when the
    // bytes end early, as libusb does for a truncated descriptor set.
    bool endpoint(Cursor& c, std::vector<libusb_endpoint_descriptor>& out, bool& more)
    {
        // Set first, so that every early `return true` below means that no endpoint was read.
        more = false;
        if (c.size() < 2)
            return true;
        if (c.type() != LIBUSB_DT_ENDPOINT)
            return false;
        // The minimum is checked before truncation: a stated length of 5 is malformed, while a
        // stated 7 with only 4 bytes left is an early end.
        if (c.length() < kEndpointSize)
            return false;
        if (c.length() > c.size())
            return true;
        libusb_endpoint_descriptor ep{};
        const auto* p = c.rest.data();
        ep.bLength = p[0];
        ep.bDescriptorType = p[1];
        ep.bEndpointAddress = p[2];
        ep.bmAttributes = p[3];
        ep.wMaxPacketSize = le16(p + 4);
        ep.bInterval = p[6];
        // Only the nine-byte form, used by audio devices, has these two fields; for a seven-byte
        // endpoint they stay 0.
        if (ep.bLength >= 9) {
            ep.bRefresh = p[7];
            ep.bSynchAddress = p[8];
        }
        c.advance(c.length());
        if (!extra(c, ep.extra, ep.extra_length))
            return false;
        out.push_back(ep);
        more = true;
        return true;
    }

    // Reads one group: consecutive descriptors with the same interface number become its
    // alternates. When the bytes have run out it returns true and adds nothing, which run()
    // detects from the unchanged number of groups.
    bool interface(Cursor& c)
    {
        std::vector<libusb_interface_descriptor> alternates;
        int interfaceNumber = -1;
        while (c.size() >= kInterfaceSize) {
            if (c.type() != LIBUSB_DT_INTERFACE || c.length() < kInterfaceSize || c.length() > c.size())
                return false;
            const auto* p = c.rest.data();
            // The cursor has not moved past this descriptor yet, so the next call starts with it.
            // Numbers 0, 0, 1 give a group of two, then a group of one.
            if (interfaceNumber >= 0 && p[2] != interfaceNumber)
                break;
            interfaceNumber = p[2];
            libusb_interface_descriptor alt{};
            alt.bLength = p[0];
            alt.bDescriptorType = p[1];
            alt.bInterfaceNumber = p[2];
            alt.bAlternateSetting = p[3];
            alt.bNumEndpoints = p[4];
            alt.bInterfaceClass = p[5];
            alt.bInterfaceSubClass = p[6];
            alt.bInterfaceProtocol = p[7];
            alt.iInterface = p[8];
            c.advance(c.length());
            if (!extra(c, alt.extra, alt.extra_length))
                return false;
            if (alt.bNumEndpoints > kMaxEndpoints)
                return false;
            std::vector<libusb_endpoint_descriptor> eps;
            for (int i = 0; i < alt.bNumEndpoints; ++i) {
                bool more = false;
                if (!endpoint(c, eps, more))
                    return false;
                if (!more) {
                    // The count must match the endpoints stored, since readers index the array by
                    // it. If two are announced and the second is cut short, i is 1 and the count
                    // becomes 1.
                    alt.bNumEndpoints = static_cast<std::uint8_t>(i);
                    break;
                }
            }
            // Both vectors grow in step, with an empty endpoint list for an alternate that has
            // none; run() pairs them by position.
            alternates.push_back(alt);
            m_config.endpoints.push_back(std::move(eps));
            if (c.size() < kInterfaceSize || c.type() != LIBUSB_DT_INTERFACE)
                break;
        }
        if (alternates.empty())
            return true;
        m_config.alternates.push_back(std::move(alternates));
        return true;
    }

    int run(std::span<const std::uint8_t> bytes)
    {
        if (bytes.size() < kConfigSize)
            return LIBUSB_ERROR_IO;
        const auto* p = bytes.data();
        auto& d = m_config.descriptor;
        d.bLength = p[0];
        d.bDescriptorType = p[1];
        d.wTotalLength = le16(p + 2);
        d.bNumInterfaces = p[4];
        d.bConfigurationValue = p[5];
        d.iConfiguration = p[6];
        d.bmAttributes = p[7];
        d.MaxPower = p[8];
        if (d.bDescriptorType != LIBUSB_DT_CONFIG || d.bLength < kConfigSize || d.bNumInterfaces > kMaxInterfaces)
            return LIBUSB_ERROR_IO;
        // The shorter of the buffer and wTotalLength bounds the walk: of 40 bytes with a stated
        // total of 32, the last 8 are ignored.
        Cursor c{bytes.subspan(0, std::min<std::size_t>(bytes.size(), d.wTotalLength))};
        if (d.bLength > c.size())
            return LIBUSB_ERROR_IO;
        c.advance(d.bLength);
        for (int i = 0; i < d.bNumInterfaces; ++i) {
            const unsigned char* extraBytes = nullptr;
            int extraLength = 0;
            if (!extra(c, extraBytes, extraLength))
                return LIBUSB_ERROR_IO;
            // Only bytes before the first interface belong to the configuration; those after an
            // interface or endpoint have already been attached to it.
            if (i == 0) {
                d.extra = extraBytes;
                d.extra_length = extraLength;
            }
            const auto before = m_config.alternates.size();
            if (!interface(c))
                return LIBUSB_ERROR_IO;
            // No group was added, so the bytes ended early. With two interfaces announced and one
            // present, i is 1 here and bNumInterfaces becomes 1.
            if (m_config.alternates.size() == before) {
                d.bNumInterfaces = static_cast<std::uint8_t>(i);
                break;
            }
        }
        // Pointers last: the vectors no longer move.
        std::size_t endpointIndex = 0;
        // endpointIndex runs on across groups: with groups of two and one alternates, the first
        // takes endpoint lists 0 and 1, the second takes list 2.
        for (auto& alternates : m_config.alternates) {
            for (auto& alt : alternates)
                alt.endpoint = m_config.endpoints[endpointIndex++].data();
            m_config.interfaces.push_back({alternates.data(), static_cast<int>(alternates.size())});
        }
        d.interface = m_config.interfaces.empty() ? nullptr : m_config.interfaces.data();
        return 0;
    }

private:
    ParsedConfig& m_config;
};

} // namespace

int parseConfig(std::span<const std::uint8_t> bytes, std::unique_ptr<ParsedConfig>& out)
{
    auto config = std::make_unique<ParsedConfig>();
    // On an error `out` keeps its old value and the partly filled config is freed.
    if (int r = Parser(*config).run(bytes); r < 0)
        return r;
    out = std::move(config);
    return 0;
}

libusb_device_descriptor parseDeviceDescriptor(std::span<const std::uint8_t> bytes)
{
    // The zeroed copy makes every fixed offset below readable, however short the input is.
    std::uint8_t b[kDeviceSize] = {};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), kDeviceSize), b);
    libusb_device_descriptor d{};
    d.bLength = b[0];
    d.bDescriptorType = b[1];
    d.bcdUSB = le16(b + 2);
    d.bDeviceClass = b[4];
    d.bDeviceSubClass = b[5];
    d.bDeviceProtocol = b[6];
    d.bMaxPacketSize0 = b[7];
    d.idVendor = le16(b + 8);
    d.idProduct = le16(b + 10);
    d.bcdDevice = le16(b + 12);
    d.iManufacturer = b[14];
    d.iProduct = b[15];
    d.iSerialNumber = b[16];
    d.bNumConfigurations = b[17];
    return d;
}

std::optional<std::uint8_t> configurationValue(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() <= kConfigurationValueAt)
        return std::nullopt;
    return bytes[kConfigurationValueAt];
}

const std::vector<std::uint8_t>* findConfiguration(const std::vector<std::vector<std::uint8_t>>& configurations,
                                                   std::uint8_t value)
{
    // A descriptor too short to hold a value gives nullopt, which equals no number, so it does not
    // match even 0. Among duplicates the first wins. The result points into the caller's vector
    // and lasts only while that is unchanged.
    for (const auto& raw : configurations)
        if (configurationValue(raw) == value)
            return &raw;
    return nullptr;
}

} // namespace usbsim

#pragma once
// Builders for raw descriptor bytes, so that tests and device models state a layout once.

#include <cstdint>
#include <vector>

namespace usbsim {

using Bytes = std::vector<std::uint8_t>;

struct DeviceDescriptorFields {
    std::uint16_t idVendor = 0x1209;
    std::uint16_t idProduct = 0x0001;
    std::uint16_t bcdDevice = 0x0100;
    std::uint8_t iManufacturer = 0;
    std::uint8_t iProduct = 0;
    std::uint8_t iSerialNumber = 0;
    std::uint8_t bNumConfigurations = 1;
    std::uint8_t bDeviceClass = 0;
    std::uint8_t bMaxPacketSize0 = 64;
};

Bytes deviceDescriptor(const DeviceDescriptorFields& fields);

// The DFU functional descriptor (type 0x21), nine bytes.
Bytes dfuFunctionalDescriptor(std::uint8_t attributes, std::uint16_t detachTimeout, std::uint16_t transferSize,
                              std::uint16_t bcdDfuVersion = 0x0110);

// A configuration descriptor with its interfaces, class-specific bytes and endpoints, in
// the order the calls are made; wTotalLength and bNumInterfaces are filled in by build().
class ConfigBuilder {
public:
    explicit ConfigBuilder(std::uint8_t configurationValue, std::uint8_t attributes = 0x80, std::uint8_t maxPower = 50);
    ConfigBuilder& interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t cls, std::uint8_t subclass,
                             std::uint8_t protocol, std::uint8_t numEndpoints = 0, std::uint8_t iInterface = 0);
    ConfigBuilder& dfuInterface(std::uint8_t number, std::uint8_t alternate, std::uint8_t protocol,
                                std::uint16_t transferSize, std::uint8_t attributes = 0x0B,
                                std::uint8_t iInterface = 0);
    ConfigBuilder& endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacketSize,
                            std::uint8_t interval = 0);
    ConfigBuilder& raw(const Bytes& bytes);
    // Overrides bNumInterfaces; otherwise it counts the distinct interface numbers.
    ConfigBuilder& numInterfaces(std::uint8_t count);
    Bytes build() const;

private:
    Bytes m_bytes;
    int m_numInterfaces = -1;
    std::vector<std::uint8_t> m_interfaceNumbers;
};

} // namespace usbsim

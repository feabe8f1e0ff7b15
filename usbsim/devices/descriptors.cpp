/*
 * Assembles descriptor bytes, with 16-bit values low byte first. ConfigBuilder appends each
 * interface, endpoint or class-specific block to one buffer that begins with the nine-byte
 * configuration header. The total length and interface count depend on everything added, so
 * build() writes them into a copy; the builder itself can be extended and built again. Other
 * values go in as given: an interface's endpoint count is not compared with the endpoints that
 * follow.
 */
#include "usbsim/devices/descriptors.h"

#include <algorithm>

namespace usbsim {

namespace {

void put16(Bytes& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

} // namespace

Bytes deviceDescriptor(const DeviceDescriptorFields& f)
{
    Bytes b{18, 0x01};
    put16(b, 0x0200);
    b.push_back(f.bDeviceClass);
    b.push_back(0);
    b.push_back(0);
    b.push_back(f.bMaxPacketSize0);
    put16(b, f.idVendor);
    put16(b, f.idProduct);
    put16(b, f.bcdDevice);
    b.push_back(f.iManufacturer);
    b.push_back(f.iProduct);
    b.push_back(f.iSerialNumber);
    b.push_back(f.bNumConfigurations);
    return b;
}

Bytes dfuFunctionalDescriptor(std::uint8_t attributes, std::uint16_t detachTimeout, std::uint16_t transferSize,
                              std::uint16_t bcdDfuVersion)
{
    Bytes b{9, 0x21, attributes};
    put16(b, detachTimeout);
    put16(b, transferSize);
    put16(b, bcdDfuVersion);
    return b;
}

ConfigBuilder::ConfigBuilder(std::uint8_t configurationValue, std::uint8_t attributes, std::uint8_t maxPower)
    : m_bytes{9, 0x02, 0, 0, 0, configurationValue, 0, attributes, maxPower}
{
}

ConfigBuilder& ConfigBuilder::interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t cls,
                                        std::uint8_t subclass, std::uint8_t protocol, std::uint8_t numEndpoints,
                                        std::uint8_t iInterface)
{
    m_bytes.insert(m_bytes.end(), {9, 0x04, number, alternate, numEndpoints, cls, subclass, protocol, iInterface});
    // Alternate settings repeat their interface's number and must count once: calls with 0, 0 and
    // 1 give two interfaces.
    if (std::find(m_interfaceNumbers.begin(), m_interfaceNumbers.end(), number) == m_interfaceNumbers.end())
        m_interfaceNumbers.push_back(number);
    return *this;
}

ConfigBuilder& ConfigBuilder::dfuInterface(std::uint8_t number, std::uint8_t alternate, std::uint8_t protocol,
                                           std::uint16_t transferSize, std::uint8_t attributes, std::uint8_t iInterface)
{
    interface(number, alternate, 0xFE, 0x01, protocol, 0, iInterface);
    // The functional descriptor has to come straight after its interface, because parsers attach
    // class-specific bytes to the descriptor before them. The detach timeout is fixed at 255.
    return raw(dfuFunctionalDescriptor(attributes, 255, transferSize));
}

ConfigBuilder& ConfigBuilder::endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacketSize,
                                       std::uint8_t interval)
{
    m_bytes.insert(m_bytes.end(), {7, 0x05, address, attributes});
    put16(m_bytes, maxPacketSize);
    m_bytes.push_back(interval);
    return *this;
}

ConfigBuilder& ConfigBuilder::raw(const Bytes& bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

ConfigBuilder& ConfigBuilder::numInterfaces(std::uint8_t count)
{
    m_numInterfaces = count;
    return *this;
}

Bytes ConfigBuilder::build() const
{
    Bytes b = m_bytes;
    const auto total = static_cast<std::uint16_t>(b.size());
    // Low byte first: a total of 300 (0x012C) is stored as 0x2C, 0x01.
    b[2] = static_cast<std::uint8_t>(total & 0xFF);
    b[3] = static_cast<std::uint8_t>(total >> 8);
    // -1 stands for no override, so an explicit count of 0 is kept and written.
    b[4] = static_cast<std::uint8_t>(m_numInterfaces >= 0 ? m_numInterfaces : int(m_interfaceNumbers.size()));
    return b;
}

} // namespace usbsim

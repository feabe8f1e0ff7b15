#pragma once
// A simulated USB device as the host sees it: its descriptors and its answers to control
// requests. A device knows nothing of how it is reached: the in-process bus and the
// usb-redir server both serve the same Device objects.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace usbsim {

// The eight bytes of a SETUP packet, in host order.
struct Setup {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    bool isIn() const { return (bmRequestType & 0x80) != 0; }
};

// How a device answers one control transfer.
struct Reply {
    enum class Kind { Data, Stall, Timeout, Gone };
    Kind kind = Kind::Data;
    // IN: the bytes sent back (cut to wLength by the bus). An OUT data stage is taken whole
    // or stalled: a device has no way to tell the host that it kept only part of it.
    std::vector<std::uint8_t> in;

    static Reply data(std::vector<std::uint8_t> bytes) { return {Kind::Data, std::move(bytes)}; }
    static Reply ack() { return {}; }
    static Reply stall() { return {Kind::Stall, {}}; }
    static Reply timeout() { return {Kind::Timeout, {}}; }
    // The device drops off the bus in the middle of the request.
    static Reply gone() { return {Kind::Gone, {}}; }
};

class Device;

// What carries a device to the host (the in-process bus, a usb-redir connection): how the
// device leaves the bus and comes back. Not a hub port: those are numbers of its place.
class Transport {
public:
    virtual ~Transport() = default;
    // The device drops off the bus and enumerates again on the same port, with a new
    // address and whatever descriptors it has by then. Takes effect after the request
    // that asked for it has been answered.
    virtual void reenumerate(Device& device) = 0;
    // The device drops off the bus for good.
    virtual void unplug(Device& device) = 0;
};

class Device {
public:
    using Handler = std::function<std::optional<Reply>(const Setup&, std::span<const std::uint8_t> out)>;

    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    // Raw descriptors as the device sends them.
    std::vector<std::uint8_t> deviceDescriptor;
    std::vector<std::vector<std::uint8_t>> configurations;
    std::vector<std::uint16_t> languages{0x0409};
    std::map<std::uint8_t, std::u16string> strings; // index -> text, UTF-16

    // Consulted first for every control transfer; std::nullopt leaves it to the device.
    Handler handler;

    // Sets a string from UTF-8 text.
    void setString(std::uint8_t index, const std::string& utf8);

    // Answers a control transfer: the test's handler, then request().
    Reply control(const Setup& setup, std::span<const std::uint8_t> out);

    // SET_CONFIGURATION and SET_INTERFACE, which some transports deliver apart from
    // control(). 0 on success, a negative libusb code otherwise.
    virtual int setConfiguration(std::uint8_t value);
    virtual int setInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting);
    // A USB reset from the host.
    virtual void reset() {}

    std::uint8_t activeConfiguration() const { return m_configuration; }
    void setTransport(Transport* transport) { m_transport = transport; }
    Transport* transport() const { return m_transport; }

protected:
    // The device's own answer; the default serves the standard requests from the
    // descriptors and stalls everything else.
    virtual Reply request(const Setup& setup, std::span<const std::uint8_t> out);
    Reply standardRequest(const Setup& setup);

private:
    Transport* m_transport = nullptr;
    std::uint8_t m_configuration = 0;
};

} // namespace usbsim

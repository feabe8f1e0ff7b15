/*
 * Plays one simulated device to QEMU over a usb-redir connection, taking the part of the host side
 * that owns the device. The owner's poll loop drives it: receive() feeds the parser, which calls
 * the static on... handlers, these ask the device and queue answers in the parser, and flush()
 * sends them. Whatever must happen later, such as leaving, reconnecting or a held-back
 * configuration status, is kept as a time and carried out by runDue(), so the loop has to call
 * that regularly and wake up by the time it returns. The device can call back through
 * reenumerate() and unplug(), also in the middle of a control request.
 */
#include "usbsim/redir/redir_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include <libusb.h>

#include "usbsim/devices/descriptor_parser.h"

namespace usbsim {

namespace {

constexpr std::uint8_t kDirectionIn = 0x80;
constexpr int kEndpointSlots = 32; // usb-redir's endpoint tables: OUT 0-15, then IN 0-15
constexpr std::uint16_t kUsb2 = 0x0200;
constexpr std::size_t kDeviceDescriptorSize = 18;
// Initialised once for the process, so the log lines of several transports can be compared by
// time.
const auto kStart = std::chrono::steady_clock::now(); // log times count from here, for every transport

// Moves the direction bit 0x80 down to 0x10 and adds the endpoint number. Address 0x02 gives slot
// 2, and 0x81 gives 0x10 | 0x01 = 17.
int endpointSlot(std::uint8_t address)
{
    return ((address & kDirectionIn) >> 3) | (address & 0x0F);
}

// The configuration the device runs, or its first one while unconfigured: what it offers.
const std::vector<std::uint8_t>* offeredConfiguration(const Device& device)
{
    // The returned pointer refers to the device's own configurations, so it is valid only as long
    // as those are left unchanged.
    if (const auto* active = findConfiguration(device.configurations, device.activeConfiguration()))
        return active;
    return device.configurations.empty() ? nullptr : &device.configurations.front();
}

} // namespace

// Takes over the descriptor, which the destructor closes, but not the log file. The handlers are
// set before the parser is initialised, since initialising already queues the hello packet; it
// leaves with the first flush().
RedirTransport::RedirTransport(std::shared_ptr<Device> device, int fd, std::string name, std::FILE* log)
    : m_device(std::move(device)), m_fd(fd), m_name(std::move(name)), m_log(log)
{
    m_device->setTransport(this);
    m_parser = usbredirparser_create();
    m_parser->priv = this;
    m_parser->log_func = parserLog;
    m_parser->read_func = readSocket;
    m_parser->write_func = writeSocket;
    m_parser->hello_func = onHello;
    m_parser->reset_func = onReset;
    m_parser->set_configuration_func = onSetConfiguration;
    m_parser->get_configuration_func = onGetConfiguration;
    m_parser->set_alt_setting_func = onSetAltSetting;
    m_parser->get_alt_setting_func = onGetAltSetting;
    m_parser->cancel_data_packet_func = onCancel;
    m_parser->control_packet_func = onControl;
    m_parser->bulk_packet_func = onBulk;
    m_parser->device_disconnect_ack_func = onDisconnectAck;

    // A capability takes effect only if both sides announce it, and it decides which fields are on
    // the wire. The device version and packet sizes filled in by sendConnect() and the upper
    // length half in onBulk() depend on the ones set here.
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    char version[] = "usbsim-redir";
    usbredirparser_init(m_parser, version, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
}

RedirTransport::~RedirTransport()
{
    // The device may have been given another transport in the meantime, and that one must stay
    // attached.
    if (m_device->transport() == this)
        m_device->setTransport(nullptr);
    usbredirparser_destroy(m_parser);
    close(m_fd);
}

// POLLOUT is asked for only while data is queued. A socket is writable nearly all the time, so
// asking always would make poll() return at once and the loop spin.
short RedirTransport::events() const
{
    return static_cast<short>(POLLIN | (usbredirparser_has_data_to_write(m_parser) ? POLLOUT : 0));
}

// Handles whatever has arrived, calling the handlers from inside the read. False means that the
// connection is over and the owner should destroy the transport; a packet that cannot be parsed is
// logged and the connection goes on.
bool RedirTransport::receive()
{
    const int r = usbredirparser_do_read(m_parser);
    if (r == usbredirparser_read_io_error) {
        logf("connection closed");
        return false;
    }
    if (r != 0)
        logf("parse error %d", r);
    return true;
}

bool RedirTransport::flush()
{
    while (usbredirparser_has_data_to_write(m_parser)) {
        if (usbredirparser_do_write(m_parser) != 0)
            return false;
        // do_write gives up quietly when the socket is full; poll for POLLOUT and come back.
        pollfd pfd{m_fd, POLLOUT, 0};
        // A poll without waiting tells whether there is still room. If there is none, the rest
        // stays queued, events() asks for POLLOUT and the owner flushes again later.
        if (poll(&pfd, 1, 0) <= 0)
            break;
    }
    return true;
}

// Does the timed work that is due and returns the time of the earliest item left, or
// time_point::max() if there is none. Leaving comes first: with a leave due at 10.0 s and a
// reconnectDelay of 2 s, a call at 10.0 s disconnects and returns 12.0 s, and the call at 12.0 s
// connects again.
RedirTransport::Clock::time_point RedirTransport::runDue(Clock::time_point now)
{
    if (m_leave != Leave::None && now >= m_leaveAt) {
        // Cleared before acting, so that the leave happens once.
        const Leave leave = std::exchange(m_leave, Leave::None);
        sendDisconnect();
        if (leave == Leave::Reenumerate) {
            m_connectPending = true;
            m_connectAt = now + reconnectDelay;
        }
    }
    if (m_connectPending && now >= m_connectAt) {
        m_connectPending = false;
        sendConnect();
    }
    auto next = Clock::time_point::max();
    // By now a disconnect above has emptied this list, so no status goes out for a device that has
    // just left.
    for (auto it = m_delayedStatus.begin(); it != m_delayedStatus.end();) {
        if (now >= it->at) {
            usbredirparser_send_configuration_status(m_parser, it->id, &it->status);
            it = m_delayedStatus.erase(it);
        } else {
            next = std::min(next, it->at);
            ++it;
        }
    }
    if (m_leave != Leave::None)
        next = std::min(next, m_leaveAt);
    if (m_connectPending)
        next = std::min(next, m_connectAt);
    return next;
}

void RedirTransport::reenumerate(Device&)
{
    // Called by the device from within its own control(). The wish is only noted, because the
    // answer to the request has to be sent first; handleControl() picks it up afterwards.
    if (m_insideRequest) {
        m_requested = Leave::Reenumerate;
        return;
    }
    scheduleLeave(Leave::Reenumerate, Clock::now());
}

void RedirTransport::unplug(Device&)
{
    if (m_insideRequest) {
        m_requested = Leave::Unplug;
        return;
    }
    scheduleLeave(Leave::Unplug, Clock::now());
}

// Replaces a leave that was already scheduled and drops a pending reconnect. So a device unplugged
// between its disconnect and its return stays away, while one that re-enumerates in that gap
// starts its reconnect delay afresh.
void RedirTransport::scheduleLeave(Leave leave, Clock::time_point at)
{
    m_connectPending = false;
    m_leave = leave;
    m_leaveAt = at;
}

// The parser takes 0 as nothing to read for now and a negative value as failure. The end of the
// stream, where read() gives 0, therefore has to be turned into -1, or a closed connection would
// look like an idle one.
int RedirTransport::readSocket(void* priv, std::uint8_t* data, int count)
{
    const ssize_t r = read(self(priv).m_fd, data, static_cast<std::size_t>(count));
    if (r < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return r == 0 ? -1 : static_cast<int>(r); // 0 is the peer closing the connection
}

// A full socket reports 0 bytes taken, so the parser keeps the data for a later try. Other
// failures report -1, which makes flush() return false.
int RedirTransport::writeSocket(void* priv, std::uint8_t* data, int count)
{
    const ssize_t r = write(self(priv).m_fd, data, static_cast<std::size_t>(count));
    if (r < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return static_cast<int>(r);
}

void RedirTransport::parserLog(void* priv, int level, const char* message)
{
    // Lower levels are more serious, so errors and warnings are logged and the parser's
    // informational and debug output is dropped.
    if (level <= usbredirparser_warning)
        self(priv).logf("parser: %s", message);
}

// The device is announced only now, because the peer's hello carries the capabilities that decide
// the layout of the packets that follow.
void RedirTransport::onHello(void* priv, usb_redir_hello_header* hello)
{
    auto& transport = self(priv);
    transport.logf("peer says hello: %s", hello->version);
    transport.sendConnect();
}

void RedirTransport::onReset(void* priv)
{
    auto& transport = self(priv);
    ++transport.m_counts.resets;
    transport.logf("bus reset");
    // A reset device is unconfigured; the host configures it again.
    (void)transport.m_device->setConfiguration(0); // 0 is always a valid value
    std::fill(transport.m_alternates.begin(), transport.m_alternates.end(), 0);
    transport.m_device->reset();
}

void RedirTransport::onSetConfiguration(void* priv, std::uint64_t id, usb_redir_set_configuration_header* header)
{
    auto& transport = self(priv);
    const int r = transport.m_device->setConfiguration(header->configuration);
    transport.logf("SET_CONFIGURATION %u -> %d", header->configuration, r);
    // A successful SET_CONFIGURATION puts each interface back to alternate setting 0; a refused
    // one leaves the settings alone.
    if (r == 0)
        std::fill(transport.m_alternates.begin(), transport.m_alternates.end(), 0);
    usb_redir_configuration_status_header status{};
    status.status = r == 0 ? usb_redir_success : usb_redir_stall;
    // Read back from the device, so after a refusal the host is told the configuration that is
    // still active.
    status.configuration = transport.m_device->activeConfiguration();
    // The device switches at once and only the status waits. The delay counts from the connect,
    // not from the request: with 500 ms and a connect at 10.0 s, a request at 10.2 s is answered
    // at 10.5 s, and one at 10.7 s immediately.
    const auto answerAt = transport.m_connectedAt + transport.configureDelay;
    if (Clock::now() < answerAt) {
        transport.m_delayedStatus.push_back({id, status, answerAt});
        return;
    }
    usbredirparser_send_configuration_status(transport.m_parser, id, &status);
}

void RedirTransport::onGetConfiguration(void* priv, std::uint64_t id)
{
    auto& transport = self(priv);
    usb_redir_configuration_status_header status{};
    status.status = usb_redir_success;
    status.configuration = transport.m_device->activeConfiguration();
    usbredirparser_send_configuration_status(transport.m_parser, id, &status);
}

void RedirTransport::onSetAltSetting(void* priv, std::uint64_t id, usb_redir_set_alt_setting_header* header)
{
    auto& transport = self(priv);
    const int r = transport.m_device->setInterface(header->interface, header->alt);
    transport.logf("SET_INTERFACE %u alt %u -> %d", header->interface, header->alt, r);
    // The interface number comes from the host and may exceed the table: 40 grows it from 32
    // entries to 41. This must happen even on a refusal, as the status below reads the entry
    // either way.
    if (transport.m_alternates.size() <= header->interface)
        transport.m_alternates.resize(header->interface + 1u, 0);
    if (r == 0)
        transport.m_alternates[header->interface] = header->alt;
    usb_redir_alt_setting_status_header status{};
    status.status = r == 0 ? usb_redir_success : usb_redir_stall;
    status.interface = header->interface;
    status.alt = transport.m_alternates[header->interface];
    usbredirparser_send_alt_setting_status(transport.m_parser, id, &status);
}

void RedirTransport::onGetAltSetting(void* priv, std::uint64_t id, usb_redir_get_alt_setting_header* header)
{
    auto& transport = self(priv);
    usb_redir_alt_setting_status_header status{};
    status.status = usb_redir_success;
    status.interface = header->interface;
    // Answered from the table kept here, without asking the device; an interface beyond its end
    // has never been switched and is reported as 0.
    status.alt = header->interface < transport.m_alternates.size() ? transport.m_alternates[header->interface] : 0;
    usbredirparser_send_alt_setting_status(transport.m_parser, id, &status);
}

// Only requests the device left without an answer are found here. Taking the entry out and
// replying as cancelled finishes the request, so each id is answered once.
void RedirTransport::onCancel(void* priv, std::uint64_t id)
{
    auto& transport = self(priv);
    auto it = std::find_if(transport.m_unanswered.begin(), transport.m_unanswered.end(),
                           [id](const Unanswered& u) { return u.id == id; });
    if (it == transport.m_unanswered.end())
        return; // answered already; the peer drops the late cancel
    // Copied because the erase below invalidates the iterator.
    usb_redir_control_packet_header reply = it->header;
    reply.status = usb_redir_cancelled;
    reply.length = 0;
    transport.m_unanswered.erase(it);
    ++transport.m_counts.cancelled;
    transport.logf("request %llu cancelled by the host", static_cast<unsigned long long>(id));
    usbredirparser_send_control_packet(transport.m_parser, id, &reply, nullptr, 0);
}

void RedirTransport::onControl(void* priv, std::uint64_t id, usb_redir_control_packet_header* header,
                               std::uint8_t* data, int length)
{
    auto& transport = self(priv);
    transport.handleControl(id, *header, data, length);
    // The parser hands the buffer over to the handler, which must free it. The device only sees a
    // view of it, valid until its control() returns.
    if (data)
        usbredirparser_free_packet_data(transport.m_parser, data);
}

void RedirTransport::onBulk(void* priv, std::uint64_t id, usb_redir_bulk_packet_header* header, std::uint8_t* data, int)
{
    auto& transport = self(priv);
    transport.logf("bulk packet on endpoint %02x: not served", header->endpoint);
    // The request's header is reused, so both halves of the length must be zeroed to match a reply
    // without data.
    usb_redir_bulk_packet_header reply = *header;
    reply.status = usb_redir_stall;
    reply.length = 0;
    reply.length_high = 0;
    usbredirparser_send_bulk_packet(transport.m_parser, id, &reply, nullptr, 0);
    if (data)
        usbredirparser_free_packet_data(transport.m_parser, data);
}

// Nothing is left to do, since sendDisconnect() has already dropped the state of the connection.
void RedirTransport::onDisconnectAck(void*)
{
}

// Passes one control request to the device and turns its reply into a packet, or into none for a
// timeout or a device that is gone. A wish to leave, raised while the device was working, is
// scheduled at the end.
void RedirTransport::handleControl(std::uint64_t id, const usb_redir_control_packet_header& header, std::uint8_t* data,
                                   int length)
{
    ++m_counts.controlRequests;
    const Setup setup{header.requesttype, header.request, header.value, header.index, header.length};
    std::span<const std::uint8_t> out;
    if (!setup.isIn() && data)
        out = {data, static_cast<std::size_t>(length)};

    m_insideRequest = true;
    const Reply answer = m_device->control(setup, out);
    m_insideRequest = false;
    // Taken and cleared together, so that it cannot carry over to the next request.
    const Leave requested = std::exchange(m_requested, Leave::None);

    usb_redir_control_packet_header reply = header;
    const char* verdict = "";
    switch (answer.kind) {
    case Reply::Kind::Data:
        if (setup.isIn()) {
            // The host never gets more than it asked for. An 18-byte descriptor requested with
            // wLength 8 is cut to 8 bytes, and with wLength 255 it goes out as a short reply of
            // 18. The bound also keeps the cast to 16 bits exact.
            const auto n = std::min<std::size_t>(answer.in.size(), setup.wLength);
            reply.status = usb_redir_success;
            reply.length = static_cast<std::uint16_t>(n);
            logf("%02x %02x %04x %04x %u -> %zu bytes", setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                 setup.wLength, n);
            usbredirparser_send_control_packet(m_parser, id, &reply, const_cast<std::uint8_t*>(answer.in.data()),
                                               static_cast<int>(n));
        } else {
            // A control OUT data stage is taken whole (or stalled).
            const int taken = length;
            reply.status = usb_redir_success;
            reply.length = static_cast<std::uint16_t>(taken);
            logf("%02x %02x %04x %04x %u -> took %d", setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                 setup.wLength, taken);
            usbredirparser_send_control_packet(m_parser, id, &reply, nullptr, 0);
        }
        break;
    case Reply::Kind::Stall:
        ++m_counts.stalls;
        reply.status = usb_redir_stall;
        reply.length = 0;
        logf("%02x %02x %04x %04x %u -> stall", setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
             setup.wLength);
        usbredirparser_send_control_packet(m_parser, id, &reply, nullptr, 0);
        break;
    case Reply::Kind::Timeout:
        // Left unanswered: the host's timeout runs out and QEMU cancels the packet.
        verdict = "no answer";
        // The header is kept so that onCancel() can build its reply from it.
        m_unanswered.push_back({id, header});
        break;
    case Reply::Kind::Gone:
        // The device is no longer there to answer; QEMU fails the packet when it leaves.
        verdict = "gone";
        break;
    }
    if (*verdict)
        logf("%02x %02x %04x %04x %u -> %s", setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
             setup.wLength, verdict);

    // A device that is gone leaves at once, and for good unless it asked to re-enumerate. One that
    // did answer stays for leaveDelay, which gives the host time to receive that answer before the
    // disconnect.
    if (answer.kind == Reply::Kind::Gone)
        scheduleLeave(requested == Leave::Reenumerate ? Leave::Reenumerate : Leave::Unplug, Clock::now());
    else if (requested != Leave::None)
        scheduleLeave(requested, Clock::now() + leaveDelay);
}

// Announces the device as freshly plugged in. The interface and endpoint tables have to go out
// before the connect packet, because the peer sets the device up from them when the connect
// arrives.
void RedirTransport::sendConnect()
{
    const auto& descriptor = m_device->deviceDescriptor;
    // A shorter descriptor cannot supply the fields read below, so such a device is never
    // announced.
    if (descriptor.size() < kDeviceDescriptorSize) {
        logf("device descriptor of %zu bytes: not connecting", descriptor.size());
        return;
    }
    (void)m_device->setConfiguration(0); // a device arrives unconfigured; 0 is always valid
    m_alternates.assign(kEndpointSlots, 0);
    m_unanswered.clear();

    usb_redir_interface_info_header interfaces{};
    usb_redir_ep_info_header endpoints{};
    // Needed because 0 is the code for a control endpoint: left zeroed, the table would declare 32
    // control endpoints.
    std::fill(std::begin(endpoints.type), std::end(endpoints.type), usb_redir_type_invalid);
    endpoints.type[endpointSlot(0x00)] = usb_redir_type_control;
    endpoints.type[endpointSlot(0x80)] = usb_redir_type_control;
    const libusb_device_descriptor d = parseDeviceDescriptor(descriptor);
    endpoints.max_packet_size[endpointSlot(0x00)] = d.bMaxPacketSize0;
    endpoints.max_packet_size[endpointSlot(0x80)] = d.bMaxPacketSize0;
    std::unique_ptr<ParsedConfig> parsed;
    // Without a configuration, or with one that does not parse, the device is still announced,
    // with no interfaces and only endpoint 0.
    if (const auto* raw = offeredConfiguration(*m_device); raw && parseConfig(*raw, parsed) == 0) {
        const auto& config = parsed->descriptor;
        // The usb-redir interface tables have 32 entries as well, so the same limit keeps the
        // writes inside them.
        for (int i = 0; i < config.bNumInterfaces && i < kEndpointSlots; ++i) {
            const auto& alternate = config.interface[i].altsetting[0];
            interfaces.interface[interfaces.interface_count] = alternate.bInterfaceNumber;
            interfaces.interface_class[interfaces.interface_count] = alternate.bInterfaceClass;
            interfaces.interface_subclass[interfaces.interface_count] = alternate.bInterfaceSubClass;
            interfaces.interface_protocol[interfaces.interface_count] = alternate.bInterfaceProtocol;
            ++interfaces.interface_count;
            for (int e = 0; e < alternate.bNumEndpoints; ++e) {
                const auto& endpoint = alternate.endpoint[e];
                const int slot = endpointSlot(endpoint.bEndpointAddress);
                // The upper bits of bmAttributes describe isochronous details and must go: 0x05
                // becomes 1, isochronous, and 0x02 stays 2, bulk.
                endpoints.type[slot] = endpoint.bmAttributes & 0x03; // usb-redir uses the USB type codes
                endpoints.interval[slot] = endpoint.bInterval;
                endpoints.interface[slot] = alternate.bInterfaceNumber;
                endpoints.max_packet_size[slot] = endpoint.wMaxPacketSize;
            }
        }
    }
    usbredirparser_send_interface_info(m_parser, &interfaces);
    usbredirparser_send_ep_info(m_parser, &endpoints);

    usb_redir_device_connect_header connect{};
    // The speed is derived from the USB version in the descriptor: 0x0110 connects at full speed,
    // 0x0200 and above at high speed.
    connect.speed = d.bcdUSB >= kUsb2 ? usb_redir_speed_high : usb_redir_speed_full;
    connect.device_class = d.bDeviceClass;
    connect.device_subclass = d.bDeviceSubClass;
    connect.device_protocol = d.bDeviceProtocol;
    connect.vendor_id = d.idVendor;
    connect.product_id = d.idProduct;
    connect.device_version_bcd = d.bcdDevice;
    usbredirparser_send_device_connect(m_parser, &connect);
    m_connected = true;
    // The starting point for configureDelay, set anew by each reconnect.
    m_connectedAt = Clock::now();
    ++m_counts.connects;
    logf("connect %04x:%04x", connect.vendor_id, connect.product_id);
}

void RedirTransport::sendDisconnect()
{
    // Makes a leave harmless when the device is already away: no second packet is sent and the
    // counter stays right.
    if (!m_connected)
        return;
    usbredirparser_send_device_disconnect(m_parser);
    m_connected = false;
    m_unanswered.clear(); // QEMU fails what is still pending itself
    // These belong to requests of the connection that has just ended and must not be sent after a
    // reconnect.
    m_delayedStatus.clear();
    ++m_counts.disconnects;
    logf("disconnect");
}

void RedirTransport::logf(const char* format, ...)
{
    if (!m_log)
        return;
    const double seconds = std::chrono::duration<double>(Clock::now() - kStart).count();
    std::fprintf(m_log, "[%8.3f] %s: ", seconds, m_name.c_str());
    va_list args;
    va_start(args, format);
    std::vfprintf(m_log, format, args);
    va_end(args);
    std::fputc('\n', m_log);
    // Flushed line by line, so the log can be followed live and is complete up to the last event
    // if the process is killed.
    std::fflush(m_log);
}

} // namespace usbsim

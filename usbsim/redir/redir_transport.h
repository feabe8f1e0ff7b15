#pragma once
// Serves one simulated device to a usb-redir peer (QEMU's usb-redir device, which plays the
// "usb-guest" role) over a connected stream socket; this side plays "usb-host". The device
// is the same object the in-process bus serves: control packets go to Device::control, the
// configuration and interface messages to setConfiguration/setInterface, bus resets to
// reset(). As the device's Transport it turns reenumerate() and unplug() into disconnect and
// connect messages, after the reply to the request that asked for them.
//
// One thread: the owner polls fd() for events() and calls receive(), flush() and runDue().

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <usbredirparser.h>

#include "usbsim/devices/device.h"

namespace usbsim {

class RedirTransport final : public Transport {
public:
    using Clock = std::chrono::steady_clock;

    // What the peer asked of the device over the life of the connection.
    struct Counts {
        int connects = 0;
        int disconnects = 0;
        int resets = 0;
        long controlRequests = 0;
        int stalls = 0;
        int cancelled = 0; // requests left unanswered until the peer gave up on them
    };

    // Takes ownership of fd, a connected socket. log may be null; name prefixes its lines.
    RedirTransport(std::shared_ptr<Device> device, int fd, std::string name, std::FILE* log);
    ~RedirTransport() override;
    RedirTransport(const RedirTransport&) = delete;
    RedirTransport& operator=(const RedirTransport&) = delete;

    int fd() const { return m_fd; }
    // poll() events to wait for: POLLIN, plus POLLOUT while output is queued.
    short events() const;
    // Reads and handles what the peer sent; false once the connection is gone.
    bool receive();
    // Writes queued output as far as the socket takes it; false on a write error.
    bool flush();
    // Runs the disconnects and connects whose time has come; returns when the next one is due.
    Clock::time_point runDue(Clock::time_point now);

    void reenumerate(Device& device) override;
    void unplug(Device& device) override;

    // How long the device stays off the bus when it re-enumerates. QEMU holds a new attach
    // back until 200 ms of guest time after a detach; more than that keeps the two apart
    // in the guest's eyes, too.
    std::chrono::milliseconds reconnectDelay{500};
    // How long after answering a request the device leaves the bus (its status stage).
    std::chrono::milliseconds leaveDelay{20};
    // The earliest time after it arrives that the device answers SET_CONFIGURATION, which
    // widens the window in which the host lists it but has not configured it yet.
    std::chrono::milliseconds configureDelay{0};

    const Device& device() const { return *m_device; }
    const Counts& counts() const { return m_counts; }
    bool connected() const { return m_connected; }
    const std::string& name() const { return m_name; }

private:
    enum class Leave { None, Reenumerate, Unplug };

    static RedirTransport& self(void* priv) { return *static_cast<RedirTransport*>(priv); }
    static int readSocket(void* priv, std::uint8_t* data, int count);
    static int writeSocket(void* priv, std::uint8_t* data, int count);
    static void parserLog(void* priv, int level, const char* message);
    static void onHello(void* priv, usb_redir_hello_header* hello);
    static void onReset(void* priv);
    static void onSetConfiguration(void* priv, std::uint64_t id, usb_redir_set_configuration_header* header);
    static void onGetConfiguration(void* priv, std::uint64_t id);
    static void onSetAltSetting(void* priv, std::uint64_t id, usb_redir_set_alt_setting_header* header);
    static void onGetAltSetting(void* priv, std::uint64_t id, usb_redir_get_alt_setting_header* header);
    static void onCancel(void* priv, std::uint64_t id);
    static void onControl(void* priv, std::uint64_t id, usb_redir_control_packet_header* header, std::uint8_t* data,
                          int length);
    static void onBulk(void* priv, std::uint64_t id, usb_redir_bulk_packet_header* header, std::uint8_t* data,
                       int length);
    static void onDisconnectAck(void* priv);

    void handleControl(std::uint64_t id, const usb_redir_control_packet_header& header, std::uint8_t* data, int length);
    void sendConnect();
    void sendDisconnect();
    void scheduleLeave(Leave leave, Clock::time_point at);
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::shared_ptr<Device> m_device;
    int m_fd;
    std::string m_name;
    std::FILE* m_log;
    usbredirparser* m_parser = nullptr;

    bool m_connected = false;
    bool m_insideRequest = false;
    Leave m_requested = Leave::None; // asked for while the device answered a request
    Leave m_leave = Leave::None;
    Clock::time_point m_leaveAt{};
    bool m_connectPending = false;
    Clock::time_point m_connectAt{};
    Clock::time_point m_connectedAt{};
    struct DelayedStatus {
        std::uint64_t id;
        usb_redir_configuration_status_header status;
        Clock::time_point at;
    };
    std::vector<DelayedStatus> m_delayedStatus;
    std::vector<std::uint8_t> m_alternates; // by interface number, for GET_INTERFACE

    struct Unanswered {
        std::uint64_t id;
        usb_redir_control_packet_header header;
    };
    std::vector<Unanswered> m_unanswered;
    Counts m_counts;
};

} // namespace usbsim

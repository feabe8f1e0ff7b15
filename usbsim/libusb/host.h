#pragma once
// The host side of the libusb stand-in: the contexts, the device objects they hand out, the
// open handles, device lists and configuration descriptors, and the accounting of what a
// program has not given back. It listens to the bus, which reports devices arriving and
// leaving and knows nothing of it; everything here is changed by the libusb functions alone,
// and read by tests through the accounting.
//
// All of it, the contexts' own lists and the handles' claims included, is guarded by the
// host's lock (lock(), recursive), which the libusb functions hold while they use it. A
// thread that holds it may take a device's lock, never the bus's: the bus's comes first.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <libusb.h>

#include "usbsim/bus.h"

namespace usbsim {

struct ParsedConfig;

#ifdef _WIN32
constexpr bool kHotplugCapable = false; // libusb has no hot-plug on Windows
#else
constexpr bool kHotplugCapable = true;
#endif

class Host final : public BusListener {
public:
    explicit Host(Bus& bus);
    ~Host() override;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(m_mutex); }

    // Failures of the calls that concern no one device, by libusb code; 0 lets them through.
    int initFault = 0;                     // libusb_init
    int enumerateFault = 0;                // libusb_get_device_list
    int hotplugRegisterFault = 0;          // libusb_hotplug_register_callback
    bool hotplugCapable = kHotplugCapable; // LIBUSB_CAP_HAS_HOTPLUG
    // Options set with libusb_set_option(NULL, ...), which every later context starts with.
    bool noDiscoveryByDefault = false;
    int logLevelByDefault = LIBUSB_LOG_LEVEL_NONE;

    // --- Accounting ---
    // References the program holds on a device object (lists, refs, open handles).
    int refCount(libusb_device* device) const;
    // Leaked references, handles, claims, configuration descriptors and device lists; empty
    // when everything was given back.
    std::string leakReport() const;
    // Contexts made with libusb_init(&context) and not exited. The default context is left
    // out: a library may keep it for the life of the program, as libtw does.
    std::size_t openContexts() const;
    // Reports of libusb_exit calls that found something left behind.
    const std::vector<std::string>& exitReports() const { return m_exitReports; }
    void clearExitReports() { m_exitReports.clear(); }
    // The default context (libusb_init(NULL)) while it is open, else null.
    libusb_context* defaultContext() const { return m_defaultContext; }
    std::size_t contextCount() const { return m_contexts.size(); }
    std::size_t handleCount() const { return m_handles.size(); }
    std::size_t listCount() const { return m_lists.size(); }
    std::set<int> claimed(const libusb_device_handle* handle) const;

    // --- What the bus tells ---
    // A device came onto the bus (announced to hot-plug callbacks unless it was there from
    // the start) or left it: every context hears of it.
    void arrived(const std::shared_ptr<Attachment>& attachment, bool announce) override;
    void left(const std::shared_ptr<Attachment>& attachment) override;
    // Wakes every context's event handling, which ticks the bus.
    void due() override;

    // --- For the libusb functions, which hold lock() ---

    // The context a call means: NULL is the default context, null while it is not open.
    libusb_context* resolve(libusb_context* context) const;
    // libusb_init without its fault: a new context, or one more user of the default one.
    void init(libusb_context** context);
    // libusb_exit: the context goes once its last user has gone.
    void exit(libusb_context* context);

    // The context's object for a device on the bus, made on first use.
    libusb_device* deviceFor(libusb_context* context, const std::shared_ptr<Attachment>& attachment);
    // Frees a device object that nobody refers to and its context no longer keeps.
    void dropIfUnused(libusb_device* device);

    // The devices the context lists, in libusb's order, each with a reference; NULL-terminated.
    libusb_device** newList(libusb_context* context, std::size_t& count);
    // Takes a list back from the program; null for one that was not handed out (or was
    // given back already).
    std::unique_ptr<libusb_device*[]> takeList(libusb_device** list);

    // A handle on the device, holding a reference on it.
    libusb_device_handle* openHandle(libusb_device* device);
    bool handedOut(const libusb_device_handle* handle) const { return m_handles.count(handle) > 0; }
    // Frees a handle that was handed out and gives its reference on the device back.
    void closeHandle(libusb_device_handle* handle);
    // Whether another handle on the same device holds the interface, in any context.
    bool claimedElsewhere(const libusb_device_handle* handle, int interfaceNumber) const;
    // Whether any handle holds an interface of the device.
    bool claimedOnDevice(const Attachment& attachment) const;

    // Hands out a parsed configuration descriptor, kept until freeConfig.
    libusb_config_descriptor* keepConfig(std::unique_ptr<ParsedConfig> parsed);
    const ParsedConfig& parsedConfig(const libusb_config_descriptor* config) const;
    // false for a descriptor that was not handed out.
    bool freeConfig(const libusb_config_descriptor* config);

private:
    libusb_context* newContext();
    void deleteContext(libusb_context* context);

    Bus& m_bus;
    mutable std::recursive_mutex m_mutex;
    libusb_context* m_defaultContext = nullptr;
    std::map<libusb_context*, std::unique_ptr<libusb_context>> m_contexts;
    std::map<libusb_device*, std::unique_ptr<libusb_device>> m_devices;
    std::map<const libusb_device_handle*, std::unique_ptr<libusb_device_handle>> m_handles;
    std::map<libusb_device**, std::unique_ptr<libusb_device*[]>> m_lists;
    std::map<const libusb_config_descriptor*, std::unique_ptr<ParsedConfig>> m_configs;
    std::vector<std::string> m_exitReports;
};

// The host of the process's bus (usbsim::bus()), made on first use; a bus made afresh with
// resetBus() gets a host of its own.
Host& host();

} // namespace usbsim

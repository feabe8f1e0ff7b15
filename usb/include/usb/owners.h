#pragma once
// One owner type per libusb resource, so that every early return gives back exactly what
// was taken before it. Owners never log or throw; release results are ignored, since a
// device that has gone fails them harmlessly.

#include <memory>
#include <utility>

#include <libusb.h>

namespace usb {

struct FreeDeviceList {
    void operator()(libusb_device** list) const noexcept { libusb_free_device_list(list, 1); }
};
struct FreeConfig {
    void operator()(libusb_config_descriptor* config) const noexcept { libusb_free_config_descriptor(config); }
};
struct CloseHandle {
    void operator()(libusb_device_handle* handle) const noexcept { libusb_close(handle); }
};
struct ExitContext {
    void operator()(libusb_context* context) const noexcept { libusb_exit(context); }
};

// Freeing the list drops the list's reference on every device in it: take a DeviceRef
// first for any device that must outlive the list.
using DeviceList = std::unique_ptr<libusb_device*[], FreeDeviceList>;
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, FreeConfig>;
using DeviceHandle = std::unique_ptr<libusb_device_handle, CloseHandle>;
using Context = std::unique_ptr<libusb_context, ExitContext>;

// One reference on a device: taken on construction, dropped on destruction.
class DeviceRef {
public:
    DeviceRef() = default;
    explicit DeviceRef(libusb_device* device) noexcept : m_device(device ? libusb_ref_device(device) : nullptr) {}
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;
    DeviceRef(DeviceRef&& other) noexcept : m_device(std::exchange(other.m_device, nullptr)) {}
    DeviceRef& operator=(DeviceRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_device = std::exchange(other.m_device, nullptr);
        }
        return *this;
    }
    ~DeviceRef() { reset(); }

    libusb_device* get() const noexcept { return m_device; }
    void reset() noexcept
    {
        if (m_device)
            libusb_unref_device(std::exchange(m_device, nullptr));
    }

private:
    libusb_device* m_device = nullptr;
};

// A claimed interface, released when the owner goes. Declare it after the handle that it
// was claimed on, so that it is released before the handle is closed.
class InterfaceClaim {
public:
    InterfaceClaim() = default;
    InterfaceClaim(libusb_device_handle* handle, int interface_number) noexcept
        : m_handle(handle), m_interface(interface_number)
    {
    }
    InterfaceClaim(const InterfaceClaim&) = delete;
    InterfaceClaim& operator=(const InterfaceClaim&) = delete;
    InterfaceClaim(InterfaceClaim&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)), m_interface(other.m_interface)
    {
    }
    InterfaceClaim& operator=(InterfaceClaim&&) = delete;
    ~InterfaceClaim()
    {
        if (m_handle)
            (void)libusb_release_interface(m_handle, m_interface);
    }

private:
    libusb_device_handle* m_handle = nullptr;
    int m_interface = 0;
};

} // namespace usb

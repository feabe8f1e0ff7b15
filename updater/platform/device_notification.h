#pragma once
// The device-change notification that the dialog handles, in the shape the window system
// gives it: an event code and the address of a record whose header tells its kind. Our
// hot-plug monitor builds these records for USB device arrivals and removals.

#include <cstdint>

constexpr unsigned DBT_DEVICEARRIVAL = 0x8000;
constexpr unsigned DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr unsigned DBT_DEVICEREMOVECOMPLETE = 0x8004;

constexpr std::uint32_t DBT_DEVTYP_VOLUME = 2;
constexpr std::uint32_t DBT_DEVTYP_PORT = 3;
constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

struct DEV_BROADCAST_HDR {
    std::uint32_t dbch_size;
    std::uint32_t dbch_devicetype;
    std::uint32_t dbch_reserved;
};

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

// The interface class of USB devices: {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
constexpr GUID GUID_DEVINTERFACE_USB_DEVICE{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// A notification about a device interface; the header comes first, so a pointer to the
// record is a pointer to its header.
struct DEV_BROADCAST_DEVICEINTERFACE_A {
    std::uint32_t dbcc_size;
    std::uint32_t dbcc_devicetype;
    std::uint32_t dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];
};

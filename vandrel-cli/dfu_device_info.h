#pragma once
// The attached devices that offer a DFU interface, as vandrel-cli shows and selects them:
// where each is plugged in, its identity, the label Vandrel's list gives it, its serial
// number, whether it is in DFU mode, and its transfer size. Finding them reads only the
// descriptors libusb holds; describing one opens it and reads its strings (standard
// requests, never a DFU request).

#include <cstdint>
#include <string>
#include <vector>

#include <libusb.h>

#include "discovery/port_path.h"
#include "usb/owners.h"

struct DfuDeviceInfo {
    usb::DeviceRef device;
    int bus = 0;
    usb_port_path path;
    std::uint16_t vendor = 0, product = 0;
    bool dfuMode = false;   // its first DFU interface speaks the DFU-mode protocol
    int transferSize = 0;   // wTransferSize of that interface; 0 when it names none
    bool willDetach = true; // bitWillDetach: it leaves its application by itself after DFU_DETACH
    // Filled by describeDevice():
    bool described = false;
    std::string label;  // as Vandrel's device list shows it
    std::string serial; // as the device reports it; empty when it names none
    int openError = 0;  // libusb's code when it could not be opened

    // "1-2.4": the bus, then the hub ports from the root, as the kernel names the place.
    std::string place() const;
};

// The devices of `context` with at least one DFU interface, by bus and port path, not yet
// described. Hubs and other devices are left out without being opened.
std::vector<DfuDeviceInfo> findDfuDevices(libusb_context* context);

// The device found at bus and path, or none.
DfuDeviceInfo findDfuDeviceAt(libusb_context* context, int bus, const usb_port_path& path);

// Opens the device and reads its label and serial number. A device that cannot be opened
// or whose strings cannot be read stays undescribed (false), as Vandrel leaves it out of its
// list; one refused for lack of permission, or on Windows for want of the WinUSB driver, is
// named on standard error with the remedy.
bool describeDevice(DfuDeviceInfo& info);

// The place text of a bus and path, as DfuDeviceInfo::place() gives it.
std::string placeText(int bus, const usb_port_path& path);

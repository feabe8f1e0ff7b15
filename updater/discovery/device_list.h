#pragma once
// The list of attached devices that offer a DFU interface, as the dialog shows it: one entry
// per device, labelled with its manufacturer, product and serial-number strings, carrying
// the device. Each entry owns one reference on its device, so that any entry's device can be
// updated at any time; the reference is released when the entry is dropped.

#include <string>

#include <libusb.h>

#include "discovery/port_path.h"

// What the device list needs from the list box that shows it.
class device_list_box {
public:
    virtual ~device_list_box() = default;
    virtual void reset() = 0;
    // Appends an entry at the end (the list is not sorted).
    virtual void add(const std::string& label, libusb_device* device) = 0;
    virtual int count() const = 0;
    virtual libusb_device* device_at(int index) const = 0;
    // -1 clears the selection.
    virtual void select(int index) = 0;
    // What tells an entry apart from a look-alike (another maker's device with the same
    // strings), for a tooltip: a list box without tooltips ignores it.
    virtual void set_details(int /*index*/, const std::string& /*details*/) {}
};

// What the list shows of a device: its label, and its serial number as it reports it (empty
// when it names none).
struct device_label {
    std::string label;
    std::string serial;
};

// Opens the device and reads the strings its descriptor names into the label
// "<manufacturer> <product> 0x<serial>" (a part and the blank before it are left out where the
// device names no such string), for the list and for any other program that names a device
// as the list does.
// @returns 0; libusb's code when the device cannot be opened or a string cannot be read
//          (LIBUSB_ERROR_ACCESS when the user may not open it), leaving *out as it was.
[[nodiscard]] int read_device_label(libusb_device* device, device_label* out);

// Opens the device, reads the strings its descriptor names and appends an entry labelled
// "<manufacturer> <product> 0x<serial>" (a part and the blank before it are left out where
// the device names no such string), with the details "<vendor>:<product> on bus <bus>, port
// <path> (<bus>-<path>), serial <serial>" (set_details()). The entry takes a reference on the
// device. A device that
// cannot be opened, or one of whose strings cannot be read, gets no entry. Always 0.
// A device refused for lack of permission (LIBUSB_ERROR_ACCESS), or on Windows for want of
// the WinUSB driver, is named with the remedy (usb/access_hint.h: standard error, the
// debugger output on Windows), once per plug-in of the device, not at every refresh.
int AddDeviceToList(libusb_device* device, device_list_box& list);

// Releases the reference of every entry, then empties the list box.
void clear_device_list(device_list_box& list);

// Empties the list and fills it anew from the devices of `context` that have a DFU
// interface, in enumeration order, then selects entry 0 when there is one. References of
// devices without an entry are released before it returns. A null context or a failed
// enumeration leaves the list empty. Always 0.
int refresh_device_list(libusb_context* context, device_list_box& list);

// The entry of an awaited device: the first in list order whose device is on bus `bus` at
// port path `path` (is_device_at()), the count read anew for every entry. -1 when no entry
// is, and always when nothing is awaited (bus -1) or the path is not known.
[[nodiscard]] int find_entry_at(const device_list_box& list, int bus, const usb_port_path& path);

#include "device_listing.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dfu_device_info.h"
#include "exit_status.h"
#include "report.h"
#include "usb/access_hint.h"
#include "usb/device_names.h"

namespace {

constexpr std::string_view kNoDriverLabel = "(no WinUSB driver bound)";

} // namespace

int listDevices(libusb_context* context, bool json)
{
    auto devices = findDfuDevices(context);
    std::vector<std::vector<std::string>> rows;
    for (auto& device : devices) {
        // A device without its driver is listed with that state rather than left out: on
        // Windows every device starts so, and an empty list would only puzzle. Any other
        // that cannot be described is left out, as Vandrel's list leaves it out (a refused one
        // is named on standard error).
        if (!describeDevice(device) && !usb::isDriverMissing(device.openError))
            continue;
        if (usb::isDriverMissing(device.openError))
            device.label = std::string(kNoDriverLabel);
        const std::string mode = device.dfuMode ? "dfu" : "runtime";
        if (json) {
            std::printf("{\"bus\":%d,\"path\":%s,\"vendor\":\"%s\",\"product\":\"%s\",\"label\":%s,\"serial\":%s,"
                        "\"mode\":\"%s\",\"transfer_size\":%d}\n",
                        device.bus, jsonString(device.place()).c_str(), usb::hex4(device.vendor).c_str(),
                        usb::hex4(device.product).c_str(), jsonString(device.label).c_str(),
                        jsonString(device.serial).c_str(), mode.c_str(), device.transferSize);
        } else {
            rows.push_back({device.place(), usb::idText(device.vendor, device.product), mode,
                            std::to_string(device.transferSize), terminalSafe(device.serial),
                            terminalSafe(device.label)});
        }
    }
    if (!json) {
        const std::vector<std::string> header{"PATH", "ID", "MODE", "XFER", "SERIAL", "LABEL"};
        std::vector<std::size_t> widths(header.size());
        rows.insert(rows.begin(), header);
        for (const auto& row : rows)
            for (std::size_t i = 0; i < row.size(); ++i)
                widths[i] = std::max(widths[i], row[i].size());
        for (const auto& row : rows) {
            std::string text;
            for (std::size_t i = 0; i < row.size(); ++i)
                text += i + 1 < row.size() ? row[i] + std::string(widths[i] - row[i].size() + 2, ' ') : row[i];
            std::printf("%s\n", text.c_str());
        }
    }
    return kExitOk;
}

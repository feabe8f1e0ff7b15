#include "device_selection.h"

#include <algorithm>

std::vector<UsbId> idsToTouch(const CliArguments& args, const std::optional<DfuSuffix>& suffix)
{
    if (!args.ids.empty())
        return args.ids;
    if (suffix && suffix->namesIds())
        return {UsbId{suffix->vendor, suffix->product}};
    return {};
}

bool idsAllow(const std::vector<UsbId>& ids, const DfuDeviceInfo& device)
{
    return ids.empty() || std::find(ids.begin(), ids.end(), UsbId{device.vendor, device.product}) != ids.end();
}

std::vector<DfuDeviceInfo> selectDevices(libusb_context* context, const CliArguments& args,
                                         const std::vector<UsbId>& ids, std::vector<std::string>& unmatched)
{
    auto devices = findDfuDevices(context);
    // A device of other ids is out before anything is asked of it. A device named by its place
    // or serial number is bound by --device only; the suffix is checked against it later.
    const std::vector<UsbId>& bound = args.all ? ids : args.ids;
    std::erase_if(devices, [&](const DfuDeviceInfo& device) { return !idsAllow(bound, device); });
    std::vector<bool> chosen(devices.size(), args.all);
    for (const auto& path : args.paths) {
        bool found = false;
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].place() == path)
                found = chosen[i] = true;
        if (!found)
            unmatched.push_back("--path " + path);
    }
    if (!args.serials.empty()) {
        // Serial numbers are known only by asking each device for the string: standard
        // requests, never a DFU one.
        for (auto& device : devices)
            (void)describeDevice(device);
        for (const auto& serial : args.serials) {
            bool found = false;
            for (std::size_t i = 0; i < devices.size(); ++i)
                if (devices[i].described && devices[i].serial == serial)
                    found = chosen[i] = true;
            if (!found)
                unmatched.push_back("--serial " + serial);
        }
    }
    std::vector<DfuDeviceInfo> selected;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (chosen[i])
            selected.push_back(std::move(devices[i]));
    return selected;
}

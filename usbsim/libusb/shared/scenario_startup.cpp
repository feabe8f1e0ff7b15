// The shared-library build of the simulated bus: a program that finds this library in place
// of libusb-1.0.so.0 sees the devices of the scenario file named in USBSIM_SCENARIO. The bus
// is filled when the library is loaded, before the program's main, so every libusb call of
// the program sees the same devices. Without USBSIM_SCENARIO the bus stays empty.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "usbsim/bus.h"
#include "usbsim/devices/dfu_device.h"
#include "usbsim/libusb/host.h"
#include "usbsim/scenarios/scenario.h"

namespace {

// A scenario that cannot be used ends the program at once, with this status (EX_CONFIG of
// sysexits), rather than letting it run against a bus that is not the one the file asks for.
constexpr int kScenarioFailed = 78;

__attribute__((constructor)) void plugScenarioFromEnvironment()
{
    const char* path = std::getenv("USBSIM_SCENARIO");
    if (!path || !*path)
        return;
    try {
        auto scenario = usbsim::loadScenario(path);
        // Nothing in a program can read the call log or a device's image() here: keeping
        // them would only make memory grow with the image. A device's imageFile keeps what
        // it installed.
        usbsim::bus().logLimit = 0;
        for (const auto& entry : scenario.devices)
            if (auto* dfu = dynamic_cast<usbsim::DfuDevice*>(entry.device.get()))
                dfu->keepImage = false;
        usbsim::plugScenario(usbsim::bus(), scenario);
        usbsim::host().enumerateFault = scenario.deviceListError;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usbsim: %s\n", e.what());
        std::_Exit(kScenarioFailed);
    }
}

} // namespace

#pragma once
// Scenario files: the devices on a simulated bus and how they behave, written as JSON (the
// format is described in usbsim/README.md). The shared-library build of the bus reads the
// file named in USBSIM_SCENARIO when it is loaded; other hosts of the same device models
// read theirs with loadScenario() and plug the devices with plugScenario().

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "usbsim/bus.h"
#include "usbsim/devices/device.h"

namespace usbsim {

struct ScenarioDevice {
    std::shared_ptr<Device> device;
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports; // hub ports from the root; the last is the device's own
    Faults faults;                   // what its open, claim and descriptor requests fail with
    // When it arrives (absent: there from the start) and leaves for good (absent: never),
    // counted from the time the scenario is plugged.
    std::optional<std::chrono::milliseconds> arriveAt, leaveAt;
};

struct Scenario {
    std::vector<ScenarioDevice> devices; // in the order the bus lists them
    bool realTimeouts = true;            // a request that times out really waits its timeout
    std::chrono::milliseconds configureDelay{0};
    // A re-enumerating device is off the bus this long, about what a real host shows.
    std::chrono::milliseconds reconnectDelay{500};
    // libusb_get_device_list fails with this code; 0 lets it through. The libusb side's
    // (usbsim/libusb/host.h), which the bus knows nothing of: plugScenario leaves it.
    int deviceListError = 0;
    WireTime wireTime; // modelled time of each control transfer; off by default
};

// A scenario file that cannot be read or does not follow the format. what() names the file
// and the reason, with the place in the file where there is one.
struct ScenarioError : std::runtime_error {
    ScenarioError(const std::string& file, const std::string& reason);
    std::string file;
    std::string reason;
};

// Reads and checks a scenario file; throws ScenarioError. A relative imageFile or journalFile is taken
// from the current folder at the time of loading.
Scenario loadScenario(const std::string& path);

// Applies the scenario's bus settings and plugs its devices in, in order; those that arrive
// or leave later are put on the bus's schedule, counted from now.
void plugScenario(Bus& bus, const Scenario& scenario);

} // namespace usbsim

#pragma once
// vandrel-cli's command line: the command, the image, the devices it names and the options,
// checked for form only (nothing here looks at a file or a device).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class CliCommand { Help, Version, List, Update, WaitAndUpdate };

// A vendor and product identifier pair, as --device names it ("1209:7001").
struct UsbId {
    std::uint16_t vendor = 0, product = 0;
    bool operator==(const UsbId&) const = default;
};

struct CliArguments {
    CliCommand command = CliCommand::Help;
    bool json = false;
    std::string image;
    std::vector<std::string> paths;   // "1-2.4": bus, then the hub ports from the root
    std::vector<std::string> serials; // as the device reports it, without "0x"
    bool all = false;
    double waitSeconds = 10.0; // for a detached device to come back in DFU mode
    int count = 0;             // wait-and-update: devices to update
    bool noReset = false;      // leave a device that waits for a USB reset to start its image
    std::vector<UsbId> ids;    // --device: the vendor:product pairs a run may touch (either mode)
    bool force = false;        // write a device that the image's DFU suffix does not name
    bool verify = false;       // read the image back (DFU_UPLOAD) and compare
    double timeoutSeconds = 0; // per device, 0: none
    std::string logFile;       // --log: one JSON line per device appended
    bool events = false;       // --events: the steps of each device as JSON lines on standard output
    bool dryRun = false;       // update: show what would be done, send nothing
};

// The form of a command line that is wrong; `message` says what, in one line.
struct CliUsageError {
    std::string message;
};

// Parses argv[1..argc-1]: options before or after the command, "--opt=value" or "--opt value",
// dfu-util's short forms where they mean the same (-d, -p, -S, -l), "-" for standard input.
// Exactly one of the two results is set.
struct CliParse {
    std::optional<CliArguments> arguments;
    std::optional<CliUsageError> error;
};
CliParse parseCliArguments(int argc, const char* const argv[]);

// The usage text that --help prints, ended by a newline.
std::string cliUsageText();

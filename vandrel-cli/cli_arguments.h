#pragma once
// vandrel-cli's command line: the command, the image, the devices it names and the options,
// checked for form only (nothing here looks at a file or a device).

#include <optional>
#include <string>
#include <vector>

enum class CliCommand { Help, Version, List, Update, WaitAndUpdate };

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
};

// The form of a command line that is wrong; `message` says what, in one line.
struct CliUsageError {
    std::string message;
};

// Parses argv[1..argc-1]. Exactly one of the two results is set.
struct CliParse {
    std::optional<CliArguments> arguments;
    std::optional<CliUsageError> error;
};
CliParse parseCliArguments(int argc, const char* const argv[]);

// The usage text that --help prints, ended by a newline.
std::string cliUsageText();

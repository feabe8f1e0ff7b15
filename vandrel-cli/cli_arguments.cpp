#include "cli_arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "usb/device_names.h"

namespace {

constexpr double kMaxWaitSeconds = 3600.0;
constexpr long kMaxCount = 1000000;

bool parseSeconds(const std::string& text, double* seconds)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0 || value > kMaxWaitSeconds)
        return false;
    *seconds = value;
    return true;
}

bool parseCount(const std::string& text, int* count)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxCount)
        return false;
    *count = static_cast<int>(value);
    return true;
}

// "BUS-PORT.PORT...": a bus of 1 to 255, then 1 to 7 hub ports of 1 to 255.
bool isBusPath(std::string_view text)
{
    const auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return false;
    auto number = [](std::string_view part) {
        if (part.empty() || part.size() > 3)
            return false;
        int value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        return value >= 1 && value <= 255;
    };
    if (!number(text.substr(0, dash)))
        return false;
    std::string_view ports = text.substr(dash + 1);
    for (int depth = 1;; ++depth) {
        const auto dot = ports.find('.');
        if (depth > usb::kMaxPortDepth || !number(ports.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        ports.remove_prefix(dot + 1);
    }
}

CliParse fail(std::string message)
{
    return {std::nullopt, CliUsageError{std::move(message)}};
}

} // namespace

std::string cliUsageText()
{
    return "Usage:\n"
           "  vandrel-cli list [--json]\n"
           "  vandrel-cli update IMAGE (--path BUS-PATH... | --serial SN... | --all) [--wait SECONDS] [--no-reset] "
           "[--json]\n"
           "  vandrel-cli wait-and-update IMAGE --count N [--wait SECONDS] [--no-reset] [--json]\n"
           "  vandrel-cli --help | --version\n"
           "\n"
           "Writes a firmware image into USB devices with a DFU interface. A device that runs its\n"
           "application is detached and followed back on the same bus and port path.\n"
           "\n"
           "  --path BUS-PATH  the device at this place, as `list` shows it (1-2.4); repeatable\n"
           "  --serial SN      the devices with this serial number; repeatable\n"
           "  --all            every listed device\n"
           "  --wait SECONDS   how long a detached device may take to come back (default 10)\n"
           "  --count N        wait-and-update: stop after N devices were updated\n"
           "  --no-reset       leave a device that installed the image and waits for a USB reset\n"
           "                   to start it as it is (by default it is reset)\n"
           "  --json           one JSON object per device on standard output\n"
           "\n"
           "Exit status:\n"
           "  0    every selected device was updated\n"
           "  64   the command line is wrong\n"
           "  65   the image cannot be sent (empty, 2 GiB or more, not a regular file)\n"
           "  66   the image does not exist or cannot be read\n"
           "  69   no matching device, or a device did not come back or could not be used\n"
           "  74   a device failed during the download, or did not confirm the image it was sent\n"
           "  130  interrupted (Ctrl+C)\n";
}

CliParse parseCliArguments(int argc, const char* const argv[])
{
    CliArguments args;
    if (argc < 2)
        return fail("no command given");
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        args.command = CliCommand::Help;
        return {args, std::nullopt};
    }
    if (command == "--version") {
        args.command = CliCommand::Version;
        return {args, std::nullopt};
    }
    if (command == "list")
        args.command = CliCommand::List;
    else if (command == "update")
        args.command = CliCommand::Update;
    else if (command == "wait-and-update")
        args.command = CliCommand::WaitAndUpdate;
    else
        return fail("unknown command \"" + std::string(command) + "\"");

    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (argument == "--json") {
            args.json = true;
        } else if (argument == "--help" || argument == "-h") {
            args.command = CliCommand::Help;
            return {args, std::nullopt};
        } else if (args.command == CliCommand::List) {
            return fail("list takes no option " + argument);
        } else if (argument == "--all") {
            args.all = true;
        } else if (argument == "--no-reset") {
            args.noReset = true;
        } else if (argument == "--path" || argument == "--serial" || argument == "--wait" || argument == "--count") {
            const auto text = value();
            if (!text)
                return fail(argument + " needs a value");
            if (argument == "--path") {
                if (!isBusPath(*text))
                    return fail("--path " + *text + ": not a bus and port path such as 1-2.4");
                args.paths.push_back(*text);
            } else if (argument == "--serial") {
                if (text->empty())
                    return fail("--serial needs a serial number");
                args.serials.push_back(*text);
            } else if (argument == "--wait") {
                if (!parseSeconds(*text, &args.waitSeconds))
                    return fail("--wait " + *text + ": not a number of seconds from 0 to 3600");
            } else {
                if (!parseCount(*text, &args.count))
                    return fail("--count " + *text + ": not a whole number from 1");
            }
        } else {
            return fail("unknown option " + argument);
        }
    }

    if (args.command == CliCommand::List) {
        if (!positional.empty())
            return fail("list takes no argument \"" + positional.front() + "\"");
        return {args, std::nullopt};
    }
    if (positional.empty())
        return fail("no image given");
    if (positional.size() > 1)
        return fail("one image only; \"" + positional[1] + "\" is one too many");
    args.image = positional.front();
    const bool selectors = !args.paths.empty() || !args.serials.empty();
    if (args.command == CliCommand::Update) {
        if (args.count != 0)
            return fail("--count belongs to wait-and-update");
        if (args.all && selectors)
            return fail("--all selects every device: give it without --path or --serial");
        if (!args.all && !selectors)
            return fail("no device selected: give --path, --serial or --all");
    } else {
        if (args.all || selectors)
            return fail("wait-and-update takes every device that arrives: no --path, --serial or --all");
        if (args.count == 0)
            return fail("wait-and-update needs --count N");
    }
    return {args, std::nullopt};
}

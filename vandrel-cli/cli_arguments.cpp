/*
 * Turns argv into either a CliArguments or one usage error. The parser walks the words once,
 * splits each option from its value and looks it up in kOptions; plain switches are set through a
 * member pointer, the others are handled by name. A word that is wrong in itself ends the parse at
 * once, while rules that join several options wait until the loop is over, so the order of the
 * words does not matter to them. Help and version are settled before those rules and so need no
 * command.
 */
#include "cli_arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "usb/device_names.h"

namespace {

// The messages in parseCliArguments() spell these two limits out as 3600 and 86400, so they have
// to change together.
constexpr double kMaxWaitSeconds = 3600.0;
constexpr double kMaxTimeoutSeconds = 86400.0;
// Well inside the range of int, so parseCount() can narrow its long without loss.
constexpr long kMaxCount = 1000000;

// Accepts a text that strtod reads to its end as a finite number from 0 to `largest`: "2.5" and
// "1e2" pass, "5s" and "-1" do not. *seconds is written on success only, so a default already
// there survives a failure.
bool parseSeconds(const std::string& text, double* seconds, double largest = kMaxWaitSeconds)
{
    // With an empty text strtod converts nothing and leaves `end` at the terminator, which the
    // test below would take for a complete 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so a value left by an earlier call
    // would reject a good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan". Both comparisons are false for a nan, so without isfinite
    // it would pass as a valid time.
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0 || value > largest)
        return false;
    *seconds = value;
    return true;
}

// Takes decimal digits for a number from 1 to kMaxCount. On failure *count is untouched.
bool parseCount(const std::string& text, int* count)
{
    // strtol takes a leading sign itself, so "+5" has to be refused before the call.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // A number too large for long sets errno to ERANGE, and one that fits is held to kMaxCount, so
    // the cast below cannot change the value.
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxCount)
        return false;
    *count = static_cast<int>(value);
    return true;
}

// "VID:PID", each 1 to 4 hexadecimal digits.
bool parseUsbId(std::string_view text, UsbId* id)
{
    // The first colon splits the text. In "1209:7001:1" the second one lands in the product part,
    // where it is no hexadecimal digit and fails the parse.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto hex = [](std::string_view part, std::uint16_t* value) {
        // Four digits at most keep v within 0xFFFF, so the cast to 16 bits loses nothing.
        if (part.empty() || part.size() > 4)
            return false;
        unsigned v = 0;
        for (const char c : part) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            // Moves the earlier digits up one hexadecimal place: "1a" gives 1, then 1 * 16 + 10 =
            // 26.
            v = v * 16 + static_cast<unsigned>(digit);
        }
        *value = static_cast<std::uint16_t>(v);
        return true;
    };
    // The vendor is already stored when the product turns out wrong, so *id counts only if this
    // returns true.
    return hex(text.substr(0, colon), &id->vendor) && hex(text.substr(colon + 1), &id->product);
}

// "BUS-PORT.PORT...": a bus of 1 to 255, then 1 to 7 hub ports of 1 to 255.
bool isBusPath(std::string_view text)
{
    const auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return false;
    auto number = [](std::string_view part) {
        // Three digits at most keep value below 1000, so it cannot overflow before the range test.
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
    // Checks one port a round. "1-2.4" has port "2" at depth 1 and port "4" at depth 2, where no
    // dot follows and the path is accepted. The depth is tested first, so one port too many is
    // refused whatever its digits.
    for (int depth = 1;; ++depth) {
        const auto dot = ports.find('.');
        // Without a dot, substr(0, npos) takes all that remains, so the last port needs no case of
        // its own. A trailing dot leaves an empty part, which number() refuses.
        if (depth > usb::kMaxPortDepth || !number(ports.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        ports.remove_prefix(dot + 1);
    }
}

// Leaves `arguments` empty, which keeps the rule that exactly one half of a CliParse is set.
CliParse fail(std::string message)
{
    return {std::nullopt, CliUsageError{std::move(message)}};
}

// The options, by their long name; a short one stands for the long one of the same meaning.
struct OptionName {
    const char* longName;
    // 0 where there is no short form; a word from argv holds no NUL character, so it cannot match
    // by accident.
    char shortName;
    // Decides whether the parser may take the next word of argv as the value.
    bool takesValue;
    bool CliArguments::*flag = nullptr; // an option that only sets this
};
// An entry without a flag member needs a branch for its long name in parseCliArguments(); without
// one the option would be accepted and do nothing.
constexpr OptionName kOptions[] = {
    {"--json", 0, false, &CliArguments::json},
    {"--help", 'h', false},
    {"--version", 'V', false},
    {"--list", 'l', false},
    {"--all", 0, false, &CliArguments::all},
    {"--no-reset", 0, false, &CliArguments::noReset},
    {"--force", 0, false, &CliArguments::force},
    {"--verify", 0, false, &CliArguments::verify},
    {"--events", 0, false, &CliArguments::events},
    {"--dry-run", 0, false, &CliArguments::dryRun},
    {"--path", 'p', true},
    {"--serial", 'S', true},
    {"--device", 'd', true},
    {"--wait", 0, true},
    {"--count", 0, true},
    {"--timeout", 0, true},
    {"--log", 0, true},
};

// Long names match in full only, so "--ver" is unknown rather than short for --version or
// --verify. Gives null when nothing matches.
const OptionName* findOption(std::string_view name)
{
    for (const auto& option : kOptions)
        if (name == option.longName || (name.size() == 2 && name[0] == '-' && name[1] == option.shortName))
            return &option;
    return nullptr;
}

} // namespace

// Figures in this text are typed by hand: the default of 10 seconds for --wait, for example,
// repeats CliArguments::waitSeconds and does not follow it.
std::string cliUsageText()
{
    return "Usage:\n"
           "  vandrel-cli list [--json]\n"
           "  vandrel-cli update IMAGE (--path BUS-PATH... | --serial SN... | --all) [--device VID:PID[,...]]\n"
           "              [--force] [--verify] [--wait S] [--timeout S] [--no-reset] [--dry-run] [--json]\n"
           "              [--events] [--log FILE]\n"
           "  vandrel-cli wait-and-update IMAGE --count N [--device VID:PID[,...]] [--force] [--verify]\n"
           "              [--wait S] [--timeout S] [--no-reset] [--json] [--events] [--log FILE]\n"
           "  vandrel-cli -h | --help | -V | --version\n"
           "\n"
           "Writes a firmware image into USB devices with a DFU interface. A device that runs its\n"
           "application is detached and followed back on the same bus and port path. The image is\n"
           "read once, before any device is touched (IMAGE - reads it from standard input); a DFU\n"
           "suffix at its end is checked and not sent. Options go before or after the command, as\n"
           "--opt VALUE or --opt=VALUE.\n"
           "\n"
           "  -p, --path BUS-PATH    the device at this place, as `list` shows it (1-2.4); repeatable\n"
           "  -S, --serial SN        the devices with this serial number; repeatable\n"
           "      --all              every listed device that --device or the image's DFU suffix names\n"
           "  -d, --device VID:PID[,VID:PID...]\n"
           "                         only devices with these ids, in run-time or DFU mode (hexadecimal);\n"
           "                         --all and wait-and-update need it unless the image's DFU suffix\n"
           "                         names a vendor and product\n"
           "      --force            also write a device that the image's DFU suffix does not name\n"
           "      --verify           read the image back (DFU_UPLOAD) after it is installed and compare\n"
           "      --wait SECONDS     how long a detached device may take to come back (default 10)\n"
           "      --timeout SECONDS  how long one device may take in all (default: no bound)\n"
           "      --count N          wait-and-update: stop after N devices were updated\n"
           "      --no-reset         leave a device that installed the image and waits for a USB reset\n"
           "                         to start it as it is (by default it is reset)\n"
           "      --dry-run          update: name the devices and what each would get; send nothing\n"
           "      --json             one JSON object per device result on standard output\n"
           "      --events           each device's steps as JSON lines on standard output\n"
           "      --log FILE         append one JSON line per device to FILE\n"
           "  -l, --list             the same as the command list\n"
           "\n"
           "Exit status:\n"
           "  0    every selected device was updated\n"
           "  64   the command line is wrong, or --all or wait-and-update without device ids\n"
           "  65   the image cannot be sent (empty, 2 GiB or more, not a regular file, a broken DFU\n"
           "       suffix), or its DFU suffix names other devices\n"
           "  66   the image does not exist or cannot be read\n"
           "  69   no matching device, or a device did not come back, came back as another unit,\n"
           "       or could not be used\n"
           "  74   a device failed during the download, did not confirm the image it was sent,\n"
           "       or gave back other bytes (--verify); or standard output or the log could not be\n"
           "       written\n"
           "  129  ended by SIGHUP; 143 by SIGTERM\n"
           "  130  interrupted (Ctrl+C)\n";
}

// When an option is repeated, --path, --serial and --device add to their lists, while --wait,
// --timeout, --count and --log keep the last value.
CliParse parseCliArguments(int argc, const char* const argv[])
{
    CliArguments args;
    // Kept apart from args.command, whose default is Help, so that a missing command can be told
    // from a request for help.
    std::optional<CliCommand> command;
    std::vector<std::string> positional;
    bool optionsEnded = false, help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // A lone "-" names standard input and is not an option. It is treated as a plain word,
        // like an empty word and whatever follows "--".
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            // The first plain word is the command and later ones are arguments. After "--" no word
            // is taken as a command, so "-- update" ends in "no command given". The word help
            // leaves `command` unset, so a word after it is still checked as a command.
            if (!command && !optionsEnded) {
                if (argument == "list")
                    command = CliCommand::List;
                else if (argument == "update")
                    command = CliCommand::Update;
                else if (argument == "wait-and-update")
                    command = CliCommand::WaitAndUpdate;
                else if (argument == "help")
                    help = true;
                else
                    return fail("unknown command \"" + argument + "\"");
                continue;
            }
            positional.push_back(argument);
            continue;
        }
        // Lets an image name begin with a dash, as in "update -- -x.bin". A second "--" is an
        // ordinary word, since optionsEnded is tested first.
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::optional<std::string> inlineValue; // --opt=value, or -dVALUE
        if (argument.rfind("--", 0) == 0) {
            // Only the first '=' splits, so the value may hold others: --log=a=b gives --log and
            // "a=b".
            if (const auto equals = argument.find('='); equals != std::string::npos) {
                inlineValue = argument.substr(equals + 1);
                argument.resize(equals);
            }
        } else if (argument.size() > 2) {
            // "-p1-2.4" becomes -p with the value "1-2.4". Short switches cannot be bundled: "-lh"
            // reads as -l with the value "h" and is refused, because -l takes none.
            inlineValue = argument.substr(2);
            argument.resize(2);
        }
        const OptionName* option = findOption(argument);
        if (!option)
            return fail("unknown option " + argument);
        // From here the long name stands for both spellings, so the branches and messages below
        // need only that one.
        const std::string name = option->longName;
        std::string text;
        // The next word is taken whatever it looks like, so a value may begin with a dash. An
        // empty inline value, as in "--log=", counts as given and is left to the option's own
        // check.
        if (option->takesValue) {
            if (inlineValue)
                text = *inlineValue;
            else if (i + 1 < argc)
                text = argv[++i];
            else
                return fail(name + " needs a value");
        } else if (inlineValue) {
            return fail(name + " takes no value");
        }
        if (option->flag) {
            args.*(option->flag) = true;
        } else if (name == "--help") {
            help = true;
        } else if (name == "--version") {
            version = true;
        } else if (name == "--list") {
            // -l may stand beside the command list but does not replace another command. In the
            // other order, "-l update", the word update is kept as an argument and refused after
            // the loop.
            if (command && *command != CliCommand::List)
                return fail("-l lists the devices: give it without another command");
            command = CliCommand::List;
        } else if (name == "--path") {
            if (!isBusPath(text))
                return fail("--path " + text + ": not a bus and port path such as 1-2.4");
            args.paths.push_back(text);
        } else if (name == "--serial") {
            if (text.empty())
                return fail("--serial needs a serial number");
            args.serials.push_back(text);
        } else if (name == "--device") {
            // Cuts the list at its commas: for "29ac:0010,1209:7001" `at` is 0, then 10. A
            // trailing comma leaves an empty piece, which parseUsbId() refuses.
            for (std::size_t at = 0;;) {
                const auto comma = text.find(',', at);
                const std::string one = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                UsbId id;
                if (!parseUsbId(one, &id))
                    return fail("--device " + text + ": not a list of VID:PID in hexadecimal such as 29ac:0010");
                args.ids.push_back(id);
                if (comma == std::string::npos)
                    break;
                at = comma + 1;
            }
        } else if (name == "--wait") {
            if (!parseSeconds(text, &args.waitSeconds))
                return fail("--wait " + text + ": not a number of seconds from 0 to 3600");
        } else if (name == "--timeout") {
            // parseSeconds() lets 0 through, but in timeoutSeconds 0 means no bound, so a 0 that
            // was typed has to be refused here.
            if (!parseSeconds(text, &args.timeoutSeconds, kMaxTimeoutSeconds) || args.timeoutSeconds <= 0)
                return fail("--timeout " + text + ": not a number of seconds above 0, up to 86400");
        } else if (name == "--log") {
            if (text.empty())
                return fail("--log needs a file name");
            args.logFile = text;
        } else if (name == "--count") {
            if (!parseCount(text, &args.count))
                return fail("--count " + text + ": not a whole number from 1");
        }
    }

    // Help wins over version, and both win over a missing command or options that do not go
    // together. An unknown or malformed option has already failed in the loop.
    if (help) {
        args.command = CliCommand::Help;
        return {args, std::nullopt};
    }
    if (version) {
        args.command = CliCommand::Version;
        return {args, std::nullopt};
    }
    if (!command)
        return fail("no command given");
    args.command = *command;
    if (args.command == CliCommand::List) {
        if (!positional.empty())
            return fail("list takes no argument \"" + positional.front() + "\"");
        // An option shows here by a field that differs from its default, so a default changed in
        // CliArguments must be changed here too.
        const bool others = args.all || args.noReset || args.force || args.verify || args.events || args.dryRun ||
                            !args.paths.empty() || !args.serials.empty() || !args.ids.empty() || args.count != 0 ||
                            !args.logFile.empty() || args.timeoutSeconds != 0 || args.waitSeconds != 10.0;
        if (others)
            return fail("list takes no option but --json");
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
        // --device only narrows a selection, so giving it alone still ends here.
        if (!args.all && !selectors)
            return fail("no device selected: give --path, --serial or --all");
    } else {
        if (args.all || selectors)
            return fail("wait-and-update takes every device that arrives: no --path, --serial or --all");
        if (args.dryRun)
            return fail("--dry-run belongs to update");
        // 0 can only mean that the option is absent, because parseCount() accepts nothing below 1.
        if (args.count == 0)
            return fail("wait-and-update needs --count N");
    }
    return {args, std::nullopt};
}

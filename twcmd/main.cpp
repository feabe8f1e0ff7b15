// twcmd: runs one named command against the first attached Tarnwell device through libtw.
// Its one command, getver, prints the boot loader and firmware versions.
//
// Everything, errors included, goes to standard output; the one exception is the hint for a
// device that the user may not open, which goes to standard error so that the output scripts
// read stays as it is. The exit status follows the sysexits convention so that scripts can
// tell the failures apart:
//   0  success, or the usage text when no command was given
//  64  the command is not supported (EX_USAGE)
//  69  no Tarnwell device, or it could not be opened (EX_UNAVAILABLE)
//  74  the version read failed, or the output could not be written (EX_IOERR)

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <libusb.h>

#include "exit_status.h"
#include "libtw.h"
#include "twcmd_run.h"
#include "usb/access_hint.h"
#include "usb/owners.h"

namespace {

constexpr int kMaxListEntries = 16;

struct cmd_entry {
    const char* name;
    const char* description;
    int (*handler)(const cmd_entry* entry);
};

// What the command line and the open device give the command. The texts point into the
// program's own argument strings; nothing is copied.
struct CommandContext {
    libusb_device_handle* handle;
    const char* options[kMaxListEntries];
    int option_count;
    const char* var_names[kMaxListEntries];
    const char* var_values[kMaxListEntries];
    int var_count;
    const char* args[kMaxListEntries];
    int arg_count;
};

CommandContext cmd_context{};

// The base name of a source path without folder and extension: "main" for this file, from
// whatever folder the build compiles it.
constexpr std::string_view sourceBaseName(std::string_view path)
{
    const auto slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    const auto dot = path.find_last_of('.');
    if (dot != std::string_view::npos && dot > 0)
        path.remove_suffix(path.size() - dot);
    return path;
}

int cmd_getver(const cmd_entry*)
{
    unsigned char version[TW_VERSION_BLOCK_SIZE] = {};
    const int r = kdev_get_ver(&cmd_context.handle, version);
    if (r != 0) {
        const std::string file(sourceBaseName(__FILE__));
        std::printf("ERROR: %d(0x%x), %s(%d)\n", r, static_cast<unsigned>(r), file.c_str(), __LINE__);
        return r;
    }
    std::printf("tw versions:\n");
    std::printf("Boot loader : %d.%d\n", version[3] >> 4, version[3] & 0x0F);
    std::printf("Firmware : %d.%d.%d\n", version[2], version[1], version[0]);
    return r;
}

// Names the device that tw_open() was refused with code, and the remedy (the udev rules, or
// on Windows the WinUSB driver), on standard error. libtw passes libusb's code on but not the
// device, so it is looked up as tw_open() finds it: the first Tarnwell device in libusb's
// list. twcmd looks through a libusb context of its own and never at libtw's handle or
// context, so that it needs nothing of libtw but its exports. A device that left in between
// is not named.
void reportRefusedDevice(int code)
{
    libusb_context* rawContext = nullptr;
    if (libusb_init(&rawContext) != 0)
        return;
    const usb::Context context{rawContext};
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &raw);
    if (count < 0)
        return;
    const usb::DeviceList list{raw};
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == TW_USB_VENDOR_ID &&
            descriptor.idProduct == TW_USB_PRODUCT_ID) {
            usb::reportOpenHint("twcmd", list[i], code);
            return;
        }
    }
}

const cmd_entry cmd_table[] = {
    {"getver", "display versions", cmd_getver},
};

void printUsage()
{
    std::printf("Usage: tw <cmd> [<index>|<sn>] [args] [vars] [options]\n");
    for (const auto& entry : cmd_table)
        std::printf("%s           %s\n", entry.name, entry.description);
    std::printf("\n"
                "Exit status:\n"
                "  0   success, or this text\n"
                "  64  unsupported command\n"
                "  69  no Tarnwell device, or it cannot be opened\n"
                "  74  the version read failed, or output could not be written\n");
}

// Sorts the arguments after the command word into variables ("name=value"), options
// ("-x" or "/x", stored without the first character) and positional arguments, in that
// order of tests. A list that is full drops further entries without a word. Returns the
// command's row in cmd_table, or -1 when there is no such command; then nothing is parsed.
int parse_command_line(int argc, char* argv[])
{
    if (argc < 2)
        return -1;
    int command = -1;
    for (int row = 0; row < static_cast<int>(std::size(cmd_table)) && command < 0; ++row)
        if (std::strcmp(argv[1], cmd_table[row].name) == 0)
            command = row;
    if (command < 0)
        return -1;

    for (int i = 2; i < argc; ++i) {
        char* argument = argv[i];
        if (char* equals = std::strchr(argument, '=')) {
            if (cmd_context.var_count < kMaxListEntries) {
                *equals = '\0'; // the name ends here, in the argument string itself
                cmd_context.var_names[cmd_context.var_count] = argument;
                cmd_context.var_values[cmd_context.var_count] = equals + 1;
                ++cmd_context.var_count;
            }
        } else if (argument[0] == '/' || argument[0] == '-') {
            if (cmd_context.option_count < kMaxListEntries)
                cmd_context.options[cmd_context.option_count++] = argument + 1;
        } else if (cmd_context.arg_count < kMaxListEntries) {
            cmd_context.args[cmd_context.arg_count++] = argument;
        }
    }
    return command;
}

} // namespace

int twcmd_run(int argc, char* argv[])
{
    cmd_context = CommandContext{}; // a run in-process starts with nothing of the one before
    kdev_set_debug_level(1);
    if (argc < 2) {
        printUsage();
        return kExitOk;
    }
    const int command = parse_command_line(argc, argv);
    if (command < 0) {
        std::printf("ERROR: unsupported command: %s\n", argv[1]);
        return kExitUsage;
    }
    int status = kExitOk;
    if (const int r = tw_open(&cmd_context.handle, 0); r != 0) {
        std::printf("ERROR: Cannot open tarnwell device\n");
        if (usb::isRemediable(r))
            reportRefusedDevice(r);
        status = kExitUnavailable;
    } else if (cmd_table[command].handler(&cmd_table[command]) != 0) {
        status = kExitIoError;
    }
    // Also closes a device that a failed open left open.
    if (cmd_context.handle)
        (void)tw_close(&cmd_context.handle); // always 0
    return status;
}

#ifndef TWCMD_NO_MAIN // the fuzz target calls twcmd_run() from a main of its own
namespace {

// A program started with one of its standard descriptors closed would give that number to
// the first file it opens, libusb's pipe, and write its text into it. Each closed one is held
// on /dev/null before anything is opened. Whether standard output was closed: its text cannot
// be written then, and the status says so.
bool holdClosedStandardDescriptors()
{
#ifdef _WIN32
    return false; // libusb makes no descriptors of the C library here
#else
    bool outputClosed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        outputClosed = outputClosed || fd == STDOUT_FILENO;
        // The lowest free number: this one, since those below it are open by now.
        (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
    return outputClosed;
#endif
}

} // namespace

int main(int argc, char* argv[])
{
    const bool outputClosed = holdClosedStandardDescriptors();
    const int status = twcmd_run(argc, argv);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || outputClosed)
        return kExitIoError;
    return status;
}
#endif

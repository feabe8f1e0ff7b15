// A small libusb program for measuring the simulated bus's shared library: it writes a
// generated image of SIZE bytes into the first DFU-mode device (29ac:0011) in BLOCK-byte
// DFU_DNLOAD blocks, each followed by DFU_GETSTATUS, ends the image and asks for the status
// that installs it, then prints its own peak resident size. It holds one block at a time, so
// whatever grows with SIZE is the library's.
//
// LD_LIBRARY_PATH=build/usbsim-lib USBSIM_SCENARIO=... sim_download_client SIZE BLOCK
// prints "peak_kib N"; exit status 0 when the device reported dfuMANIFEST at the end.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>

#include <libusb.h>

#include "usb/owners.h"

namespace {

constexpr std::uint8_t kOut = 0x21, kIn = 0xA1, kDnload = 1, kGetStatus = 3;
constexpr std::uint8_t kDnloadIdle = 5, kManifest = 7;
constexpr unsigned kTimeoutMs = 5000;

int fail(const char* what)
{
    std::fprintf(stderr, "sim_download_client: %s\n", what);
    return 1;
}

// The state the device reports, or -1.
int status(libusb_device_handle* handle)
{
    unsigned char reply[6] = {};
    if (libusb_control_transfer(handle, kIn, kGetStatus, 0, 0, reply, 6, kTimeoutMs) != 6)
        return -1;
    return reply[4];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return fail("usage: sim_download_client SIZE BLOCK");
    const std::uint64_t size = std::strtoull(argv[1], nullptr, 10);
    const std::size_t block = std::strtoul(argv[2], nullptr, 10);
    if (block == 0 || block > 0xFFFF)
        return fail("BLOCK must be 1 to 65535");

    libusb_context* raw = nullptr;
    if (libusb_init(&raw) != 0)
        return fail("libusb_init");
    usb::Context context(raw);
    usb::DeviceHandle handle(libusb_open_device_with_vid_pid(raw, 0x29AC, 0x0011));
    if (!handle)
        return fail("no DFU-mode device 29ac:0011");
    if (libusb_claim_interface(handle.get(), 0) != 0)
        return fail("cannot claim interface 0");
    const usb::InterfaceClaim claim(handle.get(), 0);

    std::vector<unsigned char> data(block);
    std::uint16_t number = 0;
    for (std::uint64_t at = 0; at < size; at += block, ++number) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint64_t>(block, size - at));
        for (std::size_t i = 0; i < n; ++i)
            data[i] = static_cast<unsigned char>((at + i) * 7 + (at + i) / 251);
        if (libusb_control_transfer(handle.get(), kOut, kDnload, number, 0, data.data(), n, kTimeoutMs) != n ||
            status(handle.get()) != kDnloadIdle)
            return fail("a block was not taken");
    }
    if (libusb_control_transfer(handle.get(), kOut, kDnload, number, 0, nullptr, 0, kTimeoutMs) != 0 ||
        status(handle.get()) != kManifest)
        return fail("the image was not installed");

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_kib %ld\n", usage.ru_maxrss);
    return 0;
}

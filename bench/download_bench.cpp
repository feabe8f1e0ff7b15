// Prints two figures of the image download:
// - throughput: CVandrelDlg::DownloadImage against the bare loop of DFU_DNLOAD then
//   DFU_GETSTATUS, on the same simulated device that takes every block at once, with a
//   modelled full-speed wire time per control transfer (1 ms plus the bytes at 12 Mbit/s);
//   a 1 MiB image in 1024-byte blocks, the rounds of the two interleaved; the ratio of the
//   two.
// - memory: the peak resident size of a process that downloads a 1 MiB and a 256 MiB image
//   in 4096-byte blocks with no wire time, each in a child process of its own: Vandrel's
//   DownloadImage on the in-process bus, and sim_download_client (a plain libusb program)
//   through the simulated bus's shared library, whose device installs the image to a file.
//
// vandrel_bench                     both figures
// vandrel_bench --peak-memory FILE  (child) one download of FILE; exit status 0 on success

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include "dfu/dfu_requests.h"
#include "discovery/dfu_interfaces.h"
#include "ui/vandrel_dlg.h"
#include "usb/owners.h"
#include "usbsim/bus.h"
#include "usbsim/devices/dfu_device.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kThroughputBlock = 1024;
constexpr int kMemoryBlock = 4096;
constexpr int kRounds = 5;
constexpr std::uint8_t kPort = 1;

void die(const char* what)
{
    std::fprintf(stderr, "vandrel_bench: %s\n", what);
    std::exit(2);
}

// Writes size bytes of a pattern, a MiB at a time.
void writeImage(const std::string& path, std::size_t size)
{
    std::vector<char> chunk(kMiB);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < size; done += chunk.size())
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
    if (!out)
        die("cannot write the image file");
}

// A DFU-mode device on a fresh simulated bus, its interface opened and claimed.
class Rig {
public:
    explicit Rig(bool wireTime)
    {
        usbsim::resetBus();
        usbsim::bus().logLimit = 0;
        device = std::make_shared<usbsim::DfuDevice>(usbsim::DfuDevice::Mode::Dfu);
        device->keepImage = false;
        if (wireTime)
            usbsim::bus().wireTime = usbsim::WireTime::fullSpeed();
        usbsim::bus().plug(device, 1, {kPort});
        if (libusb_init(&m_context) != 0)
            die("libusb_init");
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(m_context, &list);
        m_list.reset(list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < count; ++i) // the bus may list its root hub too
            if (libusb_get_port_number(list[i]) == kPort)
                found = list[i];
        libusb_device_handle* raw = nullptr;
        if (!found || libusb_open(found, &raw) != 0 || libusb_claim_interface(raw, 0) != 0)
            die("cannot open the device");
        m_handle.reset(raw);
        m_claim.emplace(raw, 0);
        dif.bInterfaceNumber = 0;
        dif.usb_device = found;
        dif.usb_handle = raw;
        dialog.emplace();
        dfu_init(5000);
    }
    ~Rig()
    {
        dialog.reset();
        m_claim.reset();
        m_handle.reset();
        m_list.reset();
        libusb_exit(m_context);
    }

    std::shared_ptr<usbsim::DfuDevice> device;
    dfu_interface dif{};
    std::optional<CVandrelDlg> dialog;

private:
    libusb_context* m_context = nullptr;
    usb::DeviceList m_list;
    usb::DeviceHandle m_handle;
    std::optional<usb::InterfaceClaim> m_claim;
};

double secondsOf(const std::function<void()>& run)
{
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fastest round: on a shared machine the others only add the time lost to other work.
double best(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

void throughput(const std::string& directory)
{
    const std::string path = directory + "/throughput.inc";
    writeImage(path, kMiB);
    std::vector<std::uint8_t> image(kMiB);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(image.data()), kMiB);

    Rig rig{true};
    std::vector<double> raw, download;
    for (int round = 0; round < kRounds; ++round) {
        rig.device->setState(usbsim::dfu::dfuIDLE);
        raw.push_back(secondsOf([&] {
            for (std::size_t at = 0, block = 0; at < kMiB; at += kThroughputBlock, ++block) {
                dfu_status status{};
                if (dfu_download(rig.dif.usb_handle, 0, int(block), image.data() + at, kThroughputBlock) !=
                        kThroughputBlock ||
                    dfu_get_status(rig.dif.usb_handle, 0, &status) != 6)
                    die("the bare loop failed");
            }
        }));
        rig.device->setState(usbsim::dfu::dfuIDLE);
        download.push_back(secondsOf([&] {
            if (rig.dialog->DownloadImage(QString::fromStdString(path), rig.dif, kThroughputBlock) != 0)
                die("the download failed");
        }));
    }
    const double rawRate = kMiB / 1024.0 / best(raw);
    const double downloadRate = kMiB / 1024.0 / best(download);
    std::printf("throughput (1 MiB, %d-byte blocks, 1 ms + 12 Mbit/s per transfer, best of %d rounds):\n",
                kThroughputBlock, kRounds);
    std::printf("  bare DNLOAD+GETSTATUS loop  %7.1f KiB/s\n", rawRate);
    std::printf("  DownloadImage               %7.1f KiB/s\n", downloadRate);
    std::printf("  ratio download / bare loop  %7.3f\n", downloadRate / rawRate);
}

// Runs a program in a child process; its peak resident size in KiB.
long childPeakKiB(const std::function<void()>& exec)
{
    std::fflush(stdout); // or the child's copy of the buffer is written again
    const pid_t child = ::fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        exec();
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the download in the child process failed");
    return usage.ru_maxrss;
}

void memory(const std::string& directory)
{
    const std::string small = directory + "/small.inc", large = directory + "/large.inc";
    writeImage(small, kMiB);
    writeImage(large, 256 * kMiB);
    const auto inProcess = [](const std::string& path) {
        return childPeakKiB([&] {
            ::execl("/proc/self/exe", "vandrel_bench", "--peak-memory", path.c_str(), static_cast<char*>(nullptr));
        });
    };
    std::printf("peak memory (%d-byte blocks, no wire time, one process each):\n", kMemoryBlock);
    const auto show = [](const char* what, long smallPeak, long largePeak) {
        std::printf("  %s\n", what);
        std::printf("    1 MiB image               %7.1f MiB\n", smallPeak / 1024.0);
        std::printf("    256 MiB image             %7.1f MiB\n", largePeak / 1024.0);
        std::printf("    ratio 256 MiB / 1 MiB     %7.3f\n", double(largePeak) / double(smallPeak));
    };
    show("DownloadImage, in-process bus", inProcess(small), inProcess(large));

    // The device installs the image to a file, as a scenario's imageFile has it.
    const std::string scenario = directory + "/scenario.json";
    std::ofstream(scenario) << R"({"devices": [{"kind": "dfu", "mode": "dfu", "manifestationTolerant": true,)"
                            << R"( "imageFile": ")" << directory << R"(/installed.bin"}]})";
    const auto shared = [&](std::size_t size) {
        return childPeakKiB([&] {
            ::setenv("LD_LIBRARY_PATH", USBSIM_LIB_DIR, 1);
            ::setenv("USBSIM_SCENARIO", scenario.c_str(), 1);
            const std::string bytes = std::to_string(size), block = std::to_string(kMemoryBlock);
            if (::freopen("/dev/null", "w", stdout) == nullptr) // it prints its own peak
                ::_exit(127);
            ::execl(SIM_DOWNLOAD_CLIENT, "sim_download_client", bytes.c_str(), block.c_str(),
                    static_cast<char*>(nullptr));
        });
    };
    show("sim_download_client, shared-library bus", shared(kMiB), shared(256 * kMiB));
}

int peakMemoryChild(const char* path)
{
    Rig rig{false};
    const int result = rig.dialog->DownloadImage(QString::fromLocal8Bit(path), rig.dif, kMemoryBlock);
    return result == 0 && rig.device->bytesReceived() == std::filesystem::file_size(path) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--peak-memory") == 0)
        return peakMemoryChild(argv[2]);

    std::string directory = (std::filesystem::temp_directory_path() / "vandrel-bench-XXXXXX").string();
    if (!::mkdtemp(directory.data()))
        die("mkdtemp");
    throughput(directory);
    memory(directory);
    std::filesystem::remove_all(directory);
    return 0;
}

// Prints two figures of the image download:
// - throughput: the dialog's image download against the bare loop of DFU_DNLOAD then
//   DFU_GETSTATUS, on the same simulated device that takes every block at once, with a
//   modelled full-speed wire time per control transfer (1 ms plus the bytes at 12 Mbit/s);
//   a 1 MiB image in 1024-byte blocks, the rounds of the three interleaved: the bare loop,
//   the download with the dialog hidden, and with the dialog shown, so that the progress
//   bar is painted as it is on the screen. The ratio of each download to the bare loop,
//   and the download's own time per block beyond the bare loop's.
// - memory: the peak resident size of a process that downloads a 1 MiB and a 256 MiB image
//   in 4096-byte blocks with no wire time, each in a child process of its own: Vandrel's
//   DownloadImage on the in-process bus, and sim_download_client (a plain libusb program)
//   through the simulated bus's shared library, whose device installs the image to a file.
//
// vandrel_bench                     both figures
// vandrel_bench --throughput        the throughput alone
// vandrel_bench --instructions      one bare loop and one download with the dialog shown,
//                                   1 MiB in 1024-byte blocks, no wire time: for callgrind
//                                   (bench/instructions_bench.sh reads the counts)
// vandrel_bench --peak-memory FILE  (child) one download of FILE; exit status 0 on success
//
// The window goes where a user's would, to an X server: the display's, or else an Xvfb that the
// bench starts for itself; offscreen (which never pays an X server's cost) only when there is
// neither, or when QT_QPA_PLATFORM names a platform. It prints which.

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

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QWindow>

#include "dfu/dfu_requests.h"
#include "discovery/dfu_interfaces.h"
#include "qt/qt_window.h"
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
    std::optional<QtWindow> dialog;

private:
    libusb_context* m_context = nullptr;
    usb::DeviceList m_list;
    usb::DeviceHandle m_handle;
    std::optional<usb::InterfaceClaim> m_claim;
};

// What the bench asks of the dialog, kept here so that a change of the dialog's interface
// touches only these lines. Never inlined, so that bench/instructions_bench.sh finds it by name.
[[gnu::noinline]] int downloadThroughDialog(QtWindow& dialog, const std::string& path, const dfu_interface& dif,
                                            int transferSize)
{
    return dialog.Dlg().DownloadImage(path, dif, transferSize);
}

void showDialog(QtWindow& dialog)
{
    dialog.show();
    for (int i = 0; i < 2000 && !(dialog.windowHandle() && dialog.windowHandle()->isExposed()); ++i) {
        QCoreApplication::processEvents();
        ::usleep(1000);
    }
    if (!dialog.windowHandle() || !dialog.windowHandle()->isExposed())
        die("the dialog was never shown");
    QCoreApplication::processEvents(); // its first paint, before anything is timed
}

// Counts the paints of a widget, to show that a shown dialog's bar is really drawn.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QObject* watched) { watched->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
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

// DFU_DNLOAD then DFU_GETSTATUS for each block and nothing else: the most the device and
// the wire allow. Never inlined, for the same reason.
[[gnu::noinline]] void bareLoop(const dfu_interface& dif, const std::vector<std::uint8_t>& image, int transferSize)
{
    for (std::size_t at = 0, block = 0; at < image.size(); at += std::size_t(transferSize), ++block) {
        const int length = int(std::min(image.size() - at, std::size_t(transferSize)));
        dfu_status status{};
        if (dfu_download(dif.usb_handle, 0, int(block), image.data() + at, std::uint16_t(length)) != length ||
            dfu_get_status(dif.usb_handle, 0, &status) != 6)
            die("the bare loop failed");
    }
}

std::vector<std::uint8_t> readImage(const std::string& path, std::size_t size)
{
    std::vector<std::uint8_t> image(size);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(image.data()), std::streamsize(size));
    return image;
}

void throughput(const std::string& directory)
{
    const std::string path = directory + "/throughput.inc";
    writeImage(path, kMiB);
    const std::vector<std::uint8_t> image = readImage(path, kMiB);

    Rig rig{true};
    QWidget* const bar = rig.dialog->findChild<QWidget*>(QStringLiteral("progress"));
    if (!bar)
        die("the dialog has no progress bar");
    PaintCounter barPaints{bar};
    std::vector<double> raw, hidden, shown;
    int shownPaints = 0;
    for (int round = 0; round < kRounds; ++round) {
        rig.device->setState(usbsim::dfu::dfuIDLE);
        raw.push_back(secondsOf([&] { bareLoop(rig.dif, image, kThroughputBlock); }));
        rig.device->setState(usbsim::dfu::dfuIDLE);
        hidden.push_back(secondsOf([&] {
            if (downloadThroughDialog(*rig.dialog, path, rig.dif, kThroughputBlock) != 0)
                die("the download failed");
        }));
        showDialog(*rig.dialog);
        rig.device->setState(usbsim::dfu::dfuIDLE);
        const int paintsBefore = barPaints.paints;
        shown.push_back(secondsOf([&] {
            if (downloadThroughDialog(*rig.dialog, path, rig.dif, kThroughputBlock) != 0)
                die("the download failed");
        }));
        shownPaints = barPaints.paints - paintsBefore;
        rig.dialog->hide();
    }
    const auto rate = [](double seconds) { return kMiB / 1024.0 / seconds; };
    const double rawRate = rate(best(raw));
    std::printf("throughput (1 MiB, %d-byte blocks, 1 ms + 12 Mbit/s per transfer, best of %d rounds):\n",
                kThroughputBlock, kRounds);
    std::printf("  bare DNLOAD+GETSTATUS loop     %7.1f KiB/s\n", rawRate);
    std::printf("  download, dialog hidden        %7.1f KiB/s  ratio %5.3f\n", rate(best(hidden)),
                rate(best(hidden)) / rawRate);
    std::printf("  download, dialog shown         %7.1f KiB/s  ratio %5.3f  (bar painted %d times for %zu blocks)\n",
                rate(best(shown)), rate(best(shown)) / rawRate, shownPaints, kMiB / kThroughputBlock);
    const double blocks = double(kMiB / kThroughputBlock);
    std::printf("  the download's own time per block beyond the bare loop's (best against best):\n");
    std::printf("    dialog hidden %6.1f us, dialog shown %6.1f us\n", (best(hidden) - best(raw)) / blocks * 1e6,
                (best(shown) - best(raw)) / blocks * 1e6);
}

// One bare loop and one download with the dialog shown, without wire time, for an
// instruction count of each (callgrind, see bench/instructions_bench.sh).
void instructions(const std::string& directory)
{
    const std::string path = directory + "/instructions.inc";
    writeImage(path, kMiB);
    const std::vector<std::uint8_t> image = readImage(path, kMiB);
    Rig rig{false};
    showDialog(*rig.dialog);
    rig.device->setState(usbsim::dfu::dfuIDLE);
    bareLoop(rig.dif, image, kThroughputBlock);
    rig.device->setState(usbsim::dfu::dfuIDLE);
    if (downloadThroughDialog(*rig.dialog, path, rig.dif, kThroughputBlock) != 0)
        die("the download failed");
    std::printf("blocks %zu\n", kMiB / kThroughputBlock);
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
    struct rusage usage {};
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
    const int result = downloadThroughDialog(*rig.dialog, path, rig.dif, kMemoryBlock);
    return result == 0 && rig.device->bytesReceived() == std::filesystem::file_size(path) ? 0 : 1;
}

// An X server of the bench's own, ended with it.
class OwnXServer {
public:
    // Starts Xvfb (when it is on the PATH) and points DISPLAY at it; false when it cannot.
    bool start()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) // its notes on displays it tried
                ::dup2(null, STDERR_FILENO);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (m_pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (m_pid <= 0 || number.empty())
            return false;
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display.c_str(), 1);
        return true;
    }
    ~OwnXServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

} // namespace

int main(int argc, char** argv)
{
    const bool child = argc == 3 && std::strcmp(argv[1], "--peak-memory") == 0;
    OwnXServer ownServer;
    std::string platform;
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        platform = qgetenv("QT_QPA_PLATFORM").toStdString() + " (QT_QPA_PLATFORM)";
    } else if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        platform = "the X server on " + qgetenv("DISPLAY").toStdString();
    } else if (!child && ownServer.start()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        platform = "an Xvfb of the bench's own on " + ownServer.display();
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        platform = "offscreen (no X server at hand: the X server's cost is not paid)";
    }
    QApplication app(argc, argv);
    if (child)
        return peakMemoryChild(argv[2]);
    std::printf("window system: %s\n", platform.c_str());

    std::string directory = (std::filesystem::temp_directory_path() / "vandrel-bench-XXXXXX").string();
    if (!::mkdtemp(directory.data()))
        die("mkdtemp");
    if (argc == 2 && std::strcmp(argv[1], "--instructions") == 0) {
        instructions(directory);
    } else {
        throughput(directory);
        if (argc == 1)
            memory(directory);
    }
    std::filesystem::remove_all(directory);
    return 0;
}

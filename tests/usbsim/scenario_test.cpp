/*
 * Tests the JSON scenarios that describe simulated USB devices, from loading a file to what the
 * described devices then do. Each test writes its JSON into a temporary directory, loads it with
 * loadScenario and inspects the resulting devices and settings. Requests go straight to a device
 * through send(), without a libusb handle, and plugScenario puts the devices on the bus where
 * presence or timing matters. The DFU tests also follow the files a device reads and writes. A
 * long table of unusable scenarios pins down the error messages.
 */
#include "usbsim/scenarios/scenario.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "test_files.h"
#include "usbsim/devices/dfu_device.h"
#include "usbsim/devices/tarnwell_device.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a bus from BusTest and a directory of its own for the scenario and the files its
// devices produce.
class ScenarioTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        m_dir = makeTestDirectory("usbsim-scenario");
    }
    // Undoes SetUp in reverse: the directory goes first, then the base fixture.
    void TearDown() override
    {
        fs::remove_all(m_dir);
        BusTest::TearDown();
    }

    // Always uses the same file name, so a second call replaces the first scenario. The temporary
    // stream closes at the end of its statement, which puts the text on disk before the path is
    // returned for loading.
    std::string write(const std::string& json)
    {
        const auto path = (m_dir / "scenario.json").string();
        std::ofstream(path) << json;
        return path;
    }

    fs::path m_dir;
};

// Calls the device's control handler directly with wIndex 0. length is the wLength of the request
// and is not derived from out, so a caller sending data has to keep the two in step.
usbsim::Reply send(usbsim::Device& device, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                   std::uint16_t length, const std::vector<std::uint8_t>& out = {})
{
    return device.control({requestType, request, value, 0, length}, out);
}

TEST_F(ScenarioTest, ShippedScenariosLoad)
{
    // Counted so that an empty or wrong directory fails the test instead of passing with nothing
    // checked.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(USBSIM_SCENARIO_DIR)) {
        if (entry.path().extension() != ".json")
            continue;
        const TableRow tableRow(entry.path().string());
        EXPECT_FALSE(usbsim::loadScenario(entry.path().string()).devices.empty());
        ++files;
    }
    EXPECT_GE(files, 2);
}

TEST_F(ScenarioTest, ReadsDevicesSettingsAndPlugsThemInOrder)
{
    // Mixes the accepted notations on purpose: numbers as JSON integers or "0x" strings, bytes as
    // hexadecimal text or arrays, and a fault as a libusb name or its number.
    const auto scenario = usbsim::loadScenario(write(R"({
        "realTimeouts": false,
        "configureDelayMs": 5,
        "devices": [
          {"kind": "generic", "deviceDescriptor": "12 01 00 02 00 00 00 40 6d 04 1c c3 00 01 01 00 00 01",
           "strings": {"1": "Grüße 🙂"}, "languages": [1031],
           "requests": [{"bmRequestType": "0xC0", "bRequest": 1, "answer": "data", "data": [1, 2, 3]},
                        {"bmRequestType": "0xC0", "bRequest": 2, "wValue": 7, "answer": "stall"}]},
          {"kind": "tarnwell", "bus": 2, "ports": [1, 4], "version": [9, 8, 7, 6, 5, 4, 3, 2, 1],
           "replyLength": 3, "faults": {"claim": "LIBUSB_ERROR_BUSY", "open": -3}},
          {"kind": "dfu", "mode": "dfu", "transferSize": "0x40", "busyPolls": 2, "detachReenumerates": false}
        ]})"));
    EXPECT_FALSE(scenario.realTimeouts);
    EXPECT_EQ(std::chrono::milliseconds(5), scenario.configureDelay);
    ASSERT_EQ(3u, scenario.devices.size());

    const auto& generic = *scenario.devices[0].device;
    // This entry names neither bus nor ports, so it gets bus 1 and a port equal to its place in
    // the list, 1.
    EXPECT_EQ(1, scenario.devices[0].bus);
    EXPECT_EQ(std::vector<std::uint8_t>{1}, scenario.devices[0].ports);
    // Descriptor fields are little-endian: bytes 10 and 11 are 1c and c3, which give 0xC31C.
    EXPECT_EQ(0xC31C, generic.deviceDescriptor[10] | generic.deviceDescriptor[11] << 8);
    // The file is UTF-8 and the device's strings are UTF-16, so the emoji, being above U+FFFF, has
    // to become a surrogate pair.
    EXPECT_EQ(u"Grüße \U0001F642", generic.strings.at(1));
    EXPECT_EQ(std::vector<std::uint16_t>{1031}, generic.languages);
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), send(*scenario.devices[0].device, 0xC0, 1, 0, 64).in);
    EXPECT_EQ(usbsim::Reply::Kind::Stall, send(*scenario.devices[0].device, 0xC0, 2, 7, 64).kind);

    auto tarnwell = std::dynamic_pointer_cast<usbsim::TarnwellDevice>(scenario.devices[1].device);
    ASSERT_NE(nullptr, tarnwell);
    EXPECT_EQ(2, scenario.devices[1].bus);
    EXPECT_EQ((std::vector<std::uint8_t>{1, 4}), scenario.devices[1].ports);
    EXPECT_EQ(LIBUSB_ERROR_BUSY, scenario.devices[1].faults.claim);
    // The scenario gave the number -3, which is LIBUSB_ERROR_ACCESS.
    EXPECT_EQ(LIBUSB_ERROR_ACCESS, scenario.devices[1].faults.open);
    // Nine bytes are asked for, but replyLength 3 cuts the version to its first three.
    EXPECT_EQ((std::vector<std::uint8_t>{9, 8, 7}), send(*tarnwell, 0xC0, 0x80, 0, 9).in);

    auto dfu = std::dynamic_pointer_cast<usbsim::DfuDevice>(scenario.devices[2].device);
    ASSERT_NE(nullptr, dfu);
    EXPECT_EQ(usbsim::DfuDevice::Mode::Dfu, dfu->mode());
    EXPECT_EQ(2, dfu->busyPolls);
    EXPECT_FALSE(dfu->detachReenumerates);
    // The default port counts from the entry's position in the whole list, so the third device
    // gets port 3 although the second sits on another bus.
    EXPECT_EQ(std::vector<std::uint8_t>{3}, scenario.devices[2].ports);

    usbsim::plugScenario(bus(), scenario);
    EXPECT_FALSE(bus().realTimeouts);
    std::vector<std::string> plugged; // in plug order, with the root hubs and the hub at 2-1
    for (const auto& attachment : bus().attachments())
        plugged.push_back(attachment->name());
    // Ports [1, 4] on bus 2 lead through a hub at 2-1, which is added to the bus although the
    // scenario does not list it.
    EXPECT_EQ((std::vector<std::string>{"1-", "1-1", "2-", "2-1", "2-1.4", "1-3"}), plugged);
    // The faults from the file are now registered on the bus for this very device object.
    EXPECT_EQ(LIBUSB_ERROR_BUSY, bus().faults(*tarnwell).claim);
}

TEST_F(ScenarioTest, DfuDeviceWritesEachInstalledImageAndAJournalOfItsRequests)
{
    const auto image = m_dir / "installed.bin";
    const auto journal = m_dir / "journal.txt";
    // The paths are spliced into the JSON text as they are, without escaping, which works as long
    // as they contain no quotes or backslashes.
    const auto scenario =
        usbsim::loadScenario(write(R"({"devices": [{"kind": "dfu", "mode": "dfu",
        "manifestationTolerant": true, "imageFile": ")" +
                                   image.string() + R"(", "journalFile": ")" + journal.string() + R"("}]})"));
    auto& device = *scenario.devices[0].device;
    // Class requests to an interface: 0x21 from host to device, 0xA1 from device to host.
    constexpr std::uint8_t kOut = 0x21, kIn = 0xA1;
    // Sends one image: each block followed by the status request that acknowledges it, then an
    // empty DNLOAD with the next number. number++ advances once per block, so two blocks use 0 and
    // 1 and the end request uses 2. The image file must not exist on entry, or the check before
    // the last status request fails.
    const auto download = [&](const std::vector<std::vector<std::uint8_t>>& blocks) {
        std::uint16_t number = 0;
        for (const auto& block : blocks) {
            send(device, kOut, usbsim::dfu::DNLOAD, number++, static_cast<std::uint16_t>(block.size()), block);
            send(device, kIn, usbsim::dfu::GETSTATUS, 0, 6);
        }
        send(device, kOut, usbsim::dfu::DNLOAD, number, 0);
        EXPECT_FALSE(fs::exists(image)); // installed on the status request that follows
        send(device, kIn, usbsim::dfu::GETSTATUS, 0, 6);
    };

    download({{1, 2, 3}, {4, 5}});
    EXPECT_EQ(std::string("\x01\x02\x03\x04\x05"), readFile(image));
    send(device, kIn, usbsim::dfu::GETSTATUS, 0, 6); // back to dfuIDLE
    // Clears the way for the next download, whose check would otherwise find the first image still
    // in place.
    fs::remove(image);
    download({{9}});
    EXPECT_EQ(std::string("\x09"), readFile(image)); // the second image alone

    std::istringstream lines(readFile(journal));
    std::vector<std::string> first;
    // The size is tested before getline, so reading stops after nine lines. That covers the first
    // image and the start of the second; later lines are not compared.
    for (std::string line; first.size() < 9 && std::getline(lines, line);)
        first.push_back(line);
    // A request line holds the request name, wValue and wLength, then the kind of reply and the
    // state the device is left in. GETSTATUS also gives the state it reported, and the two can
    // differ: dfuMANIFEST is reported while the device already stands in dfuMANIFEST-SYNC.
    // MANIFEST 5, the size of the image, comes before that line because installation happens while
    // the status request is being answered.
    EXPECT_EQ((std::vector<std::string>{
                  "DNLOAD 0 3 -> ack dfuDNLOAD-SYNC",
                  "GETSTATUS 0 6 -> data reported dfuDNLOAD-IDLE dfuDNLOAD-IDLE",
                  "DNLOAD 1 2 -> ack dfuDNLOAD-SYNC",
                  "GETSTATUS 0 6 -> data reported dfuDNLOAD-IDLE dfuDNLOAD-IDLE",
                  "DNLOAD 2 0 -> ack dfuMANIFEST-SYNC",
                  "MANIFEST 5",
                  "GETSTATUS 0 6 -> data reported dfuMANIFEST dfuMANIFEST-SYNC",
                  "GETSTATUS 0 6 -> data reported dfuIDLE dfuIDLE",
                  "DNLOAD 0 1 -> ack dfuDNLOAD-SYNC",
              }),
              first);
}

// The firmware a DFU device holds comes from a file, and its descriptor says bitCanUpload and
// bitWillDetach unless the scenario says it cannot upload or does not detach by itself; its
// DFU interface carries the name given for each mode.
TEST_F(ScenarioTest, DfuDeviceHoldsAFileAndNamesItsInterface)
{
    const auto held = m_dir / "held.bin";
    std::ofstream(held, std::ios::binary) << "\x01\x02\x03";
    const auto scenario = usbsim::loadScenario(write(R"({"devices": [
        {"kind": "dfu", "mode": "dfu", "firmwareFile": ")" +
                                                     held.string() + R"(",
         "runtimeInterfaceName": "DFU Runtime", "dfuInterfaceName": "Internal Flash"},
        {"kind": "dfu", "canUpload": false, "detachReenumerates": false}]})"));
    auto& holding = dynamic_cast<usbsim::DfuDevice&>(*scenario.devices[0].device);
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), holding.firmware);
    // Offsets into the configuration bytes in DFU mode. The configuration and interface
    // descriptors take 9 bytes each, so iInterface, byte 8 of the interface, is at 17, and the
    // attributes, byte 2 of the functional descriptor, are at 20.
    constexpr std::size_t kInterfaceString = 9 + 8, kAttributes = 9 + 9 + 2;
    // Looks up the name the interface points to and gives an empty string when the index has no
    // entry, so a missing name fails the comparison instead of throwing.
    auto strings = [](usbsim::DfuDevice& device) {
        const std::uint8_t index = device.configurations[0][kInterfaceString];
        const auto it = device.strings.find(index);
        return it == device.strings.end() ? std::u16string() : it->second;
    };
    EXPECT_EQ(u"Internal Flash", strings(holding));
    EXPECT_NE(0, holding.configurations[0][kAttributes] & usbsim::dfu::bitCanUpload);
    // Changing the mode changes the descriptors, so everything read from configurations[0] after
    // this line describes the runtime layout.
    holding.setMode(usbsim::DfuDevice::Mode::Runtime);
    // In runtime mode a 9-byte interface descriptor comes before the DFU one and shifts both
    // offsets: iInterface to 26 and the attributes to 29.
    const std::size_t runtimeDfu = 9; // after interface 0 of the application
    EXPECT_EQ(u"DFU Runtime", holding.strings.at(holding.configurations[0][runtimeDfu + kInterfaceString]));

    auto& silent = dynamic_cast<usbsim::DfuDevice&>(*scenario.devices[1].device);
    // The second entry gives no mode and so starts in runtime, where the attributes are at 9 + 9 +
    // 9 + 2 = 29. Both bits must be clear, one for each setting the scenario turned off.
    EXPECT_EQ(0, silent.configurations[0][9 + 9 + 9 + 2] & (usbsim::dfu::bitCanUpload | usbsim::dfu::bitWillDetach));
    EXPECT_FALSE(silent.detachReenumerates);
    // The first device is in runtime mode by now, and since its scenario leaves detachReenumerates
    // alone, the bit is set.
    EXPECT_NE(0, holding.configurations[0][runtimeDfu + kAttributes] & usbsim::dfu::bitWillDetach);
    // Offset 26 is iInterface again; index 0 means that the interface has no string.
    EXPECT_EQ(0, silent.configurations[0][9 + 9 + 8]); // no name
}

// What the shared library does with a device's images (it keeps none in memory): an image
// goes to a file as it arrives, imageFile appears only when the device installs it, a cut
// one is never installed, and DFU_UPLOAD reads back what was installed, with imageFile or
// without.
TEST_F(ScenarioTest, DfuDeviceKeepingNoImageInMemoryInstallsFromAFile)
{
    const auto image = m_dir / "installed.bin";
    for (const bool withImageFile : {true, false}) {
        const TableRow tableRow(withImageFile ? "with imageFile" : "without imageFile");
        // The first pass leaves an installed image behind, which would break the second pass's
        // check that none exists yet.
        fs::remove(image);
        const std::string file = withImageFile ? R"(, "imageFile": ")" + image.string() + R"(")" : "";
        const auto scenario = usbsim::loadScenario(
            write(R"({"devices": [{"kind": "dfu", "mode": "dfu", "manifestationTolerant": true)" + file + "}]}"));
        auto& device = dynamic_cast<usbsim::DfuDevice&>(*scenario.devices[0].device);
        // Set before the first request, so that no block of an image is ever collected in memory.
        device.keepImage = false;
        // Lists the directory in a form that can be compared. Names are cut to 22 characters, the
        // length of "installed.bin.partial-", which drops whatever follows that prefix and leaves
        // the shorter names whole. Sorting is needed because directory_iterator promises no order.
        const auto files = [&] {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(m_dir))
                names.push_back(entry.path().filename().string().substr(0, 22));
            std::sort(names.begin(), names.end());
            return names;
        };
        constexpr std::uint8_t kOut = 0x21, kIn = 0xA1;
        send(device, kOut, usbsim::dfu::DNLOAD, 0, 3, {1, 2, 3});
        send(device, kIn, usbsim::dfu::GETSTATUS, 0, 6);
        if (withImageFile) {
            // The arriving bytes sit in a partial file beside the target, and the target's own
            // name is not there yet.
            EXPECT_EQ((std::vector<std::string>{"installed.bin.partial-", "scenario.json"}), files());
        }
        send(device, kOut, usbsim::dfu::ABORT, 0, 0); // a cut image
        // Block 0 carries 7 and 8, block 1 carries 9 and 10. They differ from the 1, 2, 3 of the
        // aborted image, so anything left over from it would show.
        for (std::uint16_t block = 0; block < 2; ++block) {
            send(device, kOut, usbsim::dfu::DNLOAD, block, 2,
                 {std::uint8_t(7 + 2 * block), std::uint8_t(8 + 2 * block)});
            send(device, kIn, usbsim::dfu::GETSTATUS, 0, 6);
        }
        send(device, kOut, usbsim::dfu::DNLOAD, 2, 0);
        EXPECT_FALSE(fs::exists(image));
        send(device, kIn, usbsim::dfu::GETSTATUS, 0, 6); // installs
        send(device, kIn, usbsim::dfu::GETSTATUS, 0, 6); // back to dfuIDLE
        // The image was installed, yet the in-memory copy stays empty, so the upload below cannot
        // be served from it.
        EXPECT_TRUE(device.image().empty());
        if (withImageFile) {
            EXPECT_EQ(std::string("\x07\x08\x09\x0a"), readFile(image));
            // No partial file is left, neither from the aborted image nor from the installed one.
            EXPECT_EQ((std::vector<std::string>{"installed.bin", "scenario.json"}), files());
        } else {
            EXPECT_EQ(std::vector<std::string>{"scenario.json"}, files());
        }
        // Four installed bytes read in blocks of three give 7, 8, 9 and then a short block with
        // 10.
        EXPECT_EQ((std::vector<std::uint8_t>{7, 8, 9}), send(device, kIn, usbsim::dfu::UPLOAD, 0, 3).in);
        EXPECT_EQ((std::vector<std::uint8_t>{10}), send(device, kIn, usbsim::dfu::UPLOAD, 1, 3).in);
        EXPECT_EQ(usbsim::dfu::dfuIDLE, device.state()); // the short block ended the upload
    }
}

// Devices that leave after a request or at a time, one that arrives later and the next unit
// that takes its place as it leaves, and the wire time, all put on the bus by plugScenario.
TEST_F(ScenarioTest, DevicesComeAndGoOnSchedule)
{
    // The second entry gives no ports and gets port 2 from its position, the same as the third.
    // They may share it because one leaves at 400 ms, just when the other arrives.
    const auto scenario = usbsim::loadScenario(write(R"({"wireTime": "high-speed", "devices": [
        {"kind": "dfu", "mode": "dfu", "leaveAfter": {"bmRequestType": "0x21", "bRequest": 1, "count": 2}},
        {"kind": "tarnwell", "arriveAtMs": 30, "leaveAtMs": 400},
        {"kind": "tarnwell", "ports": [2], "arriveAtMs": 400}]})"));
    EXPECT_EQ(std::chrono::milliseconds(30), scenario.devices[1].arriveAt);
    // Taken before plugging, so the time measured from here cannot be shorter than the time since
    // the devices were scheduled. The lower bounds below therefore hold on a slow machine too.
    const auto start = usbsim::Clock::now();
    usbsim::plugScenario(bus(), scenario);
    EXPECT_EQ(std::chrono::microseconds(125), bus().wireTime.perTransfer);
    EXPECT_EQ(480'000'000u, bus().wireTime.bitsPerSecond);
    // Compares addresses, since the two tarnwell devices could not be told apart by kind or port.
    const auto present = [&](const usbsim::Device& device) {
        return std::any_of(bus().attachments().begin(), bus().attachments().end(),
                           [&](const auto& a) { return a->device.get() == &device; });
    };
    auto& dfu = *scenario.devices[0].device;
    auto& late = *scenario.devices[1].device;
    EXPECT_FALSE(present(late));
    // First of the two DNLOAD requests that leaveAfter counts. The GETSTATUS after it has another
    // request type and number and does not count, so the device is still there.
    send(dfu, 0x21, usbsim::dfu::DNLOAD, 0, 1, {1});
    send(dfu, 0xA1, usbsim::dfu::GETSTATUS, 0, 6);
    EXPECT_TRUE(present(dfu));
    EXPECT_EQ(usbsim::Reply::Kind::Data, send(dfu, 0x21, usbsim::dfu::DNLOAD, 1, 1, {2}).kind); // answered, then gone
    EXPECT_FALSE(present(dfu));

    // tick() lets the bus act on its schedule, so it is called on every poll and the loop ends
    // once the device has arrived.
    EXPECT_TRUE(waitFor([&] {
        bus().tick();
        return present(late);
    }));
    EXPECT_GE(usbsim::Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_TRUE(waitFor([&] {
        bus().tick();
        return !present(late);
    }));
    EXPECT_GE(usbsim::Clock::now() - start, std::chrono::milliseconds(400));
    auto& next = *scenario.devices[2].device;
    // Checked without another tick: the departure and the successor's arrival, both due at 400 ms,
    // must happen in the same one.
    EXPECT_TRUE(present(next));
    // Exactly one attachment on port 2 shows that the successor took the place and does not sit
    // beside the old device.
    EXPECT_EQ(1u, std::count_if(bus().attachments().begin(), bus().attachments().end(),
                                [](const auto& a) { return a->ports == std::vector<std::uint8_t>{2}; }));
}

TEST_F(ScenarioTest, UnusableFilesAreRejectedWithFileAndReason)
{
    // reason is only the beginning of the expected message, so a row can leave out its variable or
    // lengthy end.
    struct Row {
        const char* json;
        const char* reason;
    };
    // Several rows sit just past a limit: "0x10000" is 65536 where 65535 is the most, replyLength
    // 10 exceeds the 9 version bytes, and arriving at 499 ms overlaps by one a device that leaves
    // at 500. Messages start with the path to the offending value, with array positions counted
    // from 0.
    const Row rows[] = {
        {"", "parse error at line 1, column 1"},
        {R"({"devices": [}")", "parse error at line 1"},
        {"[]", "top level: expected an object, got []"},
        {R"({"device": []})", "top level: unknown key \"device\""},
        {R"({"devices": {}})", "devices: expected an array, got {}"},
        {R"({"devices": [{"idVendor": 1}]})", "devices[0]: needs a \"kind\""},
        {R"({"devices": [{"kind": "hub"}]})",
         "devices[0].kind: expected \"tarnwell\", \"dfu\" or \"generic\", got \"hub\""},
        {R"({"devices": [{"kind": "tarnwell", "imageFile": "x"}]})", "devices[0]: unknown key \"imageFile\""},
        {R"({"devices": [{"kind": "tarnwell", "version": "01 02"}]})", "devices[0].version: expected 9 bytes, got 2"},
        {R"({"devices": [{"kind": "tarnwell", "version": "0g"}]})", "devices[0].version: expected hexadecimal pairs"},
        {R"({"devices": [{"kind": "tarnwell", "replyLength": 10}]})",
         "devices[0].replyLength: expected an integer from 0 to 9, got 10"},
        {R"({"devices": [{"kind": "tarnwell", "idVendor": "0x10000"}]})",
         "devices[0].idVendor: expected an integer from 0 to 65535, got \"0x10000\""},
        {R"({"devices": [{"kind": "tarnwell", "versionAnswer": "late"}]})", "devices[0].versionAnswer: expected"},
        {R"({"devices": [{"kind": "tarnwell", "faults": {"claim": "BUSY"}}]})",
         "devices[0].faults.claim: expected a libusb error code"},
        {R"({"devices": [{"kind": "tarnwell", "faults": {"claim": -50}}]})",
         "devices[0].faults.claim: expected a libusb error code"},
        {R"({"devices": [{"kind": "tarnwell", "ports": []}]})", "devices[0].ports: expected an array of 1 to 7"},
        {R"({"devices": [{"kind": "tarnwell"}, {"kind": "tarnwell", "ports": [1]}]})",
         "devices[1]: another device sits on bus 1 at the same ports at the same time"},
        {R"({"devices": [{"kind": "tarnwell", "leaveAtMs": 500}, {"kind": "tarnwell", "ports": [1], "arriveAtMs": 499}]})",
         "devices[1]: another device sits on bus 1 at the same ports at the same time"},
        {R"({"devices": [{"kind": "tarnwell", "leaveAtMs": 0}, {"kind": "tarnwell", "ports": [1]}]})",
         "devices[1]: another device sits on bus 1 at the same ports at the same time"},
        {R"({"devices": [{"kind": "dfu", "mode": "boot"}]})", "devices[0].mode: expected \"runtime\" or \"dfu\""},
        {R"({"devices": [{"kind": "dfu", "canUpload": 1}]})", "devices[0].canUpload: expected true or false"},
        {R"({"devices": [{"kind": "dfu", "firmwareFile": "/nonexistent/held.bin"}]})",
         "devices[0].firmwareFile: cannot open /nonexistent/held.bin: No such file or directory"},
        {R"({"devices": [{"kind": "generic", "deviceDescriptor": "12 01", "idVendor": 1}]})",
         "devices[0]: \"idVendor\" and \"deviceDescriptor\" both give"},
        {R"({"devices": [{"kind": "generic", "strings": {"0": "x"}}]})",
         "devices[0].strings: expected an integer from 1 to 255, got \"0\""},
        {R"({"devices": [{"kind": "generic", "requests": [{"bRequest": 1}]}]})",
         "devices[0].requests[0]: needs \"bmRequestType\" and \"bRequest\""},
        {R"({"wireTime": "low-speed"})", "wireTime: expected \"full-speed\", \"high-speed\" or an object"},
        {R"({"wireTime": {"perTransferUs": 1000}})", "wireTime: needs \"perTransferUs\" and \"bitsPerSecond\""},
        {R"({"wireTime": {"perTransferUs": 1000, "bitsPerSecond": 0}})",
         "wireTime.bitsPerSecond: expected an integer from 1 to"},
        {R"({"wireTime": {"perTransferUs": 1, "bitsPerSecond": 1, "speed": 1}})", "wireTime: unknown key \"speed\""},
        {R"({"devices": [{"kind": "tarnwell", "arriveAtMs": 50, "leaveAtMs": 50}]})",
         "devices[0].leaveAtMs: the device leaves before it arrives"},
        {R"({"devices": [{"kind": "tarnwell", "leaveAtMs": -1}]})", "devices[0].leaveAtMs: expected an integer from 0"},
        {R"({"devices": [{"kind": "dfu", "leaveAfter": {"bRequest": 1}}]})",
         "devices[0].leaveAfter: needs \"bmRequestType\" and \"bRequest\""},
        {R"({"devices": [{"kind": "dfu", "leaveAfter": {"bmRequestType": 33, "bRequest": 1, "count": 0}}]})",
         "devices[0].leaveAfter.count: expected an integer from 1 to"},
        {R"({"devices": [{"kind": "dfu", "leaveAfter": {"bmRequestType": 33, "bRequest": 1, "after": 2}}]})",
         "devices[0].leaveAfter: unknown key \"after\""},
    };
    for (const auto& row : rows) {
        const TableRow tableRow(row.json);
        const auto path = write(row.json);
        try {
            usbsim::loadScenario(path);
            // Reached only if loadScenario did not throw, that is, if it took a scenario it should
            // refuse. An exception of another type is not caught here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const usbsim::ScenarioError& e) {
            EXPECT_EQ(path, e.file);
            // find() returns 0 only when the reason starts with the expected text; a match further
            // along or none at all fails, and the full reason is then printed.
            EXPECT_EQ(0u, e.reason.find(row.reason)) << e.reason;
            // what() has to be the file and the reason joined by a colon and a space, so whoever
            // prints it alone still names the file.
            EXPECT_EQ(path + ": " + e.reason, e.what());
        }
    }
}

TEST_F(ScenarioTest, MissingFileIsRejected)
{
    const auto path = (m_dir / "missing.json").string();
    // The inner handler checks the message and then rethrows, so that EXPECT_THROW still sees the
    // exception and can check its type.
    EXPECT_THROW(
        {
            try {
                usbsim::loadScenario(path);
            } catch (const usbsim::ScenarioError& e) {
                EXPECT_EQ(path + ": cannot open: No such file or directory", std::string(e.what()));
                throw;
            }
        },
        usbsim::ScenarioError);
    // The directory itself exists but is no readable scenario, and it must be refused with the
    // same exception type.
    EXPECT_THROW(usbsim::loadScenario(m_dir.string()), usbsim::ScenarioError);
}

} // namespace

// The road that vm-dialog-driver goes in the guest, gone here on the simulated bus with the
// same code and the same device file, so that the in-process stand-in is held to the account
// the real stack gives (tests/vm/scenarios/vandrel_update.json).

#include "dialog_driver.h"

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/qt/window_fixture.h"
#include "usbsim/devices/dfu_device.h"
#include "usbsim/scenarios/scenario.h"

namespace {

using ::testing::HasSubstr;

class DialogDriverTest : public window_test::WindowTest {
protected:
    // Plugs the devices of one of the guest scenarios' device files.
    std::vector<usbsim::ScenarioDevice> PlugDevices(const std::string& file)
    {
        const auto scenario = usbsim::loadScenario(std::string(VM_SCENARIO_DIR) + "/devices/" + file);
        usbsim::plugScenario(bus(), scenario);
        return scenario.devices;
    }

    std::vector<std::uint8_t> WriteImage(std::size_t size)
    {
        std::vector<std::uint8_t> bytes(size);
        std::mt19937 random(11);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        std::ofstream(imagePath().toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    QString imagePath() const { return m_dir.filePath("image.bin"); }

    std::string account;

private:
    QTemporaryDir m_dir;
};

TEST_F(DialogDriverTest, UpdateGoesAsInTheGuest)
{
    const auto devices = PlugDevices("dfu_devices_for_vandrel.json");
    const auto image = WriteImage(50000);
    makeWindow();
    DialogDriver driver(*window, [this](const std::string& line) { account += line; });

    ASSERT_EQ(0, driver.Update(imagePath(), "Tarnwell", 2)) << account;

    EXPECT_THAT(account, HasSubstr("selected: Tarnwell Contr?leur 0x00A1\n"
                                   "awaiting bus 1 port 1\n"
                                   "resumed\n"
                                   "progress 48 of 0 to 48\n"
                                   "buttons: Load Image on, Update Firmware on\n"));
    const auto& device = static_cast<const usbsim::DfuDevice&>(*devices[0].device);
    EXPECT_EQ(image, device.image());
    EXPECT_TRUE(device.imageComplete());
    EXPECT_EQ(1, device.detachCount());
}

} // namespace

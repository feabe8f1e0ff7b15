#pragma once
// The dialog's logic on the simulated bus, without a toolkit: a window that keeps its
// controls in memory and writes down what the logic asks of it, a system whose settings file
// is a map and whose device notifications the test gives, and the dialog made over both as a
// window makes it (OnInitDialog at once, OnDestroy before it goes).

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dfu/dfu_requests.h"
#include "dialog/vandrel_dlg.h"
#include "engine_fixture.h"

namespace dialog_test {

class RecordingListBox final : public DeviceListControl {
public:
    explicit RecordingListBox(std::vector<std::string>& trace) : m_trace(trace) {}

    void reset() override
    {
        entries.clear();
        selection = -1;
        m_trace.push_back("list reset");
    }
    void add(const std::string& label, libusb_device* device) override { entries.push_back({label, device}); }
    int count() const override { return static_cast<int>(entries.size()); }
    libusb_device* device_at(int index) const override
    {
        return index >= 0 && index < count() ? entries[static_cast<std::size_t>(index)].device : nullptr;
    }
    void select(int index) override { selection = index >= 0 && index < count() ? index : -1; }
    int selected() const override { return selection; }

    std::vector<std::string> labels() const
    {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(e.label);
        return out;
    }

    struct Entry {
        std::string label;
        libusb_device* device;
    };
    std::vector<Entry> entries;
    int selection = -1;

private:
    std::vector<std::string>& m_trace;
};

class RecordingView final : public DialogView {
public:
    DeviceListControl& DeviceList() override { return list; }
    std::string GetImagePathText() const override { return editText; }
    void SetImagePathText(const std::string& path) override
    {
        editText = path;
        trace.push_back("edit <- " + path);
    }
    void EnableControl(int id, bool enable) override
    {
        const char* name = id == IDC_LOAD_IMAGE        ? "Load Image"
                           : id == IDC_UPDATE_FIRMWARE ? "Update Firmware"
                                                       : nullptr;
        if (!name)
            return;
        (id == IDC_LOAD_IMAGE ? loadImageEnabled : updateFirmwareEnabled) = enable;
        trace.push_back(std::string(enable ? "enable " : "disable ") + name);
    }
    void SetProgressRange(int low, int high) override
    {
        progressLow = low;
        progressHigh = high;
        progressPos = std::clamp(progressPos, low, std::max(low, high));
        trace.push_back("range " + std::to_string(low) + ".." + std::to_string(high));
    }
    void SetProgressPos(int pos) override
    {
        progressPos = std::clamp(pos, progressLow, std::max(progressLow, progressHigh));
        positions.push_back(pos);
    }
    void SetTitle(const std::string& text) override
    {
        title = text;
        trace.push_back("title " + text);
    }
    void SetIcon() override { trace.push_back("icon"); }
    void WaitCursor(bool on) override
    {
        waitCursor = on;
        trace.push_back(on ? "cursor on" : "cursor off");
    }
    // Runs what the test posted, as the window dispatches what waits.
    void PumpMessages() override
    {
        ++pumps;
        for (auto& run : std::exchange(posted, {}))
            run();
    }
    void ShowErrorBox(const std::string& text, const std::string& caption) override
    {
        boxes.push_back({caption + " | " + text, loadImageEnabled, updateFirmwareEnabled});
        trace.push_back("box " + caption + " | " + text);
    }
    std::optional<std::string> RunImageFileDialog() override
    {
        trace.push_back("file dialog");
        return fileChoice;
    }

    // Everything but positions and pumps, in order.
    std::vector<std::string> trace;
    RecordingListBox list{trace};
    std::string editText;
    bool loadImageEnabled = true; // as a window's buttons start
    bool updateFirmwareEnabled = true;
    int progressLow = 0, progressHigh = 100, progressPos = 0;
    std::vector<int> positions;
    std::string title;
    bool waitCursor = false;
    int pumps = 0;
    std::vector<std::function<void()>> posted; // run by the next pump
    struct Box {
        std::string shown; // "<caption> | <text>"
        bool loadImageEnabled, updateFirmwareEnabled;
    };
    std::vector<Box> boxes;
    std::optional<std::string> fileChoice; // the file dialog's answer; nothing is a cancel
};

class FakePlatform final : public DialogPlatform {
public:
    static constexpr char kIniPath[] = "/opt/vandrel/vandrel.ini";

    explicit FakePlatform(std::vector<std::string>& trace) : m_trace(trace) {}

    std::string SettingsFilePath() override
    {
        m_trace.push_back("settings path");
        return kIniPath;
    }
    std::string ReadProfileString(const std::string& section, const std::string& key, const std::string& fallback,
                                  const std::string& path) override
    {
        m_trace.push_back("read " + section + "/" + key + " from " + path);
        const auto it = profile.find(section + "/" + key);
        return it == profile.end() ? fallback : it->second;
    }
    bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value,
                            const std::string& path) override
    {
        m_trace.push_back("write " + section + "/" + key + "=" + value + " to " + path);
        profile[section + "/" + key] = value;
        return true;
    }
    std::string TitleFromVersionBlock() override { return versionTitle; }
    int RegisterForDeviceNotification(libusb_context* context, std::function<void(DeviceChange)> onChange,
                                      std::unique_ptr<DeviceNotification>& registration) override
    {
        m_trace.push_back(context ? "register" : "register without a context");
        if (registrationFault != 0)
            return registrationFault;
        m_onChange = std::move(onChange);
        registration = std::make_unique<Registration>(*this);
        return 0;
    }

    // A USB device arrived or left, as the system tells it: only a registration hears of it.
    void notify(DeviceChange change)
    {
        if (m_registered)
            m_onChange(change);
    }

    std::map<std::string, std::string> profile; // "<section>/<key>" -> value
    std::string versionTitle = "Heliomar FW Updater v1.1.6";
    int registrationFault = 0;

private:
    class Registration final : public DeviceNotification {
    public:
        explicit Registration(FakePlatform& platform) : m_platform(platform) { m_platform.m_registered = true; }
        ~Registration() override
        {
            m_platform.m_registered = false;
            const auto calls = usbsim::bus().calls();
            const bool open = std::count(calls.begin(), calls.end(), "libusb_exit") == 0;
            m_platform.m_trace.push_back(open ? "notification withdrawn" : "notification withdrawn after libusb_exit");
        }

    private:
        FakePlatform& m_platform;
    };

    std::vector<std::string>& m_trace;
    std::function<void(DeviceChange)> m_onChange;
    bool m_registered = false;
};

class DialogTest : public engine_test::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        dfu_init(-1); // the dialog's start-up sets it
    }
    void TearDown() override
    {
        closeDialog();
        EngineTest::TearDown();
    }

    void makeDialog()
    {
        dialog.emplace(view, platform);
        dialog->OnInitDialog();
    }
    void closeDialog()
    {
        if (!dialog)
            return;
        dialog->OnDestroy();
        dialog.reset();
    }

    // What the user does. A disabled button cannot be clicked.
    void typePath(const std::string& text)
    {
        view.editText = text;
        dialog->OnImagePathChange();
    }
    void clickUpdateFirmware()
    {
        if (view.updateFirmwareEnabled)
            dialog->OnUpdateFirmware();
    }
    void clickLoadImage()
    {
        if (view.loadImageEnabled)
            dialog->OnLoadImage();
    }
    // Selects the entry of the device at this port path ("4.3") and clicks "Update Firmware".
    void update(const std::string& path)
    {
        const int entry = entryAt(path);
        ASSERT_GE(entry, 0) << path;
        view.list.select(entry); // the list box's selection has no handler
        dialog->RefreshUpdateButton();
        ASSERT_TRUE(view.updateFirmwareEnabled);
        clickUpdateFirmware();
    }
    // The list entry of the device at this port path, or -1.
    int entryAt(const std::string& path) const
    {
        for (int i = 0; i < view.list.count(); ++i)
            if (port_path_of(view.list.device_at(i)).text() == path)
                return i;
        return -1;
    }
    // Enumerations so far: each list rebuild is one.
    static int enumerations()
    {
        const auto calls = usbsim::bus().calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), "libusb_get_device_list"));
    }
    static int exits()
    {
        const auto calls = usbsim::bus().calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), "libusb_exit"));
    }

    RecordingView view;
    FakePlatform platform{view.trace};
    std::optional<CVandrelDlg> dialog;
};

} // namespace dialog_test

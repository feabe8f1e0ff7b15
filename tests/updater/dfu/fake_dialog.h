#pragma once
// A window for the update engine that writes down what the engine asks of it.

#include <functional>
#include <string>
#include <vector>

#include "dfu/dialog_services.h"

struct FakeDialog : dialog_services {
    void wait_cursor(bool on) override { trace.push_back(on ? "cursor on" : "cursor off"); }
    void enable_control(dialog_control control, bool enable) override
    {
        trace.push_back(std::string(enable ? "enable " : "disable ") +
                        (control == dialog_control::load_image ? "Load Image" : "Update Firmware"));
    }
    void set_progress_range(int low, int high) override
    {
        trace.push_back("range " + std::to_string(low) + ".." + std::to_string(high));
    }
    void set_progress_pos(int pos) override { positions.push_back(pos); }
    void pump_messages() override
    {
        ++pumps;
        if (onPump)
            onPump();
    }
    void show_error(const char* text, int status) override
    {
        trace.push_back(std::string("error ") + text + ", Status=" + std::to_string(status));
    }
    std::string take_image_path() override
    {
        ++exchanges;
        imagePath = editText;
        return imagePath;
    }
    void set_pending_device(int bus, const usb_port_path& port) override
    {
        pendingBus = bus;
        pendingPort = port;
    }
    // Time passes only in pauses, and where a test's device says a request took it.
    void pause(int milliseconds) override
    {
        pauses.push_back(milliseconds);
        clockMs += milliseconds;
    }
    long long milliseconds_now() override { return clockMs; }

    std::vector<std::string> trace; // everything but positions, pumps and pauses, in order
    std::vector<int> positions;
    std::vector<int> pauses;
    int pumps = 0;
    long long clockMs = 0;
    std::function<void()> onPump;
    std::string editText;  // what the edit box shows
    std::string imagePath; // the window's copy, as of the last exchange
    int exchanges = 0;
    int pendingBus = -1;
    usb_port_path pendingPort;
};

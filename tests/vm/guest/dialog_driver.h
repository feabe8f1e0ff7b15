#pragma once
// Drives Vandrel's dialog through an update as its user would, and tells it as text: the
// same code drives the dialog in the guest (on the real libusb) and in-process (on the
// simulated bus), so that the two stacks can be held to the same account. Only the window's
// named controls and the dialog's public operations are used.

#include <functional>
#include <string>

#include <QString>

class QtWindow;

class DialogDriver {
public:
    // say receives the account line by line, each ending in a newline.
    DialogDriver(QtWindow& window, std::function<void(const std::string&)> say);

    // Waits until the device list has entries and tells them. 0, or 1 after the bound.
    int List();
    // Selects the first entry whose label holds text (else the first), types image into the
    // path box, clicks "Update Firmware", waits for an awaited device to be resumed, for the
    // buttons to come back and, when entries is not negative, for the list to hold that many
    // entries (hot-plug events rebuild it); then tells the progress bar, the buttons and the
    // list. 0 when the dialog came through, 1 when a bound ran out first.
    int Update(const QString& image, const QString& text, int entries);

private:
    void Say(const std::string& line) { m_say(line + "\n"); }
    void TellList();
    void TellState();
    int Fail(const std::string& where);

    QtWindow& m_window;
    std::function<void(const std::string&)> m_say;
};

/*
 * Connects the dialog's platform interface, which speaks std::string, to the Qt helpers for
 * settings, version text and USB hot-plug. The settings methods convert their arguments, call one
 * helper and pass its result back. RegisterForDeviceNotification() starts a monitor and hands it
 * to the caller inside a registration object, whose lifetime bounds the callbacks.
 */
#include "qt/qt_dialog_platform.h"

#include <utility>

#include <QCoreApplication>
#include <QFile>

#include "qt/qt_hotplug_monitor.h"
#include "qt/qt_private_profile.h"
#include "qt/qt_settings_location.h"
#include "qt/qt_version_block.h"

namespace {

// The settings file's path is the program's own path, which Qt holds as text.
QString pathText(const std::string& path)
{
    // decodeName() undoes the encodeName() of SettingsFilePath(), so both directions must keep
    // using the same pair.
    return QFile::decodeName(QByteArray::fromStdString(path));
}

// Holds the monitor by value, so destroying the registration destroys the monitor and its
// connections with it.
class HotplugRegistration final : public DeviceNotification {
public:
    explicit HotplugRegistration(libusb_context* context) : monitor(context) {}

    UsbHotplugMonitor monitor;
};

} // namespace

std::string QtDialogPlatform::SettingsFilePath()
{
    return QFile::encodeName(settingsFilePath(QCoreApplication::applicationFilePath())).toStdString();
}

std::string QtDialogPlatform::ReadProfileString(const std::string& section, const std::string& key,
                                                const std::string& fallback, const std::string& path)
{
    return readProfileString(QByteArray::fromStdString(section), QByteArray::fromStdString(key),
                             QByteArray::fromStdString(fallback), pathText(path))
        .toStdString();
}

bool QtDialogPlatform::WriteProfileString(const std::string& section, const std::string& key, const std::string& value,
                                          const std::string& path)
{
    return writeProfileString(QByteArray::fromStdString(section), QByteArray::fromStdString(key),
                              QByteArray::fromStdString(value), pathText(path));
}

std::string QtDialogPlatform::TitleFromVersionBlock()
{
    QFile resource(QStringLiteral(":/vandrel.version"));
    // Without the embedded resource the title is empty.
    if (!resource.open(QIODevice::ReadOnly))
        return {};
    const VersionBlock block = VersionBlock::parse(resource.readAll().toStdString());
    return titleFromVersion(&block);
}

int QtDialogPlatform::RegisterForDeviceNotification(libusb_context* context, std::function<void(DeviceChange)> onChange,
                                                    std::unique_ptr<DeviceNotification>& registration)
{
    auto hotplug = std::make_unique<HotplugRegistration>(context);
    UsbHotplugMonitor* monitor = &hotplug->monitor;
    // If start() fails, hotplug destroys the monitor on return and registration keeps what it
    // held.
    if (const int r = monitor->start(); r < 0)
        return r;
    // Queued, so that the handler runs from the event loop (or the download's pump) and
    // never inside the monitor's own event handling; the monitor as context drops what is
    // still queued once the registration is withdrawn.
    QObject::connect(
        monitor, &UsbHotplugMonitor::deviceArrived, monitor, [onChange] { onChange(DeviceChange::Arrived); },
        Qt::QueuedConnection);
    QObject::connect(
        monitor, &UsbHotplugMonitor::deviceRemoved, monitor, [onChange] { onChange(DeviceChange::Left); },
        Qt::QueuedConnection);
    // Only the owning pointer moves; the monitor stays at its address, so the connections made
    // above remain valid. A registration held before is destroyed here, after the new one has
    // started.
    registration = std::move(hotplug);
    return 0;
}

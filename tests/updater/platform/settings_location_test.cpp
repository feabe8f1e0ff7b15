/*
 * Checks which settings file belongs to a program path: one beside the program, or one under the
 * user's configuration folder when the program's folder cannot be written. Only paths are
 * compared; no settings are read or written.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/settings_location.h"

TEST(SettingsLocationTest, NamedAfterTheProgram)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("Flash Tools");
    const QString folder = dir.filePath("Flash Tools");
    struct Case {
        const char* program;
        const char* settings;
    };
    // Only the last suffix gives way to .ini, so Vandrel.old.exe keeps its .old.
    const Case cases[] = {
        {"Vandrel", "vandrel.ini"},
        {"Vandrel.exe", "vandrel.ini"},
        {"Vandrel.old.exe", "vandrel.old.ini"},
        {"VANDREL.BIN", "vandrel.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // Only the file name is lower-cased: the folder must keep its case to exist.
        EXPECT_EQ(QDir(folder).filePath(c.settings), settingsFilePath(QDir(folder).filePath(c.program)));
    }
}

TEST(SettingsLocationTest, UserConfigurationWhereTheProgramFolderIsReadOnly)
{
    QTemporaryDir dir;
    const QString config = dir.filePath("xdg");
    // Points the user configuration into the temporary folder, so the expected path does not
    // depend on who runs the test.
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    EXPECT_EQ(config + "/vandrel/vandrel.ini", settingsFilePath("/nonexistent/folder/Vandrel"));
    QDir(dir.path()).mkpath("ro");
    QFile::setPermissions(dir.filePath("ro"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    if (!QFileInfo(dir.filePath("ro")).isWritable()) { // root writes anywhere
        EXPECT_EQ(config + "/vandrel/vandrel.ini", settingsFilePath(dir.filePath("ro/vandrel")));
    }
    // The variable belongs to the whole process, so later tests would see it too.
    qunsetenv("XDG_CONFIG_HOME");
}

/*
 * Checks where the settings file path lands for a given program path: beside the program or in a
 * folder named after it under the configuration folder. The tests pass a ProgramPlaces value to
 * set the build folder, the install folder, the system trees and the configuration folder, or
 * leave it out to use the defaults. Real folders with chosen permissions and owners are made in a
 * temporary directory, because the choice depends on the state of the disk as well as on the path.
 */
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt/qt_settings_location.h"

TEST(SettingsLocationTest, NamedAfterTheProgram)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("Flash Tools");
    const QString folder = dir.filePath("Flash Tools");
    struct Case {
        const char* program;
        const char* settings;
    };
    // The last extension is replaced, whatever it is, and earlier dots stay: Vandrel.old.exe gives
    // vandrel.old.ini. A name without an extension just gains .ini.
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
        // An installed program keeps the same name in the user's configuration folder.
        EXPECT_EQ(QStringLiteral("/xdg/vandrel/") + c.settings,
                  settingsFilePath(QStringLiteral("/usr/bin/") + c.program, ProgramPlaces{{}, {}, {"/usr"}, "/xdg"}));
    }
}

// Beside the program only where it was built or in a folder of the user's own that no
// installation uses; everywhere else, whoever runs it, in the user's configuration folder.
TEST(SettingsLocationTest, InstalledProgramsUseTheConfigurationFolder)
{
    // The folders must exist before any path is asked for, since a missing folder is itself one of
    // the cases and leads to the configuration folder.
    QTemporaryDir dir;
    const QDir top(dir.path());
    for (const char* folder : {"build/bin", "copy", "prefix/bin", "system/opt/bin", "ro", "built-ro", "others"})
        ASSERT_TRUE(top.mkpath(folder));
    for (const char* folder : {"ro", "built-ro"})
        QFile::setPermissions(top.filePath(folder), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // A folder of another user: only root can make one.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, ::chown(QFile::encodeName(top.filePath("others")).constData(), 65534, 65534));
    }
    // Measured rather than derived from the user id, and after the permissions were taken away, so
    // the read-only cases run just where the file system enforces them.
    const bool readOnlyWorks = !QFileInfo(top.filePath("ro")).isWritable(); // root writes anywhere

    const QString config = top.filePath("xdg");
    const ProgramPlaces places{top.filePath("build/bin"),
                               top.filePath("prefix/bin"),
                               {"/usr", "/bin", "/sbin", "/opt", top.filePath("system/opt")},
                               config};
    // Here the read-only folder is the build folder itself, which shows that being the build
    // folder is not enough when it cannot be written.
    const ProgramPlaces builtReadOnly{top.filePath("built-ro"), {}, {"/usr"}, config};
    struct Case {
        const char* name;
        QString program;
        // Held by reference, so both ProgramPlaces values above must live as long as the table.
        const ProgramPlaces& places;
        bool beside;
        bool applies = true;
    };
    // The system trees match by prefix: /usr/local/bin falls under /usr without an entry of its
    // own. The last three rows depend on the account running the test and are skipped where their
    // setup has no effect.
    const Case cases[] = {
        {"BuildTree", top.filePath("build/bin/vandrel"), places, true},
        {"CopyInOwnFolder", top.filePath("copy/vandrel"), places, true},
        {"ConfiguredInstallFolder", top.filePath("prefix/bin/vandrel"), places, false},
        {"UnderSystemTree", top.filePath("system/opt/bin/vandrel"), places, false},
        {"UsrBin", "/usr/bin/vandrel", places, false},
        {"UsrLocalBin", "/usr/local/bin/vandrel", places, false},
        {"Opt", "/opt/tarnwell/bin/vandrel", places, false},
        {"Missing", "/nonexistent/folder/vandrel", places, false},
        {"OwnReadOnlyFolder", top.filePath("ro/vandrel"), places, false, readOnlyWorks},
        {"ReadOnlyBuildTree", top.filePath("built-ro/vandrel"), builtReadOnly, false, readOnlyWorks},
        {"FolderOfAnotherUser", top.filePath("others/vandrel"), places, false, root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.applies)
            continue;
        const QString expected =
            c.beside ? QFileInfo(c.program).absolutePath() + "/vandrel.ini" : config + "/vandrel/vandrel.ini";
        EXPECT_EQ(expected, settingsFilePath(c.program, c.places));
    }
    // Gives the owner write access back before the temporary directory is removed. The checks
    // above do not return on failure, so this is reached even after a failed case.
    for (const char* folder : {"ro", "built-ro"})
        QFile::setPermissions(top.filePath(folder),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(SettingsLocationTest, ConfigurationFolderFollowsXdgConfigHome)
{
    QTemporaryDir dir;
    const QString config = dir.filePath("xdg");
    // No ProgramPlaces is passed below, so the configuration folder has to come from this
    // variable. It is process-wide and is cleared again at the end. The xdg folder is never
    // created: the path is worked out without it.
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    EXPECT_EQ(config + "/vandrel/vandrel.ini", settingsFilePath("/nonexistent/folder/Vandrel"));
    EXPECT_EQ(config + "/vandrel/vandrel.ini", settingsFilePath("/usr/bin/vandrel"));
    qunsetenv("XDG_CONFIG_HOME");
}

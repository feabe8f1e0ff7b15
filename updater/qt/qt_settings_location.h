#pragma once
// Where Vandrel keeps its settings file. The file is named after the program, with the
// extension dropped and ".ini" appended, the file name in lower case (only the file name:
// folders keep their case, since Linux file systems tell cases apart).
//
// It lies beside the program only where the program was built, or in a folder that the
// user who runs it owns and that no installation uses; in both cases the folder must be
// writable. Everywhere else, in particular in the configured install folder for programs
// and under /usr, /bin, /sbin, /opt and ~/.local, the program counts as installed and the
// file lies in the user's configuration folder, $XDG_CONFIG_HOME/vandrel/
// (~/.config/vandrel/ by default), whoever runs it: an installed program must never leave
// a file among the system's own.

#include <QString>
#include <QStringList>

struct ProgramPlaces {
    QString buildBinDir;      // where the build tree puts its programs; empty for none
    QString installBinDir;    // where an installation puts them; empty for none
    QStringList installTrees; // folders whose whole tree belongs to installations
    QString configDir;        // the user's configuration folder
};

// The places this build knows: its own build and install folders, the system's trees, and
// the configuration folder from the environment.
ProgramPlaces programPlaces();

QString settingsFilePath(const QString& programPath, const ProgramPlaces& places);
inline QString settingsFilePath(const QString& programPath)
{
    return settingsFilePath(programPath, programPlaces());
}

#include "qt/qt_settings_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// The folder without links, so that /bin finds /usr/bin on a merged-/usr system and a
// build tree reached through a link is still the build tree.
QString canonical(const QString& folder)
{
    const QString path = QFileInfo(folder).canonicalFilePath();
    return path.isEmpty() ? QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) : path;
}

bool within(const QString& folder, const QString& tree)
{
    if (tree.isEmpty())
        return false;
    const QString root = canonical(tree);
    return folder == root || folder.startsWith(root.endsWith('/') ? root : root + '/');
}

bool ownedByUser(const QString& folder)
{
    struct stat st {};
    return ::stat(QFile::encodeName(folder).constData(), &st) == 0 && st.st_uid == ::geteuid();
}

} // namespace

ProgramPlaces programPlaces()
{
    ProgramPlaces places;
#ifdef VANDREL_BUILD_BINDIR
    places.buildBinDir = QStringLiteral(VANDREL_BUILD_BINDIR);
#endif
#ifdef VANDREL_INSTALL_BINDIR
    places.installBinDir = QStringLiteral(VANDREL_INSTALL_BINDIR);
#endif
    places.installTrees = {QStringLiteral("/usr"), QStringLiteral("/bin"), QStringLiteral("/sbin"),
                           QStringLiteral("/opt")};
    if (const QString home = QDir::homePath(); home != QDir::rootPath())
        places.installTrees.push_back(home + QStringLiteral("/.local"));
    places.configDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return places;
}

QString settingsFilePath(const QString& programPath, const ProgramPlaces& places)
{
    const QFileInfo program(programPath);
    QString name = program.fileName();
    if (const int dot = name.lastIndexOf('.'); dot >= 0)
        name.truncate(dot);
    name = name.toLower() + QStringLiteral(".ini");

    const QString folder = canonical(program.absolutePath());
    const QFileInfo info(folder);
    bool beside = false;
    if (info.isDir() && info.isWritable()) {
        if (!places.buildBinDir.isEmpty() && folder == canonical(places.buildBinDir)) {
            beside = true;
        } else {
            bool installed = within(folder, places.installBinDir);
            for (const QString& tree : places.installTrees)
                installed = installed || within(folder, tree);
            beside = !installed && ownedByUser(folder);
        }
    }
    // The program's own folder as it was given: the settings file sits beside the program
    // the user sees, also when its folder is reached through a link.
    if (beside)
        return QDir(program.absolutePath()).filePath(name);
    return QDir(places.configDir).filePath(QStringLiteral("vandrel/") + name);
}

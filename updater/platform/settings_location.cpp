/*
 * Derives the settings file's path from the program's own path, choosing the folder by whether the
 * program's can be written now.
 */
#include "platform/settings_location.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString settingsFilePath(const QString& programPath)
{
    const QFileInfo program(programPath);
    QString name = program.fileName();
    // Cuts at the last dot: "Vandrel.exe" ends up as "vandrel.ini", while a name without a dot is
    // kept whole.
    if (const int dot = name.lastIndexOf('.'); dot >= 0)
        name.truncate(dot);
    name = name.toLower() + QStringLiteral(".ini");

    const QFileInfo folder(program.absolutePath());
    if (folder.isDir() && folder.isWritable())
        return QDir(folder.absoluteFilePath()).filePath(name);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(config).filePath(QStringLiteral("vandrel/") + name);
}

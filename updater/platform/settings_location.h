#pragma once
// Where Vandrel keeps its settings file: next to the program, named after it with the
// extension dropped and ".ini" appended, the file name in lower case (only the file name:
// folders keep their case, since Linux file systems tell cases apart). Where the program's
// folder cannot be written, as for an installed program, the same file name in the user's
// configuration folder, $XDG_CONFIG_HOME/vandrel/ (~/.config/vandrel/ by default), for
// reading and writing alike.

#include <QString>

QString settingsFilePath(const QString& programPath);

#pragma once
// Where Vandrel for Windows keeps its settings file. The file is named after the program,
// with the extension dropped and ".ini" appended. It lies beside the program, the whole path
// in lower case, where the user can write into the program's folder and that folder is not
// under Program Files (the ZIP unpacked into a folder of the user's): an installed program
// would never keep its settings, since a standard user cannot write there and 64-bit
// programs get no file virtualisation. Otherwise it lies in %APPDATA%\Tarnwell\, the file name
// in lower case. A path of MAX_PATH characters or more counts as a folder that cannot be
// written, since the private-profile functions take no longer one.

#include <string>

// The full path of the program's own file; empty when the system gives none.
std::wstring ProgramFilePath();

// The settings file of the program at programPath, an absolute path.
std::wstring SettingsFileFor(const std::wstring& programPath);

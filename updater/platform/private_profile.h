#pragma once
// Reading and writing a private-profile (INI) settings file the way the Windows profile
// functions do, so that a file written by either side reads back on the other: section and
// key names match without regard to case, values are trimmed (and lose one pair of
// enclosing quotes), lines may end in CRLF or LF, and a write keeps every other section,
// key and comment of the file.

#include <QByteArray>
#include <QString>

// The value of `key` in `section`, at most bufferSize - 1 bytes of it; `fallback` when the
// file, the section or the key is missing.
QByteArray readProfileString(const QByteArray& section, const QByteArray& key, const QByteArray& fallback,
                             const QString& path, int bufferSize = 256);

// Sets `key` in `section` to `value`, adding the key or the section where missing, and
// creating the file (and its folder) where it does not exist. The file is replaced
// atomically: a failed write leaves the old file as it was. false when the file cannot be
// written, or when the value holds a line break, which the format cannot carry.
bool writeProfileString(const QByteArray& section, const QByteArray& key, const QByteArray& value,
                        const QString& path);

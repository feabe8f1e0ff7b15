#pragma once
// Reading and writing a private-profile (INI) settings file the way the Windows profile
// functions do, so that a file written by either side reads back on the other: section and
// key names match without regard to case, values are trimmed (and lose one pair of
// enclosing quotes), lines may end in CRLF or LF, and a write changes only the line it
// sets, keeping every other section, key, comment and line end of the file.
//
// Only a regular file of at most 1 MiB is a settings file. Anything else at the path (a
// FIFO, a device, a larger file) is neither read nor replaced, and opening it never blocks.

#include <QByteArray>
#include <QString>

// The value of `key` in `section`, at most bufferSize - 1 bytes of it; `fallback` when the
// file, the section or the key is missing.
QByteArray readProfileString(const QByteArray& section, const QByteArray& key, const QByteArray& fallback,
                             const QString& path, int bufferSize = 256);

// Sets `key` in `section` to `value`, adding the key or the section where missing (a new
// line takes the line end most lines of the file have, CRLF in a new file), and creating
// the file (and its folder) where it does not exist. A write that changes nothing leaves
// the file untouched. Otherwise the file is replaced atomically through "<file>.tmp"
// beside it, which is flushed to the disk first: a failed write, on a full disk for
// instance, leaves the old file byte for byte and removes the temporary file, and a
// killed one leaves the old file or the new one. false when the file cannot be written,
// is not a settings file, or when the value holds a line break, which the format cannot
// carry.
bool writeProfileString(const QByteArray& section, const QByteArray& key, const QByteArray& value, const QString& path);

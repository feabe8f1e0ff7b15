#pragma once
// A Linux file name is a string of bytes, not necessarily UTF-8 (a name made under a Latin-1
// locale, say), while the edit box holds text. These convert between the two without loss:
// valid UTF-8 becomes its characters, and every byte that is not part of valid UTF-8 becomes
// the lone surrogate U+DC00 + byte, which turns back into that byte. So a remembered or
// typed path reaches open() and the settings file byte for byte, where QString's own
// conversions would put U+FFFD in its place. (Windows does the same with the ANSI code page.)

#include <QByteArray>
#include <QString>

// The bytes of a file name as text for the window.
QString fileNameText(const QByteArray& bytes);

// The window's text as the bytes of a file name: UTF-8, with each U+DC80..U+DCFF that is not
// part of a surrogate pair turned back into its byte. Any other unpaired surrogate, which
// no file name can hold, becomes U+FFFD.
QByteArray fileNameBytes(const QString& text);

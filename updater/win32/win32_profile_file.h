#pragma once
// The settings file's text encoding. The wide private-profile functions write a file in the
// encoding that it already has, and a new one in the ANSI code page, which has no room for
// most names (a Greek or CJK path would come back as question marks or best-fit look-alikes).
// So a file is made or turned UTF-16 (with its byte-order mark, which the functions keep)
// before a text that the code page cannot hold is written; every other file stays as it is,
// in the code page that Windows itself writes.

#include <string>

// Makes the file at path ready to take text unchanged: creates its folder when missing (one
// level, such as %APPDATA%\Tarnwell), and, when text does not fit the ANSI code page exactly,
// creates the file in UTF-16 or converts one in the code page to UTF-16. False when that
// fails; then nothing may be written.
bool PrepareUnicodeProfile(const std::wstring& path, const std::wstring& text);

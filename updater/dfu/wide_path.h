#pragma once
// File paths on Windows. The programs keep every text, paths included, as UTF-8 and hand a
// path to the system's wide (W) functions only, so that any name the file system can hold is
// opened as it was chosen or typed: the ANSI code page would turn a name outside it into a
// best-fit look-alike ("Ωmega.inc" into "Omega.inc") and open another file. A lone surrogate,
// which file names may hold, survives as its three-byte form; bytes that are no such form
// convert to nothing, and then nothing is opened.

#include <optional>
#include <string>
#include <string_view>

// UTF-8 of UTF-16 text; a lone surrogate becomes its three-byte form, so nothing is lost.
std::string utf8FromWide(std::wstring_view text);

// The UTF-16 text that utf8FromWide() made text from; nothing when text holds other bytes.
std::optional<std::wstring> wideFromUtf8(std::string_view text);

// The path to hand to CreateFileW and its like: a path longer than MAX_PATH - 12 characters
// is made absolute and given the "\\?\" prefix that lifts the MAX_PATH limit (an absolute
// path such as C:\a or \\server\share\a; others as they are). Nothing for bytes that
// wideFromUtf8() refuses.
std::optional<std::wstring> systemPath(std::string_view path);

#pragma once
// Text between the dialog's logic and Windows' wide-character functions: file paths are the
// bytes of the system's ANSI code page (what the C library's file functions take), every other
// text is UTF-8 (dialog/dialog_view.h).

#include <string>

#include <windows.h>

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
std::wstring WideFromAnsi(const std::string& text);
std::string AnsiFromWide(const std::wstring& text);

// The whole text of a window (a control, a title).
std::wstring WindowTextOf(HWND window);

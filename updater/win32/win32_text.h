#pragma once
// Text between the dialog's logic and Windows' wide-character functions: every text is UTF-8
// (dialog/dialog_view.h); file paths go through dfu/wide_path.h, which keeps them exactly.

#include <string>

#include <windows.h>

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

// The whole text of a window (a control, a title).
std::wstring WindowTextOf(HWND window);

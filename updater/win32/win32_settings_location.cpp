#include "win32_settings_location.h"

#include <vector>

#include <windows.h>
// after windows.h, which they need
#include <knownfolders.h>
#include <shlobj.h>

namespace {

constexpr DWORD kLongestPath = 32768; // the system's own limit, in characters

std::wstring KnownFolder(const KNOWNFOLDERID& id)
{
    PWSTR raw = nullptr;
    std::wstring path;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw)
        path = raw;
    CoTaskMemFree(raw); // also after a failure, which may leave a buffer
    return path;
}

// The folder's path in its long form, so that C:\PROGRA~1\... is seen for what it is.
std::wstring LongForm(const std::wstring& path)
{
    const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0)
        return path;
    std::vector<wchar_t> buffer(needed);
    const DWORD n = GetLongPathNameW(path.c_str(), buffer.data(), needed);
    return n == 0 || n >= needed ? path : std::wstring(buffer.data(), n);
}

bool SameOrInside(const std::wstring& folder, const std::wstring& root)
{
    if (root.empty() || folder.size() < root.size())
        return false;
    if (CompareStringOrdinal(folder.c_str(), static_cast<int>(root.size()), root.c_str(), static_cast<int>(root.size()),
                             TRUE) != CSTR_EQUAL)
        return false;
    return folder.size() == root.size() || folder[root.size()] == L'\\' || root.back() == L'\\';
}

bool UnderProgramFiles(const std::wstring& folder)
{
    const std::wstring longFolder = LongForm(folder);
    for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesX64}) {
        const std::wstring root = KnownFolder(*id);
        if (SameOrInside(longFolder, root) || SameOrInside(longFolder, LongForm(root)))
            return true;
    }
    return false;
}

// Whether the user may create a file in folder: the only test that takes every access rule
// (permissions, a read-only medium, a folder that no longer exists) into account.
bool FolderWritable(const std::wstring& folder)
{
    const std::wstring probe = folder + L"\\vandrel-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount64()) + L".tmp";
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    (void)CloseHandle(file);
    return true;
}

std::wstring Lower(std::wstring text)
{
    if (!text.empty())
        (void)CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

} // namespace

std::wstring ProgramFilePath()
{
    for (DWORD size = MAX_PATH; size <= kLongestPath; size *= 2) {
        std::vector<wchar_t> buffer(size);
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0)
            return {};
        if (n < size)
            return {buffer.data(), n};
    }
    return {};
}

std::wstring SettingsFileFor(const std::wstring& programPath)
{
    const std::size_t slash = programPath.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : programPath.substr(0, slash);
    std::wstring name = programPath.substr(slash == std::wstring::npos ? 0 : slash + 1);
    if (const std::size_t dot = name.find_last_of(L'.'); dot != std::wstring::npos)
        name.erase(dot);
    name += L".ini";

    const std::wstring beside = Lower(folder + L"\\" + name);
    if (!folder.empty() && beside.size() < MAX_PATH && !UnderProgramFiles(folder) && FolderWritable(folder))
        return beside;
    const std::wstring appData = KnownFolder(FOLDERID_RoamingAppData);
    if (appData.empty() || appData.size() + name.size() + 10 >= MAX_PATH)
        return beside; // nowhere better: kept if the folder lets it be written after all
    return appData + L"\\Tarnwell\\" + Lower(name);
}

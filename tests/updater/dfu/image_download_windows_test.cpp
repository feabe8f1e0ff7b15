// The download on Windows with the files a Windows user has: names outside the ANSI code page
// and paths longer than MAX_PATH open that very file; images of 4 GiB and more are sized as
// such and refused; and the error box's status is the system's last-error code.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "bus_fixture.h"
#include "dfu/image_download.h"
#include "dfu/wide_path.h"
#include "engine_fixture.h"
#include "fake_dialog.h"
#include "usbsim/devices/dfu_device.h"

using engine_test::dfuRequests;

namespace {

namespace dfu = usbsim::dfu;

// A folder of the test's own in the temporary folder, removed with the object. Paths are
// wide and given the "\\?\" prefix, so that deep ones can be made.
class WideFolder {
public:
    WideFolder()
    {
        wchar_t temp[MAX_PATH + 1] = {};
        (void)GetTempPathW(MAX_PATH + 1, temp);
        m_path = std::wstring(temp) + L"vandrel-wide-" + std::to_wstring(GetCurrentProcessId());
        (void)CreateDirectoryW(m_path.c_str(), nullptr);
    }
    WideFolder(const WideFolder&) = delete;
    WideFolder& operator=(const WideFolder&) = delete;
    ~WideFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(L"\\\\?\\" + m_path, ignored);
    }
    const std::wstring& path() const { return m_path; }

    // Makes the folders of name below this one and writes the file: bytes, or a sparse file
    // of `size` bytes when bytes is empty. The file's path as UTF-8, as the dialog hands it.
    std::string write(const std::wstring& name, const std::vector<std::uint8_t>& bytes, std::int64_t size = 0) const
    {
        const std::wstring full = m_path + L"\\" + name;
        for (std::size_t slash = full.find(L'\\', m_path.size() + 1); slash != std::wstring::npos;
             slash = full.find(L'\\', slash + 1))
            (void)CreateDirectoryW((L"\\\\?\\" + full.substr(0, slash)).c_str(), nullptr);
        const HANDLE file = CreateFileW((L"\\\\?\\" + full).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, file) << GetLastError();
        DWORD written = 0;
        if (!bytes.empty()) {
            EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        }
        if (size > 0) {
            DWORD returned = 0;
            (void)DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
            LARGE_INTEGER end{};
            end.QuadPart = size;
            EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
        }
        (void)CloseHandle(file);
        return utf8FromWide(full);
    }

private:
    std::wstring m_path;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
    return bytes;
}

class ImageDownloadWindowsTest : public engine_test::ClaimedDfuDeviceTest {
protected:
    int download(const std::string& path)
    {
        dialog = FakeDialog{};
        device->setState(dfu::dfuIDLE);
        return download_image(dialog, path.c_str(), dif, 64);
    }
    std::string shownStatus() const
    {
        for (const auto& line : dialog.trace)
            if (line.starts_with("error "))
                return line.substr(line.find("Status=") + 7);
        return "";
    }

    FakeDialog dialog;
    WideFolder folder;
};

// Each name opens its own file: Ωmega.inc beside Omega.inc, which the ANSI code page's best
// fit would have opened instead; Greek and Chinese names; a path of more than 260 characters.
TEST_F(ImageDownloadWindowsTest, NamesOutsideTheCodePageOpenTheirOwnFile)
{
    std::wstring deep = L"deep";
    while (folder.path().size() + deep.size() < 300)
        deep += L"\\" + std::wstring(40, L'd');
    (void)folder.write(L"Omega.inc", pattern(200, 99));
    const struct {
        const char* name;
        std::wstring file;
    } cases[] = {
        {"OmegaBesideItsLookAlike", L"\u03A9mega.inc"},
        {"Greek", L"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC\\\u03B5\u03B9\u03BA\u03CC\u03BD\u03B1.inc"},
        {"Chinese", L"\u56FA\u4EF6\\\u56FA\u4EF6.inc"},
        {"LongerThanMaxPath", deep + L"\\image.inc"}};
    std::uint8_t seed = 1;
    for (const auto& c : cases) {
        const TableRow row(c.name);
        const auto bytes = pattern(200, seed++);
        const std::string path = folder.write(c.file, bytes);
        ASSERT_EQ(0, download(path)) << dialog.trace.size();
        EXPECT_EQ(bytes, device->image());
        EXPECT_EQ("", shownStatus());
    }
}

// The image is sized in 64 bits: 3 GiB is not taken as empty, nor 4 GiB and 3 KiB as 3 KiB.
// Both are refused before any request, with the error box.
TEST_F(ImageDownloadWindowsTest, ImagesOf2GiBAndMoreAreRefusedWhateverTheirSize)
{
    const struct {
        const char* name;
        std::int64_t size;
    } cases[] = {{"ThreeGiB", std::int64_t{3} << 30}, {"FourGiBAndThreeKiB", (std::int64_t{4} << 30) + 3072}};
    for (const auto& c : cases) {
        const TableRow row(c.name);
        const std::string path = folder.write(L"huge.inc", {}, c.size);
        EXPECT_EQ(ERROR_FILE_TOO_LARGE, download(path));
        EXPECT_EQ(std::to_string(ERROR_FILE_TOO_LARGE), shownStatus());
        EXPECT_TRUE(dialog.positions.empty());
    }
    EXPECT_TRUE(dfuRequests().empty());
    EXPECT_EQ(0u, device->bytesReceived());
}

// "Input file open failed" shows the system's last-error code, not the C library's errno.
TEST_F(ImageDownloadWindowsTest, OpenFailuresShowTheLastErrorCode)
{
    const std::string held = folder.write(L"held.inc", pattern(64, 5));
    const auto heldWide = wideFromUtf8(held);
    ASSERT_TRUE(heldWide);
    // Another program writing the file holds it without sharing.
    const HANDLE writer =
        CreateFileW(heldWide->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);
    const std::string base = utf8FromWide(folder.path());
    const struct {
        const char* name;
        std::string path;
        int status;
    } cases[] = {{"MissingFile", base + "\\none.inc", ERROR_FILE_NOT_FOUND},
                 {"MissingFolder", base + "\\none\\image.inc", ERROR_PATH_NOT_FOUND},
                 {"Folder", base, ERROR_ACCESS_DENIED},
                 {"FileInUse", held, ERROR_SHARING_VIOLATION},
                 {"NotUtf8", base + "\\\xCE.inc", ERROR_NO_UNICODE_TRANSLATION}};
    for (const auto& c : cases) {
        const TableRow row(c.name);
        EXPECT_EQ(c.status, download(c.path));
        EXPECT_EQ(std::to_string(c.status), shownStatus());
    }
    (void)CloseHandle(writer);
    EXPECT_TRUE(dfuRequests().empty());
}

} // namespace

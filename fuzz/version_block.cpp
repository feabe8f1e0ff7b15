// Fuzzes the version block's text form and the window title built from it.
//
// What must hold, for any text:
// - a title is made only from a block with a translation and a FileDescription in the table
//   of its first translation, and starts with that description;
// - after the description comes nothing, or " v<major>.<minor>.<patch>" with the first three
//   numbers of a four-part FileVersion, each the number written there (never one that
//   overflowed into another);
// - entries are found whatever the case of the path asked for;
// - CRLF line ends read as LF ones do.

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "qt/qt_version_block.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "version_block oracle: %s [%s]\n", what, detail.c_str());
    std::abort();
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The four numbers of "%d.%d.%d.%d" as scanf reads them (white space and a sign before each
// number), with their values as written; fits is false when one does not fit an int.
struct Version {
    bool fourParts = false;
    bool fits = true;
    long long part[4] = {};
};

Version readVersion(const std::string& text)
{
    Version v;
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.')
                return v;
            ++p;
        }
        while (std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        const char* digits = p;
        if (*digits == '+' || *digits == '-')
            ++digits;
        if (!std::isdigit(static_cast<unsigned char>(*digits)))
            return v;
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(p, &end, 10);
        if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
            v.fits = false;
        v.part[i] = n;
        p = end;
    }
    v.fourParts = true;
    return v;
}

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

void checkTitle(const VersionBlock& block, const std::string& text)
{
    const std::string title = titleFromVersion(&block);
    if (block.translations().empty()) {
        if (!title.empty())
            fail("a title without a translation", title);
        return;
    }
    const auto [language, codePage] = block.translations().front();
    char table[16];
    std::snprintf(table, sizeof table, "%04x%04x", language, codePage);
    const std::string prefix = std::string("\\StringFileInfo\\") + table + "\\";
    const auto description = block.queryString(prefix + "FileDescription");
    if (description != block.queryString(upper(prefix + "filedescription")))
        fail("the case of the path changed what was found", text);
    if (!description) {
        if (!title.empty())
            fail("a title without a description", title);
        return;
    }
    if (title.rfind(*description, 0) != 0)
        fail("the title does not start with the description", title);
    const std::string suffix = title.substr(description->size());
    const auto fileVersion = block.queryString(prefix + "fileversion");
    const Version v = fileVersion ? readVersion(*fileVersion) : Version{};
    std::string expected;
    if (v.fourParts && v.fits)
        expected = " v" + std::to_string(v.part[0]) + "." + std::to_string(v.part[1]) + "." + std::to_string(v.part[2]);
    if (v.fourParts && !v.fits) {
        // Out of an int's range no number can be shown as written; showing another is wrong.
        if (!suffix.empty())
            fail("the title shows a version number that is not the one written", title);
        return;
    }
    if (suffix != expected)
        fail("the title's version is not the FileVersion's", title + " | expected suffix " + expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const VersionBlock block = VersionBlock::parse(text);
    checkTitle(block, text);
    if (titleFromVersion(nullptr) != "")
        fail("a title without a block", "");
    const VersionBlock withCrlf = VersionBlock::parse(crlf(text));
    if (titleFromVersion(&block) != titleFromVersion(&withCrlf))
        fail("CRLF line ends give another title", text);
    return 0;
}

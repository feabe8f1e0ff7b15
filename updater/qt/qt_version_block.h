#pragma once
// The program's version block, kept as a text resource apart from the code: fixed version
// numbers, string tables named by language and code page ("040904e4"), and the list of
// translations. Entries are looked up as the Windows version functions look them up, by
// path and without regard to case:
//   \VarFileInfo\Translation            the translations, as (language, code page) pairs
//   \StringFileInfo\040904e4\FileVersion  a string entry
//
// Text form, one entry a line ('#' starts a comment):
//   [Fixed]                 FileVersion=1.0.0.0, ProductVersion=..., FileFlagsMask=0x3F, ...
//   [StringFileInfo 040904e4]   Name=Value
//   [VarFileInfo]           Translation=0x0409 0x04E4

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class VersionBlock {
public:
    // Reads the text form; entries it does not understand are skipped.
    static VersionBlock parse(const std::string& text);

    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations() const { return m_translations; }
    // The string at a \StringFileInfo\<table>\<name> path, names matched without regard to case.
    std::optional<std::string> queryString(const std::string& path) const;
    std::optional<std::string> fixed(const std::string& name) const;

private:
    std::map<std::string, std::string> m_fixed;                         // lower-case name -> value
    std::map<std::string, std::map<std::string, std::string>> m_tables; // lower-case table -> entries
    std::vector<std::pair<std::uint16_t, std::uint16_t>> m_translations;
};

// The window title that the block gives: the description of the first translation, and
// " v<major>.<minor>.<patch>" from its four-part FileVersion entry. Empty without a block,
// a translation or a description; the description alone when the version has fewer than
// four numbers.
std::string titleFromVersion(const VersionBlock* block);

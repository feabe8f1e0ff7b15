/*
 * Parses a text form of version information into maps and builds the dialog title from it. parse()
 * stores section, table and entry names in lower case, and queryString() and fixed() lower what
 * they are asked for, so lookups ignore case. titleFromVersion() takes the first translation,
 * turns it into a table name and queries that table for the title's parts.
 */
#include "platform/version_block.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

std::string lower(std::string text)
{
    // tolower() is undefined for negative values other than EOF, so each char is taken as
    // unsigned.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

VersionBlock VersionBlock::parse(const std::string& text)
{
    VersionBlock block;
    std::istringstream in(text);
    std::string line;
    std::string section;
    std::string table;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        // A header holds a section name and perhaps a table name, as in "[StringFileInfo
        // 040904b0]".
        if (line.front() == '[' && line.back() == ']') {
            std::istringstream header(line.substr(1, line.size() - 2));
            header >> section >> table;
            section = lower(section);
            table = lower(table);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = lower(trimmed(line.substr(0, eq)));
        const std::string value = trimmed(line.substr(eq + 1));
        if (section == "fixed") {
            // A repeated name overwrites the earlier value.
            block.m_fixed[name] = value;
        } else if (section == "stringfileinfo" && !table.empty()) {
            block.m_tables[table][name] = value;
        } else if (section == "varfileinfo" && name == "translation") {
            std::istringstream numbers(value);
            std::string language, codePage;
            while (numbers >> language >> codePage) {
                try {
                    // Base 0 lets the prefix choose the number base, so "0x0409 0x04b0" gives the
                    // pair 1033 and 1200.
                    block.m_translations.emplace_back(static_cast<std::uint16_t>(std::stoul(language, nullptr, 0)),
                                                      static_cast<std::uint16_t>(std::stoul(codePage, nullptr, 0)));
                } catch (const std::exception&) {
                    break; // not a number: the rest of the list is not read
                }
            }
        }
    }
    return block;
}

std::optional<std::string> VersionBlock::queryString(const std::string& path) const
{
    const std::string prefix = "\\stringfileinfo\\";
    const std::string p = lower(path);
    // rfind() from position 0 can match only at the start, so this is a plain prefix test.
    if (p.rfind(prefix, 0) != 0)
        return std::nullopt;
    const auto slash = p.find('\\', prefix.size());
    if (slash == std::string::npos)
        return std::nullopt;
    // For "\StringFileInfo\040904b0\FileVersion" the prefix is 16 characters long and the next
    // backslash is at 24, so the table is "040904b0" and the entry "fileversion".
    const auto table = m_tables.find(p.substr(prefix.size(), slash - prefix.size()));
    if (table == m_tables.end())
        return std::nullopt;
    const auto entry = table->second.find(p.substr(slash + 1));
    if (entry == table->second.end())
        return std::nullopt;
    return entry->second;
}

std::optional<std::string> VersionBlock::fixed(const std::string& name) const
{
    const auto it = m_fixed.find(lower(name));
    return it == m_fixed.end() ? std::nullopt : std::optional(it->second);
}

std::string titleFromVersion(const VersionBlock* block)
{
    std::string title;
    if (!block || block->translations().empty())
        return title;
    const auto [language, codePage] = block->translations().front();
    char table[16];
    // Four hex digits each make eight characters, which fit the 16-byte buffer; 1033 and 1200 give
    // "040904b0".
    std::snprintf(table, sizeof table, "%04x%04x", language, codePage);
    const auto description = block->queryString(std::string("\\StringFileInfo\\") + table + "\\FileDescription");
    if (!description)
        return title;
    title += *description;
    // Entry names match without regard to case, so this finds "FileVersion".
    if (const auto version = block->queryString(std::string("\\StringFileInfo\\") + table + "\\FILEVERSION")) {
        int major = 0, minor = 0, patch = 0, build = 0;
        if (std::sscanf(version->c_str(), "%d.%d.%d.%d", &major, &minor, &patch, &build) == 4) {
            char suffix[64];
            std::snprintf(suffix, sizeof suffix, " v%d.%d.%d", major, minor, patch);
            title += suffix;
        }
    }
    return title;
}

#include "qt/qt_version_block.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

namespace {

std::string lower(std::string text)
{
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

// A translation's language or code page: a 16-bit number, decimal or 0x-hexadecimal (or
// 0-octal, as strtoul reads it). Anything else, a negative or larger number included, is none.
std::optional<std::uint16_t> translationNumber(const std::string& text)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > 0xFFFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Reads "%d.%d.%d.%d" from the start of text as sscanf does (blanks allowed before each number,
// a sign, then digits; what follows the fourth number is not looked at), except that a number
// beyond int's range is refused rather than wrapped: sscanf leaves that undefined.
bool readVersionNumbers(const std::string& text, int (&numbers)[4])
{
    const char* p = text.c_str();
    const char* const end = p + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.')
            return false;
        while (p < end && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        const bool plus = p < end && *p == '+';
        if (plus)
            ++p; // from_chars takes a minus sign only
        if (p == end || (plus && *p == '-'))
            return false;
        const auto [next, error] = std::from_chars(p, end, numbers[i]);
        if (error != std::errc{})
            return false;
        p = next;
    }
    return true;
}

// A string table's key: language and code page as eight hexadecimal digits, "040904e4".
bool isTableKey(const std::string& word)
{
    return word.size() == 8 &&
           std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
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
        if (line.front() == '[' && line.back() == ']') {
            // [Fixed], [VarFileInfo] or [StringFileInfo <8 hex digits>], and nothing more: the
            // entries under any other header, a table's without its key included, are not read.
            std::istringstream header(line.substr(1, line.size() - 2));
            std::vector<std::string> words;
            for (std::string word; header >> word;)
                words.push_back(lower(word));
            section.clear();
            table.clear();
            if (words.size() == 1 && (words[0] == "fixed" || words[0] == "varfileinfo")) {
                section = words[0];
            } else if (words.size() == 2 && words[0] == "stringfileinfo" && isTableKey(words[1])) {
                section = words[0];
                table = words[1];
            }
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = lower(trimmed(line.substr(0, eq)));
        const std::string value = trimmed(line.substr(eq + 1));
        if (section == "fixed") {
            block.m_fixed[name] = value;
        } else if (section == "stringfileinfo") {
            block.m_tables[table][name] = value;
        } else if (section == "varfileinfo" && name == "translation") {
            std::istringstream numbers(value);
            std::string language, codePage;
            while (numbers >> language >> codePage) {
                const auto languageId = translationNumber(language);
                const auto codePageId = translationNumber(codePage);
                if (!languageId || !codePageId)
                    break; // not a 16-bit number: the rest of the list is not read
                block.m_translations.emplace_back(*languageId, *codePageId);
            }
        }
    }
    return block;
}

std::optional<std::string> VersionBlock::queryString(const std::string& path) const
{
    const std::string prefix = "\\stringfileinfo\\";
    const std::string p = lower(path);
    if (p.rfind(prefix, 0) != 0)
        return std::nullopt;
    const auto slash = p.find('\\', prefix.size());
    if (slash == std::string::npos)
        return std::nullopt;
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
    std::snprintf(table, sizeof table, "%04x%04x", language, codePage);
    const auto description = block->queryString(std::string("\\StringFileInfo\\") + table + "\\FileDescription");
    if (!description)
        return title;
    title += *description;
    // Entry names match without regard to case, so this finds "FileVersion".
    if (const auto version = block->queryString(std::string("\\StringFileInfo\\") + table + "\\FILEVERSION")) {
        if (int numbers[4]; readVersionNumbers(*version, numbers)) {
            char suffix[64];
            std::snprintf(suffix, sizeof suffix, " v%d.%d.%d", numbers[0], numbers[1], numbers[2]);
            title += suffix;
        }
    }
    return title;
}

#pragma once
// Windows hands a program its arguments as one command line, which the C library splits again.

#include <string>

// One argument quoted so that the C library's command-line parser gives it back unchanged:
// backslashes count only before a quote.
inline std::string quote_argument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, '\\');
    return text + "\"";
}

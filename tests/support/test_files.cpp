#include "test_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <stdlib.h>
#endif

std::filesystem::path makeTestDirectory(const std::string& prefix)
{
#ifdef _WIN32 // no mkdtemp: a name of the process's own, which one folder per prefix at a time uses
    const auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(_getpid()));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!std::filesystem::create_directory(dir))
        throw std::runtime_error("cannot make " + dir.string());
    return dir;
#else
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    return pattern;
#endif
}

TestDirectory::~TestDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

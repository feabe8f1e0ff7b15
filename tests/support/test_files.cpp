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
#ifdef _WIN32 // no mkdtemp: the process's id and a number, the first name not taken
    // A folder that an earlier test could not remove (a file still open in it) only costs
    // the next name, not every later test.
    static unsigned next = 0;
    const auto base = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(_getpid()));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto dir = base;
        dir += "-" + std::to_string(next++);
        std::error_code error;
        if (std::filesystem::create_directory(dir, error))
            return dir;
    }
    throw std::runtime_error("cannot make a folder named " + base.string() + "-N");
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

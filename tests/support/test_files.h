#pragma once
// Files of the tests' own: a fresh temporary folder per test, and a file read back whole.

#include <filesystem>
#include <string>

// A new, empty folder of this test process's own in the temporary folder, named after prefix;
// throws when it cannot be made. Not for two threads at once.
std::filesystem::path makeTestDirectory(const std::string& prefix);

// A folder made by makeTestDirectory, removed with everything in it when the object goes.
class TestDirectory {
public:
    explicit TestDirectory(const std::string& prefix) : m_path(makeTestDirectory(prefix)) {}
    ~TestDirectory();
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The bytes of the file as they are on disk; "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

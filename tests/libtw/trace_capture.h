#pragma once
#ifdef _WIN32
#include "trace_capture_windows.h"
#else
// Sends libtw's trace to a fresh file for the life of the object, as LIBTW_TRACE does for a
// user, and reads back what arrived.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "test_files.h"

class TraceCapture {
public:
    TraceCapture()
    {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/libtw-trace-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd >= 0)
            close(fd);
        m_path = pattern;
        setenv("LIBTW_TRACE", m_path.c_str(), 1);
    }
    ~TraceCapture()
    {
        unsetenv("LIBTW_TRACE");
        std::remove(m_path.c_str());
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    const std::string& path() const { return m_path; }

    // What the trace wrote since the last take(); the file starts empty again.
    std::string take()
    {
        std::string text = readFile(m_path);
        std::ofstream(m_path, std::ios::binary | std::ios::trunc);
        return text;
    }

private:
    std::string m_path;
};
#endif

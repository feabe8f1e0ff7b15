#pragma once
// Collects libtw's trace on Windows for the life of the object: every OutputDebugStringA call
// of the process, piece by piece, as a debugger would see it.
//
// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text's length (its NUL included) and
// address; a vectered exception handler sees it before the system does and lets it go on, so
// the text reaches an attached debugger all the same.

#include <string>
#include <vector>

#include <windows.h>

class TraceCapture {
public:
    TraceCapture() : m_handler(AddVectoredExceptionHandler(1, &TraceCapture::onException)) { s_active = this; }
    ~TraceCapture()
    {
        RemoveVectoredExceptionHandler(m_handler);
        s_active = nullptr;
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // What the trace wrote since the last take(), pieces joined; starts empty again.
    std::string take()
    {
        std::string text;
        for (const auto& piece : m_pieces)
            text += piece;
        m_pieces.clear();
        return text;
    }

    // The pieces since the last take(), one per OutputDebugStringA call.
    const std::vector<std::string>& pieces() const { return m_pieces; }

private:
    static LONG CALLBACK onException(EXCEPTION_POINTERS* info)
    {
        const EXCEPTION_RECORD* record = info->ExceptionRecord;
        if (s_active && record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2) {
            const auto length = static_cast<std::size_t>(record->ExceptionInformation[0]);
            const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
            s_active->m_pieces.emplace_back(text, length > 0 ? length - 1 : 0);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }

    static inline TraceCapture* s_active = nullptr;
    void* m_handler;
    std::vector<std::string> m_pieces;
};

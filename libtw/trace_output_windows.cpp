#include "trace_output.h"

#include <windows.h>

// The debugger output: an attached debugger or a debug-output viewer shows each piece as it
// comes; without either the text is lost.
void trace_output(const char* text)
{
    if (*text)
        OutputDebugStringA(text);
}

void trace_output_end()
{
} // each piece went out whole already

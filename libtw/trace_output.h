#pragma once
// Where libtw's trace text goes; one implementation per platform (trace_output_windows.cpp,
// trace_output_posix.cpp).

// Writes one piece of trace text as it is, without adding anything. Never waits for a
// listener and reports nothing: text that cannot be delivered is lost. An empty piece
// writes nothing. An output that is a file may hold the pieces of a line back until the
// line's "\n" or trace_output_end().
void trace_output(const char* text);

// Ends a message or a dump: what is held back goes out.
void trace_output_end();

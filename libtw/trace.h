#pragma once
// libtw's levelled trace. Every message has a level, 0 (errors) or 1 (requests and data),
// and is written when its level is at most debug_level. Where the text goes is up to
// trace_output(): the debugger output on Windows, elsewhere what LIBTW_TRACE names (libtw.h).

// The process-wide debug level; 0 at load. Read and written without synchronisation: the
// library's callers make their calls from one thread.
extern int debug_level;

// Formats a message with printf's rules and writes it in one piece when level <= debug_level.
// The text is cut at 1023 characters; nothing is added, so each format carries its own "\n".
void kdev_trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes length bytes as lines of an offset, up to 16 hexadecimal byte groups and their
// printable form, ended by an empty line. Does not look at debug_level: its caller decides.
// A length of 0 or less writes the frame of an empty dump; data may then be null.
void kdev_hex_dump(const unsigned char* data, int length);

#pragma once
// twcmd's command line, run in-process: what main() does, short of flushing standard output.

// Runs the command that argv names against the first attached Tarnwell device, printing to
// standard output, and returns the exit status (see main.cpp). The "name=value" arguments
// are cut at their '=' in place. Every call starts from an empty command context.
int twcmd_run(int argc, char* argv[]);

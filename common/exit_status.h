#pragma once
// The exit statuses of the console programs (twcmd, vandrel-cli): the sysexits values that
// scripts know, named here since not every platform's C library has <sysexits.h>.

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;        // EX_USAGE: the command line is wrong
constexpr int kExitDataError = 65;    // EX_DATAERR: the input cannot be used (vandrel-cli: the image cannot be sent)
constexpr int kExitNoInput = 66;      // EX_NOINPUT: an input file does not exist or cannot be read
constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: no matching device, or it cannot be opened or did not come back
constexpr int kExitIoError = 74;      // EX_IOERR: a device failed, or output could not be written
constexpr int kExitInterrupted = 130; // 128 + SIGINT, as a shell reports Ctrl+C

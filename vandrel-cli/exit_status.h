#pragma once
// vandrel-cli's exit statuses: the sysexits values that scripts know, named here since not
// every platform's C library has <sysexits.h>.

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;        // EX_USAGE: the command line is wrong
constexpr int kExitDataError = 65;    // EX_DATAERR: the image cannot be sent
constexpr int kExitNoInput = 66;      // EX_NOINPUT: the image does not exist or cannot be read
constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: no matching device, or one did not come back
constexpr int kExitIoError = 74;      // EX_IOERR: a device failed during the download
constexpr int kExitInterrupted = 130; // 128 + SIGINT, as a shell reports Ctrl+C

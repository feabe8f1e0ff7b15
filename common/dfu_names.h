#pragma once
// DFU 1.1's names for a device's states (bState) and status codes (bStatus), as the host
// reports them and the simulated devices journal them. A value outside the table is named
// by its number.

#include <cstdint>
#include <iterator>
#include <string>

inline std::string dfu_state_name(std::uint8_t state)
{
    static const char* const names[] = {"appIDLE",          "appDETACH",   "dfuIDLE",
                                        "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
                                        "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
                                        "dfuUPLOAD-IDLE",   "dfuERROR"};
    if (state < std::size(names))
        return names[state];
    return "state " + std::to_string(state);
}

inline std::string dfu_status_name(std::uint8_t status)
{
    static const char* const names[] = {"OK",         "errTARGET",       "errFILE",     "errWRITE",
                                        "errERASE",   "errCHECK_ERASED", "errPROG",     "errVERIFY",
                                        "errADDRESS", "errNOTDONE",      "errFIRMWARE", "errVENDOR",
                                        "errUSBR",    "errPOR",          "errUNKNOWN",  "errSTALLEDPKT"};
    if (status < std::size(names))
        return names[status];
    static const char* const digits = "0123456789abcdef";
    return std::string("status 0x") + digits[status >> 4] + digits[status & 0xF];
}

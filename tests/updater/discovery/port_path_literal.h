#pragma once
// A port path written as its numbers, for the tables of the discovery tests.

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "discovery/port_path.h"

inline usb_port_path port_path_literal(std::initializer_list<std::uint8_t> ports)
{
    usb_port_path path;
    path.depth = static_cast<int>(ports.size());
    std::copy(ports.begin(), ports.end(), path.numbers.begin());
    return path;
}

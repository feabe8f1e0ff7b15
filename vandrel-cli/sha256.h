#pragma once
// SHA-256 of a byte string, as lowercase hexadecimal: the fingerprint of the image that every
// result and log line carries, comparable with `sha256sum`.

#include <cstdint>
#include <span>
#include <string>

std::string sha256Hex(std::span<const std::uint8_t> bytes);

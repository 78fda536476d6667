// Fixed-length hexadecimal decoding and lowercase encoding.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace qel::core {

inline constexpr std::string_view invalid_hex_character = "invalid hexadecimal character";

// 0..15 for 0-9, a-f and A-F; -1 for any other byte.
constexpr int hex_nibble(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 0..15 for 0-9, a-f and A-F; otherwise "invalid hexadecimal character".
Expected<std::uint8_t, std::string> hex_digit_value(unsigned char c);

// Exactly 64 hexadecimal digits (either case) into 32 bytes, high half first.
// The length is checked before any digit: a wrong length (in bytes) always gives
// "expected 64 hexadecimal characters".
Expected<std::array<std::uint8_t, 32>, std::string> decode_hex_32(std::string_view text);

// Lowercase hexadecimal, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qel::core

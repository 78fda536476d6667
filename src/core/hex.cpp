#include "core/hex.hpp"

namespace qel::core {

Expected<std::uint8_t, std::string> hex_digit_value(unsigned char c) {
    int v = hex_nibble(c);
    if (v < 0) return unexpected(std::string(invalid_hex_character));
    return static_cast<std::uint8_t>(v);
}

Expected<std::array<std::uint8_t, 32>, std::string> decode_hex_32(std::string_view text) {
    constexpr std::size_t digits = 64;
    if (text.size() != digits) return unexpected("expected " + std::to_string(digits) + " hexadecimal characters");
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto high = hex_digit_value(static_cast<unsigned char>(text[2 * i]));
        if (!high) return unexpected(std::move(high).error());
        auto low = hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
        if (!low) return unexpected(std::move(low).error());
        out[i] = static_cast<std::uint8_t>((*high << 4) | *low);
    }
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace qel::core

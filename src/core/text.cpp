#include "core/text.hpp"

#include <cstdint>

namespace qel::core {
namespace {

// Decodes the next scalar value of well-formed UTF-8 and advances `i`. A
// malformed byte decodes as itself so that a stray 0x80..0x9F byte is still
// seen as a C1 control.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return b0;
    }
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        std::uint8_t b = byte(i + k);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return b0;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    i += len;
    return cp;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xc0) == 0x80; };
    while (i < n) {
        std::uint8_t b = at(i);
        if (b < 0x80) {
            ++i;
        } else if (b >= 0xc2 && b <= 0xdf) {
            if (!cont(i + 1)) return false;
            i += 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            if (!cont(i + 1) || !cont(i + 2)) return false;
            std::uint8_t b1 = at(i + 1);
            if ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 > 0x9f)) return false;
            i += 3;
        } else if (b >= 0xf0 && b <= 0xf4) {
            if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
            std::uint8_t b1 = at(i + 1);
            if ((b == 0xf0 && b1 < 0x90) || (b == 0xf4 && b1 > 0x8f)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

bool contains_control_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (is_control(next_scalar(text, i))) return true;
    return false;
}

bool validate_plain_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) return false;
    bool blank = true;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = next_scalar(text, i);
        if (is_control(c)) return false;
        if (!is_white_space(c)) blank = false;
    }
    return !blank;
}

}  // namespace qel::core

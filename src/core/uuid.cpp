#include "core/uuid.hpp"

#include <array>

#include "core/text.hpp"

namespace qel::core {
namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_simple(std::string_view s, Uuid& out) {
    for (std::size_t k = 0; k < 16; ++k) {
        int h = hex_value(static_cast<unsigned char>(s[2 * k]));
        int l = hex_value(static_cast<unsigned char>(s[2 * k + 1]));
        if (h < 0 || l < 0) return false;
        out.data[k] = static_cast<std::uint8_t>(h * 16 + l);
    }
    return true;
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    std::size_t k = 0;
    for (std::size_t i = 0; i < 36;) {
        // Only the four separators checked above are skipped: a hyphen anywhere
        // else is a bad digit, and the pairs never shift onto the byte after the text.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            ++i;
            continue;
        }
        int h = hex_value(static_cast<unsigned char>(s[i]));
        int l = hex_value(static_cast<unsigned char>(s[i + 1]));
        if (h < 0 || l < 0) return false;
        out.data[k++] = static_cast<std::uint8_t>(h * 16 + l);
        i += 2;
    }
    return true;
}

constexpr std::string_view urn_prefix = "urn:uuid:";

// The first fault of a text that did not parse (the order of the uuid crate's
// own diagnosis).
std::string diagnose(std::string_view input) {
    if (!is_valid_utf8(input)) return "non-UTF8 input";
    std::string_view s = input;
    std::size_t offset = 0;
    bool simple = false;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, s.size() - 2);
        offset = 1;
    } else if (s.starts_with(urn_prefix)) {
        s.remove_prefix(urn_prefix.size());
        offset = urn_prefix.size();
    } else {
        simple = true;
    }
    std::size_t hyphens = 0;
    std::array<std::size_t, 4> bounds{};
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (c == '-') {
            if (hyphens < 4) bounds[hyphens] = i;
            ++hyphens;
        } else if (len > 1 || hex_value(c) < 0) {
            return "invalid character: found `" + std::string(s.substr(i, len)) + "` at " +
                   std::to_string(i + offset + 1);
        }
        i += len;
    }
    if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(input.size());
    if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
    constexpr std::array<std::size_t, 5> starts{0, 9, 14, 19, 24};
    constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 4; ++g) {
        if (bounds[g] != starts[g + 1] - 1)
            return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(lengths[g]) +
                   ", found " + std::to_string(bounds[g] - starts[g]);
    }
    return "invalid group length in group 4: expected 12, found " + std::to_string(s.size() - 24);
}

}  // namespace

Expected<Uuid, std::string> parse_uuid(std::string_view text) {
    Uuid id{};
    bool ok = false;
    switch (text.size()) {
        case 32: ok = parse_simple(text, id); break;
        case 36: ok = parse_hyphenated(text, id); break;
        case 38: ok = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), id); break;
        case 45: ok = text.starts_with(urn_prefix) && parse_hyphenated(text.substr(9), id); break;
        default: break;
    }
    if (ok) return id;
    return unexpected(diagnose(text));
}

std::string uuid_text(const Uuid& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(36, '-');
    std::size_t j = 0;
    for (std::size_t k = 0; k < 16; ++k) {
        if (j == 8 || j == 13 || j == 18 || j == 23) ++j;
        out[j++] = digits[id.data[k] >> 4];
        out[j++] = digits[id.data[k] & 0x0F];
    }
    return out;
}

boost::json::value uuid_json(const Uuid& id) { return boost::json::value(uuid_text(id)); }

}  // namespace qel::core

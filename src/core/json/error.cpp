#include "core/json/error.hpp"

#include <charconv>
#include <cstdio>

namespace qel::core::json {

std::string DecodeError::description() const {
    std::string out;
    out.reserve(message.size() + 48);
    if (path) {
        out += *path;
        out += ": ";
    }
    out += message;
    if (line != 0) {
        out += " at line ";
        out += std::to_string(line);
        out += " column ";
        out += std::to_string(column);
    }
    return out;
}

std::string unexpected_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unexpected_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unexpected_float(double v) { return "floating point `" + float_with_decimal_point(v) + "`"; }
std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

namespace {

// Decodes one UTF-8 sequence of valid text (the reader hands over valid UTF-8 only).
char32_t next_char(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

// An approximation of Rust's `char::escape_debug` rule: control and format
// characters and a few invisible ones are written as \u{…}.
bool escaped_in_debug(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
    if (c >= 0x300 && c <= 0x36F) return true;  // combining marks (grapheme extenders)
    if (c >= 0x200B && c <= 0x200F) return true;
    if (c >= 0x2028 && c <= 0x202E) return true;
    if (c >= 0x2060 && c <= 0x206F) return true;
    if (c >= 0xD800 && c <= 0xDFFF) return true;
    if (c >= 0xE000 && c <= 0xF8FF) return true;
    if (c >= 0xFFF0 && c <= 0xFFFB) return true;
    if ((c & 0xFFFE) == 0xFFFE) return true;
    if (c >= 0xE0000) return true;
    return false;
}

}  // namespace

std::string unexpected_str(std::string_view s) {
    std::string out = "string \"";
    out.reserve(s.size() + 10);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t c = next_char(s, i);
        switch (c) {
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (escaped_in_debug(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    out += '"';
    return out;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    std::string out = "invalid type: ";
    out += unexpected;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    std::string out = "invalid value: ";
    out += unexpected;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    auto quoted = [&](std::string_view n) {
        out += '`';
        out += n;
        out += '`';
    };
    if (names.size() == 1) {
        quoted(names[0]);
    } else if (names.size() == 2) {
        quoted(names[0]);
        out += " or ";
        quoted(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            quoted(names[i]);
        }
    }
    return out;
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    std::string out = "unknown field `" + std::string(name) + "`";
    if (expected.empty()) return out + ", there are no fields";
    return out + ", expected " + one_of(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string out = "unknown variant `" + std::string(name) + "`";
    if (expected.empty()) return out + ", there are no variants";
    return out + ", expected " + one_of(expected);
}

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

std::string float_with_decimal_point(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (sci == "inf" || sci == "-inf" || sci == "nan" || sci == "-nan") return std::string(sci);
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    // The value is 0.d1d2d3… × 10^(exp + 1).
    int point = exp + 1;  // digits before the decimal point
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace qel::core::json

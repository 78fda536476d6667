// Ticket creation's input rules and the exact bytes of its request JSON, worked
// out here on their own (UTF-8 decoding, the Unicode White_Space and Cc sets,
// the escaping table of the request JSON), for the targets of the two routes
// that create tickets. The request bodies are also read with Boost.JSON, a
// reader independent of the server's, to compare the decoded texts with.
#pragma once
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fuzz::tickets {

// The code points of a UTF-8 text, or nothing when it is not UTF-8.
inline std::optional<std::vector<char32_t>> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return std::nullopt;
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c >> 6) != 0x2) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The Unicode White_Space property.
inline bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// General category Cc.
inline bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Bytes left once White_Space is trimmed from both ends.
inline std::size_t trimmed_bytes(std::string_view text) {
    auto cps = code_points(text);
    if (!cps) return text.size();
    std::size_t first = 0, last = cps->size();
    while (first < last && white_space((*cps)[first])) ++first;
    while (last > first && white_space((*cps)[last - 1])) --last;
    std::size_t bytes = 0;
    for (std::size_t i = first; i < last; ++i) {
        const char32_t c = (*cps)[i];
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return bytes;
}

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Subject: not blank, at most 512 bytes, no control character.
inline bool subject_rules_hold(std::string_view subject) {
    auto cps = code_points(subject);
    if (!cps || subject.size() > 512 || trimmed_bytes(subject) == 0) return false;
    for (char32_t c : *cps)
        if (control(c)) return false;
    return true;
}
// Body: at most 16,384 bytes, any characters; the database text holds no U+0000.
inline bool body_rules_hold(std::string_view body) { return body.size() <= 16'384 && !holds_nul(body); }

// The 36-character lowercase hyphenated text of a UUID.
inline std::string uuid_text(const boost::uuids::uuid& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[id.data[i] >> 4];
        out += digits[id.data[i] & 0xF];
    }
    return out;
}

// A JSON string of the text as the request JSON writes it: `"` and `\`
// escaped, the five short escapes, other characters below U+0020 as \u00XX in
// lowercase, everything else as its raw bytes.
inline void append_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// The ticket request JSON: {"subject":…,"body":…,"asset_id":…} with no space.
inline std::string request_json(std::string_view subject, std::string_view body,
                                const std::optional<boost::uuids::uuid>& asset) {
    std::string out = "{\"subject\":";
    append_string(out, subject);
    out += ",\"body\":";
    append_string(out, body);
    out += ",\"asset_id\":";
    out += asset ? "\"" + uuid_text(*asset) + "\"" : std::string("null");
    out += '}';
    return out;
}

// A body read by Boost.JSON, or nothing when that reader refuses it.
inline std::optional<boost::json::value> independent_reading(std::string_view text) {
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 10'000;
    auto value = boost::json::parse(text, ec, {}, options);
    if (ec) return std::nullopt;
    return value;
}

// A member of a record body in either form: the object's member by name, or
// the array's element at `index`.
inline const boost::json::value* member(const boost::json::value& body, std::string_view name, std::size_t index) {
    if (const auto* o = body.if_object()) return o->if_contains(name);
    if (const auto* a = body.if_array()) return index < a->size() ? &(*a)[index] : nullptr;
    return nullptr;
}

// Whether `text` is the string the independent reading holds at that member.
inline bool same_text(const boost::json::value& body, std::string_view name, std::size_t index, std::string_view text) {
    const auto* v = member(body, name, index);
    return v && v->is_string() && std::string_view(v->get_string().data(), v->get_string().size()) == text;
}

}  // namespace qel::fuzz::tickets

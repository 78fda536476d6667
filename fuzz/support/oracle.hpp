// The rules the targets judge accepted values by, written here on their own
// rather than taken from the code under test: the text rules every body shares
// (Unicode white space, control characters, the plain-text rule), the UUID
// forms read and the one written, and the members of a value held as read
// (repeats kept), so that a repeat the decoder let through can be seen.
#pragma once
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/content.hpp"

namespace qel::fuzz::oracle {

using core::json::Content;

// The code points of UTF-8 text (a stray byte counts as itself).
inline std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (n == 1 || i + n > s.size()) {
            out.push_back(b);
            ++i;
            continue;
        }
        char32_t c = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// Unicode's White_Space property.
constexpr bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// C0 controls, DEL and C1 controls.
constexpr bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

inline bool has_control(std::string_view s) {
    for (const char32_t c : code_points(s))
        if (control(c)) return true;
    return false;
}

// Nothing left once white space is trimmed.
inline bool blank(std::string_view s) {
    for (const char32_t c : code_points(s))
        if (!white_space(c)) return false;
    return true;
}

// At most `limit` bytes, not blank, no control character.
inline bool plain_text(std::string_view s, std::size_t limit) {
    return s.size() <= limit && !blank(s) && !has_control(s);
}

inline bool ascii_only(std::string_view s, std::string_view extra, bool letters = true, bool digits = true) {
    for (const char c : s) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!((letters && letter) || (digits && digit) || extra.find(c) != std::string_view::npos)) return false;
    }
    return true;
}

// The UUID of any form read (32 digits, hyphenated, braced, URN; digits of
// either case)
// as its 36-character lower-case hyphenated text.
inline std::optional<std::string> uuid(std::string_view s) {
    if (s.size() == 45) {
        if (!s.starts_with("urn:uuid:")) return std::nullopt;  // the prefix in lower case only
        s.remove_prefix(9);
    } else if (s.size() == 38) {
        if (s.front() != '{' || s.back() != '}') return std::nullopt;
        s = s.substr(1, 36);
    }
    std::string digits;
    if (s.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (s[i] != '-') return std::nullopt;
            } else {
                digits += s[i];
            }
        }
    } else if (s.size() == 32) {
        digits = s;
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < 32; ++i) {
        char c = digits[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += c;
    }
    return out;
}

inline bool nil_uuid(std::string_view lower) { return lower == "00000000-0000-0000-0000-000000000000"; }

// An object with exactly these members (a parsed value keeps one of a repeat).
inline bool exact_members(const boost::json::value& v, std::initializer_list<std::string_view> names) {
    const auto* o = v.if_object();
    if (!o || o->size() != names.size()) return false;
    for (auto name : names)
        if (!o->contains(name)) return false;
    return true;
}

// The first member called `key` of a map, or nothing.
inline const Content* member(const Content& c, std::string_view key) {
    if (c.kind != Content::Kind::map) return nullptr;
    for (const auto& [name, value] : c.map)
        if (name == key) return &value;
    return nullptr;
}

// True when some map at this level names a member twice.
inline bool repeats(const Content& c) {
    if (c.kind != Content::Kind::map) return false;
    for (std::size_t i = 0; i < c.map.size(); ++i)
        for (std::size_t j = i + 1; j < c.map.size(); ++j)
            if (c.map[i].first == c.map[j].first) return true;
    return false;
}

inline const std::string* text(const Content* c) { return c && c->kind == Content::Kind::string ? &c->s : nullptr; }

// A JSON integer (no fraction, no exponent) as a signed value, when it is one.
inline std::optional<std::int64_t> integer(const Content* c) {
    if (!c) return std::nullopt;
    if (c->kind == Content::Kind::i64) return c->i;
    if (c->kind == Content::Kind::u64 && c->u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(c->u);
    return std::nullopt;
}

// One variant of a union tagged by a member: its tag value and its members in
// declared order (`optional` ones may be left out or null).
struct Variant {
    std::string_view tag;
    std::vector<std::string_view> members;
    std::vector<std::string_view> optional = {};
};

// The variant a body names and the values of its members in declared order
// (null for an optional one left out or null): a map holding the tag member
// once and, once each, every required member of its variant and nothing else,
// or an array of the tag followed by every member's value in order. With
// `positions`, the tag may also be the variant's position as a whole number.
struct Tagged {
    std::size_t variant = 0;
    std::vector<const Content*> values;
};

inline std::optional<Tagged> tagged(const Content& body, std::string_view tag_name, std::span<const Variant> variants,
                                    bool positions = false) {
    const Content* tag = nullptr;
    if (body.kind == Content::Kind::seq && !body.seq.empty())
        tag = &body.seq.front();
    else if (body.kind == Content::Kind::map && !repeats(body))
        tag = member(body, tag_name);
    if (!tag) return std::nullopt;
    Tagged out;
    if (positions && tag->kind == Content::Kind::u64) {
        out.variant = tag->u < variants.size() ? static_cast<std::size_t>(tag->u) : variants.size();
    } else {
        const std::string* name = text(tag);
        if (!name) return std::nullopt;
        while (out.variant < variants.size() && variants[out.variant].tag != *name) ++out.variant;
    }
    if (out.variant == variants.size()) return std::nullopt;
    const Variant& v = variants[out.variant];
    if (body.kind == Content::Kind::seq) {
        if (body.seq.size() != v.members.size() + 1) return std::nullopt;
        for (std::size_t i = 0; i < v.members.size(); ++i) out.values.push_back(&body.seq[i + 1]);
    } else {
        for (const auto& [key, value] : body.map) {
            (void)value;
            if (key != tag_name && std::find(v.members.begin(), v.members.end(), key) == v.members.end())
                return std::nullopt;
        }
        for (const std::string_view m : v.members) out.values.push_back(member(body, m));
    }
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const bool optional = std::find(v.optional.begin(), v.optional.end(), v.members[i]) != v.optional.end();
        if (out.values[i] && out.values[i]->kind == Content::Kind::null && optional) out.values[i] = nullptr;
        if (!out.values[i] && !optional) return std::nullopt;
    }
    return out;
}

// The values of a record's members in declared order (null for an optional
// one left out or null): a map of its members once each and nothing else, or
// an array of exactly their values in order.
inline std::optional<std::vector<const Content*>> record(const Content& body, std::span<const std::string_view> members,
                                                         std::span<const std::string_view> optional = {}) {
    std::vector<const Content*> values;
    if (body.kind == Content::Kind::seq) {
        if (body.seq.size() != members.size()) return std::nullopt;
        for (const Content& value : body.seq) values.push_back(&value);
    } else if (body.kind == Content::Kind::map && !repeats(body)) {
        for (const auto& [key, value] : body.map) {
            (void)value;
            if (std::find(members.begin(), members.end(), key) == members.end()) return std::nullopt;
        }
        for (const std::string_view m : members) values.push_back(member(body, m));
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        const bool may_lack = std::find(optional.begin(), optional.end(), members[i]) != optional.end();
        if (values[i] && values[i]->kind == Content::Kind::null && may_lack) values[i] = nullptr;
        if (!values[i] && !may_lack) return std::nullopt;
    }
    return values;
}

// A JSON number as a double (integers widened).
inline std::optional<double> number(const Content* c) {
    if (!c) return std::nullopt;
    if (c->kind == Content::Kind::u64) return static_cast<double>(c->u);
    if (c->kind == Content::Kind::i64) return static_cast<double>(c->i);
    if (c->kind == Content::Kind::f64) return c->f;
    return std::nullopt;
}

// A list of texts.
inline std::optional<std::vector<std::string>> texts(const Content* c) {
    if (!c || c->kind != Content::Kind::seq) return std::nullopt;
    std::vector<std::string> out;
    for (const Content& e : c->seq) {
        if (e.kind != Content::Kind::string) return std::nullopt;
        out.push_back(e.s);
    }
    return out;
}

}  // namespace qel::fuzz::oracle

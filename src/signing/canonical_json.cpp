#include "signing/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "core/hex.hpp"
#include "core/json/write.hpp"

namespace qel::signing {
namespace {

constexpr std::string_view non_finite_text = "non-finite number";
constexpr std::string_view inexact_integer_text = "integer exceeds the RFC 8785 exact range";
constexpr std::string_view signed_non_finite_text = "signed JSON contains a non-finite number";
constexpr std::string_view signed_inexact_integer_text = "signed integer exceeds the RFC 8785 exact range";
constexpr double max_exact_double = static_cast<double>(MAX_EXACT_INTEGER);

enum class NumberFault { none, non_finite, inexact_integer };

NumberFault number_fault(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::int64: {
            std::int64_t n = v.get_int64();
            return n >= -MAX_EXACT_INTEGER && n <= MAX_EXACT_INTEGER ? NumberFault::none : NumberFault::inexact_integer;
        }
        case boost::json::kind::uint64:
            return v.get_uint64() <= static_cast<std::uint64_t>(MAX_EXACT_INTEGER) ? NumberFault::none
                                                                                   : NumberFault::inexact_integer;
        case boost::json::kind::double_: {
            double d = v.get_double();
            if (!std::isfinite(d)) return NumberFault::non_finite;
            // Every double of magnitude 2^52 or more is integral, so a fraction
            // always means the value is exact.
            if (std::trunc(d) == d && std::fabs(d) > max_exact_double) return NumberFault::inexact_integer;
            return NumberFault::none;
        }
        default: return NumberFault::none;
    }
}

// The first number outside the exact range, in document order.
NumberFault first_fault(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::array:
            for (const auto& element : v.get_array())
                if (auto f = first_fault(element); f != NumberFault::none) return f;
            return NumberFault::none;
        case boost::json::kind::object:
            for (const auto& member : v.get_object())
                if (auto f = first_fault(member.value()); f != NumberFault::none) return f;
            return NumberFault::none;
        default: return number_fault(v);
    }
}

Check canonical_check_text(NumberFault f) {
    switch (f) {
        case NumberFault::none: return {};
        case NumberFault::non_finite: return unexpected(std::string(non_finite_text));
        case NumberFault::inexact_integer: return unexpected(std::string(inexact_integer_text));
    }
    return {};
}

// UTF-16 order on UTF-8 bytes: byte order is code point order, and code point
// order is UTF-16 order except that U+E000..U+FFFF (lead bytes EE, EF) come
// after every supplementary character (lead bytes F0..F4, surrogate pairs in
// UTF-16). Those lead bytes never occur as continuation bytes, so moving EE
// and EF above FF is a byte permutation and the order stays total on any bytes.
constexpr unsigned utf16_rank(unsigned char c) {
    if (c < 0xEE) return c;
    if (c <= 0xEF) return c + 0x12;  // EE, EF -> 0x100, 0x101
    return c;
}

}  // namespace

Check check_exact_integer(std::int64_t n) {
    if (n < -MAX_EXACT_INTEGER || n > MAX_EXACT_INTEGER) return unexpected(std::string(inexact_integer_text));
    return {};
}

Check check_canonical_number(const boost::json::value& number) { return canonical_check_text(number_fault(number)); }

Check check_canonical_array(const boost::json::array& array) {
    for (const auto& element : array)
        if (auto f = first_fault(element); f != NumberFault::none) return canonical_check_text(f);
    return {};
}

Check check_canonical_value(const boost::json::value& value) { return canonical_check_text(first_fault(value)); }

Check check_signed_json(const boost::json::value& value) {
    switch (first_fault(value)) {
        case NumberFault::none: return {};
        case NumberFault::non_finite: return unexpected(std::string(signed_non_finite_text));
        case NumberFault::inexact_integer: return unexpected(std::string(signed_inexact_integer_text));
    }
    return {};
}

bool utf16_less(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    auto [ia, ib] = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
    if (ia == a.begin() + static_cast<std::ptrdiff_t>(n)) return a.size() < b.size();
    return utf16_rank(static_cast<unsigned char>(*ia)) < utf16_rank(static_cast<unsigned char>(*ib));
}

void write_canonical_number(double value, std::string& out) {
    if (value == 0) {  // negative zero included
        out += '0';
        return;
    }
    // Shortest round-trip digits and their exponent: d.ddd e±x.
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    char digits[24];
    int k = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digits[k++] = c;
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // ECMAScript's n: the value is 0.d1d2...dk times 10^n.
    int n = exponent + 1;
    if (k <= n && n <= 21) {
        out.append(digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits + n, static_cast<std::size_t>(k - n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(digits, static_cast<std::size_t>(k));
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(k - 1));
        }
        out += 'e';
        out += n - 1 < 0 ? '-' : '+';
        char exp_buf[8];
        auto [exp_end, exp_ec] = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, std::abs(n - 1));
        (void)exp_ec;
        out.append(exp_buf, exp_end);
    }
}

// The canonical escapes are exactly those of the shared JSON writer (`"`, `\`,
// \b \t \n \f \r, other controls as lowercase \u00xx, all else unchanged); the
// signing tests pin them, since a change there would break every agent proof.
void write_canonical_string(std::string_view text, std::string& out) { core::json::write_string(text, out); }

CanonicalJsonWriter::CanonicalJsonWriter(std::size_t capacity) { out_.reserve(capacity); }

Check CanonicalJsonWriter::write_value(const boost::json::value& value, std::string& out) {
    switch (value.kind()) {
        case boost::json::kind::null: out += "null"; return {};
        case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return {};
        case boost::json::kind::int64: {
            std::int64_t n = value.get_int64();
            if (n >= -MAX_EXACT_INTEGER && n <= MAX_EXACT_INTEGER) {
                // Exact as a double, and ECMAScript writes such integers as plain digits.
                char buf[24];
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
                (void)ec;
                out.append(buf, end);
            } else {
                write_canonical_number(static_cast<double>(n), out);
            }
            return {};
        }
        case boost::json::kind::uint64: write_canonical_number(static_cast<double>(value.get_uint64()), out); return {};
        case boost::json::kind::double_: {
            double d = value.get_double();
            if (!std::isfinite(d)) return unexpected(std::string("NaN and +/-Infinity are not permitted in JSON"));
            write_canonical_number(d, out);
            return {};
        }
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            write_canonical_string(std::string_view(s.data(), s.size()), out);
            return {};
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ',';
                first = false;
                if (auto r = write_value(element, out); !r) return r;
            }
            out += ']';
            return {};
        }
        case boost::json::kind::object: {
            const auto& object = value.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(object.size());
            for (const auto& m : object) members.push_back(&m);
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                return utf16_less(std::string_view(a->key()), std::string_view(b->key()));
            });
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out += ',';
                write_canonical_string(members[i]->key(), out);
                out += ':';
                if (auto r = write_value(members[i]->value(), out); !r) return r;
            }
            out += '}';
            return {};
        }
    }
    return {};
}

Check CanonicalJsonWriter::write_canonical_value(const boost::json::value& value) { return write_value(value, out_); }

Check CanonicalJsonWriter::begin_canonical_object() {
    open_.emplace_back();
    return {};
}

Check CanonicalJsonWriter::file_member(std::string_view name, std::string value) {
    if (open_.empty()) return unexpected(std::string("end_object_value called before start_object"));
    auto& members = open_.back();
    // A name filed again replaces the earlier value.
    auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == name; });
    if (it != members.end()) {
        it->value = std::move(value);
    } else {
        members.push_back({std::string(name), std::move(value)});
    }
    return {};
}

Check CanonicalJsonWriter::write_canonical_number_field(std::string_view name, std::int64_t n) {
    std::string value;
    write_canonical_number(static_cast<double>(n), value);
    return file_member(name, std::move(value));
}

Check CanonicalJsonWriter::write_canonical_string_field(std::string_view name, std::string_view text) {
    std::string value;
    write_canonical_string(text, value);
    return file_member(name, std::move(value));
}

Check CanonicalJsonWriter::write_canonical_payload_field(const boost::json::value& payload) {
    return write_canonical_value_field("payload", payload);
}

Check CanonicalJsonWriter::write_canonical_value_field(std::string_view name, const boost::json::value& value) {
    std::string text;
    if (auto r = write_value(value, text); !r) return r;
    return file_member(name, std::move(text));
}

Check CanonicalJsonWriter::end_canonical_struct() {
    if (open_.empty()) return unexpected(std::string("end_object called before start_object"));
    auto members = std::move(open_.back());
    open_.pop_back();
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return utf16_less(a.name, b.name); });
    auto& out = out_;
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        write_canonical_string(members[i].name, out);
        out += ':';
        out += members[i].value;
    }
    out += '}';
    return {};
}

Expected<std::string, std::string> join_signed_bytes(std::string_view tag, std::string_view canonical) {
    auto reread = core::json::parse_value(canonical);
    if (!reread) return unexpected("cannot validate canonical signed body: " + reread.error().description());
    if (auto r = check_signed_json(*reread); !r) return unexpected(std::move(r).error());
    std::string message;
    message.reserve(tag.size() + canonical.size());
    message.append(tag);
    message.append(canonical);
    return message;
}

Expected<std::string, std::string> canonical_signed_bytes(std::string_view tag, const boost::json::value& body) {
    if (auto r = check_canonical_value(body); !r)
        return unexpected("signed body contains an unsafe value: " + std::move(r).error());
    CanonicalJsonWriter writer;
    if (auto r = writer.write_canonical_value(body); !r)
        return unexpected("cannot canonicalize signed body: " + std::move(r).error());
    return join_signed_bytes(tag, writer.text());
}

Expected<std::array<std::uint8_t, 64>, std::string> decode_hex_64(std::string_view text) {
    constexpr std::size_t digits = 128;
    if (text.size() != digits) return unexpected("expected " + std::to_string(digits) + " hexadecimal characters");
    std::array<std::uint8_t, 64> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto high = core::hex_digit_value(static_cast<unsigned char>(text[2 * i]));
        if (!high) return unexpected(std::move(high).error());
        auto low = core::hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
        if (!low) return unexpected(std::move(low).error());
        out[i] = static_cast<std::uint8_t>((*high << 4) | *low);
    }
    return out;
}

}  // namespace qel::signing

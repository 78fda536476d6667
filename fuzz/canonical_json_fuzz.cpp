// Canonical JSON (RFC 8785) and the signed-body checks, over any JSON value the
// body reader gives:
//   - the canonical text reads back as a value whose canonical text is the same
//     bytes (a signature made over one reading verifies over the other);
//   - writing an object member by member, in any order, gives the text of the
//     object written whole (the records of jobs and events are written so);
//   - member order is UTF-16 order, checked against a plain UTF-16 comparison;
//   - every number is written as RFC 8785 writes it, computed here on our own:
//     the shortest digits that read back as the same double (no digit string
//     one shorter does), laid out by ECMAScript's Number-to-String (plain
//     digits from 1e-6 up to, but not including, 1e21; otherwise one digit, a
//     fraction when there is more, and an exponent written e+ or e-); a double
//     is also taken straight from the first eight input bytes;
//   - a value is refused exactly when a number is not finite or an integral
//     value lies beyond 2^53 - 1 either side of zero;
//   - the canonical text of the whole value is the text written here from the
//     rules alone (UTF-16 member order, the escapes, the numbers above);
//   - a job carrying the value as its payload, signed over its signing message,
//     passes the delivery check, and the signature text decodes as written.
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/hex.hpp"
#include "core/json/decode.hpp"
#include "core/json/write.hpp"
#include "core/text.hpp"
#include "signing/canonical_json.hpp"
#include "signing/job.hpp"
#include "signing/tags.hpp"
#include "support/check.hpp"
#include "support/signer.hpp"

namespace {

using namespace qel;
namespace json = boost::json;

// UTF-16 code units of valid UTF-8.
std::vector<std::uint16_t> utf16(std::string_view s) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += static_cast<std::size_t>(n);
        if (c < 0x10000) {
            out.push_back(static_cast<std::uint16_t>(c));
        } else {
            c -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::string canonical(const json::value& v) {
    signing::CanonicalJsonWriter writer;
    QEL_FUZZ_CHECK(writer.write_canonical_value(v));
    return writer.take();
}

// ECMAScript's Number-to-String of a finite double, from digits of our own:
// std::to_chars in scientific form (the shortest digits that read back; the
// plain form writes whole values with every integer digit), split into the
// digits d1..dk and n with the value 0.d1..dk x 10^n, and checked against
// printf's correctly rounded digits: one digit fewer never reads back, and k
// digits that do are these.
std::string expected_number(double d) {
    if (d == 0) return "0";
    std::string out;
    if (d < 0) {
        out += '-';
        d = -d;
    }
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    QEL_FUZZ_CHECK(ec == std::errc{});
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e = sci.find('e');
    QEL_FUZZ_CHECK(e != std::string_view::npos);
    std::string digits;
    for (const char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int n = std::stoi(std::string(sci.substr(e + 1))) + 1;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    QEL_FUZZ_CHECK(!digits.empty() && digits.front() != '0');
    const int k = static_cast<int>(digits.size());
    QEL_FUZZ_CHECK(std::strtod(("0." + digits + "e" + std::to_string(n)).c_str(), nullptr) == d);
    char printed[64];
    if (k > 1) {
        std::snprintf(printed, sizeof printed, "%.*e", k - 2, d);
        QEL_FUZZ_CHECK(std::strtod(printed, nullptr) != d);
    }
    std::snprintf(printed, sizeof printed, "%.*e", k - 1, d);
    if (std::strtod(printed, nullptr) == d) {
        std::string nearest;
        for (const char c : std::string_view(printed).substr(0, std::string_view(printed).find('e')))
            if (c != '.') nearest += c;
        QEL_FUZZ_CHECK(nearest == digits);
    }
    // 10^-6 <= value < 10^21 in plain digits: n from -5 to 21.
    if (n >= -5 && n <= 21) {
        if (n <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-n), '0');
            out += digits;
        } else if (n >= k) {
            out += digits;
            out.append(static_cast<std::size_t>(n - k), '0');
        } else {
            out += digits.substr(0, static_cast<std::size_t>(n));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(n));
        }
        return out;
    }
    out += digits[0];
    if (k > 1) out += "." + digits.substr(1);
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
    return out;
}

// The form alone, without computing it: an optional minus, an integer part
// without leading zeros, a fraction not ending in 0, and an exponent of e+ or
// e- with digits without leading zeros, present exactly outside 1e-6..1e21.
void check_number_form(std::string_view text, double d) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t int_start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    QEL_FUZZ_CHECK(i > int_start);
    QEL_FUZZ_CHECK(text[int_start] != '0' || i == int_start + 1);
    if (i < text.size() && text[i] == '.') {
        const std::size_t frac_start = ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        QEL_FUZZ_CHECK(i > frac_start && text[i - 1] != '0');
    }
    const double magnitude = std::fabs(d);
    const bool exponent = i < text.size();
    if (exponent) {
        QEL_FUZZ_CHECK(text[i] == 'e' && i + 2 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-'));
        QEL_FUZZ_CHECK(i - int_start == 1 || text[int_start + 1] == '.');
        QEL_FUZZ_CHECK(text[i + 2] != '0');
        for (std::size_t j = i + 2; j < text.size(); ++j)
            QEL_FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(text[j])));
        QEL_FUZZ_CHECK(magnitude >= 1e21 || magnitude < 1e-6);
    } else {
        QEL_FUZZ_CHECK(d == 0 || (magnitude < 1e21 && magnitude >= 0.999999999999999e-6));
    }
}

void check_number(double d) {
    if (!std::isfinite(d)) return;
    std::string text;
    signing::write_canonical_number(d, text);
    QEL_FUZZ_CHECK(text == expected_number(d));
    check_number_form(text, d);
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    QEL_FUZZ_CHECK(ec == std::errc{} && end == text.data() + text.size() && back == d);
}

void check_numbers(const json::value& v) {
    switch (v.kind()) {
        case json::kind::double_: check_number(v.get_double()); return;
        case json::kind::int64: check_number(static_cast<double>(v.get_int64())); return;
        case json::kind::uint64: check_number(static_cast<double>(v.get_uint64())); return;
        case json::kind::array:
            for (const auto& e : v.get_array()) check_numbers(e);
            return;
        case json::kind::object:
            for (const auto& m : v.get_object()) check_numbers(m.value());
            return;
        default: return;
    }
}

// Whether every number keeps to the exact range: finite, and integral values
// within 2^53 - 1 either side of zero.
bool expected_safe(const json::value& v) {
    constexpr std::int64_t max = 9'007'199'254'740'991;
    switch (v.kind()) {
        case json::kind::int64: return v.get_int64() >= -max && v.get_int64() <= max;
        case json::kind::uint64: return v.get_uint64() <= static_cast<std::uint64_t>(max);
        case json::kind::double_: {
            const double d = v.get_double();
            return std::isfinite(d) && (std::trunc(d) != d || std::fabs(d) <= static_cast<double>(max));
        }
        case json::kind::array:
            return std::all_of(v.get_array().begin(), v.get_array().end(),
                               [](const auto& e) { return expected_safe(e); });
        case json::kind::object:
            return std::all_of(v.get_object().begin(), v.get_object().end(),
                               [](const auto& m) { return expected_safe(m.value()); });
        default: return true;
    }
}

// The canonical text written from the rules alone.
void expected_string(std::string_view s, std::string& out) {
    out += '"';
    for (const char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20) {
                    constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void expected_canonical(const json::value& v, std::string& out) {
    switch (v.kind()) {
        case json::kind::null: out += "null"; return;
        case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
        case json::kind::int64: out += expected_number(static_cast<double>(v.get_int64())); return;
        case json::kind::uint64: out += expected_number(static_cast<double>(v.get_uint64())); return;
        case json::kind::double_: out += expected_number(v.get_double()); return;
        case json::kind::string: expected_string(v.get_string(), out); return;
        case json::kind::array: {
            out += '[';
            for (std::size_t i = 0; i < v.get_array().size(); ++i) {
                if (i) out += ',';
                expected_canonical(v.get_array()[i], out);
            }
            out += ']';
            return;
        }
        case json::kind::object: {
            std::vector<std::pair<std::vector<std::uint16_t>, const json::key_value_pair*>> members;
            for (const auto& m : v.get_object()) members.emplace_back(utf16(m.key()), &m);
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out += ',';
                expected_string(members[i].second->key(), out);
                out += ':';
                expected_canonical(members[i].second->value(), out);
            }
            out += '}';
            return;
        }
    }
}

void check_member_order(const json::object& object) {
    std::vector<std::string_view> keys;
    for (const auto& m : object) keys.push_back(m.key());
    for (std::size_t i = 0; i + 1 < keys.size() && i < 16; ++i) {
        const auto& a = keys[i];
        const auto& b = keys[i + 1];
        QEL_FUZZ_CHECK(signing::utf16_less(a, b) == (utf16(a) < utf16(b)));
        QEL_FUZZ_CHECK(!(signing::utf16_less(a, b) && signing::utf16_less(b, a)));
    }
}

void check_record_writer(const json::object& object) {
    signing::CanonicalJsonWriter writer;
    QEL_FUZZ_CHECK(writer.begin_canonical_object());
    // Backwards, so that the writer's own ordering is what counts.
    for (auto it = object.end(); it != object.begin();) {
        --it;
        const std::string_view name = it->key();
        const json::value& value = it->value();
        if (value.is_string()) {
            QEL_FUZZ_CHECK(writer.write_canonical_string_field(name, std::string_view(value.get_string())));
        } else if (value.is_int64() && signing::check_exact_integer(value.get_int64())) {
            QEL_FUZZ_CHECK(writer.write_canonical_number_field(name, value.get_int64()));
        } else if (name == "payload") {
            QEL_FUZZ_CHECK(writer.write_canonical_payload_field(value));
        } else {
            QEL_FUZZ_CHECK(writer.write_canonical_value_field(name, value));
        }
    }
    QEL_FUZZ_CHECK(writer.end_canonical_struct());
    QEL_FUZZ_CHECK(writer.text() == canonical(json::value(object)));
}

void check_signature_text(std::string_view text) {
    auto bytes = signing::decode_hex_64(text);
    if (!bytes) {
        QEL_FUZZ_CHECK(!bytes.error().empty());
        return;
    }
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    QEL_FUZZ_CHECK(core::hex_lower(*bytes) == lower);
}

void check_job(const json::value& payload) {
    signing::SignedJob job;
    job.id = "00000000-0000-4000-8000-000000000001";
    job.asset_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    job.verb = "security.status";
    job.payload = payload;
    job.not_after_unix_ms = 1'800'000'000'000;
    auto message = signing::build_job_signing_message(job);
    if (!message) {
        QEL_FUZZ_CHECK(!signing::check_canonical_value(payload));
        return;
    }
    QEL_FUZZ_CHECK(message->starts_with(signing::JOB_SIGNING_TAG));
    if (message->size() > signing::MAX_JOB_SIGNING_MESSAGE_BYTES) return;
    job.signature_hex = fuzz::signer().sign_hex(*message);
    core::JobPublicKey key;
    key.bytes = fuzz::signer().public_key();
    QEL_FUZZ_CHECK(signing::check_job_for_delivery(job, key));
    job.signature_hex[0] = job.signature_hex[0] == '0' ? '1' : '0';
    QEL_FUZZ_CHECK(!signing::check_job_for_delivery(job, key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (size >= sizeof(double)) {
        double d = 0;
        std::memcpy(&d, data, sizeof d);
        check_number(d);
    }
    check_signature_text(input);
    auto value = core::json::decode_json<json::value>(input);
    if (!value) return 0;
    check_numbers(*value);
    if (value->is_object()) {
        check_member_order(value->get_object());
        for (const auto& m : value->get_object())
            if (m.value().is_string()) check_signature_text(m.value().get_string());
    }

    auto signed_bytes = signing::canonical_signed_bytes(signing::AGENT_SYNC_TAG, *value);
    const bool safe = signing::check_canonical_value(*value).has_value();
    QEL_FUZZ_CHECK(safe == expected_safe(*value));
    QEL_FUZZ_CHECK(signed_bytes.has_value() == safe);
    QEL_FUZZ_CHECK(signing::check_signed_json(*value).has_value() == safe);
    if (!safe) {
        QEL_FUZZ_CHECK(signed_bytes.error().starts_with("signed body contains an unsafe value: "));
        return 0;
    }
    const std::string text = canonical(*value);
    std::string expected;
    expected_canonical(*value, expected);
    QEL_FUZZ_CHECK(text == expected);
    QEL_FUZZ_CHECK(*signed_bytes == std::string(signing::AGENT_SYNC_TAG) + text);
    QEL_FUZZ_CHECK(core::is_valid_utf8(text));
    auto reread = core::json::parse_value(text);
    QEL_FUZZ_CHECK(reread);
    QEL_FUZZ_CHECK(canonical(*reread) == text);
    if (value->is_object()) check_record_writer(value->get_object());
    check_job(*value);
    return 0;
}

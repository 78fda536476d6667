// RFC 8785 (JSON Canonicalization Scheme) text of signed and digested bodies,
// the checks that keep a body inside the range where that text is exact, and
// the decoder of the 128-digit Ed25519 signatures that travel beside them.
//
// Endpoint agents build the same bytes on their side: one byte of difference
// makes a signature fail, so every rule here is a wire rule.
//   - no white space; strings escape only `"`, `\` and U+0000..U+001F (\b \t
//     \n \f \r, else lowercase \u00xx); everything else is its UTF-8 bytes;
//   - members sorted by their names as UTF-16 code units at every depth
//     (a supplementary character sorts before U+E000..U+FFFF, unlike UTF-8);
//   - every number goes through a double and ECMAScript's Number-to-String.
// The exact range: finite numbers whose integral values stay within
// ±9,007,199,254,740,991; outside it a number would not survive an agent's
// double and the proof would be over a different value.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/expected.hpp"

namespace qel::signing {

// Nothing, or an error text.
using Check = Expected<void, std::string>;

inline constexpr std::int64_t MAX_EXACT_INTEGER = 9'007'199'254'740'991;  // 2^53 - 1

// "non-finite number" or "integer exceeds the RFC 8785 exact range"; recurses
// through arrays and member values, the first failing one wins.
Check check_canonical_value(const boost::json::value& value);
Check check_canonical_number(const boost::json::value& number);
Check check_canonical_array(const boost::json::array& array);
// "integer exceeds the RFC 8785 exact range" when |n| > 2^53 - 1.
Check check_exact_integer(std::int64_t n);
// The same rule with the texts of the re-check: "signed JSON contains a
// non-finite number", "signed integer exceeds the RFC 8785 exact range".
Check check_signed_json(const boost::json::value& value);

// ECMAScript's Number-to-String of a finite double ("1", "1.5", "1e-7",
// "1e+21"); the caller refuses non-finite values.
void write_canonical_number(double value, std::string& out);
// A canonical string: the escapes above, everything else unchanged.
void write_canonical_string(std::string_view text, std::string& out);
// True when a sorts before b as UTF-16 code units. Both must be valid UTF-8.
bool utf16_less(std::string_view a, std::string_view b);

// Writes one canonical value, or one record field by field. One writer per
// call: it owns the destination and the members of the records still open.
class CanonicalJsonWriter {
public:
    explicit CanonicalJsonWriter(std::size_t capacity = 128);

    // Any JSON value at the current place: the destination, or the value of
    // the record field being written.
    Check write_canonical_value(const boost::json::value& value);

    // Records: begin, one field operation per field (any order), end.
    Check begin_canonical_object();
    Check write_canonical_number_field(std::string_view name, std::int64_t n);
    Check write_canonical_string_field(std::string_view name, std::string_view text);
    // The member "payload" holding any JSON value.
    Check write_canonical_payload_field(const boost::json::value& payload);
    // Any named member holding any JSON value.
    Check write_canonical_value_field(std::string_view name, const boost::json::value& value);
    Check end_canonical_struct();

    // The canonical text written so far.
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    struct Member {
        std::string name;   // unescaped, for the sort
        std::string value;  // as written
    };
    Check write_value(const boost::json::value& value, std::string& out);
    Check file_member(std::string_view name, std::string value);

    std::string out_;
    std::vector<std::vector<Member>> open_;  // records begun and not yet ended
};

// The tag (its NUL included) followed by the canonical text of `body`, in one
// buffer of exactly that size. Checks the body before writing it and the text
// read back after; the errors are
//   "signed body contains an unsafe value: " + check_canonical_value's text,
//   "cannot canonicalize signed body: " + the writer's text,
//   "cannot validate canonical signed body: " + the reader's text,
//   check_signed_json's texts unchanged.
Expected<std::string, std::string> canonical_signed_bytes(std::string_view tag, const boost::json::value& body);

// Steps after writing, shared by records: read the canonical text back, check
// it again (check_signed_json's texts, or "cannot validate canonical signed
// body: " + the reader's text), and join the tag in front of it.
Expected<std::string, std::string> join_signed_bytes(std::string_view tag, std::string_view canonical);

// Exactly 128 hexadecimal digits (either case) into 64 bytes. "expected 128
// hexadecimal characters" for any other length (checked first), else
// "invalid hexadecimal character" at the first non-digit.
Expected<std::array<std::uint8_t, 64>, std::string> decode_hex_64(std::string_view text);

}  // namespace qel::signing

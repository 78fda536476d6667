#include "core/json/parser.hpp"

#include "core/hex.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace qel::core::json {

std::string_view syntax_message(Syntax code) {
    switch (code) {
        case Syntax::eof_value: return "EOF while parsing a value";
        case Syntax::eof_object: return "EOF while parsing an object";
        case Syntax::eof_string: return "EOF while parsing a string";
        case Syntax::eof_list: return "EOF while parsing a list";
        case Syntax::expected_value: return "expected value";
        case Syntax::expected_ident: return "expected ident";
        case Syntax::key_string: return "key must be a string";
        case Syntax::trailing_chars: return "trailing characters";
        case Syntax::trailing_comma: return "trailing comma";
        case Syntax::invalid_number: return "invalid number";
        case Syntax::number_range: return "number out of range";
        case Syntax::invalid_escape: return "invalid escape";
        case Syntax::invalid_code_point: return "invalid unicode code point";
        case Syntax::lone_surrogate: return "lone leading surrogate in hex escape";
        case Syntax::hex_escape_end: return "unexpected end of hex escape";
        case Syntax::recursion: return "recursion limit exceeded";
        case Syntax::control_char: return "control character (\\u0000-\\u001F) found while parsing a string";
        case Syntax::expected_colon: return "expected `:`";
        case Syntax::expected_list_end: return "expected `,` or `]`";
        case Syntax::expected_object_end: return "expected `,` or `}`";
    }
    return "";
}

std::string Number::unexpected() const {
    switch (kind) {
        case Kind::u64: return unexpected_unsigned(u);
        case Kind::i64: return unexpected_signed(i);
        case Kind::f64: return unexpected_float(f);
    }
    return {};
}

Parser::Parser(std::string_view input, int depth_limit)
    : data_(input.data()), size_(input.size()), remaining_depth_(depth_limit) {}

int Parser::skip_whitespace() {
    while (index_ < size_) {
        char c = data_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++index_;
    }
    return -1;
}

Parser::Position Parser::position_of(std::size_t index) const {
    std::string_view before(data_, index);
    auto last = before.rfind('\n');
    std::size_t start = last == std::string_view::npos ? 0 : last + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start, '\n'));
    return {line, index - start};
}

bool Parser::record(ErrorKind kind, std::string message, std::size_t at, bool positioned) {
    if (error_) return false;
    DecodeError e;
    e.kind = kind;
    e.message = std::move(message);
    if (positioned) {
        auto p = position_of(at);
        e.line = p.line;
        e.column = p.column;
    }
    error_ = std::move(e);
    return false;
}

bool Parser::fail(Syntax code) { return record(ErrorKind::syntax, std::string(syntax_message(code)), index_, true); }

bool Parser::fail_peek(Syntax code) {
    return record(ErrorKind::syntax, std::string(syntax_message(code)), std::min(size_, index_ + 1), true);
}

bool Parser::fail_data(std::string message) { return record(ErrorKind::data, std::move(message), 0, false); }

void Parser::fix_position() {
    if (error_ && error_->line == 0) {
        auto p = position_of(index_);
        error_->line = p.line;
        error_->column = p.column;
    }
}

bool Parser::trigger() {
    if (!error_ || path_recorded_) return false;
    path_recorded_ = true;
    bool only_unknown =
        std::all_of(chain_.begin(), chain_.end(), [](const Segment& s) { return s.kind == Segment::Kind::unknown; });
    if (only_unknown) return false;
    std::string path;
    bool first = true;
    for (const auto& s : chain_) {
        if (s.kind == Segment::Kind::index) {
            path += '[';
            path += std::to_string(s.index);
            path += ']';
        } else {
            if (!first) path += '.';
            path += s.kind == Segment::Kind::key ? std::string_view(s.key) : std::string_view("?");
        }
        first = false;
    }
    error_->path = std::move(path);
    return false;
}

DecodeError Parser::take_error() {
    DecodeError e = std::move(*error_);
    error_.reset();
    path_recorded_ = false;
    return e;
}

bool Parser::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        int c = next();
        if (c < 0) return fail(Syntax::eof_value);
        if (c != static_cast<unsigned char>(expected)) return fail(Syntax::expected_ident);
    }
    return true;
}

namespace {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The index of the first eight-byte word at or after `i` that may hold an
// escape byte ('"', '\\' or a control character), eight bytes at a time; the
// bits of the words skipped are or-ed into `high`.
std::size_t skip_plain(const char* data, std::size_t i, std::size_t size, std::uint64_t& high) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t tops = 0x8080808080808080ULL;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        const std::uint64_t quote = w ^ (ones * '"');
        const std::uint64_t backslash = w ^ (ones * '\\');
        // Each term is non-zero exactly when some byte is below 0x20, or zero
        // after the exclusive or (equal to '"' or '\\').
        const std::uint64_t special =
            ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
        if ((special & tops) != 0) break;
        high |= w;
    }
    return i;
}

}  // namespace

bool Parser::decode_hex_escape(std::uint16_t& out) {
    if (index_ + 4 > size_) {
        index_ = size_;
        return fail(Syntax::eof_string);
    }
    unsigned n = 0;
    for (int k = 0; k < 4; ++k) {
        int v = hex_nibble(static_cast<unsigned char>(data_[index_]));
        ++index_;
        if (v < 0) return fail(Syntax::invalid_escape);
        n = (n << 4) + static_cast<unsigned>(v);
    }
    out = static_cast<std::uint16_t>(n);
    return true;
}

bool Parser::parse_escape() {
    int c = next();
    switch (c) {
        case -1: return fail(Syntax::eof_string);
        case '"': scratch_ += '"'; return true;
        case '\\': scratch_ += '\\'; return true;
        case '/': scratch_ += '/'; return true;
        case 'b': scratch_ += '\b'; return true;
        case 'f': scratch_ += '\f'; return true;
        case 'n': scratch_ += '\n'; return true;
        case 'r': scratch_ += '\r'; return true;
        case 't': scratch_ += '\t'; return true;
        case 'u': break;
        default: return fail(Syntax::invalid_escape);
    }
    std::uint16_t n1 = 0;
    if (!decode_hex_escape(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(Syntax::lone_surrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(scratch_, n1);
        return true;
    }
    int p = peek();
    if (p < 0) return fail(Syntax::eof_string);
    eat();
    if (p != '\\') return fail(Syntax::hex_escape_end);
    p = peek();
    if (p < 0) return fail(Syntax::eof_string);
    eat();
    if (p != 'u') return fail(Syntax::hex_escape_end);
    std::uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(Syntax::lone_surrogate);
    append_utf8(scratch_, ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

bool Parser::parse_string(std::string_view& out) {
    scratch_.clear();
    std::size_t start = index_;
    // Escapes decode to valid UTF-8, so only text holding a byte of 0x80 or
    // more needs checking: most strings are plain ASCII.
    std::uint64_t high = 0;
    for (;;) {
        index_ = skip_plain(data_, index_, size_, high);
        while (index_ < size_ && !is_escape(static_cast<unsigned char>(data_[index_]))) {
            high |= static_cast<unsigned char>(data_[index_]);
            ++index_;
        }
        if (index_ == size_) return fail(Syntax::eof_string);
        char c = data_[index_];
        if (c == '"') {
            if (scratch_.empty()) {
                out = std::string_view(data_ + start, index_ - start);
            } else {
                scratch_.append(data_ + start, index_ - start);
                out = scratch_;
            }
            ++index_;
            if ((high & 0x8080808080808080ULL) != 0 && !is_valid_utf8(out)) return fail(Syntax::invalid_code_point);
            return true;
        }
        if (c == '\\') {
            scratch_.append(data_ + start, index_ - start);
            ++index_;
            if (!parse_escape()) return false;
            start = index_;
            continue;
        }
        ++index_;
        return fail(Syntax::control_char);
    }
}

bool Parser::finish_float(bool positive, std::size_t start, Number& out) {
    const char* first = data_ + start;
    const char* last = data_ + index_;
    double v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc::result_out_of_range) {
        std::string text(first, last);
        v = std::strtod(text.c_str(), nullptr);
    }
    if (std::isinf(v)) return fail(Syntax::number_range);
    out.kind = Number::Kind::f64;
    out.f = v;
    (void)positive;
    return true;
}

bool Parser::parse_number(bool positive, Number& out) {
    std::size_t start = positive ? index_ : index_ - 1;
    int c = next();
    if (c < 0) return fail(Syntax::eof_value);
    std::uint64_t significand = 0;
    bool overflowed = false;
    bool all_zero = true;
    if (c == '0') {
        int p = peek();
        if (p >= '0' && p <= '9') return fail_peek(Syntax::invalid_number);
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        all_zero = false;
        for (;;) {
            int p = peek();
            if (p < '0' || p > '9') break;
            auto digit = static_cast<std::uint64_t>(p - '0');
            if (!overflowed &&
                (significand > UINT64_MAX / 10 || (significand == UINT64_MAX / 10 && digit > UINT64_MAX % 10)))
                overflowed = true;
            if (!overflowed) significand = significand * 10 + digit;
            eat();
        }
    } else {
        return fail(Syntax::invalid_number);
    }
    int p = peek();
    bool is_float = overflowed;
    if (p == '.') {
        eat();
        bool digit_seen = false;
        for (;;) {
            int d = peek();
            if (d < '0' || d > '9') break;
            if (d != '0') all_zero = false;
            digit_seen = true;
            eat();
        }
        if (!digit_seen) return peek() < 0 ? fail_peek(Syntax::eof_value) : fail_peek(Syntax::invalid_number);
        is_float = true;
        p = peek();
    }
    if (p == 'e' || p == 'E') {
        eat();
        bool positive_exp = true;
        int s = peek();
        if (s == '+') {
            eat();
        } else if (s == '-') {
            eat();
            positive_exp = false;
        }
        int d = next();
        if (d < 0) return fail(Syntax::eof_value);
        if (d < '0' || d > '9') return fail(Syntax::invalid_number);
        std::int64_t exp = d - '0';
        for (;;) {
            int e = peek();
            if (e < '0' || e > '9') break;
            eat();
            int digit = e - '0';
            if (exp > INT32_MAX / 10 || (exp == INT32_MAX / 10 && digit > INT32_MAX % 10)) {
                // The exponent overflows 32 bits: infinity is refused, zero is zero.
                if (!all_zero && positive_exp) return fail(Syntax::number_range);
                while (peek() >= '0' && peek() <= '9') eat();
                out.kind = Number::Kind::f64;
                out.f = positive ? 0.0 : -0.0;
                return true;
            }
            exp = exp * 10 + digit;
        }
        is_float = true;
    }
    if (is_float) return finish_float(positive, start, out);
    if (positive) {
        out.kind = Number::Kind::u64;
        out.u = significand;
        return true;
    }
    auto neg = static_cast<std::int64_t>(0 - significand);
    if (neg >= 0) {
        out.kind = Number::Kind::f64;
        out.f = -static_cast<double>(significand);
    } else {
        out.kind = Number::Kind::i64;
        out.i = neg;
    }
    return true;
}

bool Parser::invalid_type_ahead(std::string_view expected) {
    std::string unexpected;
    switch (peek()) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            unexpected = unexpected_unit;
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            unexpected = unexpected_bool(true);
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            unexpected = unexpected_bool(false);
            break;
        case '-': {
            eat();
            Number n;
            if (!parse_number(false, n)) return false;
            unexpected = n.unexpected();
            break;
        }
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            Number n;
            if (!parse_number(true, n)) return false;
            unexpected = n.unexpected();
            break;
        }
        case '"': {
            eat();
            std::string_view s;
            if (!parse_string(s)) return false;
            unexpected = unexpected_str(s);
            break;
        }
        case '[': unexpected = unexpected_seq; break;
        case '{': unexpected = unexpected_map; break;
        default: return fail_peek(Syntax::expected_value);
    }
    fail_data(invalid_type(unexpected, expected));
    fix_position();
    return false;
}

bool Parser::object_colon() {
    int c = skip_whitespace();
    if (c == ':') {
        eat();
        return true;
    }
    return fail_peek(c < 0 ? Syntax::eof_object : Syntax::expected_colon);
}

bool Parser::end_seq() {
    int c = skip_whitespace();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        return fail_peek(skip_whitespace() == ']' ? Syntax::trailing_comma : Syntax::trailing_chars);
    }
    return fail_peek(c < 0 ? Syntax::eof_list : Syntax::trailing_chars);
}

bool Parser::end_map() {
    int c = skip_whitespace();
    if (c == '}') {
        eat();
        return true;
    }
    if (c == ',') return fail_peek(Syntax::trailing_comma);
    return fail_peek(c < 0 ? Syntax::eof_object : Syntax::trailing_chars);
}

bool Parser::end() {
    if (skip_whitespace() >= 0) return fail_peek(Syntax::trailing_chars);
    return true;
}

bool Parser::enter() {
    if (--remaining_depth_ == 0) return fail_peek(Syntax::recursion);
    return true;
}

int Parser::next_key(Access& access, std::string_view& key) {
    int c = skip_whitespace();
    if (c == '}') return 0;
    if (c == ',' && !access.first) {
        eat();
        c = skip_whitespace();
    } else if (c >= 0) {
        if (!access.first) return fail_peek(Syntax::expected_object_end), -1;
        access.first = false;
    } else {
        return fail_peek(Syntax::eof_object), -1;
    }
    if (c == '"') {
        eat();
        return parse_string(key) ? 1 : -1;
    }
    if (c == '}') return fail_peek(Syntax::trailing_comma), -1;
    if (c < 0) return fail_peek(Syntax::eof_value), -1;
    return fail_peek(Syntax::key_string), -1;
}

int Parser::next_element(Access& access) {
    int c = skip_whitespace();
    if (c == ']') return 0;
    if (c == ',' && !access.first) {
        eat();
        c = skip_whitespace();
    } else if (c >= 0) {
        if (!access.first) return fail_peek(Syntax::expected_list_end), -1;
        access.first = false;
    } else {
        return fail_peek(Syntax::eof_list), -1;
    }
    if (c == ']') return fail_peek(Syntax::trailing_comma), -1;
    if (c < 0) return fail_peek(Syntax::eof_value), -1;
    return 1;
}

}  // namespace qel::core::json

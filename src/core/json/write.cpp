#include "core/json/write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "core/json/decode.hpp"
#include "core/json/parser.hpp"

namespace qel::core::json {

namespace {

// The index of the first byte at or after `i` that the writer escapes ('"',
// '\\' or a control character), or the size: eight bytes at a time, since most
// text needs no escape at all.
std::size_t next_escape(std::string_view text, std::size_t i) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t tops = 0x8080808080808080ULL;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t quote = w ^ (ones * '"');
        const std::uint64_t backslash = w ^ (ones * '\\');
        // Non-zero exactly when some byte is below 0x20, or equal to '"' or '\\'.
        const std::uint64_t special =
            ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
        if ((special & tops) != 0) break;
    }
    for (; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '"' || c == '\\') return i;
    }
    return i;
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t i = next_escape(text, 0);
    if (i == text.size()) {
        // The common case: the text as it is, in one copy.
        out += '"';
        out.append(text);
        out += '"';
        return;
    }
    out += '"';
    std::size_t start = 0;
    for (; i < text.size(); i = next_escape(text, i + 1)) {
        auto c = static_cast<unsigned char>(text[i]);
        out.append(text.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
        }
    }
    out.append(text.data() + start, text.size() - start);
    out += '"';
}

void write_double(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    char digits[24];
    int n = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digits[n++] = c;
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    int kk = exp + 1;  // position of the decimal point after the first digit
    int k = kk - n;    // exponent of the last digit
    if (0 <= k && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits + kk, static_cast<std::size_t>(n - kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(n));
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(n - 1));
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

void write_value(const boost::json::value& value, std::string& out) {
    switch (value.kind()) {
        case boost::json::kind::null: out += "null"; return;
        case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
        case boost::json::kind::int64: {
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get_int64());
            out.append(buf, end);
            return;
        }
        case boost::json::kind::uint64: {
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
            out.append(buf, end);
            return;
        }
        case boost::json::kind::double_: write_double(value.get_double(), out); return;
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            write_string(std::string_view(s.data(), s.size()), out);
            return;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ',';
                first = false;
                write_value(element, out);
            }
            out += ']';
            return;
        }
        case boost::json::kind::object: {
            const auto& object = value.get_object();
            auto by_key = [](const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
                return a->key() < b->key();
            };
            // Small objects sort on the stack; most answers have fewer than 32 members.
            std::array<const boost::json::key_value_pair*, 32> small;
            std::vector<const boost::json::key_value_pair*> large;
            const boost::json::key_value_pair** first = small.data();
            if (object.size() > small.size()) {
                large.resize(object.size());
                first = large.data();
            }
            std::size_t n = 0;
            for (const auto& m : object) first[n++] = &m;
            if (!std::is_sorted(first, first + n, by_key)) std::sort(first, first + n, by_key);
            out += '{';
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += ',';
                write_string(first[i]->key(), out);
                out += ':';
                write_value(first[i]->value(), out);
            }
            out += '}';
            return;
        }
    }
}

std::string to_json(const boost::json::value& value) {
    std::string out;
    out.reserve(128);
    write_value(value, out);
    return out;
}

std::size_t json_length(const boost::json::value& value) { return to_json(value).size(); }

namespace {

// One member of an object being rewritten: its key and its `"key":value` text
// (in the output). A key read without escapes stays in the input text; one
// that had escapes is kept, unescaped, in `Members::keys` (`key` is null until
// the object's last member is read, since nested keys may move that buffer).
struct MemberSpan {
    const char* key;
    std::size_t key_at, key_size;
    std::size_t text_at, text_size;
};

// The members of the objects being rewritten on this thread, a stack: a nested
// object's members follow its parent's and are dropped when it is done. Kept
// from call to call, so a page of rows allocates nothing once warm.
struct Members {
    std::vector<MemberSpan> spans;
    std::string keys;     // keys that had escapes, unescaped
    std::string reorder;  // an object's member texts while they are put in order
};
thread_local Members members;

// Byte order of the keys, as std::string_view orders them; inline, since keys
// are short and most differ in their first bytes.
int compare_keys(const MemberSpan& a, const MemberSpan& b) {
    const std::size_t n = std::min(a.key_size, b.key_size);
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a.key[i]);
        const auto y = static_cast<unsigned char>(b.key[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.key_size < b.key_size ? -1 : (a.key_size > b.key_size ? 1 : 0);
}

// The text being written: the string is grown ahead of the writes and cut to
// what was written at the end, so a write is a bounds check and a copy rather
// than a call into std::string (a row makes thousands of small writes).
class Output {
public:
    Output(std::string& text, std::size_t expected) : text_(text), size_(text.size()) {
        text_.resize(size_ + expected);
    }

    std::size_t size() const { return size_; }
    const char* data() const { return text_.data(); }
    [[gnu::always_inline]] void put(char c) {
        if (size_ == text_.size()) grow(1);
        text_[size_++] = c;
    }
    [[gnu::always_inline]] void put(std::string_view bytes) {
        if (text_.size() - size_ < bytes.size()) grow(bytes.size());
        std::memcpy(text_.data() + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    void cut(std::size_t size) { size_ = size; }
    // The string as written so far, for a writer that appends to it; then
    // `resume` takes up what it appended.
    std::string& flush() {
        text_.resize(size_);
        return text_;
    }
    void resume() { size_ = text_.size(); }
    void finish() { text_.resize(size_); }

private:
    [[gnu::noinline]] void grow(std::size_t n) { text_.resize(size_ + n + 64); }

    std::string& text_;
    std::size_t size_;
};

// One JSON text rewritten as write_value writes the generic value read from it.
class Rewriter {
public:
    Rewriter(std::string_view text, Members& members, Output& out)
        : parser_(text), input_(text), members_(members), out_(out) {}

    bool run() { return value() && parser_.end(); }

private:
    // A string the parser read: one read without escapes lies in the input
    // (before its closing quote) and holds no byte the writer escapes, so it
    // is copied as it stands.
    bool from_input(std::string_view s) const {
        const auto at = reinterpret_cast<std::uintptr_t>(s.data());
        const auto begin = reinterpret_cast<std::uintptr_t>(input_.data());
        return at >= begin && at - begin < input_.size();
    }
    void string(std::string_view s) {
        if (from_input(s)) {
            out_.put('"');
            out_.put(s);
            out_.put('"');
            return;
        }
        write_string(s, out_.flush());
        out_.resume();
    }

    bool value();
    bool array();
    bool object();

    Parser parser_;
    std::string_view input_;
    Members& members_;
    Output& out_;
};

bool Rewriter::value() {
    Parser& p = parser_;
    int c = p.skip_whitespace();
    if (c < 0) return p.fail_peek(Syntax::eof_value);
    switch (c) {
        case 'n':
            p.eat();
            out_.put("null");
            return p.parse_ident("ull");
        case 't':
            p.eat();
            out_.put("true");
            return p.parse_ident("rue");
        case 'f':
            p.eat();
            out_.put("false");
            return p.parse_ident("alse");
        case '"': {
            p.eat();
            std::string_view s;
            if (!p.parse_string(s)) return false;
            string(s);
            return true;
        }
        case '[': return array();
        case '{': return object();
        default: {
            if (c != '-' && (c < '0' || c > '9')) return p.fail_peek(Syntax::expected_value);
            Number n;
            if (c == '-') p.eat();
            if (!p.parse_number(c != '-', n)) return false;
            char buf[24];
            switch (n.kind) {
                case Number::Kind::u64:
                    out_.put(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, n.u).ptr - buf));
                    break;
                case Number::Kind::i64:
                    out_.put(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, n.i).ptr - buf));
                    break;
                case Number::Kind::f64:
                    write_double(n.f, out_.flush());
                    out_.resume();
                    break;
            }
            return true;
        }
    }
}

bool Rewriter::array() {
    Parser& p = parser_;
    if (!p.enter()) return false;
    p.eat();
    out_.put('[');
    Parser::Access access;
    bool ok = true;
    for (bool first = true;; first = false) {
        int r = p.next_element(access);
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        if (!first) out_.put(',');
        if (!(ok = value())) break;
    }
    p.leave();
    out_.put(']');
    return p.end_seq() && ok;
}

// An object's members are written as they come, then put in byte order of
// their keys when they are not already; a repeated key keeps its last value,
// as reading into a generic value does.
bool Rewriter::object() {
    Parser& p = parser_;
    if (!p.enter()) return false;
    p.eat();
    auto& spans = members_.spans;
    auto& keys = members_.keys;
    const std::size_t first = spans.size();
    const std::size_t keys_mark = keys.size();
    const std::size_t body_at = out_.size() + 1;
    out_.put('{');
    Parser::Access access;
    bool ok = true;
    for (;;) {
        std::string_view key;
        int r = p.next_key(access, key);
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        if (spans.size() > first) out_.put(',');
        MemberSpan m{nullptr, 0, key.size(), out_.size(), 0};
        if (from_input(key)) {
            m.key = key.data();
        } else {
            m.key_at = keys.size();
            keys.append(key);
        }
        string(key);
        out_.put(':');
        if (!(ok = p.object_colon() && value())) break;
        m.text_size = out_.size() - m.text_at;
        spans.push_back(m);
    }
    p.leave();
    ok = p.end_map() && ok;
    if (ok && spans.size() - first > 1) {
        const auto begin = spans.begin() + static_cast<std::ptrdiff_t>(first);
        for (auto m = begin; m != spans.end(); ++m)
            if (!m->key) m->key = keys.data() + m->key_at;
        // Insertion sort (stable, and one comparison per member for members
        // already in order) for the usual handful; a large object sorts in n log n.
        bool moved = false, repeated = false;
        if (spans.end() - begin <= 32) {
            for (auto i = begin + 1; i != spans.end(); ++i) {
                const MemberSpan m = *i;
                auto j = i;
                int order = 0;
                while (j != begin && (order = compare_keys(m, j[-1])) < 0) {
                    *j = j[-1];
                    --j;
                }
                if (j != i) moved = true;
                if (j != begin && order == 0) repeated = true;
                *j = m;
            }
        } else {
            auto less = [](const MemberSpan& a, const MemberSpan& b) { return compare_keys(a, b) < 0; };
            moved = !std::is_sorted(begin, spans.end(), less);
            if (moved) std::stable_sort(begin, spans.end(), less);
            repeated = std::adjacent_find(begin, spans.end(), [](const MemberSpan& a, const MemberSpan& b) {
                           return compare_keys(a, b) == 0;
                       }) != spans.end();
        }
        if (moved || repeated) {
            auto& reorder = members_.reorder;
            reorder.assign(out_.data() + body_at, out_.size() - body_at);
            out_.cut(body_at);
            const std::string_view texts = reorder;
            for (auto m = begin; m != spans.end(); ++m) {
                if (m + 1 != spans.end() && compare_keys(m[1], *m) == 0) continue;
                if (out_.size() > body_at) out_.put(',');
                out_.put(texts.substr(m->text_at - body_at, m->text_size));
            }
        }
    }
    spans.resize(first);
    keys.resize(keys_mark);
    out_.put('}');
    return ok;
}

}  // namespace

bool rewrite_json(std::string_view text, std::string& out) {
    Members& kept_members = members;
    const std::size_t start = out.size();
    // Compact output is rarely longer than the text it comes from.
    Output written(out, text.size() + 16);
    const bool ok = Rewriter(text, kept_members, written).run();
    if (ok)
        written.finish();
    else
        out.resize(start);
    // A thread keeps what rows need, not what one very large document needed.
    constexpr std::size_t kept = 64 * 1024;
    if (kept_members.reorder.capacity() > kept) std::string().swap(kept_members.reorder);
    if (kept_members.keys.capacity() > kept) std::string().swap(kept_members.keys);
    if (kept_members.spans.capacity() > kept / sizeof(MemberSpan)) std::vector<MemberSpan>().swap(kept_members.spans);
    return ok;
}

Expected<boost::json::value, DecodeError> parse_value(std::string_view text) {
    return decode_json<boost::json::value>(text);
}

}  // namespace qel::core::json

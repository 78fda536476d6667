#include "core/json/write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "core/json/decode.hpp"
#include "core/json/parser.hpp"

namespace qel::core::json {

void write_string(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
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

// One member of an object being rewritten: its key (in `Members::keys`) and
// its `"key":value` text (in the output).
struct MemberSpan {
    std::size_t key_at, key_size;
    std::size_t text_at, text_size;
};

// The members of the objects being rewritten on this thread, a stack: a nested
// object's members follow its parent's and are dropped when it is done. Kept
// from call to call, so a page of rows allocates nothing once warm.
struct Members {
    std::vector<MemberSpan> spans;
    std::string keys;     // the members' keys, unescaped
    std::string reorder;  // an object's member texts while they are put in order
};
thread_local Members members;

std::string_view key_of(const MemberSpan& m) { return std::string_view(members.keys).substr(m.key_at, m.key_size); }

// One value of `p` written as write_value writes its generic value. An object's
// members are written as they come, then put in byte order of their keys when
// they are not already; a repeated key keeps its last value, as reading into a
// generic value does.
bool rewrite_value(Parser& p, std::string& out) {
    int c = p.skip_whitespace();
    if (c < 0) return p.fail_peek(Syntax::eof_value);
    switch (c) {
        case 'n':
            p.eat();
            out += "null";
            return p.parse_ident("ull");
        case 't':
            p.eat();
            out += "true";
            return p.parse_ident("rue");
        case 'f':
            p.eat();
            out += "false";
            return p.parse_ident("alse");
        case '"': {
            p.eat();
            std::string_view s;
            if (!p.parse_string(s)) return false;
            write_string(s, out);
            return true;
        }
        case '[': {
            if (!p.enter()) return false;
            p.eat();
            out += '[';
            Parser::Access access;
            bool ok = true;
            for (bool first = true;; first = false) {
                int r = p.next_element(access);
                if (r <= 0) {
                    ok = r == 0;
                    break;
                }
                if (!first) out += ',';
                if (!(ok = rewrite_value(p, out))) break;
            }
            p.leave();
            out += ']';
            return p.end_seq() && ok;
        }
        case '{': {
            if (!p.enter()) return false;
            p.eat();
            const std::size_t first = members.spans.size();
            const std::size_t keys_mark = members.keys.size();
            const std::size_t body_at = out.size() + 1;
            out += '{';
            Parser::Access access;
            bool ok = true;
            bool ordered = true;  // strictly increasing keys so far: nothing to move
            for (;;) {
                std::string_view key;
                int r = p.next_key(access, key);
                if (r <= 0) {
                    ok = r == 0;
                    break;
                }
                if (members.spans.size() > first) out += ',';
                MemberSpan m{members.keys.size(), key.size(), out.size(), 0};
                members.keys.append(key);
                write_string(key, out);
                out += ':';
                if (!(ok = p.object_colon() && rewrite_value(p, out))) break;
                m.text_size = out.size() - m.text_at;
                if (members.spans.size() > first && !(key_of(members.spans.back()) < key)) ordered = false;
                members.spans.push_back(m);
            }
            p.leave();
            ok = p.end_map() && ok;
            if (ok && !ordered) {
                auto begin = members.spans.begin() + static_cast<std::ptrdiff_t>(first);
                std::stable_sort(begin, members.spans.end(),
                                 [](const MemberSpan& a, const MemberSpan& b) { return key_of(a) < key_of(b); });
                members.reorder.assign(out, body_at, std::string::npos);
                out.resize(body_at);
                for (auto m = begin; m != members.spans.end(); ++m) {
                    if (m + 1 != members.spans.end() && key_of(m[1]) == key_of(*m)) continue;
                    if (out.size() > body_at) out += ',';
                    out.append(members.reorder, m->text_at - body_at, m->text_size);
                }
            }
            members.spans.resize(first);
            members.keys.resize(keys_mark);
            out += '}';
            return ok;
        }
        default: {
            if (c != '-' && (c < '0' || c > '9')) return p.fail_peek(Syntax::expected_value);
            Number n;
            if (c == '-') p.eat();
            if (!p.parse_number(c != '-', n)) return false;
            char buf[24];
            switch (n.kind) {
                case Number::Kind::u64: out.append(buf, std::to_chars(buf, buf + sizeof buf, n.u).ptr); break;
                case Number::Kind::i64: out.append(buf, std::to_chars(buf, buf + sizeof buf, n.i).ptr); break;
                case Number::Kind::f64: write_double(n.f, out); break;
            }
            return true;
        }
    }
}

}  // namespace

bool rewrite_json(std::string_view text, std::string& out) {
    Parser p(text);
    const std::size_t start = out.size();
    const bool ok = rewrite_value(p, out) && p.end();
    if (!ok) out.resize(start);
    // A thread keeps what rows need, not what one very large document needed.
    constexpr std::size_t kept = 64 * 1024;
    if (members.reorder.capacity() > kept) std::string().swap(members.reorder);
    if (members.keys.capacity() > kept) std::string().swap(members.keys);
    if (members.spans.capacity() > kept / sizeof(MemberSpan)) std::vector<MemberSpan>().swap(members.spans);
    return ok;
}

Expected<boost::json::value, DecodeError> parse_value(std::string_view text) {
    return decode_json<boost::json::value>(text);
}

}  // namespace qel::core::json

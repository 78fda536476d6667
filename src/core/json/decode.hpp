// The typed JSON decoder: one declaration per record, no parsing per type.
//
// A record is a struct declared with QEL_JSON_RECORD (its members, in order,
// and the name its messages use). It is read from a JSON object whose members
// are exactly its own (unknown, repeated and missing members refused; an
// optional member may be absent or null), or from a JSON array of exactly its
// member values in order. Member types: bool, the integer types (checked
// against their width and sign), double, std::string, Uuid, std::optional,
// std::vector, unit enums declared with BOOST_DESCRIBE_ENUM (read from their
// name), records, tagged unions (std::variant of records with a TaggedUnion
// declaration), generic values (boost::json::value) and Content.
//
// Every failure carries the message, location and position that clients see
// in the plain-text extraction answers.
#pragma once
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "core/json/content.hpp"
#include "core/json/error.hpp"
#include "core/json/parser.hpp"
#include "core/uuid.hpp"

// Declares a record: QEL_JSON_RECORD(TicketInput, "TicketInput", subject, body, asset_id)
// at namespace scope after the struct. The name is the one messages use
// ("struct TicketInput with 3 elements").
//
// A record whose trailing members are optional may also admit a shorter array
// form, declared after it: `constexpr std::size_t qel_json_array_minimum(const Queue*) { return 2; }`
// (the left-out members stay absent, as in the object form).
#define QEL_JSON_RECORD(Type, Name, ...)           \
    BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__)) \
    [[maybe_unused]] constexpr std::string_view qel_json_record_name(const Type*) { return Name; }

namespace qel::core::json {

// A tagged union: specialise for std::variant<A, B, …> of records, each
// alternative a variant in order (a record without members is a unit variant):
//   template <> struct TaggedUnion<Operation> {
//       static constexpr std::string_view name = "Operation";   // messages
//       static constexpr std::string_view tag = "operation";    // the tag member
//       static constexpr std::array<std::string_view, 8> variants{"triage", …};
//   };
template <class V>
struct TaggedUnion;

// Where decoding of buffered content reports its failure (a message only).
struct ContentErrors {
    std::optional<std::string> message;
    bool fail(std::string m) {
        if (!message) message = std::move(m);
        return false;
    }
};

template <class T, class Enable = void>
struct Decode;

// The value ahead, as T, at the current location.
template <class T>
bool decode_value(Parser& p, T& out) {
    bool ok = Decode<T>::stream(p, out);
    if (!ok) p.trigger();
    return ok;
}

template <class T>
bool decode_value(ContentErrors& e, const Content& c, T& out) {
    return Decode<T>::content(e, c, out);
}

// A whole body: one value of T, then nothing but white space.
template <class T>
Expected<T, DecodeError> decode_json(std::string_view body) {
    Parser p(body);
    T out{};
    if (decode_value(p, out) && p.end()) return out;
    return unexpected(p.take_error());
}

// A buffered value as T (the message of the first failure).
template <class T>
Expected<T, std::string> decode_content(const Content& c) {
    ContentErrors e;
    T out{};
    if (decode_value(e, c, out)) return out;
    return unexpected(std::move(*e.message));
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Record = requires(const T* t) {
    qel_json_record_name(t);
}
&&boost::describe::has_describe_members<T>::value;

template <class T>
concept UnitEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class T>
concept Union = requires {
    TaggedUnion<T>::tag;
};

template <class L>
struct NamesOf;
template <template <class...> class L, class... D>
struct NamesOf<L<D...>> {
    static constexpr std::array<std::string_view, sizeof...(D)> value{std::string_view(D::name)...};
};

template <class T>
struct RecordInfo {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    static constexpr std::size_t size = boost::mp11::mp_size<Members>::value;
    static constexpr const auto& names = NamesOf<Members>::value;
    static std::string_view name() { return qel_json_record_name(static_cast<const T*>(nullptr)); }
    // The fewest elements of the array form: all members, unless the record
    // declares that its trailing optional members may be left out there too.
    static constexpr std::size_t array_minimum = [] {
        if constexpr (requires { qel_json_array_minimum(static_cast<const T*>(nullptr)); })
            return qel_json_array_minimum(static_cast<const T*>(nullptr));
        else
            return size;
    }();

    static int find(std::string_view key) {
        for (std::size_t i = 0; i < size; ++i)
            if (names[i] == key) return static_cast<int>(i);
        return -1;
    }
    template <class F>
    static bool with_member(std::size_t i, F&& f) {
        if constexpr (size == 0) {
            return false;
        } else {
            return boost::mp11::mp_with_index<size>(i, [&](auto I) {
                using D = boost::mp11::mp_at_c<Members, I>;
                return f(D::pointer);
            });
        }
    }
    static bool member_optional(std::size_t i) {
        bool optional = false;
        with_member(i, [&](auto pointer) {
            using M = std::remove_cvref_t<decltype(std::declval<T&>().*pointer)>;
            optional = is_optional<M>::value;
            return true;
        });
        return optional;
    }
};

// What a record is called in messages: "struct Name" or "struct variant Owner::Name",
// put together only when a message needs it.
struct Label {
    std::string_view prefix;  // "struct" or "struct variant"
    std::string_view owner;   // the tagged union's name, for a variant
    std::string_view name;
    std::string text() const {
        std::string out(prefix);
        out += ' ';
        if (!owner.empty()) {
            out += owner;
            out += "::";
        }
        out += name;
        return out;
    }
};

inline std::string with_elements(const Label& label, std::size_t n) {
    std::string out = label.text();
    out += " with ";
    out += std::to_string(n);
    out += n == 1 ? " element" : " elements";
    return out;
}

// deserialize_str: a JSON string handed to `visit`, or the invalid-type failure.
template <class Visit>
bool read_string(Parser& p, std::string_view expected, Visit&& visit) {
    int c = p.skip_whitespace();
    if (c < 0) return p.fail_peek(Syntax::eof_value);
    bool ok;
    if (c == '"') {
        p.eat();
        std::string_view s;
        ok = p.parse_string(s) && visit(s);
    } else {
        ok = p.invalid_type_ahead(expected);
    }
    if (!ok) p.fix_position();
    return ok;
}

// deserialize_number: a JSON number handed to `visit`, or the invalid-type failure.
template <class Visit>
bool read_number(Parser& p, std::string_view expected, Visit&& visit) {
    int c = p.skip_whitespace();
    if (c < 0) return p.fail_peek(Syntax::eof_value);
    Number n;
    bool ok;
    if (c == '-') {
        p.eat();
        ok = p.parse_number(false, n) && visit(n);
    } else if (c >= '0' && c <= '9') {
        ok = p.parse_number(true, n) && visit(n);
    } else {
        ok = p.invalid_type_ahead(expected);
    }
    if (!ok) p.fix_position();
    return ok;
}

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else
        return "u64";
}

// An integer of T from a number the reader gave: the failure message, or none.
template <class T>
std::optional<std::string> integer_from(const Number& n, T& out) {
    constexpr auto name = integer_name<T>();
    switch (n.kind) {
        case Number::Kind::u64:
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return invalid_value(unexpected_unsigned(n.u), name);
            out = static_cast<T>(n.u);
            return std::nullopt;
        case Number::Kind::i64:
            if constexpr (std::is_unsigned_v<T>) {
                return invalid_value(unexpected_signed(n.i), name);
            } else {
                if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    return invalid_value(unexpected_signed(n.i), name);
                out = static_cast<T>(n.i);
                return std::nullopt;
            }
        case Number::Kind::f64: return invalid_type(unexpected_float(n.f), name);
    }
    return std::nullopt;
}

inline std::optional<Number> content_number(const Content& c) {
    Number n;
    switch (c.kind) {
        case Content::Kind::u64: n.kind = Number::Kind::u64, n.u = c.u; return n;
        case Content::Kind::i64: n.kind = Number::Kind::i64, n.i = c.i; return n;
        case Content::Kind::f64: n.kind = Number::Kind::f64, n.f = c.f; return n;
        default: return std::nullopt;
    }
}

// A variant's identifier from buffered content: a name, or (content only) a position.
inline bool variant_from_content(ContentErrors& e, const Content& c, std::span<const std::string_view> names,
                                 std::size_t& out) {
    if (c.kind == Content::Kind::string) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == c.s) return out = i, true;
        return e.fail(unknown_variant(c.s, names));
    }
    if (c.kind == Content::Kind::u64) {
        if (c.u < names.size()) return out = static_cast<std::size_t>(c.u), true;
        return e.fail(
            invalid_value(unexpected_unsigned(c.u), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    return e.fail(invalid_type(c.unexpected(), "variant identifier"));
}

// A variant's identifier from the stream (deserialize_identifier): names only.
inline bool variant_from_stream(Parser& p, std::span<const std::string_view> names, std::size_t& out) {
    return read_string(p, "variant identifier", [&](std::string_view s) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == s) return out = i, true;
        return p.fail_data(unknown_variant(s, names));
    });
}

// Records (and the members of struct variants).
template <class T>
struct RecordDecoder {
    using Info = RecordInfo<T>;

    // deserialize_struct on the stream; `label` is "struct Name" or "struct variant E::Name".
    static bool stream(Parser& p, T& out, const Label& label) {
        int c = p.skip_whitespace();
        if (c < 0) return p.fail_peek(Syntax::eof_value);
        bool ok;
        if (c == '[') {
            if (!p.enter()) return false;
            p.eat();
            ok = stream_seq(p, out, label);
            p.leave();
            ok = p.end_seq() && ok;
        } else if (c == '{') {
            if (!p.enter()) return false;
            p.eat();
            ok = stream_map(p, out);
            p.leave();
            ok = p.end_map() && ok;
        } else {
            ok = p.invalid_type_ahead(label.text());
        }
        if (!ok) p.fix_position();
        return ok;
    }

    static bool stream_seq(Parser& p, T& out, const Label& label) {
        Parser::Access access;
        for (std::size_t i = 0; i < Info::size; ++i) {
            int r = p.next_element(access);
            if (r < 0) return false;
            if (r == 0) {
                if (i >= Info::array_minimum) return true;
                return p.fail_data(invalid_length(i, with_elements(label, Info::size)));
            }
            p.push_index(i);
            bool ok = Info::with_member(i, [&](auto pointer) { return decode_value(p, out.*pointer); });
            p.pop();
            if (!ok) return false;
        }
        return true;
    }

    static bool stream_map(Parser& p, T& out) {
        std::array<bool, Info::size> seen{};
        Parser::Access access;
        for (;;) {
            std::string_view key;
            int r = p.next_key(access, key);
            if (r < 0) {
                p.push_unknown();
                p.trigger();
                p.pop();
                return false;
            }
            if (r == 0) break;
            int index = Info::find(key);
            if (index < 0) {
                p.fail_data(unknown_field(key, Info::names));
                p.push_key(key);
                p.trigger();
                p.pop();
                return false;
            }
            auto i = static_cast<std::size_t>(index);
            if (seen[i]) return p.fail_data(duplicate_field(Info::names[i]));
            if (!p.object_colon()) return false;
            p.push_key(Info::names[i]);
            bool ok = Info::with_member(i, [&](auto pointer) { return decode_value(p, out.*pointer); });
            p.pop();
            if (!ok) return false;
            seen[i] = true;
        }
        for (std::size_t i = 0; i < Info::size; ++i)
            if (!seen[i] && !Info::member_optional(i)) return p.fail_data(missing_field(Info::names[i]));
        return true;
    }

    // A record from buffered content: a map of its members or a sequence of their values.
    static bool content(ContentErrors& e, const Content& c, T& out, const Label& label) {
        if (c.kind == Content::Kind::seq) {
            for (std::size_t i = 0; i < Info::size; ++i) {
                if (i >= c.seq.size()) {
                    if (i >= Info::array_minimum) break;
                    return e.fail(invalid_length(i, with_elements(label, Info::size)));
                }
                if (!Info::with_member(i, [&](auto pointer) { return decode_value(e, c.seq[i], out.*pointer); }))
                    return false;
            }
            if (c.seq.size() > Info::size)
                return e.fail(invalid_length(c.seq.size(), elements_in_sequence(Info::size)));
            return true;
        }
        if (c.kind == Content::Kind::map) {
            std::array<bool, Info::size> seen{};
            for (const auto& [key, value] : c.map) {
                int index = Info::find(key);
                if (index < 0) return e.fail(unknown_field(key, Info::names));
                auto i = static_cast<std::size_t>(index);
                if (seen[i]) return e.fail(duplicate_field(Info::names[i]));
                // A reference of its own: clang (before 16) lets no lambda capture a structured binding.
                const Content& member_value = value;
                if (!Info::with_member(i, [&](auto pointer) { return decode_value(e, member_value, out.*pointer); }))
                    return false;
                seen[i] = true;
            }
            for (std::size_t i = 0; i < Info::size; ++i)
                if (!seen[i] && !Info::member_optional(i)) return e.fail(missing_field(Info::names[i]));
            return true;
        }
        return e.fail(invalid_type(c.unexpected(), label.text()));
    }
};

// Generic values (boost::json::value or Content) read from the stream.
template <class Builder>
bool read_any(Parser& p, Builder& b);

struct ValueBuilder {
    using Out = boost::json::value;
    static void null(Out& o) { o = nullptr; }
    static void boolean(Out& o, bool v) { o = v; }
    static void number(Out& o, const Number& n) {
        switch (n.kind) {
            case Number::Kind::u64:
                if (n.u <= static_cast<std::uint64_t>(INT64_MAX))
                    o = static_cast<std::int64_t>(n.u);
                else
                    o = n.u;
                break;
            case Number::Kind::i64: o = n.i; break;
            case Number::Kind::f64: o = n.f; break;
        }
    }
    static void string(Out& o, std::string_view s) { o = boost::json::string(s); }
    static void begin_seq(Out& o) { o.emplace_array(); }
    static Out& add_element(Out& o) { return o.get_array().emplace_back(nullptr); }
    static void begin_map(Out& o) { o.emplace_object(); }
    static Out& add_member(Out& o, std::string key) {
        auto& obj = o.get_object();
        auto [it, inserted] = obj.insert_or_assign(key, nullptr);
        (void)inserted;
        return it->value();
    }
};

struct ContentBuilder {
    using Out = Content;
    static void null(Out& o) { o = Content{}; }
    static void boolean(Out& o, bool v) { o.kind = Content::Kind::boolean, o.b = v; }
    static void number(Out& o, const Number& n) {
        switch (n.kind) {
            case Number::Kind::u64: o.kind = Content::Kind::u64, o.u = n.u; break;
            case Number::Kind::i64: o.kind = Content::Kind::i64, o.i = n.i; break;
            case Number::Kind::f64: o.kind = Content::Kind::f64, o.f = n.f; break;
        }
    }
    static void string(Out& o, std::string_view s) { o.kind = Content::Kind::string, o.s = std::string(s); }
    static void begin_seq(Out& o) { o.kind = Content::Kind::seq; }
    static Out& add_element(Out& o) { return o.seq.emplace_back(); }
    static void begin_map(Out& o) { o.kind = Content::Kind::map; }
    static Out& add_member(Out& o, std::string key) { return o.map.emplace_back(std::move(key), Content{}).second; }
};

// deserialize_any with a visitor that keeps everything.
template <class B>
bool read_any_into(Parser& p, typename B::Out& out) {
    int c = p.skip_whitespace();
    if (c < 0) return p.fail_peek(Syntax::eof_value);
    bool ok = true;
    switch (c) {
        case 'n':
            p.eat();
            ok = p.parse_ident("ull");
            if (ok) B::null(out);
            break;
        case 't':
            p.eat();
            ok = p.parse_ident("rue");
            if (ok) B::boolean(out, true);
            break;
        case 'f':
            p.eat();
            ok = p.parse_ident("alse");
            if (ok) B::boolean(out, false);
            break;
        case '"': {
            p.eat();
            std::string_view s;
            ok = p.parse_string(s);
            if (ok) B::string(out, s);
            break;
        }
        case '[': {
            if (!p.enter()) return false;
            p.eat();
            B::begin_seq(out);
            Parser::Access access;
            for (std::size_t i = 0;; ++i) {
                int r = p.next_element(access);
                if (r <= 0) {
                    ok = r == 0;
                    break;
                }
                p.push_index(i);
                ok = read_any_into<B>(p, B::add_element(out));
                if (!ok) p.trigger();
                p.pop();
                if (!ok) break;
            }
            p.leave();
            ok = p.end_seq() && ok;
            break;
        }
        case '{': {
            if (!p.enter()) return false;
            p.eat();
            B::begin_map(out);
            Parser::Access access;
            for (;;) {
                std::string_view key;
                int r = p.next_key(access, key);
                if (r < 0) {
                    p.push_unknown();
                    p.trigger();
                    p.pop();
                    ok = false;
                    break;
                }
                if (r == 0) break;
                std::string k(key);
                if (!p.object_colon()) {
                    ok = false;
                    break;
                }
                p.push_key(k);
                ok = read_any_into<B>(p, B::add_member(out, k));
                if (!ok) p.trigger();
                p.pop();
                if (!ok) break;
            }
            p.leave();
            ok = p.end_map() && ok;
            break;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (c == '-') p.eat();
                ok = p.parse_number(c != '-', n);
                if (ok) B::number(out, n);
            } else {
                ok = p.fail_peek(Syntax::expected_value);
            }
    }
    if (!ok) p.fix_position();
    return ok;
}

}  // namespace detail

// ---- Scalars ---------------------------------------------------------------

template <>
struct Decode<bool> {
    static bool stream(Parser& p, bool& out) {
        int c = p.skip_whitespace();
        if (c < 0) return p.fail_peek(Syntax::eof_value);
        bool ok;
        if (c == 't') {
            p.eat();
            ok = p.parse_ident("rue");
            out = true;
        } else if (c == 'f') {
            p.eat();
            ok = p.parse_ident("alse");
            out = false;
        } else {
            ok = p.invalid_type_ahead("a boolean");
        }
        if (!ok) p.fix_position();
        return ok;
    }
    static bool content(ContentErrors& e, const Content& c, bool& out) {
        if (c.kind != Content::Kind::boolean) return e.fail(invalid_type(c.unexpected(), "a boolean"));
        out = c.b;
        return true;
    }
};

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static bool stream(Parser& p, T& out) {
        return detail::read_number(p, detail::integer_name<T>(), [&](const Number& n) {
            if (auto err = detail::integer_from(n, out)) return p.fail_data(std::move(*err));
            return true;
        });
    }
    static bool content(ContentErrors& e, const Content& c, T& out) {
        auto n = detail::content_number(c);
        if (!n || n->kind == Number::Kind::f64) return e.fail(invalid_type(c.unexpected(), detail::integer_name<T>()));
        if (auto err = detail::integer_from(*n, out)) return e.fail(std::move(*err));
        return true;
    }
};

template <>
struct Decode<double> {
    static double of(const Number& n) {
        switch (n.kind) {
            case Number::Kind::u64: return static_cast<double>(n.u);
            case Number::Kind::i64: return static_cast<double>(n.i);
            case Number::Kind::f64: return n.f;
        }
        return 0;
    }
    static bool stream(Parser& p, double& out) {
        return detail::read_number(p, "f64", [&](const Number& n) {
            out = of(n);
            return true;
        });
    }
    static bool content(ContentErrors& e, const Content& c, double& out) {
        auto n = detail::content_number(c);
        if (!n) return e.fail(invalid_type(c.unexpected(), "f64"));
        out = of(*n);
        return true;
    }
};

template <>
struct Decode<std::string> {
    static bool stream(Parser& p, std::string& out) {
        return detail::read_string(p, "a string", [&](std::string_view s) {
            out.assign(s);
            return true;
        });
    }
    static bool content(ContentErrors& e, const Content& c, std::string& out) {
        if (c.kind != Content::Kind::string) return e.fail(invalid_type(c.unexpected(), "a string"));
        out = c.s;
        return true;
    }
};

template <>
struct Decode<Uuid> {
    static constexpr std::string_view expected = "a formatted UUID string";
    static bool stream(Parser& p, Uuid& out) {
        return detail::read_string(p, expected, [&](std::string_view s) {
            auto id = parse_uuid(s);
            if (!id) return p.fail_data("UUID parsing failed: " + id.error());
            out = *id;
            return true;
        });
    }
    static bool content(ContentErrors& e, const Content& c, Uuid& out) {
        if (c.kind != Content::Kind::string) return e.fail(invalid_type(c.unexpected(), expected));
        auto id = parse_uuid(c.s);
        if (!id) return e.fail("UUID parsing failed: " + id.error());
        out = *id;
        return true;
    }
};

// ---- Containers --------------------------------------------------------------

template <class T>
struct Decode<std::optional<T>> {
    static bool stream(Parser& p, std::optional<T>& out) {
        if (p.skip_whitespace() == 'n') {
            p.eat();
            out.reset();
            return p.parse_ident("ull");
        }
        return Decode<T>::stream(p, out.emplace());
    }
    static bool content(ContentErrors& e, const Content& c, std::optional<T>& out) {
        if (c.kind == Content::Kind::null) {
            out.reset();
            return true;
        }
        return Decode<T>::content(e, c, out.emplace());
    }
};

template <class T>
struct Decode<std::vector<T>> {
    static bool stream(Parser& p, std::vector<T>& out) {
        int c = p.skip_whitespace();
        if (c < 0) return p.fail_peek(Syntax::eof_value);
        bool ok = true;
        if (c == '[') {
            if (!p.enter()) return false;
            p.eat();
            out.clear();
            Parser::Access access;
            for (std::size_t i = 0;; ++i) {
                int r = p.next_element(access);
                if (r <= 0) {
                    ok = r == 0;
                    break;
                }
                p.push_index(i);
                ok = decode_value(p, out.emplace_back());
                p.pop();
                if (!ok) break;
            }
            p.leave();
            ok = p.end_seq() && ok;
        } else {
            ok = p.invalid_type_ahead("a sequence");
        }
        if (!ok) p.fix_position();
        return ok;
    }
    static bool content(ContentErrors& e, const Content& c, std::vector<T>& out) {
        if (c.kind != Content::Kind::seq) return e.fail(invalid_type(c.unexpected(), "a sequence"));
        out.clear();
        out.reserve(c.seq.size());
        for (const auto& element : c.seq)
            if (!decode_value(e, element, out.emplace_back())) return false;
        return true;
    }
};

template <>
struct Decode<boost::json::value> {
    static bool stream(Parser& p, boost::json::value& out) {
        return detail::read_any_into<detail::ValueBuilder>(p, out);
    }
    static bool content(ContentErrors&, const Content& c, boost::json::value& out) {
        out = c.to_value();
        return true;
    }
};

template <>
struct Decode<Content> {
    static bool stream(Parser& p, Content& out) { return detail::read_any_into<detail::ContentBuilder>(p, out); }
    static bool content(ContentErrors&, const Content& c, Content& out) {
        out = c;
        return true;
    }
};

// ---- Unit enums: a name, or an object of one member {"name": null} ------------
// (buffered content also takes {"name": {}}; the stream takes null only)

template <class E>
struct Decode<E, std::enable_if_t<detail::UnitEnum<E>>> {
    using Enumerators = boost::describe::describe_enumerators<E>;
    static constexpr const auto& names = detail::NamesOf<Enumerators>::value;

    static E at(std::size_t i) {
        return boost::mp11::mp_with_index<names.size()>(
            i, [](auto I) { return boost::mp11::mp_at_c<Enumerators, I>::value; });
    }

    static bool stream(Parser& p, E& out) {
        int c = p.skip_whitespace();
        std::size_t index = 0;
        if (c == '"') {
            if (!detail::variant_from_stream(p, names, index)) return false;
            out = at(index);
            return true;
        }
        if (c != '{') return p.fail_peek(c < 0 ? Syntax::eof_value : Syntax::expected_value);
        if (!p.enter()) return false;
        p.eat();
        if (!detail::variant_from_stream(p, names, index) || !p.object_colon()) return false;
        p.push_key(names[index]);
        bool ok = unit(p);
        if (!ok) p.trigger();
        p.pop();
        if (!ok) return false;
        c = p.skip_whitespace();
        if (c != '}') return p.fail(c < 0 ? Syntax::eof_object : Syntax::expected_value);
        p.eat();
        p.leave();
        out = at(index);
        return true;
    }

    // deserialize_unit: null only.
    static bool unit(Parser& p) {
        int c = p.skip_whitespace();
        if (c < 0) return p.fail_peek(Syntax::eof_value);
        bool ok;
        if (c == 'n') {
            p.eat();
            ok = p.parse_ident("ull");
        } else {
            ok = p.invalid_type_ahead("unit");
        }
        if (!ok) p.fix_position();
        return ok;
    }

    static bool content(ContentErrors& e, const Content& c, E& out) {
        std::size_t index = 0;
        if (c.kind == Content::Kind::string) {
            if (!detail::variant_from_content(e, c, names, index)) return false;
        } else if (c.kind == Content::Kind::map && c.map.size() == 1) {
            Content key;
            key.kind = Content::Kind::string;
            key.s = c.map[0].first;
            if (!detail::variant_from_content(e, key, names, index)) return false;
            // A buffered unit reads from null or from an empty map ({"name": {}}),
            // as a newtype variant around a unit would be written.
            const Content& unit = c.map[0].second;
            if (unit.kind != Content::Kind::null && !(unit.kind == Content::Kind::map && unit.map.empty()))
                return e.fail(invalid_type(unit.unexpected(), "unit"));
        } else if (c.kind == Content::Kind::map) {
            return e.fail(invalid_value(unexpected_map, "map with a single key"));
        } else {
            return e.fail(invalid_type(c.unexpected(), "string or map"));
        }
        out = at(index);
        return true;
    }
};

// ---- Records -------------------------------------------------------------------

template <class T>
struct Decode<T, std::enable_if_t<detail::Record<T>>> {
    static detail::Label label() { return {"struct", {}, detail::RecordInfo<T>::name()}; }
    static bool stream(Parser& p, T& out) { return detail::RecordDecoder<T>::stream(p, out, label()); }
    static bool content(ContentErrors& e, const Content& c, T& out) {
        return detail::RecordDecoder<T>::content(e, c, out, label());
    }
};

// ---- Tagged unions: the tag anywhere among the members, or first in the array form ----

template <class V>
struct Decode<V, std::enable_if_t<detail::Union<V>>> {
    using Info = TaggedUnion<V>;
    static constexpr std::size_t count = std::variant_size_v<V>;

    static std::string expected() { return "internally tagged enum " + std::string(Info::name); }

    static bool stream(Parser& p, V& out) {
        int c = p.skip_whitespace();
        if (c < 0) return p.fail_peek(Syntax::eof_value);
        std::optional<std::size_t> tag;
        Content rest;
        bool ok;
        if (c == '{') {
            if (!p.enter()) return false;
            p.eat();
            ok = buffer_map(p, tag, rest);
            p.leave();
            ok = p.end_map() && ok;
        } else if (c == '[') {
            if (!p.enter()) return false;
            p.eat();
            ok = buffer_seq(p, tag, rest);
            p.leave();
            ok = p.end_seq() && ok;
        } else {
            ok = p.invalid_type_ahead(expected());
        }
        if (!ok) {
            p.fix_position();
            return false;
        }
        ContentErrors e;
        if (!variant(e, *tag, rest, out)) return p.fail_data(std::move(*e.message));
        return true;
    }

    static bool buffer_map(Parser& p, std::optional<std::size_t>& tag, Content& rest) {
        rest.kind = Content::Kind::map;
        Parser::Access access;
        for (;;) {
            std::string_view key;
            int r = p.next_key(access, key);
            if (r < 0) {
                p.push_unknown();
                p.trigger();
                p.pop();
                return false;
            }
            if (r == 0) break;
            std::string k(key);
            if (k == Info::tag) {
                if (tag) return p.fail_data(duplicate_field(Info::tag));
                if (!p.object_colon()) return false;
                p.push_key(k);
                std::size_t index = 0;
                bool ok = detail::variant_from_stream(p, Info::variants, index);
                if (!ok) p.trigger();
                p.pop();
                if (!ok) return false;
                tag = index;
            } else {
                if (!p.object_colon()) return false;
                p.push_key(k);
                bool ok = decode_value(p, rest.map.emplace_back(k, Content{}).second);
                p.pop();
                if (!ok) return false;
            }
        }
        if (!tag) return p.fail_data(missing_field(Info::tag));
        return true;
    }

    static bool buffer_seq(Parser& p, std::optional<std::size_t>& tag, Content& rest) {
        rest.kind = Content::Kind::seq;
        Parser::Access access;
        int r = p.next_element(access);
        if (r < 0) return false;
        if (r == 0) return p.fail_data(missing_field(Info::tag));
        p.push_index(0);
        std::size_t index = 0;
        bool ok = detail::variant_from_stream(p, Info::variants, index);
        if (!ok) p.trigger();
        p.pop();
        if (!ok) return false;
        tag = index;
        for (std::size_t i = 1;; ++i) {
            r = p.next_element(access);
            if (r < 0) return false;
            if (r == 0) return true;
            p.push_index(i);
            ok = decode_value(p, rest.seq.emplace_back());
            p.pop();
            if (!ok) return false;
        }
    }

    static bool content(ContentErrors& e, const Content& c, V& out) {
        std::size_t tag = 0;
        Content rest;
        if (c.kind == Content::Kind::map) {
            rest.kind = Content::Kind::map;
            bool found = false;
            for (const auto& [key, value] : c.map) {
                if (key == Info::tag) {
                    if (found) return e.fail(duplicate_field(Info::tag));
                    if (!detail::variant_from_content(e, value, Info::variants, tag)) return false;
                    found = true;
                } else {
                    rest.map.emplace_back(key, value);
                }
            }
            if (!found) return e.fail(missing_field(Info::tag));
        } else if (c.kind == Content::Kind::seq) {
            if (c.seq.empty()) return e.fail(missing_field(Info::tag));
            if (!detail::variant_from_content(e, c.seq[0], Info::variants, tag)) return false;
            rest.kind = Content::Kind::seq;
            rest.seq.assign(c.seq.begin() + 1, c.seq.end());
        } else {
            return e.fail(invalid_type(c.unexpected(), expected()));
        }
        return variant(e, tag, rest, out);
    }

    // The chosen variant from the members (or positional values) that are left.
    static bool variant(ContentErrors& e, std::size_t tag, const Content& rest, V& out) {
        return boost::mp11::mp_with_index<count>(tag, [&](auto I) {
            using A = std::variant_alternative_t<I, V>;
            auto& alternative = out.template emplace<I>();
            using RInfo = detail::RecordInfo<A>;
            if constexpr (RInfo::size == 0) {
                if (rest.kind == Content::Kind::seq && !rest.seq.empty())
                    return e.fail(invalid_length(rest.seq.size(), elements_in_sequence(0)));
                (void)alternative;
                return true;
            } else {
                return detail::RecordDecoder<A>::content(e, rest, alternative,
                                                         detail::Label{"struct variant", Info::name, RInfo::name()});
            }
        });
    }
};

}  // namespace qel::core::json

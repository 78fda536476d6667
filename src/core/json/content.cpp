#include "core/json/content.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "core/json/error.hpp"

namespace qel::core::json {

Content::Content() = default;
Content::Content(const Content&) = default;
Content::Content(Content&&) noexcept = default;
Content& Content::operator=(const Content&) = default;
Content& Content::operator=(Content&&) noexcept = default;
Content::~Content() = default;

std::string Content::unexpected() const {
    switch (kind) {
        case Kind::null: return std::string(unexpected_unit);
        case Kind::boolean: return unexpected_bool(b);
        case Kind::u64: return unexpected_unsigned(u);
        case Kind::i64: return unexpected_signed(i);
        case Kind::f64: return unexpected_float(f);
        case Kind::string: return unexpected_str(s);
        case Kind::seq: return std::string(unexpected_seq);
        case Kind::map: return std::string(unexpected_map);
    }
    return {};
}

boost::json::value Content::to_value() const {
    switch (kind) {
        case Kind::null: return nullptr;
        case Kind::boolean: return b;
        case Kind::u64:
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
            return u;
        case Kind::i64: return i;
        case Kind::f64: return f;
        case Kind::string: return boost::json::string(s);
        case Kind::seq: {
            boost::json::array a;
            a.reserve(seq.size());
            for (const auto& e : seq) a.push_back(e.to_value());
            return a;
        }
        case Kind::map: {
            boost::json::object o;
            o.reserve(map.size());
            for (const auto& [k, v] : map) o.insert_or_assign(k, v.to_value());
            return o;
        }
    }
    return nullptr;
}

Content Content::from_value(const boost::json::value& v) {
    Content c;
    switch (v.kind()) {
        case boost::json::kind::null: break;
        case boost::json::kind::bool_: c.kind = Kind::boolean, c.b = v.get_bool(); break;
        case boost::json::kind::int64:
            if (v.get_int64() >= 0) {
                c.kind = Kind::u64, c.u = static_cast<std::uint64_t>(v.get_int64());
            } else {
                c.kind = Kind::i64, c.i = v.get_int64();
            }
            break;
        case boost::json::kind::uint64: c.kind = Kind::u64, c.u = v.get_uint64(); break;
        case boost::json::kind::double_: c.kind = Kind::f64, c.f = v.get_double(); break;
        case boost::json::kind::string: c.kind = Kind::string, c.s = std::string(v.get_string()); break;
        case boost::json::kind::array:
            c.kind = Kind::seq;
            for (const auto& e : v.get_array()) c.seq.push_back(from_value(e));
            break;
        case boost::json::kind::object:
            c.kind = Kind::map;
            for (const auto& m : v.get_object()) c.map.emplace_back(std::string(m.key()), from_value(m.value()));
            break;
    }
    return c;
}

}  // namespace qel::core::json

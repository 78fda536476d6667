// A JSON value held as read, before the type that decodes it is known (the
// buffer of a tagged body whose tag may come last): members in their order,
// repeats kept, and each number with the kind the reader gave it.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::core::json {

struct Content {
    enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, seq, map };
    Kind kind = Kind::null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string s;
    std::vector<Content> seq;
    std::vector<std::pair<std::string, Content>> map;

    // Defined where Content is complete: copying or destroying the members
    // needs std::pair<std::string, Content>, which clang instantiates (for
    // constexpr evaluation) inside this very definition.
    Content();
    Content(const Content&);
    Content(Content&&) noexcept;
    Content& operator=(const Content&);
    Content& operator=(Content&&) noexcept;
    ~Content();

    // The reader's short description of the value ("string \"x\"", "map", ...).
    std::string unexpected() const;
    // As a generic value; a repeated member keeps its last value.
    boost::json::value to_value() const;
    // From a generic value (integers that fit 64 unsigned bits count as unsigned).
    static Content from_value(const boost::json::value& v);
};

}  // namespace qel::core::json

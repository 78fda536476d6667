// Statement parameters, sent in binary form with their type OIDs: a text is
// never cut at a NUL byte (the server refuses it instead) and bytea needs no
// escaping.
#pragma once
#include <boost/json/fwd.hpp>
#include <boost/uuid/uuid.hpp>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pg/types.hpp"

namespace qel::pg {

class Param {
public:
    static Param text(std::string_view value);
    static Param bytea(std::span<const std::uint8_t> value);
    static Param bytea(std::string_view value);
    static Param uuid(const boost::uuids::uuid& value);
    static Param int2(std::int16_t value);
    static Param int4(std::int32_t value);
    static Param int8(std::int64_t value);
    static Param float8(double value);
    static Param boolean(bool value);
    // JSON text, sent as jsonb (the server checks it).
    static Param jsonb(std::string_view json_text);
    template <class V>
    requires std::same_as<std::remove_cvref_t<V>, boost::json::value>
    static Param jsonb(const V& value) { return jsonb_value(value); }
    static Param timestamptz(Timestamp value);
    static Param timestamptz(std::chrono::system_clock::time_point value);
    static Param text_array(std::span<const std::string> values);
    static Param text_array(std::initializer_list<std::string_view> values);
    // SQL NULL of the given type (e.g. `Param::null(oid::uuid)`).
    static Param null(Oid type);

    Oid type() const { return type_; }
    bool is_null() const { return !bytes_.has_value(); }
    // The binary wire form (empty for NULL).
    const std::string& bytes() const;

private:
    static Param jsonb_value(const boost::json::value& value);
    Param(Oid type, std::optional<std::string> bytes) : type_(type), bytes_(std::move(bytes)) {}
    Oid type_;
    std::optional<std::string> bytes_;
};

}  // namespace qel::pg

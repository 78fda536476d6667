#include "pg/param.hpp"

#include <bit>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace qel::pg {
namespace {

template <class U>
void put_be(std::string& out, U value) {
    for (int shift = (sizeof(U) - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> shift) & 0xff));
}

// Microseconds between 1970-01-01 and 2000-01-01, the server's timestamp origin.
constexpr std::int64_t postgres_epoch_offset_us = 946'684'800'000'000;

template <class Range>
std::string encode_text_array(const Range& values) {
    std::string out;
    const auto count = static_cast<std::int32_t>(std::size(values));
    put_be<std::int32_t>(out, count == 0 ? 0 : 1);  // dimensions
    put_be<std::int32_t>(out, 0);                   // no NULL elements
    put_be<std::uint32_t>(out, oid::text);
    if (count > 0) {
        put_be<std::int32_t>(out, count);
        put_be<std::int32_t>(out, 1);  // lower bound
    }
    for (const auto& v : values) {
        std::string_view s(v);
        put_be<std::int32_t>(out, static_cast<std::int32_t>(s.size()));
        out.append(s);
    }
    return out;
}

}  // namespace

Param Param::text(std::string_view value) { return {oid::text, std::string(value)}; }

Param Param::bytea(std::span<const std::uint8_t> value) {
    return {oid::bytea, std::string(reinterpret_cast<const char*>(value.data()), value.size())};
}

Param Param::bytea(std::string_view value) { return {oid::bytea, std::string(value)}; }

Param Param::uuid(const boost::uuids::uuid& value) {
    return {oid::uuid, std::string(reinterpret_cast<const char*>(value.data), 16)};
}

Param Param::int2(std::int16_t value) {
    std::string s;
    put_be(s, value);
    return {oid::int2, std::move(s)};
}

Param Param::int4(std::int32_t value) {
    std::string s;
    put_be(s, value);
    return {oid::int4, std::move(s)};
}

Param Param::int8(std::int64_t value) {
    std::string s;
    put_be(s, value);
    return {oid::int8, std::move(s)};
}

Param Param::float8(double value) {
    std::string s;
    put_be(s, std::bit_cast<std::uint64_t>(value));
    return {oid::float8, std::move(s)};
}

Param Param::boolean(bool value) { return {oid::boolean, std::string(1, value ? '\1' : '\0')}; }

Param Param::jsonb(std::string_view json_text) {
    std::string s;
    s.reserve(json_text.size() + 1);
    s.push_back('\1');  // jsonb binary format version
    s.append(json_text);
    return {oid::jsonb, std::move(s)};
}

Param Param::jsonb_value(const boost::json::value& value) { return jsonb(boost::json::serialize(value)); }

Param Param::timestamptz(Timestamp value) {
    std::string s;
    put_be(s, value.micros - postgres_epoch_offset_us);
    return {oid::timestamptz, std::move(s)};
}

Param Param::timestamptz(std::chrono::system_clock::time_point value) { return timestamptz(Timestamp::from(value)); }

Param Param::text_array(std::span<const std::string> values) { return {oid::text_array, encode_text_array(values)}; }

Param Param::text_array(std::initializer_list<std::string_view> values) {
    return {oid::text_array, encode_text_array(values)};
}

Param Param::null(Oid type) { return {type, std::nullopt}; }

const std::string& Param::bytes() const {
    static const std::string empty;
    return bytes_ ? *bytes_ : empty;
}

}  // namespace qel::pg

#include "pg/rows.hpp"

#include "core/json/write.hpp"

#include <libpq-fe.h>

#include <cstring>
#include <limits>

namespace qel::pg {
namespace {

static_assert(std::is_same_v<Oid, ::Oid>);

constexpr std::int64_t postgres_epoch_offset_us = 946'684'800'000'000;

Unexpected<Error> decode_error(std::string message) {
    return unexpected(Error::of(Error::Kind::decode, std::move(message)));
}

template <class U>
U get_be(const char* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return static_cast<U>(v);
}

}  // namespace

Rows::Rows(pg_result* result) : result_(result, &PQclear) {}

int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }
int Rows::columns() const { return result_ ? PQnfields(result_.get()) : 0; }
Oid Rows::type(int column) const { return result_ ? PQftype(result_.get(), column) : 0; }

std::string_view Rows::column_name(int column) const {
    const char* n = result_ ? PQfname(result_.get(), column) : nullptr;
    return n ? n : "";
}

std::optional<int> Rows::column(std::string_view name) const {
    for (int i = 0; i < columns(); ++i)
        if (column_name(i) == name) return i;
    return std::nullopt;
}

std::uint64_t Rows::affected() const {
    if (!result_) return 0;
    const char* s = PQcmdTuples(result_.get());
    return s && *s ? std::strtoull(s, nullptr, 10) : 0;
}

std::string_view Rows::command() const {
    const char* s = result_ ? PQcmdStatus(result_.get()) : nullptr;
    return s ? s : "";
}

bool Rows::is_null(int row, int column) const { return !result_ || PQgetisnull(result_.get(), row, column); }

Expected<void> Rows::check(int row, int column) const {
    if (!result_ || row < 0 || row >= size() || column < 0 || column >= columns())
        return decode_error("no such row or column");
    if (PQfformat(result_.get(), column) != 1) return decode_error("result column is not binary");
    return {};
}

namespace {

struct Cell {
    const char* data;
    int length;
};

Cell cell(pg_result* r, int row, int column) { return {PQgetvalue(r, row, column), PQgetlength(r, row, column)}; }

}  // namespace

Expected<void> Rows::decode(int row, int column, std::string& out) const {
    Oid t = type(column);
    if (t != oid::text && t != oid::varchar && t != oid::bpchar && t != oid::name)
        return decode_error("column is not text");
    auto c = cell(result_.get(), row, column);
    out.assign(c.data, static_cast<std::size_t>(c.length));
    return {};
}

Expected<void> Rows::decode(int row, int column, Bytes& out) const {
    if (type(column) != oid::bytea) return decode_error("column is not bytea");
    auto c = cell(result_.get(), row, column);
    out.assign(reinterpret_cast<const std::uint8_t*>(c.data), reinterpret_cast<const std::uint8_t*>(c.data) + c.length);
    return {};
}

Expected<void> Rows::decode(int row, int column, boost::uuids::uuid& out) const {
    if (type(column) != oid::uuid) return decode_error("column is not uuid");
    auto c = cell(result_.get(), row, column);
    if (c.length != 16) return decode_error("malformed uuid");
    std::memcpy(out.data, c.data, 16);
    return {};
}

Expected<void> Rows::decode(int row, int column, std::int16_t& out) const {
    if (type(column) != oid::int2) return decode_error("column is not int2");
    auto c = cell(result_.get(), row, column);
    if (c.length != 2) return decode_error("malformed int2");
    out = get_be<std::int16_t>(c.data);
    return {};
}

Expected<void> Rows::decode(int row, int column, std::int32_t& out) const {
    Oid t = type(column);
    auto c = cell(result_.get(), row, column);
    if (t == oid::int2 && c.length == 2) {
        out = get_be<std::int16_t>(c.data);
        return {};
    }
    if (t == oid::int4 && c.length == 4) {
        out = get_be<std::int32_t>(c.data);
        return {};
    }
    return decode_error("column is not int2 or int4");
}

Expected<void> Rows::decode(int row, int column, std::int64_t& out) const {
    Oid t = type(column);
    auto c = cell(result_.get(), row, column);
    if (t == oid::int2 && c.length == 2)
        out = get_be<std::int16_t>(c.data);
    else if (t == oid::int4 && c.length == 4)
        out = get_be<std::int32_t>(c.data);
    else if (t == oid::int8 && c.length == 8)
        out = get_be<std::int64_t>(c.data);
    else
        return decode_error("column is not an integer");
    return {};
}

Expected<void> Rows::decode(int row, int column, bool& out) const {
    if (type(column) != oid::boolean) return decode_error("column is not boolean");
    auto c = cell(result_.get(), row, column);
    if (c.length != 1) return decode_error("malformed boolean");
    out = c.data[0] != 0;
    return {};
}

Expected<void> Rows::decode(int row, int column, JsonView& out) const {
    Oid t = type(column);
    auto c = cell(result_.get(), row, column);
    if (t == oid::json) {
        out.text = std::string_view(c.data, static_cast<std::size_t>(c.length));
        return {};
    }
    if (t == oid::jsonb) {
        if (c.length < 1 || c.data[0] != 1) return decode_error("unknown jsonb version");
        out.text = std::string_view(c.data + 1, static_cast<std::size_t>(c.length - 1));
        return {};
    }
    return decode_error("column is not json");
}

Expected<void> Rows::decode(int row, int column, JsonText& out) const {
    JsonView view;
    if (auto r = decode(row, column, view); !r) return r;
    out.text.assign(view.text);
    return {};
}

Expected<void> Rows::decode(int row, int column, boost::json::value& out) const {
    JsonView text;
    if (auto r = decode(row, column, text); !r) return r;
    // The exact reader: doubles keep their value and repeated keys their last one.
    auto parsed = core::json::parse_value(text.text);
    if (!parsed) return decode_error("malformed json");
    out = std::move(*parsed);
    return {};
}

Expected<void> Rows::decode(int row, int column, Timestamp& out) const {
    if (type(column) != oid::timestamptz) return decode_error("column is not timestamptz");
    auto c = cell(result_.get(), row, column);
    if (c.length != 8) return decode_error("malformed timestamptz");
    std::int64_t v = get_be<std::int64_t>(c.data);
    // The server's infinities stay at the ends of the range.
    bool infinite = v == std::numeric_limits<std::int64_t>::max() || v == std::numeric_limits<std::int64_t>::min();
    out.micros = infinite ? v : v + postgres_epoch_offset_us;
    return {};
}

Expected<void> Rows::decode(int row, int column, std::vector<std::string>& out) const {
    if (type(column) != oid::text_array) return decode_error("column is not text[]");
    auto c = cell(result_.get(), row, column);
    // Binary array: dimensions, has-null flag, element type, then per dimension
    // its size and lower bound, then each element as a length and its bytes.
    std::size_t at = 0;
    auto take_i32 = [&](std::int32_t& v) {
        if (at + 4 > static_cast<std::size_t>(c.length)) return false;
        v = get_be<std::int32_t>(c.data + at);
        at += 4;
        return true;
    };
    std::int32_t dims = 0, has_null = 0, element = 0;
    if (!take_i32(dims) || !take_i32(has_null) || !take_i32(element)) return decode_error("malformed array");
    out.clear();
    if (dims == 0) return {};
    std::int32_t count = 0, lower = 0;
    if (dims != 1 || !take_i32(count) || !take_i32(lower) || count < 0)
        return decode_error("not a one-dimensional array");
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t len = 0;
        if (!take_i32(len) || len < 0 || at + static_cast<std::size_t>(len) > static_cast<std::size_t>(c.length))
            return decode_error("malformed or NULL array element");
        out.emplace_back(c.data + at, static_cast<std::size_t>(len));
        at += static_cast<std::size_t>(len);
    }
    return {};
}

}  // namespace qel::pg

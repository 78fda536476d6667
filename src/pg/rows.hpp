// The rows of one statement result (binary format), read through typed getters
// that check each column's type OID.
#pragma once
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pg/error.hpp"
#include "pg/types.hpp"

struct pg_result;

namespace qel::pg {

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Rows {
public:
    Rows() = default;
    // Takes ownership of a result (used by the connection).
    explicit Rows(pg_result* result);

    // Number of rows.
    int size() const;
    bool empty() const { return size() == 0; }
    int columns() const;
    Oid type(int column) const;
    std::string_view column_name(int column) const;
    // Index of the column of that name.
    std::optional<int> column(std::string_view name) const;
    // Rows affected by INSERT/UPDATE/DELETE (0 where the command reports none).
    std::uint64_t affected() const;
    // The command tag ("SELECT 1", "COMMIT", ...).
    std::string_view command() const;
    bool is_null(int row, int column) const;

    // One value. T is one of std::string (text, varchar, bpchar, name), Bytes
    // (bytea), boost::uuids::uuid, std::int16_t / std::int32_t / std::int64_t
    // (the integer types that fit), bool, std::vector<std::string> (a one-dimensional
    // text array without NULL elements), JsonText, JsonView or boost::json::value (json,
    // jsonb), Timestamp (timestamptz); or std::optional of one of them, which
    // gives nullopt for NULL. Without optional, NULL is a decode error, as are a
    // missing row or column and a column of another type.
    template <class T>
    Expected<T> get(int row, int column) const {
        if (auto bad = check(row, column); !bad) return unexpected(std::move(bad).error());
        if constexpr (detail::is_optional<T>::value) {
            if (is_null(row, column)) return T{};
            typename T::value_type v{};
            if (auto r = decode(row, column, v); !r) return unexpected(std::move(r).error());
            return T(std::move(v));
        } else {
            if (is_null(row, column)) return unexpected(Error::of(Error::Kind::decode, "unexpected NULL"));
            T v{};
            if (auto r = decode(row, column, v); !r) return unexpected(std::move(r).error());
            return v;
        }
    }

    template <class T>
    Expected<T> get(int row, std::string_view column_name) const {
        auto c = column(column_name);
        if (!c) return unexpected(Error::of(Error::Kind::decode, "no column " + std::string(column_name)));
        return get<T>(row, *c);
    }

private:
    Expected<void> check(int row, int column) const;
    Expected<void> decode(int row, int column, std::string& out) const;
    Expected<void> decode(int row, int column, Bytes& out) const;
    Expected<void> decode(int row, int column, boost::uuids::uuid& out) const;
    Expected<void> decode(int row, int column, std::int16_t& out) const;
    Expected<void> decode(int row, int column, std::int32_t& out) const;
    Expected<void> decode(int row, int column, std::int64_t& out) const;
    Expected<void> decode(int row, int column, bool& out) const;
    Expected<void> decode(int row, int column, JsonText& out) const;
    Expected<void> decode(int row, int column, JsonView& out) const;
    Expected<void> decode(int row, int column, boost::json::value& out) const;
    Expected<void> decode(int row, int column, Timestamp& out) const;
    Expected<void> decode(int row, int column, std::vector<std::string>& out) const;  // text[], no NULL elements

    std::shared_ptr<pg_result> result_;
};

}  // namespace qel::pg

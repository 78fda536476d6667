// Type OIDs of the built-in PostgreSQL types the system sends and reads.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::pg {

using Oid = unsigned int;

namespace oid {
inline constexpr Oid boolean = 16;
inline constexpr Oid bytea = 17;
inline constexpr Oid name = 19;
inline constexpr Oid int8 = 20;
inline constexpr Oid int2 = 21;
inline constexpr Oid int4 = 23;
inline constexpr Oid text = 25;
inline constexpr Oid float8 = 701;
inline constexpr Oid json = 114;
inline constexpr Oid bpchar = 1042;
inline constexpr Oid varchar = 1043;
inline constexpr Oid text_array = 1009;
inline constexpr Oid timestamptz = 1184;
inline constexpr Oid uuid = 2950;
inline constexpr Oid jsonb = 3802;
}  // namespace oid

using Bytes = std::vector<std::uint8_t>;

// A timestamptz as microseconds since 1970-01-01T00:00:00Z.
struct Timestamp {
    std::int64_t micros = 0;

    static Timestamp from(std::chrono::system_clock::time_point t) {
        return {std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()};
    }
    std::chrono::system_clock::time_point time_point() const {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros)));
    }
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// A json or jsonb value as its JSON text (the jsonb version byte removed).
struct JsonText {
    std::string text;
    friend bool operator==(const JsonText&, const JsonText&) = default;
};

// The same text in place: a view into the result, valid while its Rows live.
// For a reader that writes the text on at once (pages of rows), without a copy
// per row.
struct JsonView {
    std::string_view text;
};

}  // namespace qel::pg

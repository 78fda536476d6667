// The statements of the marketplace routes: one private-schema function each,
// the session's token digest as $1; the directory search also reads the
// database's time, by which availability is judged.
#pragma once
#include <string_view>

namespace qel::marketplace::sql {

inline constexpr std::string_view market_command = "SELECT control_plane_private.market_command($1,$2,$3)";
inline constexpr std::string_view market_read = "SELECT control_plane_private.market_read($1,$2,$3)";
inline constexpr std::string_view market_directory = "SELECT control_plane_private.market_directory($1)";
inline constexpr std::string_view statement_time = "SELECT extract(epoch from statement_timestamp())::bigint";

}  // namespace qel::marketplace::sql

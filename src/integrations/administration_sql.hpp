// The statements of the integration routes: one private-schema function each,
// the session's token digest always $1.
#pragma once
#include <string_view>

namespace qel::integrations::sql {

inline constexpr std::string_view list = "SELECT control_plane_private.integration_list($1,$2)";
inline constexpr std::string_view admin = "SELECT control_plane_private.integration_admin($1,$2,$3)";
inline constexpr std::string_view inspect = "SELECT control_plane_private.integration_inspect($1,$2,$3)";

}  // namespace qel::integrations::sql

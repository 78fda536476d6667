// The statement of the integration read core. The audience is part of the
// statement text, never a bound value.
#pragma once
#include <string_view>

namespace qel::integrations::sql {

inline constexpr std::string_view read =
    "SELECT control_plane_private.integration_read($1,'qel-integrations-v1',$2,$3,$4,$5)";

}  // namespace qel::integrations::sql

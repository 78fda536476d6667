// The statements of the company routes: each one fixed SELECT of a private
// company function, the session-token digest as bytea $1 and the route's
// values after it.
#pragma once
#include <string_view>

namespace qel::company {

inline constexpr std::string_view memberships_sql = "SELECT control_plane_private.company_memberships($1)";
inline constexpr std::string_view directory_sql = "SELECT control_plane_private.company_directory($1,$2)";
inline constexpr std::string_view accept_sql = "SELECT control_plane_private.company_accept($1,$2)";

// The access commands: $2 the company of the path, then the command's fields.
inline constexpr std::string_view directory_put_sql =
    "SELECT control_plane_private.company_directory_put($1,$2,$3,$4,$5,$6)";
inline constexpr std::string_view invite_sql = "SELECT control_plane_private.company_invite($1,$2,$3,$4)";
inline constexpr std::string_view offboard_sql = "SELECT control_plane_private.company_offboard($1,$2,$3)";
inline constexpr std::string_view delegate_sql = "SELECT control_plane_private.company_delegate($1,$2,$3,$4)";
inline constexpr std::string_view assign_sql = "SELECT control_plane_private.company_assign($1,$2,$3,$4,$5)";

// The delegated customer assets: may the caller read them ($2 provider, $3
// customer), then the customer's identity for row-level security (no user).
inline constexpr std::string_view customer_access_sql =
    "SELECT control_plane_private.company_customer_access($1,$2,$3)";
inline constexpr std::string_view customer_identity_sql =
    "SELECT set_config('app.tenant_id',$1,true),set_config('app.user_id','',true)";

}  // namespace qel::company

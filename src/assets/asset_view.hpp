// The JSON view of one asset, built by the database. The same statement serves
// the operator asset routes and the delegated customer-asset list, so it exists
// once, here.
#pragma once
#include <string_view>

namespace qel::assets {

// Parameters: $1 uuid or NULL (only that asset), $2 uuid or NULL (keyset cursor:
// ids after it), $3 bigint (row limit). Columns: id (uuid), body (jsonb).
inline constexpr std::string_view asset_view_sql =
    "SELECT a.id,jsonb_build_object("
    "'asset_id',a.id,"
    "'tenant_id',a.tenant_id,"
    "'group_id',a.group_id,"
    "'hostname',left(a.hostname,255),"
    "'os_family',a.os_family,"
    "'status',a.status,"
    "'confirmed',a.status<>'pending',"
    "'enrolled_at_ms',floor(extract(epoch from a.enrolled_at)*1000)::bigint,"
    "'last_seen_ms',floor(extract(epoch from a.last_seen_at)*1000)::bigint"
    ") AS body FROM assets a WHERE ($1::uuid IS NULL OR a.id=$1) AND ($2::uuid IS NULL OR a.id>$2) "
    "ORDER BY a.id LIMIT $3";

}  // namespace qel::assets

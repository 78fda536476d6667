// The operator's read routes over the device inventory: one asset by id, and
// the tenant's assets paged by id.
#pragma once
#include "core/outcome.hpp"
#include "core/page.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"
#include "endpoint/page.hpp"

namespace qel::assets {

using endpoint::Path;
using endpoint::Query;
using endpoint::TenantContext;

// GET /api/v1/assets/{id}: 404 for an asset the tenant cannot see.
Task<core::Outcome<endpoint::UnguardedJson>> get_asset(TenantContext& context, Path<"id"> id);

// GET /api/v1/assets: the page query (checked before the credential).
Task<core::Outcome<endpoint::Page<core::Uuid>>> list_assets(TenantContext& context, Query<core::PageQuery> query);

}  // namespace qel::assets

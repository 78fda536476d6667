// The operator's read routes over the device inventory: one asset by id, and
// the tenant's assets paged by id.
#pragma once
#include "core/app_state.hpp"
#include "core/http.hpp"
#include "core/task.hpp"

namespace qel::assets {

// GET /api/v1/assets/{id}: path id, then headers.
Task<core::Response> get_asset(core::AppState state, core::Request& request);

// GET /api/v1/assets: the page query, then headers.
Task<core::Response> list_assets(core::AppState state, core::Request& request);

}  // namespace qel::assets

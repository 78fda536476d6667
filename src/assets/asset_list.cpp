#include "assets/asset_reads.hpp"
#include "assets/asset_view.hpp"
#include "auth/operator_page.hpp"

namespace qel::assets {

Task<core::Response> list_assets(core::AppState state, core::Request& request) {
    co_return co_await auth::list_operator_page(state, request, "assets:read", asset_view_sql, "assets");
}

}  // namespace qel::assets

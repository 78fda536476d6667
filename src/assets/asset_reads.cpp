#include "assets/asset_reads.hpp"

#include "assets/asset_view.hpp"
#include "endpoint/adapter.hpp"

namespace qel::assets {

Task<core::Outcome<endpoint::UnguardedJson>> get_asset(TenantContext& context, Path<"id"> id) {
    // The read alone: its transaction commits in the read's round trip.
    context.commit_with_next();
    co_return co_await endpoint::read_view_answer(context, asset_view_sql, *id);
}

Task<core::Outcome<endpoint::Page<core::Uuid>>> list_assets(TenantContext& context, Query<core::PageQuery> query) {
    context.commit_with_next();
    co_return co_await endpoint::read_view_page(context, asset_view_sql, *query, "assets");
}

}  // namespace qel::assets

namespace qel::endpoint {
QEL_ENDPOINT(assets::get_asset, Operator{"assets:read"});
QEL_ENDPOINT(assets::list_assets, Operator{"assets:read"});
}  // namespace qel::endpoint

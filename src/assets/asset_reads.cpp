#include "assets/asset_reads.hpp"

#include "auth/operator.hpp"
#include "core/json/extract.hpp"
#include "core/result.hpp"
#include "assets/asset_view.hpp"

namespace qel::assets {

Task<core::Response> get_asset(core::AppState state, core::Request& request) {
    auto id = core::json::path_uuid(request, "id");
    if (!id) co_return std::move(id.error());

    auto tx = co_await auth::require_operator(state, request, "assets:read");
    if (!tx) co_return core::api_error_response(tx.error());
    auto rows = co_await tx->query(asset_view_sql, pg::Param::uuid(*id), pg::Param::null(pg::oid::uuid),
                                   pg::Param::int8(1));
    if (!rows) co_return core::api_error_response(503);
    // Another tenant's asset is invisible here, so it is answered like one that
    // exists nowhere.
    if (rows->empty()) co_return core::api_error_response(404);
    auto body = rows->get<boost::json::value>(0, "body");
    if (!body) co_return core::api_error_response(503);
    if (!co_await tx->commit()) co_return core::api_error_response(503);
    co_return core::into_api_response(core::limit_json_response(std::move(*body)));
}

}  // namespace qel::assets

#include "monitoring/asset_findings.hpp"

#include "endpoint/adapter.hpp"
#include "monitoring/monitoring_sql.hpp"

namespace qel::monitoring {

Task<core::Outcome<endpoint::Page<core::Uuid>>> list_asset_findings(endpoint::TenantContext& context,
                                                                    endpoint::Path<"id"> asset,
                                                                    endpoint::Query<core::PageQuery> query) {
    auto assets = co_await context.query(asset_exists_sql, pg::Param::uuid(*asset));
    if (!assets) co_return core::Status::unavailable;
    if (assets->empty()) co_return core::Status::not_found;
    // The adapter refused a page size outside 1..100 before the credential.
    const std::uint32_t limit = core::page_limit(*query).value_or(core::default_page_limit);
    // (Built outside the co_await: g++ 12 destroys a conditional's temporary
    // twice inside a co_await expression.)
    pg::Param cursor = query->after ? pg::Param::uuid(*query->after) : pg::Param::null(pg::oid::uuid);
    auto read = pg::statement(asset_findings_sql, pg::Param::uuid(*asset), std::move(cursor),
                              pg::Param::int8(static_cast<std::int64_t>(limit) + 1));
    read.plan_per_use = query->after.has_value();  // start at the cursor rather than walk up to it
    auto rows = co_await context.run(std::move(read));
    if (!rows) co_return core::Status::unavailable;
    co_return endpoint::read_page<core::Uuid>(*rows, limit, "findings");
}

}  // namespace qel::monitoring

namespace qel::endpoint {
QEL_ENDPOINT(monitoring::list_asset_findings, Operator{"findings:read"});
}  // namespace qel::endpoint

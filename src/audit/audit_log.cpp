#include "audit/audit_log.hpp"

#include "endpoint/adapter.hpp"

namespace qel::audit {

std::optional<std::uint32_t> audit_page_limit(const AuditPageQuery& query) {
    const std::uint32_t limit = query.limit.value_or(default_audit_page);
    if (limit < 1 || limit > max_audit_page) return std::nullopt;
    if (query.before && *query.before < 1) return std::nullopt;
    return limit;
}

Task<core::Outcome<endpoint::Page<std::int64_t>>> list_audit_entries(endpoint::TenantContext& context,
                                                                     endpoint::Query<AuditPageQuery> query) {
    const std::uint32_t limit = query->limit.value_or(default_audit_page);
    // One row beyond the page shows whether older entries follow; it is never
    // answered. Page, cursor and probe come from this one statement's snapshot;
    // the cursor is the oldest answered entry: the next request asks for
    // sequences below it. Built outside the co_await: g++ 12 mishandles
    // temporaries of a conditional expression inside one.
    pg::Param before = query->before ? pg::Param::int8(*query->before) : pg::Param::null(pg::oid::int8);
    auto read = pg::statement(audit_page_sql, std::move(before), pg::Param::int8(static_cast<std::int64_t>(limit) + 1));
    read.plan_per_use = query->before.has_value();  // start at the cursor rather than walk down to it
    auto rows = co_await context.run(std::move(read));
    if (!rows) co_return core::Status::unavailable;
    co_return endpoint::read_page<std::int64_t>(*rows, limit, "entries");
}

}  // namespace qel::audit

namespace qel::endpoint {
QEL_ENDPOINT(audit::list_audit_entries, Operator{"audit:read"});
}  // namespace qel::endpoint

#include "desk/service_desk.hpp"

#include "auth/operator.hpp"
#include "core/page.hpp"
#include "desk/queue_sql.hpp"
#include "endpoint/adapter.hpp"

namespace qel::desk {
namespace {

pg::Param optional_text(const std::optional<std::string>& value) {
    return value ? pg::Param::text(*value) : pg::Param::null(pg::oid::text);
}

pg::Param optional_uuid(const std::optional<core::Uuid>& value) {
    return value ? pg::Param::uuid(*value) : pg::Param::null(pg::oid::uuid);
}

}  // namespace

std::optional<std::uint32_t> desk_page_limit(const DeskQueueQuery& query) {
    std::optional<std::uint32_t> limit;
    if (query.limit) limit = query.limit->value;
    return core::page_limit(core::PageQuery{std::nullopt, limit});
}

Task<core::Outcome<endpoint::Page<core::Uuid>>> list_service_desk(endpoint::TenantContext& context,
                                                                  endpoint::Query<DeskQueueQuery> query) {
    // The adapter refused a page size outside 1..100 before the credential.
    const std::uint32_t limit = desk_page_limit(*query).value_or(core::default_page_limit);
    // (Parameters built outside the co_await: g++ 12 destroys a conditional's
    // temporary twice inside a co_await expression.)
    pg::Param queue = optional_text(query->queue);
    pg::Param status = optional_text(query->status);
    pg::Param priority = optional_text(query->priority);
    pg::Param kind = optional_text(query->kind);
    pg::Param opened_by = optional_uuid(query->opened_by);
    pg::Param after = optional_uuid(query->after);
    pg::Param rows_wanted = pg::Param::int8(static_cast<std::int64_t>(limit) + 1);
    auto read = pg::statement(desk_queue_sql, std::move(queue), std::move(status), std::move(priority), std::move(kind),
                              std::move(opened_by), std::move(after), std::move(rows_wanted));
    // Six optional filters: the plan that fits depends on which are given.
    read.plan_per_use = true;
    auto rows = co_await context.run(std::move(read));
    if (!rows) co_return core::Status::unavailable;
    co_return endpoint::read_page<core::Uuid>(*rows, limit, "tickets");
}

}  // namespace qel::desk

namespace qel::endpoint {
QEL_ENDPOINT(desk::list_service_desk, Operator{"tickets:read"});
}  // namespace qel::endpoint

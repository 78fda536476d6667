#include "business/records.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "auth/company_call.hpp"
#include "business/answers.hpp"
#include "core/json/write.hpp"
#include "endpoint/adapter.hpp"
#include "pg/param.hpp"

namespace qel::business {
namespace {

constexpr std::string_view change_sql = "select control_plane_private.business_change($1,$2,$3)";
constexpr std::string_view read_sql = "select control_plane_private.business_read($1,$2,$3,$4,$5,$6,$7)";
constexpr std::string_view history_sql = "select control_plane_private.business_history($1,$2,$3,$4)";
constexpr std::string_view report_sql = "select control_plane_private.business_report($1,$2,$3)";

pg::Param optional_text(const std::optional<std::string>& value) {
    return value ? pg::Param::text(*value) : pg::Param::null(pg::oid::text);
}

pg::Param optional_uuid(const std::optional<core::Uuid>& value) {
    return value ? pg::Param::uuid(*value) : pg::Param::null(pg::oid::uuid);
}

}  // namespace

bool acceptable(const BusinessListQuery& query) {
    if (query.q && query.q->size() > max_business_query_bytes) return false;
    if (query.limit && (*query.limit < 1 || *query.limit > max_business_page)) return false;
    return true;
}

Task<core::ApiResult> change_business_record(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                             endpoint::Body<BusinessCommand> command) {
    const std::string encoded = core::json::to_json(encode_business_command(*command));
    const pg::Param arguments[] = {pg::Param::uuid(*company), pg::Param::jsonb(encoded)};
    auto call = auth::company_call_json(context, change_sql, arguments, map_business_error);
    co_return co_await std::move(call);
}

Task<core::ApiResult> read_business_records(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                            endpoint::Query<BusinessListQuery> query) {
    // Checked before the session: at most 50, so it fits int4.
    const auto limit = static_cast<std::int32_t>(query->limit.value_or(default_business_page));
    const pg::Param arguments[] = {pg::Param::uuid(*company),   optional_text(query->kind), optional_text(query->q),
                                   optional_uuid(query->after), pg::Param::int4(limit),     optional_uuid(query->id)};
    auto call = auth::company_call_json(context, read_sql, arguments, map_business_error);
    co_return co_await std::move(call);
}

Task<core::ApiResult> read_business_history(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                            endpoint::Path<"id"> record, endpoint::Query<BusinessHistoryQuery> query) {
    const pg::Param arguments[] = {pg::Param::uuid(*company), pg::Param::uuid(*record),
                                   query->before ? pg::Param::int8(*query->before) : pg::Param::null(pg::oid::int8)};
    auto call = auth::company_call_json(context, history_sql, arguments, map_business_error);
    co_return co_await std::move(call);
}

Task<core::ApiResult> snapshot_business_report(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                               endpoint::Path<"id"> report) {
    const pg::Param arguments[] = {pg::Param::uuid(*company), pg::Param::uuid(*report)};
    auto call = auth::company_call_json(context, report_sql, arguments, map_business_error);
    co_return co_await std::move(call);
}

}  // namespace qel::business

namespace qel::endpoint {
QEL_ENDPOINT(business::change_business_record, Company{}, NoStore);
QEL_ENDPOINT(business::read_business_records, Company{}, NoStore);
QEL_ENDPOINT(business::read_business_history, Company{}, NoStore);
QEL_ENDPOINT(business::snapshot_business_report, Company{}, NoStore);
}  // namespace qel::endpoint

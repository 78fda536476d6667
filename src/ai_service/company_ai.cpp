#include "ai_service/company_ai.hpp"

#include <string_view>

#include "auth/company_call.hpp"
#include "endpoint/adapter.hpp"

namespace qel::ai_service {
namespace {

constexpr std::string_view ai_status_sql = "select control_plane_private.ai_status($1,$2)";
constexpr std::string_view ai_off_sql = "select control_plane_private.ai_off($1,$2)";

// Both routes: the function in the session's transaction; its JSON is the answer.
Task<core::ApiResult> call_company_ai_function(auth::CompanyContext& context, core::Uuid company,
                                               std::string_view sql) {
    const pg::Param arguments[] = {pg::Param::uuid(company)};
    co_return co_await auth::company_call_json(context, sql, arguments, map_ai_error);
}

}  // namespace

core::Status map_ai_error(const pg::Error& error) {
    if (error.kind == pg::Error::Kind::server && error.sqlstate == "42501") return core::Status::forbidden;
    return core::Status::unavailable;
}

Task<core::ApiResult> read_company_ai_status(endpoint::CompanyContext& context, endpoint::Path<"company"> company) {
    co_return co_await call_company_ai_function(context, *company, ai_status_sql);
}

Task<core::ApiResult> disable_company_ai(endpoint::CompanyContext& context, endpoint::Path<"company"> company) {
    co_return co_await call_company_ai_function(context, *company, ai_off_sql);
}

}  // namespace qel::ai_service

namespace qel::endpoint {
QEL_ENDPOINT(ai_service::read_company_ai_status, Company{}, NoStore);
QEL_ENDPOINT(ai_service::disable_company_ai, Company{}, NoStore);
}  // namespace qel::endpoint

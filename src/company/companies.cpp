#include "company/companies.hpp"

#include <boost/json/object.hpp>

#include <span>
#include <string>

#include "auth/company_call.hpp"
#include "company/company_sql.hpp"
#include "core/json/write.hpp"
#include "endpoint/adapter.hpp"

namespace qel::company {

core::Status map_company_error(const pg::Error& error) {
    if (error.kind != pg::Error::Kind::server) return core::Status::unavailable;
    if (error.sqlstate == "42501") return core::Status::forbidden;
    if (error.sqlstate == "22023" || error.sqlstate == "23503" || error.sqlstate == "23514")
        return core::Status::bad_request;
    return core::Status::unavailable;
}

// The functions' values are written as they are, whatever their size: the
// functions bound them.
Task<core::Outcome<endpoint::UnguardedJson>> list_company_memberships(CompanyContext& context) {
    const std::span<const pg::Param> no_arguments;
    auto memberships =
        co_await auth::company_call_json(context, memberships_sql, no_arguments, auth::unavailable_on_failure);
    if (!memberships) co_return memberships.status();
    endpoint::UnguardedJson answer;
    answer.text = "{\"memberships\":";
    core::json::write_value(*memberships, answer.text);
    answer.text += ",\"production_identity_admitted\":false}";
    co_return answer;
}

Task<core::Outcome<endpoint::UnguardedJson>> read_company_directory(CompanyContext& context, Path<"id"> company) {
    const pg::Param arguments[] = {pg::Param::uuid(*company)};
    auto directory = co_await auth::company_call_json(context, directory_sql, arguments, map_company_error);
    if (!directory) co_return directory.status();
    endpoint::UnguardedJson answer;
    core::json::write_value(*directory, answer.text);
    co_return answer;
}

Task<core::ApiResult> accept_company_invitation(CompanyContext& context, Path<"id"> invitation) {
    const pg::Param arguments[] = {pg::Param::uuid(*invitation)};
    auto tenant = co_await auth::company_call_uuid(context, accept_sql, arguments, map_company_error);
    if (!tenant) co_return tenant.status();
    boost::json::object answer;
    answer["membership_accepted"] = true;
    answer["tenant_id"] = core::uuid_json(*tenant);
    co_return boost::json::value(std::move(answer));
}

}  // namespace qel::company

namespace qel::endpoint {
QEL_ENDPOINT(company::list_company_memberships, Company{});
QEL_ENDPOINT(company::read_company_directory, Company{});
QEL_ENDPOINT(company::accept_company_invitation, Company{});
}  // namespace qel::endpoint

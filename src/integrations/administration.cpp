#include "integrations/administration.hpp"

#include <string>
#include <utility>

#include "auth/company_call.hpp"
#include "core/json/write.hpp"
#include "endpoint/adapter.hpp"
#include "integrations/administration_sql.hpp"
#include "integrations/integration_error.hpp"

namespace qel::integrations {

core::ApiResult read_integration_capabilities() { return integration_capabilities(); }

Task<core::ApiResult> list_company_integrations(endpoint::CompanyContext& context, endpoint::Path<"company"> company) {
    const pg::Param arguments[] = {pg::Param::uuid(*company)};
    auto call = auth::company_call_json(context, sql::list, arguments, map_integration_error);
    co_return co_await std::move(call);
}

Task<core::Outcome<endpoint::UnguardedJson>> administer_company_integrations(
    endpoint::CompanyContext& context, endpoint::Path<"company"> company, endpoint::Body<IntegrationCommand> command) {
    const std::string encoded = core::json::to_json(encode_integration_command(*command));
    const pg::Param arguments[] = {pg::Param::uuid(*company), pg::Param::jsonb(encoded)};
    auto call = auth::company_call_json(context, sql::admin, arguments, map_integration_error);
    auto value = co_await std::move(call);
    if (!value) co_return value.status();
    co_return endpoint::UnguardedJson{core::json::to_json(*value)};
}

Task<core::ApiResult> inspect_webhook_subscription(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                                   endpoint::Path<"subscription"> subscription) {
    const pg::Param arguments[] = {pg::Param::uuid(*company), pg::Param::uuid(*subscription)};
    auto call = auth::company_call_json(context, sql::inspect, arguments, map_integration_error);
    co_return co_await std::move(call);
}

}  // namespace qel::integrations

namespace qel::endpoint {
QEL_ENDPOINT(integrations::read_integration_capabilities, None{});
QEL_ENDPOINT(integrations::list_company_integrations, Company{});
QEL_ENDPOINT(integrations::administer_company_integrations, Company{}, NoStore);
QEL_ENDPOINT(integrations::inspect_webhook_subscription, Company{});
}  // namespace qel::endpoint

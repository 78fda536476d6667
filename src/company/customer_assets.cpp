#include "company/customer_assets.hpp"

#include <span>
#include <string>

#include "assets/asset_view.hpp"
#include "auth/company_call.hpp"
#include "company/company_sql.hpp"
#include "endpoint/adapter.hpp"
#include "endpoint/page.hpp"

namespace qel::company {

Task<core::Outcome<endpoint::UnguardedJson>> list_customer_assets(endpoint::CompanyContext& context,
                                                                  endpoint::Path<"provider"> provider,
                                                                  endpoint::Path<"customer"> customer,
                                                                  endpoint::Query<core::PageQuery> query) {
    const pg::Param access_arguments[] = {pg::Param::uuid(*provider), pg::Param::uuid(*customer)};
    const std::span<const pg::Param> access_span(access_arguments);
    auto allowed =
        co_await auth::company_call_bool(context, customer_access_sql, access_span, auth::unavailable_on_failure);
    if (!allowed) co_return allowed.status();
    if (!*allowed) co_return core::Status::forbidden;

    // Transaction-local: the identity ends with this request's transaction.
    const std::string customer_text = core::uuid_text(*customer);
    auto tenant = pg::Param::text(customer_text);
    auto switched = co_await context.query(customer_identity_sql, tenant);
    if (!switched) co_return core::Status::unavailable;

    auto page = co_await endpoint::read_view_page(context, assets::asset_view_sql, *query, "assets");
    if (!page) co_return page.status();
    auto text = endpoint::page_json(*page);
    if (!text) co_return core::Status::unavailable;
    // The page's members sort before this one: close the object after it.
    text->pop_back();
    text->append(",\"privileged_access\":false}");
    co_return endpoint::UnguardedJson{std::move(*text)};
}

}  // namespace qel::company

namespace qel::endpoint {
QEL_ENDPOINT(company::list_customer_assets, Company{});
}  // namespace qel::endpoint

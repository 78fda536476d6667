// A provider's assigned staff read, page by page, the assets of a customer
// that has delegated to that provider. The database answers whether the caller
// may; only then does the transaction take the customer's identity, so the
// assets' own tenant policy decides which rows the shared asset statement sees.
#pragma once
#include "core/outcome.hpp"
#include "core/page.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"

namespace qel::company {

// GET /api/v1/companies/{provider}/customers/{customer}/assets:
// {"assets": [...], "next_cursor": the last asset_id or null,
//  "privileged_access": false}. false from the access check 403; every
// database failure 503 (no SQLSTATE is told apart).
Task<core::Outcome<endpoint::UnguardedJson>> list_customer_assets(endpoint::CompanyContext& context,
                                                                  endpoint::Path<"provider"> provider,
                                                                  endpoint::Path<"customer"> customer,
                                                                  endpoint::Query<core::PageQuery> query);

}  // namespace qel::company

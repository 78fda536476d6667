// Integrations as people deal with them: the fixed capabilities document, and a
// company administrator's listing, commands and webhook subscription history.
// The server checks commands before any database work, authenticates the
// company session and calls one private-schema function in its transaction;
// credentials are issued, kept (as digests only) and revoked by the database,
// and whatever the function answers passes through unchanged.
#pragma once
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"
#include "integrations/command.hpp"

namespace qel::integrations {

// GET /api/v1/integrations/capabilities: reads nothing of the request.
core::ApiResult read_integration_capabilities();

// GET /api/v1/companies/{company}/integrations (size guard after the commit).
Task<core::ApiResult> list_company_integrations(endpoint::CompanyContext& context, endpoint::Path<"company"> company);

// POST /api/v1/companies/{company}/integrations: the answer holds a credential
// once, so it is sent unguarded and marked no-store by the row itself.
Task<core::Outcome<endpoint::UnguardedJson>> administer_company_integrations(
    endpoint::CompanyContext& context, endpoint::Path<"company"> company, endpoint::Body<IntegrationCommand> command);

// GET /api/v1/companies/{company}/webhooks/{subscription} (size guard after the commit).
Task<core::ApiResult> inspect_webhook_subscription(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                                   endpoint::Path<"subscription"> subscription);

}  // namespace qel::integrations

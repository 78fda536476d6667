// The operator's read routes over tickets: one ticket by id, and the tenant's
// tickets paged by id.
#pragma once
#include "core/outcome.hpp"
#include "core/page.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"
#include "endpoint/page.hpp"

namespace qel::tickets {

using endpoint::Path;
using endpoint::Query;
using endpoint::TenantContext;

// GET /api/v1/tickets/{id}: 404 for a ticket the tenant cannot see.
Task<core::Outcome<endpoint::UnguardedJson>> get_ticket(TenantContext& context, Path<"id"> id);

// GET /api/v1/tickets: the page query (checked before the credential).
Task<core::Outcome<endpoint::Page<core::Uuid>>> list_tickets(TenantContext& context, Query<core::PageQuery> query);

}  // namespace qel::tickets

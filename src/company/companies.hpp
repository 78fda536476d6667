// The company module's simplest routes: the caller's memberships, a company's
// directory and accepting an invitation, and the module's error table. Who
// belongs where, in which role, and what an invitation allows are decided by
// the private company functions; the routes pass values and shape answers.
#pragma once
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"
#include "pg/error.hpp"

namespace qel::company {

using endpoint::CompanyContext;
using endpoint::Path;

// 42501 403; 22023, 23503 and 23514 400; any other SQLSTATE and every failure
// the server did not report (connection, no row, NULL, another type) 503.
core::Status map_company_error(const pg::Error& error);

// GET /api/v1/companies: {"memberships": the function's value,
// "production_identity_admitted": false}; every failure 503.
Task<core::Outcome<endpoint::UnguardedJson>> list_company_memberships(CompanyContext& context);

// GET /api/v1/companies/{id}/directory: the function's value as the whole body.
Task<core::Outcome<endpoint::UnguardedJson>> read_company_directory(CompanyContext& context, Path<"id"> company);

// POST /api/v1/company-invitations/{id}/accept (reads no body):
// {"membership_accepted": true, "tenant_id": the company joined}.
Task<core::ApiResult> accept_company_invitation(CompanyContext& context, Path<"id"> invitation);

}  // namespace qel::company

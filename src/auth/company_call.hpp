// The company call: every company-session route runs one fixed SELECT of a
// private-schema function in the session's transaction, with the token digest
// as bytea $1 and the route's arguments after it, reads exactly one row whose
// single column has the expected type, and turns any failure into a status
// through its module's error table. The adapter commits and answers only after
// the commit, so nothing a refused or failed call wrote survives.
#pragma once
#include <boost/json/value.hpp>

#include <span>
#include <string_view>

#include "auth/company.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "pg/error.hpp"
#include "pg/param.hpp"

namespace qel::auth {

// A module's table from a failed call to the answered status. It sees database
// errors and decode failures (no row, NULL, a column of another type) alike.
using CompanyErrorMap = core::Status (*)(const pg::Error&);

// 503 for every failure: for routes whose Part tells database errors no apart.
core::Status unavailable_on_failure(const pg::Error& error);

// `arguments` are $2.. in order. The result column must be json or jsonb.
Task<core::Outcome<boost::json::value>> company_call_json(CompanyContext& context, std::string_view sql,
                                                          std::span<const pg::Param> arguments,
                                                          CompanyErrorMap map_error);
// The result column must be uuid.
Task<core::Outcome<core::Uuid>> company_call_uuid(CompanyContext& context, std::string_view sql,
                                                  std::span<const pg::Param> arguments, CompanyErrorMap map_error);
// The result column must be boolean.
Task<core::Outcome<bool>> company_call_bool(CompanyContext& context, std::string_view sql,
                                            std::span<const pg::Param> arguments, CompanyErrorMap map_error);
// The function's result is not read; only its failure counts.
Task<core::Outcome<void>> company_call_exec(CompanyContext& context, std::string_view sql,
                                            std::span<const pg::Param> arguments, CompanyErrorMap map_error);

}  // namespace qel::auth

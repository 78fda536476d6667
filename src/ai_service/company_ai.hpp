// A company's AI switch: administrators read the status and switch AI off.
// The decision and the stored state belong to the database functions; the
// server authenticates the session, calls the function, commits and answers
// the function's JSON. There is no way to switch AI back on here.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>

#include "core/app_state.hpp"
#include "core/http.hpp"
#include "core/task.hpp"
#include "pg/error.hpp"

namespace qel::ai_service {

// 403 for a refusal the database server reported as 42501; 503 for anything
// else (other SQLSTATEs, connection failures, no row, NULL, a non-JSON column).
std::uint16_t map_ai_error(const pg::Error& error);

// 200 with the value as compact JSON (keys in byte order at every depth) and
// cache-control no-store.
core::Response ai_json_response(const boost::json::value& value);

// GET /api/v1/companies/{company}/ai
Task<core::Response> read_company_ai_status(core::AppState state, core::Request& request);

// POST /api/v1/companies/{company}/ai/off (reads no body).
Task<core::Response> disable_company_ai(core::AppState state, core::Request& request);

}  // namespace qel::ai_service

// The business record routes of a company session: change a record, list and
// search the records, page back through one record's revisions and take an
// executive-review report snapshot. Each checks only the form and bounds of
// its request, then calls one database function in the session's transaction
// with the session's token digest first; which records a session sees, which
// changes it may make and what the answers hold is the function's decision.
// Failures map through `map_business_error`; answers go out with cache-control
// no-store (rows `endpoint<f, Company{}, NoStore>`).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "business/command.hpp"
#include "core/json/decode.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "endpoint/endpoint.hpp"

namespace qel::business {

// The query string of the list route. Absent fields bind NULL (`limit` 5); a
// key given with an empty value binds the empty text. `kind` is not compared
// with the record kinds here: the database judges it.
struct BusinessListQuery {
    std::optional<std::string> kind;
    std::optional<std::string> q;
    std::optional<core::Uuid> after;  // the previous page's next_cursor
    std::optional<std::uint32_t> limit;
    std::optional<core::Uuid> id;  // one record
};
QEL_JSON_RECORD(BusinessListQuery, "BusinessListQuery", kind, q, after, limit, id)

inline constexpr std::size_t max_business_query_bytes = 200;
inline constexpr std::uint32_t default_business_page = 5;
inline constexpr std::uint32_t max_business_page = 50;

// `q` within 200 bytes (of its decoded UTF-8) and `limit` within 1..50; false
// answers 400 before the session is looked at.
bool acceptable(const BusinessListQuery& query);

// The query string of the history route: the revision to page back from.
struct BusinessHistoryQuery {
    std::optional<std::int64_t> before;
};
QEL_JSON_RECORD(BusinessHistoryQuery, "BusinessHistoryQuery", before)

namespace commands {
// The endpoint adapter's check of the change command (command.hpp). It stands
// beside the command's records, where the adapter's lookup finds it.
inline bool acceptable(const BusinessCommand& command) { return check_business_command(command); }
}  // namespace commands

// POST /api/v1/companies/{company}/business: the saved record.
Task<core::ApiResult> change_business_record(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                             endpoint::Body<BusinessCommand> command);

// GET /api/v1/companies/{company}/business: {items, next_cursor, permissions}.
Task<core::ApiResult> read_business_records(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                            endpoint::Query<BusinessListQuery> query);

// GET /api/v1/companies/{company}/business/{id}/history: {items, next_revision}.
Task<core::ApiResult> read_business_history(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                            endpoint::Path<"id"> record, endpoint::Query<BusinessHistoryQuery> query);

// POST /api/v1/companies/{company}/business/reports/{id}: the snapshot under the
// id, created on the first call. No body is read.
Task<core::ApiResult> snapshot_business_report(endpoint::CompanyContext& context, endpoint::Path<"company"> company,
                                               endpoint::Path<"id"> report);

}  // namespace qel::business

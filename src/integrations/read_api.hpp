// The integration read API: a machine integration presents its short-lived
// credential and reads its company's assets, findings or tickets page by page,
// or exports finding severities as one OTLP/HTTP JSON gauge. The server checks
// only the form of the request and hashes the credential; which credential is
// live, what it may read and for which tenant is the database function's.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/expected.hpp"
#include "core/http.hpp"
#include "core/json/decode.hpp"
#include "core/outcome.hpp"
#include "core/sha256.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "endpoint/endpoint.hpp"

namespace qel::integrations {

// The query string of both read routes. The limit is checked only after the
// credential, so the record has no `acceptable` of its own.
struct IntegrationQuery {
    std::optional<core::Uuid> target;
    std::optional<core::Uuid> after;
    std::optional<std::uint32_t> limit;
};
QEL_JSON_RECORD(IntegrationQuery, "IntegrationQuery", target, after, limit)

inline constexpr std::uint32_t default_integration_limit = 50;
inline constexpr std::uint32_t max_integration_limit = 100;

// The query record, or the HTTP layer's plain-text 400.
Expected<IntegrationQuery, core::Response> parse_integration_query(const core::Request& request);

// The SHA-256 of the credential ("qeli_" and 64 lower-case hexadecimal digits)
// when the request carries exactly one authorization header of the exact form
// "Bearer qeli_<64 digits>"; nothing otherwise. Header names are lower-case, as
// in every core::Request.
std::optional<core::Sha256Digest> integration_credential_digest(const std::vector<core::Header>& headers);

// The page size: 50 when absent; nothing outside 1..100.
std::optional<std::uint32_t> integration_limit(const IntegrationQuery& query);

// The read core: credential form (401), limit (400), then one statement in a
// transaction of its own with no tenant set; the page as the database wrote it,
// under the 1 MiB size guard, committed.
Task<core::ApiResult> read_integration_page(core::AppState state, std::vector<core::Header> headers, std::string kind,
                                            IntegrationQuery query);

// GET /integrations/v1/{kind}: the page unchanged.
Task<core::ApiResult> read_integration_records(endpoint::PathText<"kind"> kind, endpoint::Query<IntegrationQuery> query,
                                               endpoint::State state, endpoint::Headers headers);

// GET /integrations/v1/findings/export/otlp: the findings page as an OTLP
// gauge, the next page's cursor in x-qel-next-cursor.
Task<core::Outcome<endpoint::JsonWithHeaders>> export_findings_otlp(endpoint::Query<IntegrationQuery> query,
                                                                    endpoint::State state, endpoint::Headers headers);

}  // namespace qel::integrations

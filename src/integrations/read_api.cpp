#include "integrations/read_api.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "auth/transaction.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "core/result.hpp"
#include "endpoint/adapter.hpp"
#include "integrations/integration_error.hpp"
#include "integrations/otlp_export.hpp"
#include "integrations/read_api_sql.hpp"
#include "pg/types.hpp"

namespace qel::integrations {
namespace {

constexpr std::string_view bearer_prefix = "Bearer qeli_";
constexpr std::size_t credential_digits = 64;
constexpr std::size_t authorization_length = 76;  // "Bearer " and the 69-byte credential

bool is_visible_or_tab(char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
}

bool is_lower_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }

pg::Param optional_uuid(const std::optional<core::Uuid>& id) {
    return id ? pg::Param::uuid(*id) : pg::Param::null(pg::oid::uuid);
}

}  // namespace

Expected<IntegrationQuery, core::Response> parse_integration_query(const core::Request& request) {
    return core::json::extract_query<IntegrationQuery>(request);
}

std::optional<core::Sha256Digest> integration_credential_digest(const std::vector<core::Header>& headers) {
    const core::Header* found = nullptr;
    for (const auto& header : headers) {
        if (header.name != "authorization") continue;
        if (found != nullptr) return std::nullopt;
        found = &header;
    }
    if (found == nullptr) return std::nullopt;
    const std::string_view value = found->value;
    if (!std::all_of(value.begin(), value.end(), is_visible_or_tab)) return std::nullopt;
    if (value.size() != authorization_length || !value.starts_with(bearer_prefix)) return std::nullopt;
    const std::string_view digits = value.substr(bearer_prefix.size());
    if (digits.size() != credential_digits || !std::all_of(digits.begin(), digits.end(), is_lower_hex))
        return std::nullopt;
    // The digest covers the credential itself: "qeli_" and the digits.
    return core::sha256(value.substr(std::string_view("Bearer ").size()));
}

std::optional<std::uint32_t> integration_limit(const IntegrationQuery& query) {
    const std::uint32_t limit = query.limit.value_or(default_integration_limit);
    if (limit < 1 || limit > max_integration_limit) return std::nullopt;
    return limit;
}

Task<core::ApiResult> read_integration_page(core::AppState state, std::vector<core::Header> headers, std::string kind,
                                            IntegrationQuery query) {
    const auto digest = integration_credential_digest(headers);
    if (!digest) co_return core::Status::unauthorized;
    const auto limit = integration_limit(query);
    if (!limit) co_return core::Status::bad_request;

    auto opening = auth::begin_request_transaction(state);
    auto tx = co_await std::move(opening);
    if (!tx) co_return tx.status();
    const pg::Param params[] = {
        pg::Param::bytea(std::span<const std::uint8_t>(*digest)),
        pg::Param::text(kind),
        optional_uuid(query.target),
        optional_uuid(query.after),
        pg::Param::int4(static_cast<std::int32_t>(*limit)),
    };
    auto reading = tx->query(sql::read, std::span<const pg::Param>(params));
    auto rows = co_await std::move(reading);
    if (!rows) co_return map_integration_error(rows.error());
    // No row, NULL, a column of another type or text that is no JSON: 503.
    auto text = rows->get<pg::JsonText>(0, 0);
    if (!text) co_return core::Status::unavailable;
    auto value = core::json::parse_value(text->text);
    if (!value) co_return core::Status::unavailable;
    auto guarded = core::limit_json_response(std::move(*value));
    if (!guarded) co_return guarded;
    // Dropping an unfinished transaction rolls it back; the page is read-only.
    auto committing = tx->commit();
    auto committed = co_await std::move(committing);
    if (!committed) co_return core::Status::unavailable;
    co_return guarded;
}

Task<core::ApiResult> read_integration_records(endpoint::PathText<"kind"> kind, endpoint::Query<IntegrationQuery> query,
                                               endpoint::State state, endpoint::Headers headers) {
    auto reading = read_integration_page(std::move(state.value), std::move(headers.value), std::move(kind.value),
                                         std::move(query.value));
    co_return co_await std::move(reading);
}

Task<core::Outcome<endpoint::JsonWithHeaders>> export_findings_otlp(endpoint::Query<IntegrationQuery> query,
                                                                    endpoint::State state, endpoint::Headers headers) {
    std::string kind = "findings";
    auto reading = read_integration_page(std::move(state.value), std::move(headers.value), std::move(kind),
                                         std::move(query.value));
    auto page = co_await std::move(reading);
    if (!page) co_return page.status();
    co_return findings_otlp_answer(*page);
}

}  // namespace qel::integrations

namespace qel::endpoint {
QEL_ENDPOINT(integrations::read_integration_records, None{});
QEL_ENDPOINT(integrations::export_findings_otlp, None{}, NoStore);
}  // namespace qel::endpoint

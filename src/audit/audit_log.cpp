#include "audit/audit_log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/operator.hpp"
#include "core/json/extract.hpp"
#include "core/result.hpp"
#include "pg/pool.hpp"

namespace qel::audit {
namespace {

constexpr std::uint16_t invalid_request = 400;
constexpr std::uint16_t unavailable = 503;

}  // namespace

std::optional<std::uint32_t> audit_page_limit(const AuditPageQuery& query) {
    const std::uint32_t limit = query.limit.value_or(default_audit_page);
    if (limit < 1 || limit > max_audit_page) return std::nullopt;
    if (query.before && *query.before < 1) return std::nullopt;
    return limit;
}

Task<core::Response> list_audit_entries(core::AppState state, core::Request& request) {
    auto query = core::json::extract_query<AuditPageQuery>(request);
    if (!query) co_return std::move(query.error());
    // Bounds are checked before the credential: a bad page request costs no
    // database work and says nothing about the token.
    const auto limit = audit_page_limit(*query);
    if (!limit) co_return core::api_error_response(invalid_request);

    auto authenticated = co_await auth::require_operator(state, request, "audit:read");
    if (!authenticated) co_return core::api_error_response(authenticated.error());
    auth::TenantTransaction tx = std::move(*authenticated);

    // One row beyond the page shows whether older entries follow; it is never
    // answered. Page, cursor and probe come from this one statement's snapshot.
    // Built outside the co_await: g++ 12 mishandles temporaries of a conditional
    // expression inside one.
    pg::Param before = query->before ? pg::Param::int8(*query->before) : pg::Param::null(pg::oid::int8);
    auto rows = co_await tx.query(audit_page_sql, std::move(before),
                                  pg::Param::int8(static_cast<std::int64_t>(*limit) + 1));
    if (!rows) co_return core::api_error_response(unavailable);

    const int page = static_cast<int>(*limit);
    std::optional<std::int64_t> cursor;
    if (rows->size() > page) {
        // The oldest answered entry: the next request asks for sequences below it.
        auto oldest = rows->get<std::optional<std::int64_t>>(page - 1, 0);
        if (!oldest) co_return core::api_error_response(unavailable);
        cursor = *oldest;
    }

    boost::json::array entries;
    bool unreadable = false;
    const int answered = std::min(rows->size(), page);
    entries.reserve(static_cast<std::size_t>(answered));
    for (int row = 0; row < answered; ++row) {
        auto body = rows->get<boost::json::value>(row, 1);
        if (!body) {
            unreadable = true;
            break;
        }
        entries.push_back(std::move(*body));
    }

    if (!co_await tx.commit()) co_return core::api_error_response(unavailable);
    if (unreadable) co_return core::api_error_response(unavailable);

    boost::json::object answer;
    answer["entries"] = std::move(entries);
    answer["next_cursor"] = cursor ? boost::json::value(*cursor) : boost::json::value(nullptr);
    co_return core::into_api_response(core::limit_json_response(std::move(answer)));
}

}  // namespace qel::audit

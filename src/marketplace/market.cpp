#include "marketplace/market.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "auth/company_call.hpp"
#include "core/json/write.hpp"
#include "endpoint/adapter.hpp"
#include "marketplace/market_sql.hpp"
#include "pg/types.hpp"

namespace qel::marketplace {
namespace {

// Data errors the database raises for a malformed or impossible request.
constexpr std::array<std::string_view, 4> bad_request_states{"22023", "23503", "23514", "22P02"};

// The function's JSON as the answer, compact with keys in byte order.
core::Outcome<endpoint::UnguardedJson> unguarded(const core::Outcome<boost::json::value>& value) {
    if (!value) return value.status();
    return endpoint::UnguardedJson{core::json::to_json(*value)};
}

}  // namespace

core::Status map_marketplace_error(const pg::Error& error) {
    if (error.kind != pg::Error::Kind::server || error.sqlstate.size() != 5) return core::Status::unavailable;
    const std::string_view state = error.sqlstate;
    if (state == "42501") return core::Status::forbidden;
    if (state == "54000") return core::Status::rate_limited;
    if (state == "23505") return core::Status::conflict;
    for (std::string_view bad : bad_request_states)
        if (state == bad) return core::Status::bad_request;
    return core::Status::unavailable;
}

Task<core::Outcome<endpoint::UnguardedJson>> submit_marketplace_command(endpoint::CompanyContext& context,
                                                                        endpoint::IdempotencyKey key,
                                                                        endpoint::Body<MarketplaceCommand> command) {
    const std::string encoded = core::json::to_json(encode_marketplace_command(*command));
    const pg::Param arguments[] = {pg::Param::uuid(*key), pg::Param::jsonb(encoded)};
    auto answer = co_await auth::company_call_json(context, sql::market_command, arguments, map_marketplace_error);
    co_return unguarded(answer);
}

Task<core::Outcome<endpoint::UnguardedJson>> read_marketplace_record(endpoint::CompanyContext& context,
                                                                     endpoint::PathText<"kind"> kind,
                                                                     endpoint::Path<"id"> id) {
    const pg::Param arguments[] = {pg::Param::text(*kind), pg::Param::uuid(*id)};
    auto answer = co_await auth::company_call_json(context, sql::market_read, arguments, map_marketplace_error);
    co_return unguarded(answer);
}

core::Outcome<endpoint::UnguardedJson> directory_answer(const DirectoryRead& read) {
    auto answer = search_directory(read.directory, read.now, read.search);
    if (!answer) return answer.status();
    return endpoint::UnguardedJson{core::json::to_json(boost::json::value(std::move(*answer)))};
}

// Both statements before the commit, every failure 503; the rows are examined
// only after the commit (directory_answer, run by the adapter).
Task<DirectorySearchResult> search_marketplace_directory(endpoint::CompanyContext& context,
                                                         endpoint::Body<Search> search) {
    const std::span<const pg::Param> no_arguments;
    auto directory =
        co_await auth::company_call_json(context, sql::market_directory, no_arguments, auth::unavailable_on_failure);
    if (!directory) co_return directory.status();
    auto rows = co_await context.query(sql::statement_time);
    if (!rows) co_return core::Status::unavailable;
    auto now = rows->get<std::int64_t>(0, 0);
    if (!now) co_return core::Status::unavailable;
    DirectoryRead read{std::move(*directory), *now, std::move(search.value)};
    co_return endpoint::AfterCommit<DirectoryRead, core::Outcome<endpoint::UnguardedJson>>{std::move(read),
                                                                                           directory_answer};
}

}  // namespace qel::marketplace

namespace qel::endpoint {
QEL_ENDPOINT(marketplace::submit_marketplace_command, Company{}, BodyFirst);
QEL_ENDPOINT(marketplace::read_marketplace_record, Company{});
QEL_ENDPOINT(marketplace::search_marketplace_directory, Company{});
}  // namespace qel::endpoint

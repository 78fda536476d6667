#include "ai_service/company_ai.hpp"

#include <string_view>
#include <utility>

#include "auth/company.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "core/result.hpp"
#include "pg/pool.hpp"

namespace qel::ai_service {

namespace {

constexpr std::string_view ai_status_sql = "select control_plane_private.ai_status($1,$2)";
constexpr std::string_view ai_off_sql = "select control_plane_private.ai_off($1,$2)";

// Both routes: path, session, the function in the session's transaction, commit.
Task<core::Response> call_company_ai_function(const core::AppState& state, core::Request& request,
                                              std::string_view sql) {
    auto company = core::json::path_uuid(request, "company");
    if (!company) co_return std::move(company.error());

    auto actor = co_await auth::require_company_actor(state, request);
    if (!actor) co_return core::api_error_response(actor.error());

    auto rows = co_await actor->transaction.query(sql, pg::Param::bytea(actor->token_hash),
                                                  pg::Param::uuid(*company));
    if (!rows) co_return core::api_error_response(map_ai_error(rows.error()));
    // Only a json or jsonb value counts; a missing row, NULL or another type fails here.
    auto text = rows->get<pg::JsonText>(0, 0);
    if (!text) co_return core::api_error_response(map_ai_error(text.error()));
    auto value = core::json::parse_value(text->text);
    if (!value) co_return core::api_error_response(503);

    if (auto committed = co_await actor->transaction.commit(); !committed)
        co_return core::api_error_response(503);
    co_return ai_json_response(*value);
}

}  // namespace

std::uint16_t map_ai_error(const pg::Error& error) {
    if (error.kind == pg::Error::Kind::server && error.sqlstate == "42501") return 403;
    return 503;
}

core::Response ai_json_response(const boost::json::value& value) {
    core::Response response = core::json_response(200, value);
    response.set_header("cache-control", "no-store");
    return response;
}

Task<core::Response> read_company_ai_status(core::AppState state, core::Request& request) {
    co_return co_await call_company_ai_function(state, request, ai_status_sql);
}

Task<core::Response> disable_company_ai(core::AppState state, core::Request& request) {
    co_return co_await call_company_ai_function(state, request, ai_off_sql);
}

}  // namespace qel::ai_service

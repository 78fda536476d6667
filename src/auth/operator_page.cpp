#include "auth/operator_page.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/operator.hpp"
#include "core/json/extract.hpp"
#include "core/page.hpp"
#include "core/result.hpp"
#include "pg/row_bodies.hpp"

namespace qel::auth {

Task<core::Response> list_operator_page(const core::AppState& state, core::Request& request,
                                        std::string_view scope, std::string_view view_sql,
                                        std::string_view items_key) {
    auto query = core::json::extract_query<core::PageQuery>(request);
    if (!query) co_return std::move(query.error());
    // The limit is checked before the credential: a bad page size costs nothing.
    auto limit = core::page_limit(*query);
    if (!limit) co_return core::api_error_response(400);

    auto tx = co_await require_operator(state, request, scope);
    if (!tx) co_return core::api_error_response(tx.error());
    // (Built outside the co_await: g++ 12 destroys a conditional's temporary
    // twice inside a co_await expression.)
    pg::Param after = query->after ? pg::Param::uuid(*query->after) : pg::Param::null(pg::oid::uuid);
    auto rows = co_await tx->query(view_sql, pg::Param::null(pg::oid::uuid), std::move(after),
                                   pg::Param::int8(static_cast<std::int64_t>(*limit) + 1));
    if (!rows) co_return core::api_error_response(503);
    // The row past the limit only shows that more follow; the cursor is the key
    // of the last row answered.
    boost::json::value next_cursor = nullptr;
    if (rows->size() > static_cast<int>(*limit)) {
        auto last = rows->get<core::Uuid>(static_cast<int>(*limit) - 1, "id");
        if (!last) co_return core::api_error_response(503);
        next_cursor = core::uuid_json(*last);
    }
    auto bodies = pg::collect_row_bodies(*rows, *limit);
    if (!co_await tx->commit()) co_return core::api_error_response(503);
    if (!bodies) co_return core::api_error_response(503);

    boost::json::object answer;
    answer["next_cursor"] = std::move(next_cursor);
    answer[items_key] = boost::json::array(bodies->begin(), bodies->end());
    co_return core::into_api_response(core::limit_json_response(std::move(answer)));
}

}  // namespace qel::auth

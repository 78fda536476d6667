#include "tickets/ticket_reads.hpp"

#include "auth/operator.hpp"
#include "core/json/extract.hpp"
#include "core/result.hpp"
#include "tickets/ticket_view.hpp"

namespace qel::tickets {

Task<core::Response> get_ticket(core::AppState state, core::Request& request) {
    auto id = core::json::path_uuid(request, "id");
    if (!id) co_return std::move(id.error());

    auto tx = co_await auth::require_operator(state, request, "tickets:read");
    if (!tx) co_return core::api_error_response(tx.error());
    auto view = co_await load_ticket_json(*tx, *id);
    if (auto* status = std::get_if<std::uint16_t>(&view)) co_return core::api_error_response(*status);
    if (!co_await tx->commit()) co_return core::api_error_response(503);
    co_return core::into_api_response(core::limit_json_response(std::move(std::get<boost::json::value>(view))));
}

}  // namespace qel::tickets

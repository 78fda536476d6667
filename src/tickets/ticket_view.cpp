#include "tickets/ticket_view.hpp"

namespace qel::tickets {

Task<std::variant<boost::json::value, std::uint16_t>> load_ticket_json(pg::Transaction& tx,
                                                                       boost::uuids::uuid ticket) {
    auto rows = co_await tx.query(ticket_view_sql, pg::Param::uuid(ticket), pg::Param::null(pg::oid::uuid),
                                  pg::Param::int8(1));
    if (!rows) co_return std::uint16_t{503};
    if (rows->empty()) co_return std::uint16_t{404};
    auto body = rows->get<boost::json::value>(0, "body");
    if (!body) co_return std::uint16_t{503};
    co_return std::move(*body);
}

}  // namespace qel::tickets

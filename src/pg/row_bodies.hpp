// List rows carry their finished answer object in a jsonb column `body`: these
// read those bodies back for the answer.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "pg/rows.hpp"

namespace qel::pg {

// The `body` of row `index`, or nothing when it is NULL, missing or not JSON.
std::optional<boost::json::value> next_row_body(const Rows& rows, int index);

// The bodies of the first `count` rows (fewer when fewer came back), in row
// order, or nothing at the first one that cannot be read: callers answer 503.
std::optional<std::vector<boost::json::value>> collect_row_bodies(const Rows& rows, std::uint32_t count);

}  // namespace qel::pg

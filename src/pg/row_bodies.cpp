#include "pg/row_bodies.hpp"

#include <algorithm>

namespace qel::pg {

std::optional<boost::json::value> next_row_body(const Rows& rows, int index) {
    auto body = rows.get<boost::json::value>(index, "body");
    if (!body) return std::nullopt;
    return std::move(*body);
}

std::optional<std::vector<boost::json::value>> collect_row_bodies(const Rows& rows, std::uint32_t count) {
    const int n = std::min(rows.size(), static_cast<int>(std::min<std::uint32_t>(count, INT32_MAX)));
    std::vector<boost::json::value> bodies;
    bodies.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto body = next_row_body(rows, i);
        if (!body) return std::nullopt;
        bodies.push_back(std::move(*body));
    }
    return bodies;
}

}  // namespace qel::pg

#include "integrations/integration_error.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace qel::integrations {
namespace {

constexpr std::array<std::pair<std::string_view, core::Status>, 7> integration_error_table{{
    {"42501", core::Status::forbidden},
    {"23505", core::Status::conflict},
    {"22023", core::Status::bad_request},
    {"23514", core::Status::bad_request},
    {"23503", core::Status::bad_request},
    {"23502", core::Status::bad_request},
    {"54000", core::Status::rate_limited},
}};

}  // namespace

core::Status map_integration_error(const pg::Error& error) {
    if (error.kind != pg::Error::Kind::server) return core::Status::unavailable;
    for (const auto& [code, status] : integration_error_table)
        if (error.sqlstate == code) return status;
    return core::Status::unavailable;
}

}  // namespace qel::integrations

// The provider directory search: one reach per search, filtered in memory over
// the rows the database lets the caller see. The search itself is pure: the
// same rows, time and request give the same answer.
#pragma once
#include <boost/describe/enum.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/decode.hpp"
#include "core/outcome.hpp"
#include "marketplace/command.hpp"

namespace qel::marketplace {

// How far one search reaches; a search is never widened by the server.
enum class SearchStage { nearby, regional, extended, global };
BOOST_DESCRIBE_ENUM(SearchStage, nearby, regional, extended, global)

// The body of a directory search.
struct Search {
    SearchStage stage = SearchStage::nearby;
    ServiceMode mode = ServiceMode::remote;
    std::string service;              // service slug
    std::string country;              // two letters A-Z
    std::optional<double> latitude;   // degrees
    std::optional<double> longitude;  // degrees
};
QEL_JSON_RECORD(Search, "Search", stage, mode, service, country, latitude, longitude)

// The request's bounds, checked before the session: a slug, a country code,
// finite coordinates within range, and both coordinates for an on-site search.
bool acceptable(const Search& search);

// "nearby", "regional", "extended" or "global".
std::string_view stage_name(SearchStage stage) noexcept;
// The on-site radius of a stage in km; none for "global" (on-site never matches).
std::optional<double> stage_radius_km(SearchStage stage) noexcept;

// Haversine distance in km between two points given in degrees.
double great_circle_km(double lat1, double lon1, double lat2, double lon2);

// True when match a orders before match b: by "distance_km" (null or missing
// last), then by "profile_id" bytes with non-strings first.
bool compare_directory_matches(const boost::json::object& a, const boost::json::object& b);

// The directory rows the server ever reads; one more than the database may
// return in a complete directory, so this many rows mark a search incomplete.
inline constexpr std::size_t directory_row_limit = 501;
// The matches an answer carries at most.
inline constexpr std::size_t directory_match_limit = 100;

// The answer object for the directory value returned by the database, the
// database's time (Unix seconds) and the request; 503 when the value is not an
// array or a row among those read does not hold a decodable profile.
core::Outcome<boost::json::object> search_directory(const boost::json::value& directory, std::int64_t now,
                                                    const Search& search);

}  // namespace qel::marketplace

#include "marketplace/directory.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace qel::marketplace {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

bool is_slug(std::string_view text) {
    if (text.empty() || text.size() > 80) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_country_code(std::string_view text) {
    return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

bool contains(const std::vector<std::string>& list, std::string_view wanted) {
    return std::find(list.begin(), list.end(), wanted) != list.end();
}

// A double mapped onto a signed integer whose order is IEEE 754 total order.
std::int64_t total_order_key(double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

double distance_key(const object& match) {
    const value* v = match.if_contains("distance_km");
    if (v != nullptr) {
        if (v->is_double()) return v->get_double();
        if (v->is_int64()) return static_cast<double>(v->get_int64());
        if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    }
    return std::numeric_limits<double>::max();
}

// The reach of one profile for the request; the distance when on site.
struct Reach {
    bool matches = false;
    std::optional<double> distance_km;
};

Reach reach_of(const Profile& profile, std::int64_t now, const Search& search) {
    if (profile.capacity == 0) return {};
    if (!(profile.available_until > now)) return {};
    if (!contains(profile.services, search.service)) return {};
    if (search.mode == ServiceMode::onsite) {
        const auto radius = stage_radius_km(search.stage);
        if (!radius || !profile.onsite || profile.onsite->country != search.country) return {};
        // acceptable() made both coordinates present for an on-site search.
        const double d = great_circle_km(search.latitude.value_or(0.0), search.longitude.value_or(0.0),
                                         profile.onsite->latitude, profile.onsite->longitude);
        if (!(d <= *radius && d <= profile.onsite->radius_km)) return {};
        return {true, d};
    }
    if (search.stage != SearchStage::extended && search.stage != SearchStage::global) return {};
    const bool listed = contains(profile.remote_countries, search.country) ||
                        (search.stage == SearchStage::global && contains(profile.remote_countries, "*"));
    return {listed, std::nullopt};
}

}  // namespace

bool acceptable(const Search& search) {
    if (!is_slug(search.service) || !is_country_code(search.country)) return false;
    if (search.latitude && !(std::isfinite(*search.latitude) && std::fabs(*search.latitude) <= 90.0)) return false;
    if (search.longitude && !(std::isfinite(*search.longitude) && std::fabs(*search.longitude) <= 180.0)) return false;
    return search.mode != ServiceMode::onsite || (search.latitude && search.longitude);
}

std::string_view stage_name(SearchStage stage) noexcept {
    switch (stage) {
        case SearchStage::nearby: return "nearby";
        case SearchStage::regional: return "regional";
        case SearchStage::extended: return "extended";
        case SearchStage::global: return "global";
    }
    return "global";
}

std::optional<double> stage_radius_km(SearchStage stage) noexcept {
    switch (stage) {
        case SearchStage::nearby: return 25.0;
        case SearchStage::regional: return 100.0;
        case SearchStage::extended: return 500.0;
        case SearchStage::global: return std::nullopt;
    }
    return std::nullopt;
}

bool compare_directory_matches(const object& a, const object& b) {
    const std::int64_t ka = total_order_key(distance_key(a));
    const std::int64_t kb = total_order_key(distance_key(b));
    if (ka != kb) return ka < kb;
    const value* ia = a.if_contains("profile_id");
    const value* ib = b.if_contains("profile_id");
    const bool sa = ia != nullptr && ia->is_string();
    const bool sb = ib != nullptr && ib->is_string();
    if (!sa || !sb) return !sa && sb;
    // boost::json::string compares as unsigned bytes, a proper prefix first.
    return ia->get_string() < ib->get_string();
}

core::Outcome<object> search_directory(const value& directory, std::int64_t now, const Search& search) {
    const array* rows = directory.if_array();
    if (rows == nullptr) return core::Status::unavailable;
    std::vector<object> matches;
    const std::size_t readable = std::min(rows->size(), directory_row_limit);
    for (std::size_t i = 0; i < readable; ++i) {
        const value& row = (*rows)[i];
        const object* fields = row.if_object();
        const value* details = fields != nullptr ? fields->if_contains("details") : nullptr;
        auto profile = read_profile(details != nullptr ? *details : value(nullptr));
        if (!profile) return core::Status::unavailable;
        const Reach reach = reach_of(*profile, now, search);
        if (!reach.matches) continue;
        object match;
        match["capacity_status"] = "provider_reported";
        match["dispatch_enabled"] = false;
        match["display_name"] = profile->display_name;
        match["distance_km"] = reach.distance_km ? value(std::round(*reach.distance_km)) : value(nullptr);
        const value* id = fields->if_contains("id");
        match["profile_id"] = id != nullptr ? *id : value(nullptr);
        match["skills_status"] = "self_reported";
        matches.push_back(std::move(match));
    }
    std::stable_sort(matches.begin(), matches.end(), compare_directory_matches);
    const bool truncated = matches.size() > directory_match_limit || rows->size() >= directory_row_limit;
    if (matches.size() > directory_match_limit) matches.resize(directory_match_limit);

    array listed;
    listed.reserve(matches.size());
    for (auto& m : matches) listed.emplace_back(std::move(m));
    object answer;
    answer["automatic_expansion"] = false;
    answer["matches"] = std::move(listed);
    answer["public_dispatch_enabled"] = false;
    answer["stage"] = stage_name(search.stage);
    answer["truncated"] = truncated;
    return answer;
}

}  // namespace qel::marketplace

// The directory search as a pure function of (rows, now, request): distances,
// the reach of each stage, ordering, truncation and the rows that fail it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/write.hpp"
#include "marketplace/directory.hpp"
#include "marketplace/market.hpp"

namespace {

using namespace qel;
using marketplace::Search;
using marketplace::SearchStage;
using marketplace::ServiceMode;
namespace json = boost::json;

constexpr std::int64_t now = 1'800'000'000;

// One directory row: a profile offering `service`, on site around a point or
// remotely to countries.
struct Row {
    std::optional<std::string> id;
    std::string name = "Provider";
    std::vector<std::string> services{"cloud"};
    std::vector<std::string> remote{};
    std::optional<std::array<double, 3>> onsite{};  // latitude, longitude, radius_km
    std::string country = "DE";
    int capacity = 5;
    std::int64_t available_until = now + 3600;
};

json::value row_json(const Row& r) {
    json::object details;
    details["display_name"] = r.name;
    json::array services, remote;
    for (const auto& s : r.services) services.emplace_back(s);
    for (const auto& c : r.remote) remote.emplace_back(c);
    details["services"] = services;
    details["self_reported_skills"] = json::array{};
    details["available_until"] = r.available_until;
    details["capacity"] = r.capacity;
    details["remote_countries"] = remote;
    if (r.onsite) {
        details["onsite"] = {{"country", r.country},
                             {"latitude", (*r.onsite)[0]},
                             {"longitude", (*r.onsite)[1]},
                             {"radius_km", (*r.onsite)[2]}};
    } else {
        details["onsite"] = nullptr;
    }
    details["directory_consent"] = true;
    json::object row;
    if (r.id) row["id"] = *r.id;
    row["details"] = details;
    return row;
}

json::value directory(const std::vector<Row>& rows) {
    json::array out;
    for (const auto& r : rows) out.push_back(row_json(r));
    return out;
}

Search onsite(SearchStage stage, double lat = 0.0, double lon = 0.0) {
    return Search{stage, ServiceMode::onsite, "cloud", "DE", lat, lon};
}
Search remote(SearchStage stage, std::string country = "DE") {
    return Search{stage, ServiceMode::remote, "cloud", std::move(country), std::nullopt, std::nullopt};
}

// The answer's text, or "503".
std::string answer(const json::value& rows, const Search& search) {
    auto a = marketplace::directory_answer({rows, now, search});
    return a ? a->text : std::to_string(core::status_code(a.status()));
}

json::object answer_object(const json::value& rows, const Search& search) {
    auto a = marketplace::search_directory(rows, now, search);
    EXPECT_TRUE(a.ok());
    return a ? *a : json::object{};
}

std::vector<std::string> ids_of(const json::object& a) {
    std::vector<std::string> ids;
    for (const auto& m : a.at("matches").as_array()) {
        const auto& id = m.as_object().at("profile_id");
        ids.push_back(id.is_string() ? std::string(id.get_string()) : core::json::to_json(id));
    }
    return ids;
}

std::string id_of(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

TEST(GreatCircle, KnownDistances) {
    EXPECT_NEAR(marketplace::great_circle_km(0, 0, 1, 0), 111.195, 0.0005);
    EXPECT_NEAR(marketplace::great_circle_km(0, 0, 0, 180), 20015.114, 0.0005);
    EXPECT_EQ(marketplace::great_circle_km(52.5, 13.4, 52.5, 13.4), 0.0);
    // h is clamped: antipodes never give NaN.
    EXPECT_FALSE(std::isnan(marketplace::great_circle_km(90, 0, -90, 0)));
    EXPECT_TRUE(std::isnan(marketplace::great_circle_km(std::nan(""), 0, 0, 0)));
}

TEST(DirectorySearch, OneDegreeOfLatitudeIsWritten111) {
    const auto rows = directory({{.id = id_of(1), .onsite = std::array{1.0, 0.0, 200.0}}});
    EXPECT_EQ(answer(rows, onsite(SearchStage::extended)),
              R"({"automatic_expansion":false,"matches":[{"capacity_status":"provider_reported",)"
              R"("dispatch_enabled":false,"display_name":"Provider","distance_km":111.0,"profile_id":")" +
                  id_of(1) +
                  R"(","skills_status":"self_reported"}],"public_dispatch_enabled":false,"stage":"extended",)"
                  R"("truncated":false})");
    // 111.195 km lie beyond "regional" (100 km); half a degree (55.6 km) does not.
    EXPECT_TRUE(ids_of(answer_object(rows, onsite(SearchStage::regional))).empty());
    const auto near = directory({{.id = id_of(1), .onsite = std::array{0.5, 0.0, 200.0}}});
    EXPECT_EQ(ids_of(answer_object(near, onsite(SearchStage::regional))), std::vector<std::string>{id_of(1)});
}

TEST(DirectorySearch, HalfTheEarthAwayIsBeyondEveryRadius) {
    const auto rows = directory({{.id = id_of(1), .onsite = std::array{0.0, 180.0, 1000.0}}});
    for (SearchStage stage : {SearchStage::nearby, SearchStage::regional, SearchStage::extended, SearchStage::global})
        EXPECT_TRUE(answer_object(rows, onsite(stage)).at("matches").as_array().empty())
            << marketplace::stage_name(stage);
}

// A latitude on the meridian whose distance from (0, 0) is exactly `km`, found by
// bisection over doubles; none when no double lands on it.
std::optional<double> latitude_at(double km) {
    double low = 0.0, high = 10.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = low + (high - low) / 2;
        if (mid == low || mid == high) break;
        (marketplace::great_circle_km(0, 0, mid, 0) < km ? low : high) = mid;
    }
    for (double lat : {low, high})
        if (marketplace::great_circle_km(0, 0, lat, 0) == km) return lat;
    return std::nullopt;
}

TEST(DirectorySearch, ADistanceEqualToTheStageRadiusMatches) {
    for (double radius : {25.0, 100.0, 500.0}) {
        const auto lat = latitude_at(radius);
        ASSERT_TRUE(lat.has_value()) << radius;
        // The first double past every latitude that lands on the radius.
        double beyond = *lat;
        while (marketplace::great_circle_km(0, 0, beyond, 0) <= radius) beyond = std::nextafter(beyond, 90.0);
        ASSERT_GT(marketplace::great_circle_km(0, 0, beyond, 0), radius);
        const SearchStage stage = radius == 25.0    ? SearchStage::nearby
                                  : radius == 100.0 ? SearchStage::regional
                                                    : SearchStage::extended;
        // At the stage radius, and at the area's own radius too.
        auto at = directory({{.id = id_of(1), .onsite = std::array{*lat, 0.0, radius}}});
        auto past = directory({{.id = id_of(1), .onsite = std::array{beyond, 0.0, 1000.0}}});
        EXPECT_EQ(ids_of(answer_object(at, onsite(stage))).size(), 1u) << radius;
        EXPECT_TRUE(ids_of(answer_object(past, onsite(stage))).empty()) << radius;
        EXPECT_EQ(answer_object(at, onsite(stage)).at("matches").at(0).at("distance_km"), json::value(radius));
    }
    // The area's own radius below the distance keeps it out.
    const auto lat = latitude_at(25.0);
    auto small = directory({{.id = id_of(1), .onsite = std::array{*lat, 0.0, 24.999}}});
    EXPECT_TRUE(ids_of(answer_object(small, onsite(SearchStage::nearby))).empty());
    // 30 km: regional, not nearby.
    auto thirty = directory({{.id = id_of(1), .onsite = std::array{*latitude_at(25.0) * 30 / 25, 0.0, 1000.0}}});
    EXPECT_TRUE(ids_of(answer_object(thirty, onsite(SearchStage::nearby))).empty());
    EXPECT_EQ(ids_of(answer_object(thirty, onsite(SearchStage::regional))).size(), 1u);
}

TEST(DirectorySearch, EqualRoundedDistancesOrderByProfileId) {
    // 111.195 km and 111.4 km both round to 111; ids decide, a row without id first.
    const auto rows = directory({
        {.id = id_of(9), .onsite = std::array{1.0, 0.0, 500.0}},
        {.id = id_of(2), .onsite = std::array{1.0018, 0.0, 500.0}},
        {.id = std::nullopt, .onsite = std::array{1.001, 0.0, 500.0}},
        {.id = id_of(1), .onsite = std::array{0.1, 0.0, 500.0}},
        {.id = id_of(0), .onsite = std::array{2.0, 0.0, 500.0}},
    });
    EXPECT_EQ(ids_of(answer_object(rows, onsite(SearchStage::extended))),
              (std::vector<std::string>{id_of(1), "null", id_of(2), id_of(9), id_of(0)}));
}

TEST(DirectorySearch, CompareDirectoryMatches) {
    auto m = [](json::value distance, json::value id) {
        json::object o;
        o["distance_km"] = distance;
        o["profile_id"] = id;
        return o;
    };
    using marketplace::compare_directory_matches;
    EXPECT_TRUE(compare_directory_matches(m(1.0, "b"), m(2.0, "a")));
    EXPECT_TRUE(compare_directory_matches(m(2, "b"), m(nullptr, "a")));  // integers count; null last
    EXPECT_TRUE(compare_directory_matches(m(-0.0, "b"), m(0.0, "a")));   // total order
    EXPECT_TRUE(compare_directory_matches(m(1.0, 7), m(1.0, "a")));      // non-strings first
    EXPECT_FALSE(compare_directory_matches(m(1.0, 7), m(1.0, nullptr)));
    EXPECT_FALSE(compare_directory_matches(m(1.0, nullptr), m(1.0, 7)));
    EXPECT_TRUE(compare_directory_matches(m(1.0, "ab"), m(1.0, "abc")));      // a prefix first
    EXPECT_TRUE(compare_directory_matches(m(1.0, "z"), m(1.0, "\xc3\xa9")));  // bytes, unsigned
    EXPECT_FALSE(compare_directory_matches(m(1.0, "a"), m(1.0, "a")));
    json::object missing;
    missing["profile_id"] = "a";
    EXPECT_TRUE(compare_directory_matches(m(std::numeric_limits<double>::max() / 2, "z"), missing));
    EXPECT_TRUE(compare_directory_matches(missing, m(nullptr, "b")));  // both the largest key
    EXPECT_FALSE(compare_directory_matches(m(nullptr, "b"), missing));
}

TEST(DirectorySearch, RemoteReachByStage) {
    const auto rows = directory({
        {.id = id_of(3), .remote = {"*"}},
        {.id = id_of(2), .remote = {"FR", "DE"}},
        {.id = id_of(1), .remote = {"FR"}},
    });
    struct Case {
        SearchStage stage;
        std::string country;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {SearchStage::nearby, "DE", {}},
        {SearchStage::regional, "DE", {}},
        {SearchStage::extended, "DE", {id_of(2)}},
        {SearchStage::extended, "US", {}},
        {SearchStage::global, "DE", {id_of(2), id_of(3)}},
        {SearchStage::global, "US", {id_of(3)}},
        {SearchStage::global, "FR", {id_of(1), id_of(2), id_of(3)}},
    };
    for (const auto& c : cases) {
        auto a = answer_object(rows, remote(c.stage, c.country));
        EXPECT_EQ(ids_of(a), c.ids) << marketplace::stage_name(c.stage) << " " << c.country;
        for (const auto& m : a.at("matches").as_array()) EXPECT_TRUE(m.at("distance_km").is_null());
        EXPECT_EQ(a.at("stage"), json::value(marketplace::stage_name(c.stage)));
    }
    // On site with "global" never matches, whatever the distance.
    const auto here = directory({{.id = id_of(1), .onsite = std::array{0.0, 0.0, 10.0}}});
    EXPECT_TRUE(ids_of(answer_object(here, onsite(SearchStage::global))).empty());
    EXPECT_EQ(ids_of(answer_object(here, onsite(SearchStage::nearby))).size(), 1u);
}

TEST(DirectorySearch, CapacityAvailabilityServiceAndCountryFilter) {
    const std::array<double, 3> here{0.0, 0.0, 10.0};
    const auto rows = directory({
        {.id = id_of(1), .onsite = here, .capacity = 0},
        {.id = id_of(2), .onsite = here, .available_until = now},
        {.id = id_of(3), .onsite = here, .available_until = now + 1},
        {.id = id_of(4), .services = {"cloud-backup", "Cloud"}, .onsite = here},
        {.id = id_of(5), .onsite = here, .country = "FR"},
        {.id = id_of(6), .services = {"printers", "cloud"}, .onsite = here},
    });
    EXPECT_EQ(ids_of(answer_object(rows, onsite(SearchStage::nearby))), (std::vector<std::string>{id_of(3), id_of(6)}));
}

TEST(DirectorySearch, TruncationCountsMatchesAndRows) {
    auto many = [](int rows, int matching) {
        std::vector<Row> out;
        for (int i = 0; i < rows; ++i) {
            Row r{.id = id_of(rows - i), .remote = {"DE"}};
            if (i >= matching) r.services = {"printers"};
            out.push_back(r);
        }
        return directory(out);
    };
    struct Case {
        int rows, matching;
        std::size_t listed;
        bool truncated;
    };
    const Case cases[] = {{0, 0, 0, false},       {101, 101, 100, true},  {501, 3, 3, true},
                          {500, 100, 100, false}, {100, 100, 100, false}, {600, 600, 100, true}};
    for (const auto& c : cases) {
        auto a = answer_object(many(c.rows, c.matching), remote(SearchStage::extended));
        EXPECT_EQ(a.at("matches").as_array().size(), c.listed) << c.rows << "/" << c.matching;
        EXPECT_EQ(a.at("truncated"), json::value(c.truncated)) << c.rows << "/" << c.matching;
    }
    // 101 matches keep the first 100 after sorting: ids 1..100, not the first rows.
    auto a = answer_object(many(101, 101), remote(SearchStage::extended));
    EXPECT_EQ(ids_of(a).front(), id_of(1));
    EXPECT_EQ(ids_of(a).back(), id_of(100));
}

TEST(DirectorySearch, RowsThatDoNotHoldAProfileFailTheSearch) {
    json::array rows = directory({{.id = id_of(1), .remote = {"DE"}}}).as_array();
    json::value missing_member = row_json({.id = id_of(2)});
    missing_member.as_object()["details"].as_object().erase("capacity");
    json::value extra_member = row_json({.id = id_of(2)});
    extra_member.as_object()["details"].as_object()["rating"] = 5;
    json::value out_of_range = row_json({.id = id_of(2)});
    out_of_range.as_object()["details"].as_object()["capacity"] = 70000;
    json::value array_form = json::parse(R"({"id":"x","details":["P",["cloud"],[],1900000000,1,["DE"],null,false]})");
    const std::vector<std::pair<std::string, json::value>> failing = {
        {"not an object", json::value("row")},
        {"no details", json::parse(R"({"id":"x"})")},
        {"null details", json::parse(R"({"id":"x","details":null})")},
        {"missing member", missing_member},
        {"unknown member", extra_member},
        {"capacity beyond 16 bits", out_of_range},
    };
    for (const auto& [name, bad] : failing) {
        json::array with = rows;
        with.push_back(bad);
        EXPECT_EQ(answer(with, remote(SearchStage::extended)), "503") << name;
    }
    // The array form decodes; a directory that is not an array fails.
    json::array with = rows;
    with.push_back(array_form);
    EXPECT_EQ(ids_of(answer_object(with, remote(SearchStage::extended))), (std::vector<std::string>{id_of(1), "x"}));
    EXPECT_EQ(answer(json::value(nullptr), remote(SearchStage::extended)), "503");
    EXPECT_EQ(answer(json::object{}, remote(SearchStage::extended)), "503");
    // Beyond the 501 rows read, nothing is decoded: the search is marked incomplete.
    std::vector<Row> listed(501, Row{.id = id_of(1), .remote = {"DE"}});
    json::array long_rows = directory(listed).as_array();
    long_rows.push_back(json::value("not a row"));
    auto a = answer_object(long_rows, remote(SearchStage::extended));
    EXPECT_EQ(a.at("truncated"), json::value(true));
}

}  // namespace

// The marketplace bodies as the endpoint adapter reads them. A command: the
// tagged union (the tag anywhere, or first in the array form), the adapter's
// checks, and the one object the database function receives, which must read
// back as a command with the same encoding and hold details the stored-row
// readers accept. A directory search: the record, the adapter's checks, and
// the search over a fixed directory (distances and their order from the
// request's coordinates).
//
// A command is judged against the command's tables written here on their own,
// from the body as read (repeats kept): it decodes exactly when it has the
// shape of one of the eleven actions and its records (members once each and
// nothing else or the array of their values, company_id and onsite optional,
// the value types of each member, mode as a name or a one-member map); the
// adapter lets it through exactly when every bound of its action holds (plain
// texts within their bytes, slugs, country codes, list counts, capacity,
// availability, the area's coordinates and radius, money, milestones and
// their sum, revisions below 2^63 - 1, no U+0000); and the object sent on is
// exactly the one those values make. A search likewise: decoded exactly when
// of the search's shape, let through exactly when the service is a slug, the
// country a code and the coordinates finite, in range and both present on
// site, and answered with exactly the matches the search's rules pick.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "core/overloaded.hpp"
#include "marketplace/directory.hpp"
#include "marketplace/market.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"

namespace {

using namespace qel;
namespace json = boost::json;

constexpr std::int64_t now = 1'800'000'000;

json::value provider(std::string_view id, std::string_view service, json::value onsite, json::array remote) {
    json::object details{{"display_name", "Provider"},
                         {"services", json::array{service}},
                         {"self_reported_skills", json::array{}},
                         {"available_until", now + 3600},
                         {"capacity", 5},
                         {"remote_countries", std::move(remote)},
                         {"onsite", std::move(onsite)},
                         {"directory_consent", true}};
    return json::object{{"id", id}, {"details", std::move(details)}};
}

// Providers spread over the globe, on site and remote, one at each pole and on
// the antimeridian, where distances are at their extremes.
const json::value& directory() {
    static const json::value rows = json::array{
        provider("00000000-0000-4000-8000-000000000001", "cloud",
                 json::object{{"country", "DE"}, {"latitude", 52.52}, {"longitude", 13.405}, {"radius_km", 50.0}},
                 json::array{}),
        provider("00000000-0000-4000-8000-000000000002", "cloud",
                 json::object{{"country", "NZ"}, {"latitude", -41.28}, {"longitude", 179.99}, {"radius_km", 1000.0}},
                 json::array{"*"}),
        provider("00000000-0000-4000-8000-000000000003", "network",
                 json::object{{"country", "AQ"}, {"latitude", -90.0}, {"longitude", -180.0}, {"radius_km", 0.001}},
                 json::array{"DE", "US"}),
        provider("00000000-0000-4000-8000-000000000004", "cloud", nullptr, json::array{"US"}),
        provider("00000000-0000-4000-8000-000000000005", "cloud",
                 json::object{{"country", "NO"}, {"latitude", 90.0}, {"longitude", 0.0}, {"radius_km", 999.9}},
                 json::array{}),
    };
    return rows;
}

namespace oracle = fuzz::oracle;
using core::json::Content;

bool slug(const std::string& s) {
    return !s.empty() && s.size() <= 80 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool country(const std::string& s) {
    return s.size() == 2 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool slugs(const std::vector<std::string>& list) {
    return list.size() <= 32 && std::all_of(list.begin(), list.end(), slug);
}

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

struct Want {
    json::object command;
    bool acceptable = true;
    void bound(bool holds) { acceptable = acceptable && holds; }
};

std::optional<std::string> uuid_of(const Content* c) {
    const std::string* s = oracle::text(c);
    return s ? oracle::uuid(*s) : std::nullopt;
}

std::optional<std::uint64_t> unsigned_of(const Content* c, std::uint64_t max) {
    if (!c || c->kind != Content::Kind::u64 || c->u > max) return std::nullopt;
    return c->u;
}

std::optional<json::value> area(const Content& c, Want& out) {
    static constexpr std::array<std::string_view, 4> members{"country", "latitude", "longitude", "radius_km"};
    auto v = oracle::record(c, members);
    if (!v) return std::nullopt;
    const std::string* code = oracle::text((*v)[0]);
    const auto lat = oracle::number((*v)[1]);
    const auto lon = oracle::number((*v)[2]);
    const auto radius = oracle::number((*v)[3]);
    if (!code || !lat || !lon || !radius) return std::nullopt;
    out.bound(country(*code) && std::isfinite(*lat) && std::isfinite(*lon) && std::fabs(*lat) <= 90.0 &&
              std::isfinite(*radius) && *radius > 0.0 && *radius <= 1000.0 && std::fabs(*lon) <= 180.0);
    return json::object{{"country", *code}, {"latitude", *lat}, {"longitude", *lon}, {"radius_km", *radius}};
}

std::optional<json::value> profile(const Content& c, Want& out) {
    static constexpr std::array<std::string_view, 8> members{
        "display_name",     "services", "self_reported_skills", "available_until", "capacity",
        "remote_countries", "onsite",   "directory_consent"};
    static constexpr std::array<std::string_view, 1> optional{"onsite"};
    auto v = oracle::record(c, members, optional);
    if (!v) return std::nullopt;
    const std::string* name = oracle::text((*v)[0]);
    const auto services = oracle::texts((*v)[1]);
    const auto skills = oracle::texts((*v)[2]);
    const auto until = oracle::integer((*v)[3]);
    const auto capacity = unsigned_of((*v)[4], 65'535);
    const auto countries = oracle::texts((*v)[5]);
    const Content* consent = (*v)[7];
    if (!name || !services || !skills || !until || !capacity || !countries || consent->kind != Content::Kind::boolean)
        return std::nullopt;
    json::value onsite = nullptr;
    if ((*v)[6]) {
        auto a = area(*(*v)[6], out);
        if (!a) return std::nullopt;
        onsite = std::move(*a);
    }
    out.bound(oracle::plain_text(*name, 120) && !services->empty() && slugs(*services) && slugs(*skills) &&
              *capacity <= 100 && *until >= 0 && *until <= 253'402'300'799 && countries->size() <= 32 &&
              std::all_of(countries->begin(), countries->end(),
                          [](const std::string& s) { return s == "*" || country(s); }) &&
              ((*v)[6] != nullptr || !countries->empty()));
    for (const auto* list : {&*services, &*skills, &*countries})
        for (const std::string& s : *list) out.bound(!holds_nul(s));
    auto array = [](const std::vector<std::string>& list) {
        json::array a;
        for (const std::string& s : list) a.emplace_back(s);
        return a;
    };
    return json::object{{"available_until", *until},
                        {"capacity", *capacity},
                        {"directory_consent", consent->b},
                        {"display_name", *name},
                        {"onsite", std::move(onsite)},
                        {"remote_countries", array(*countries)},
                        {"self_reported_skills", array(*skills)},
                        {"services", array(*services)}};
}

std::optional<json::value> project(const Content& c, Want& out) {
    static constexpr std::array<std::string_view, 4> members{"title", "summary", "service", "mode"};
    auto v = oracle::record(c, members);
    if (!v) return std::nullopt;
    const std::string* title = oracle::text((*v)[0]);
    const std::string* summary = oracle::text((*v)[1]);
    const std::string* service = oracle::text((*v)[2]);
    if (!title || !summary || !service) return std::nullopt;
    const Content& m = *(*v)[3];
    std::string mode;
    if (m.kind == Content::Kind::string) {
        mode = m.s;
    } else if (m.kind == Content::Kind::map && m.map.size() == 1) {
        const Content& inner = m.map.front().second;
        if (inner.kind == Content::Kind::null || (inner.kind == Content::Kind::map && inner.map.empty()))
            mode = m.map.front().first;
    }
    if (mode != "remote" && mode != "onsite") return std::nullopt;
    out.bound(oracle::plain_text(*title, 180) && oracle::plain_text(*summary, 4000) && slug(*service));
    return json::object{{"mode", mode}, {"service", *service}, {"summary", *summary}, {"title", *title}};
}

std::optional<json::value> bid(const Content& c, Want& out) {
    static constexpr std::array<std::string_view, 4> members{"amount_minor", "currency", "scope", "milestones"};
    static constexpr std::array<std::string_view, 2> milestone_members{"title", "amount_minor"};
    auto v = oracle::record(c, members);
    if (!v) return std::nullopt;
    const auto amount = unsigned_of((*v)[0], UINT64_MAX);
    const std::string* currency = oracle::text((*v)[1]);
    const std::string* scope = oracle::text((*v)[2]);
    const Content* list = (*v)[3];
    if (!amount || !currency || !scope || list->kind != Content::Kind::seq) return std::nullopt;
    json::array milestones;
    std::uint64_t sum = 0;
    bool each = true;
    for (const Content& entry : list->seq) {
        auto m = oracle::record(entry, milestone_members);
        if (!m) return std::nullopt;
        const std::string* title = oracle::text((*m)[0]);
        const auto part = unsigned_of((*m)[1], UINT64_MAX);
        if (!title || !part) return std::nullopt;
        each = each && oracle::plain_text(*title, 180) && *part >= 1 && *part <= 50'000;
        if (each) sum += *part;
        milestones.emplace_back(json::object{{"amount_minor", *part}, {"title", *title}});
    }
    out.bound(*amount >= 4'000 && *amount <= 50'000 && *currency == "usd" && oracle::plain_text(*scope, 4000) &&
              !milestones.empty() && milestones.size() <= 20 && each && sum == *amount);
    return json::object{
        {"amount_minor", *amount}, {"currency", *currency}, {"milestones", std::move(milestones)}, {"scope", *scope}};
}

const std::array<oracle::Variant, 11> variants{{
    {"profile_put", {"id", "company_id", "expected_revision", "details"}, {"company_id"}},
    {"profile_submit", {"id"}},
    {"profile_offboard", {"id"}},
    {"appeal", {"id", "reason"}},
    {"project_put", {"id", "company_id", "expected_revision", "details"}, {"company_id"}},
    {"invite", {"id", "profile_id"}},
    {"bid", {"id", "profile_id", "bid_id", "details"}},
    {"withdraw_bid", {"id", "bid_id"}},
    {"award", {"id", "bid_id"}},
    {"cancel", {"id", "reason"}},
    {"dispute", {"id", "reason"}},
}};

std::optional<Want> expected_command(const Content& body) {
    auto t = oracle::tagged(body, "action", variants);
    if (!t) return std::nullopt;
    const oracle::Variant& v = variants[t->variant];
    Want out;
    out.command["action"] = v.tag;
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const std::string_view name = v.members[i];
        const Content* value = t->values[i];
        if (name == "company_id" && !value) {
            out.command[name] = nullptr;
        } else if (name.ends_with("id")) {
            const auto uuid = uuid_of(value);
            if (!uuid) return std::nullopt;
            out.command[name] = *uuid;
        } else if (name == "expected_revision") {
            const auto n = unsigned_of(value, UINT64_MAX);
            if (!n) return std::nullopt;
            out.command[name] = *n;
            out.bound(*n < 9'223'372'036'854'775'807ULL);
        } else if (name == "reason") {
            const std::string* s = oracle::text(value);
            if (!s) return std::nullopt;
            out.command[name] = *s;
            out.bound(oracle::plain_text(*s, 2000));
        } else {
            auto details = v.tag == "profile_put"   ? profile(*value, out)
                           : v.tag == "project_put" ? project(*value, out)
                                                    : bid(*value, out);
            if (!details) return std::nullopt;
            out.command[name] = std::move(*details);
        }
    }
    return out;
}

void command(std::string_view body) {
    const auto content = core::json::decode_json<Content>(body);
    const std::optional<Want> expected = content ? expected_command(*content) : std::nullopt;
    auto accepted = fuzz::judged_body<marketplace::MarketplaceCommand>(body, expected);
    if (!accepted) return;
    const marketplace::MarketplaceCommand* command = &accepted->value;
    const json::object encoded = marketplace::encode_marketplace_command(*command);
    const std::string text = core::json::to_json(encoded);
    QEL_FUZZ_CHECK(text == core::json::to_json(expected->command));
    auto again = marketplace::decode_marketplace_command(text);
    QEL_FUZZ_CHECK(again && marketplace::check_marketplace_command(*again));
    QEL_FUZZ_CHECK(core::json::to_json(marketplace::encode_marketplace_command(*again)) == text);
    if (const auto* put = std::get_if<marketplace::command::ProfilePut>(&*command)) {
        const json::value& details = encoded.at("details");
        QEL_FUZZ_CHECK(marketplace::read_profile(details));
        if (put->details.onsite) QEL_FUZZ_CHECK(marketplace::read_area(details.at("onsite")));
    }
}

// A unit name as the stream reads it: the text, or a map of the name around null.
const std::string* unit_name(const Content* c) {
    if (!c) return nullptr;
    if (c->kind == Content::Kind::map && c->map.size() == 1 && c->map[0].second.kind == Content::Kind::null)
        return &c->map[0].first;
    return oracle::text(c);
}

struct WantSearch {
    std::string stage;
    std::string mode;
    std::string service;
    std::string code;
    std::optional<double> latitude;
    std::optional<double> longitude;
    bool acceptable = true;
};

std::optional<WantSearch> expected_search(const Content& body) {
    static constexpr std::array<std::string_view, 6> members{"stage",   "mode",     "service",
                                                             "country", "latitude", "longitude"};
    static constexpr std::array<std::string_view, 2> optional{"latitude", "longitude"};
    auto v = oracle::record(body, members, optional);
    if (!v) return std::nullopt;
    const std::string* stage = unit_name((*v)[0]);
    const std::string* mode = unit_name((*v)[1]);
    const std::string* service = oracle::text((*v)[2]);
    const std::string* code = oracle::text((*v)[3]);
    if (!stage || (*stage != "nearby" && *stage != "regional" && *stage != "extended" && *stage != "global"))
        return std::nullopt;
    if (!mode || (*mode != "remote" && *mode != "onsite") || !service || !code) return std::nullopt;
    WantSearch out;
    out.stage = *stage;
    out.mode = *mode;
    out.service = *service;
    out.code = *code;
    if ((*v)[4]) {
        out.latitude = oracle::number((*v)[4]);
        if (!out.latitude) return std::nullopt;
    }
    if ((*v)[5]) {
        out.longitude = oracle::number((*v)[5]);
        if (!out.longitude) return std::nullopt;
    }
    out.acceptable = slug(*service) && country(*code) &&
                     (!out.latitude || (std::isfinite(*out.latitude) && std::fabs(*out.latitude) <= 90.0)) &&
                     (!out.longitude || (std::isfinite(*out.longitude) && std::fabs(*out.longitude) <= 180.0)) &&
                     (*mode != "onsite" || (out.latitude && out.longitude));
    return out;
}

// The haversine distance as the directory measures it.
double distance_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double k = 0.017453292519943295;
    const double a = std::sin((lat2 - lat1) * k * 0.5);
    const double b = std::sin((lon2 - lon1) * k * 0.5);
    double h = b * b * (std::cos(lat2 * k) * std::cos(lat1 * k)) + a * a;
    if (h < 0.0) h = 0.0;
    if (h > 1.0) h = 1.0;
    return std::asin(std::sqrt(h)) * 12742.0176;
}

// The answer over the fixed directory, worked out from the search's rules.
json::value expected_answer(const WantSearch& s) {
    struct Match {
        double key;
        std::string id;
        json::object value;
    };
    std::vector<Match> matches;
    for (const json::value& row : directory().get_array()) {
        const json::object& details = row.at("details").as_object();
        bool offers = false;
        for (const json::value& service : details.at("services").as_array())
            offers = offers || service.as_string() == s.service;
        if (!offers) continue;
        json::value distance = nullptr;
        double key = 1.7976931348623157e308;
        if (s.mode == "onsite") {
            const double radius = s.stage == "nearby"     ? 25.0
                                  : s.stage == "regional" ? 100.0
                                  : s.stage == "extended" ? 500.0
                                                          : -1.0;
            const json::value& onsite = details.at("onsite");
            if (radius < 0 || onsite.is_null() || onsite.at("country").as_string() != s.code) continue;
            const double d = distance_km(*s.latitude, *s.longitude, onsite.at("latitude").to_number<double>(),
                                         onsite.at("longitude").to_number<double>());
            if (!(d <= radius && d <= onsite.at("radius_km").to_number<double>())) continue;
            key = std::round(d);
            distance = key;
        } else {
            if (s.stage != "extended" && s.stage != "global") continue;
            bool listed = false;
            for (const json::value& c : details.at("remote_countries").as_array())
                listed = listed || c.as_string() == s.code || (s.stage == "global" && c.as_string() == "*");
            if (!listed) continue;
        }
        matches.push_back({key, std::string(row.at("id").as_string()),
                           json::object{{"capacity_status", "provider_reported"},
                                        {"dispatch_enabled", false},
                                        {"display_name", details.at("display_name")},
                                        {"distance_km", distance},
                                        {"profile_id", row.at("id")},
                                        {"skills_status", "self_reported"}}});
    }
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.id < b.id;
    });
    json::array list;
    for (Match& m : matches) list.emplace_back(std::move(m.value));
    return json::object{{"automatic_expansion", false},
                        {"matches", std::move(list)},
                        {"public_dispatch_enabled", false},
                        {"stage", s.stage},
                        {"truncated", false}};
}

void search(std::string_view body) {
    const auto content = core::json::decode_json<Content>(body);
    const std::optional<WantSearch> expected = content ? expected_search(*content) : std::nullopt;
    auto accepted = fuzz::judged_body<marketplace::Search>(body, expected);
    if (!accepted) return;
    auto answer = marketplace::search_directory(directory(), now, accepted->value);
    QEL_FUZZ_CHECK(answer);
    QEL_FUZZ_CHECK(core::json::to_json(json::value(std::move(*answer))) ==
                   core::json::to_json(expected_answer(*expected)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text_of(data, size);
    command(body);
    search(body);
    return 0;
}

// The marketplace bodies as the endpoint adapter reads them. A command: the
// tagged union (the tag anywhere, or first in the array form), the adapter's
// checks, and the one object the database function receives, which must read
// back as a command with the same encoding and hold details the stored-row
// readers accept. A directory search: the record, the adapter's checks, and
// the search over a fixed directory (distances and their order from the
// request's coordinates).
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>

#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "core/overloaded.hpp"
#include "marketplace/directory.hpp"
#include "marketplace/market.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"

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

void command(std::string_view body) {
    auto decoded = core::json::decode_body<marketplace::MarketplaceCommand>(body);
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return;
    }
    auto accepted = fuzz::adapter_accepts(std::move(*decoded));
    if (!accepted) return;
    const marketplace::MarketplaceCommand* command = &accepted->value;
    const json::object encoded = marketplace::encode_marketplace_command(*command);
    const std::string text = core::json::to_json(encoded);
    auto again = marketplace::decode_marketplace_command(text);
    QEL_FUZZ_CHECK(again && marketplace::check_marketplace_command(*again));
    QEL_FUZZ_CHECK(core::json::to_json(marketplace::encode_marketplace_command(*again)) == text);
    if (const auto* put = std::get_if<marketplace::command::ProfilePut>(&*command)) {
        const json::value& details = encoded.at("details");
        QEL_FUZZ_CHECK(marketplace::read_profile(details));
        if (put->details.onsite) QEL_FUZZ_CHECK(marketplace::read_area(details.at("onsite")));
    }
}

void search(std::string_view body) {
    auto decoded = core::json::decode_body<marketplace::Search>(body);
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return;
    }
    auto accepted = fuzz::adapter_accepts(std::move(*decoded));
    if (!accepted) return;
    auto answer = marketplace::search_directory(directory(), now, accepted->value);
    QEL_FUZZ_CHECK(answer);
    (void)core::json::to_json(json::value(std::move(*answer)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text_of(data, size);
    command(body);
    search(body);
    return 0;
}

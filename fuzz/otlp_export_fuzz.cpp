// The OTLP findings export over whatever page the database could return (any
// JSON value, read as the server reads it): a document or the 503 refusal,
// never anything else, and the answer rendered as the endpoint adapter renders
// it (the size guard, then the cursor header: a value no response can carry is
// a 500).
//
// Judged against the export's rules written here on their own: the page is
// refused exactly when it, or any of its items, breaks a rule (an object with
// a text tenant_id and at most 100 items; each item a severity of the three
// names, a whole observed_at_unix_ms from 1 to 9,223,372,036,854, and id,
// asset_id and signal texts of at most 128 bytes without a control character),
// and an accepted page is answered with exactly the document those rules
// build, nanoseconds as the milliseconds' decimal text followed by six zeros,
// and the cursor header exactly when next_cursor is text a header can carry.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/write.hpp"
#include "endpoint/render.hpp"
#include "integrations/otlp_export.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"

namespace {

using namespace qel;
namespace json = boost::json;

json::object attribute(std::string_view key, std::string_view text) {
    return json::object{{"key", key}, {"value", json::object{{"stringValue", text}}}};
}

const json::value* find(const json::object& object, std::string_view key) { return object.if_contains(key); }

std::optional<std::string_view> attribute_text(const json::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const std::string_view text = v->get_string();
    if (text.size() > 128 || fuzz::oracle::has_control(text)) return std::nullopt;
    return text;
}

std::optional<json::value> expected_document(const json::value& page) {
    const json::object* fields = page.if_object();
    if (!fields) return std::nullopt;
    const json::value* tenant = find(*fields, "tenant_id");
    const json::value* items = find(*fields, "items");
    if (!tenant || !tenant->is_string() || !items || !items->is_array() || items->get_array().size() > 100)
        return std::nullopt;
    json::array points;
    for (const json::value& item : items->get_array()) {
        const json::object* f = item.if_object();
        if (!f) return std::nullopt;
        const json::value* severity = find(*f, "severity");
        if (!severity || !severity->is_string()) return std::nullopt;
        const std::string_view name = severity->get_string();
        const char* number = name == "info" ? "0" : name == "warn" ? "1" : name == "critical" ? "2" : nullptr;
        if (!number) return std::nullopt;
        const json::value* observed = find(*f, "observed_at_unix_ms");
        std::uint64_t ms = 0;
        if (observed && observed->is_int64() && observed->get_int64() > 0)
            ms = static_cast<std::uint64_t>(observed->get_int64());
        if (observed && observed->is_uint64()) ms = observed->get_uint64();
        if (ms < 1 || ms > 9'223'372'036'854ULL) return std::nullopt;
        const auto id = attribute_text(find(*f, "id"));
        const auto asset = attribute_text(find(*f, "asset_id"));
        const auto signal = attribute_text(find(*f, "signal"));
        if (!id || !asset || !signal) return std::nullopt;
        points.emplace_back(json::object{
            {"asInt", number},
            {"attributes", json::array{attribute("qel.finding.id", *id), attribute("qel.asset.id", *asset),
                                       attribute("qel.signal", *signal)}},
            {"timeUnixNano", std::to_string(ms) + "000000"},
        });
    }
    json::object metric{
        {"description",
         "Recorded finding severity: info=0, warn=1, critical=2. Not a current device-health attestation."},
        {"gauge", json::object{{"dataPoints", std::move(points)}}},
        {"name", "qel.finding.severity"},
        {"unit", "1"},
    };
    json::object scope_metrics{{"metrics", json::array{std::move(metric)}},
                               {"scope", json::object{{"name", "qel.integrations"}, {"version", "1"}}}};
    json::object resource{
        {"attributes", json::array{attribute("service.name", "qel-control-plane"),
                                   attribute("qel.tenant.id", std::string_view(tenant->get_string()))}}};
    return json::value(json::object{
        {"resourceMetrics",
         json::array{json::object{{"resource", std::move(resource)}, {"scopeMetrics", json::array{scope_metrics}}}}}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto page = core::json::parse_value(fuzz::text_of(data, size));
    if (!page) return 0;
    const std::optional<json::value> expected = expected_document(*page);
    auto document = integrations::findings_otlp_document(*page);
    auto answer = integrations::findings_otlp_answer(*page);
    QEL_FUZZ_CHECK(document.ok() == answer.ok());
    QEL_FUZZ_CHECK(document.ok() == expected.has_value());
    const core::Response response = endpoint::render(answer);
    if (!document) {
        QEL_FUZZ_CHECK(document.status() == core::Status::unavailable && response.status == 503);
        return 0;
    }
    QEL_FUZZ_CHECK(*document == *expected);
    const std::string text = core::json::to_json(*expected);
    const json::value* cursor = page->get_object().if_contains("next_cursor");
    const bool has_cursor = cursor && cursor->is_string();
    bool header_value = true;
    if (has_cursor)
        for (const char c : std::string_view(cursor->get_string()))
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) header_value = false;
    if (text.size() > 1'048'576 || !header_value) {
        QEL_FUZZ_CHECK(response.status == (text.size() > 1'048'576 ? 503 : 500));
        return 0;
    }
    QEL_FUZZ_CHECK(response.status == 200);
    QEL_FUZZ_CHECK(response.body == text);
    const auto header = response.header("x-qel-next-cursor");
    QEL_FUZZ_CHECK(header.has_value() == has_cursor);
    if (has_cursor) QEL_FUZZ_CHECK(*header == std::string_view(cursor->get_string()));
    return 0;
}

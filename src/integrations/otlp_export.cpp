#include "integrations/otlp_export.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace qel::integrations {
namespace {

constexpr std::string_view metric_description =
    "Recorded finding severity: info=0, warn=1, critical=2. Not a current device-health attestation.";

// OTLP JSON writes 64-bit integers as strings.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> severity_numbers{{
    {"info", "0"},
    {"warn", "1"},
    {"critical", "2"},
}};

boost::json::object attribute(std::string_view key, std::string_view text) {
    boost::json::object value;
    value.emplace("stringValue", text);
    boost::json::object out;
    out.emplace("key", key);
    out.emplace("value", std::move(value));
    return out;
}

std::optional<std::string_view> severity_number(const boost::json::value* severity) {
    if (severity == nullptr || !severity->is_string()) return std::nullopt;
    const std::string_view text = severity->get_string();
    for (const auto& [name, number] : severity_numbers)
        if (text == name) return number;
    return std::nullopt;
}

// A JSON integer (never a number written with a fraction or an exponent) in
// 1..max_observed_unix_ms.
std::optional<std::int64_t> observed_ms(const boost::json::value* value) {
    if (value == nullptr) return std::nullopt;
    std::int64_t ms = 0;
    if (value->is_int64()) {
        ms = value->get_int64();
    } else if (value->is_uint64()) {
        if (value->get_uint64() > static_cast<std::uint64_t>(max_observed_unix_ms)) return std::nullopt;
        ms = static_cast<std::int64_t>(value->get_uint64());
    } else {
        return std::nullopt;
    }
    if (ms < 1 || ms > max_observed_unix_ms) return std::nullopt;
    return ms;
}

// A string of at most 128 bytes without a C0 or C1 control character.
std::optional<std::string_view> attribute_text(const boost::json::value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view text = value->get_string();
    if (text.size() > max_otlp_text_bytes || core::contains_control_char(text)) return std::nullopt;
    return text;
}

// The item's data point, or nothing when it breaks a rule (checked in the
// order severity, time, id, asset id, signal).
std::optional<boost::json::object> data_point(const boost::json::value& item) {
    const auto* fields = item.if_object();
    if (fields == nullptr) return std::nullopt;
    const auto number = severity_number(fields->if_contains("severity"));
    if (!number) return std::nullopt;
    const auto ms = observed_ms(fields->if_contains("observed_at_unix_ms"));
    if (!ms) return std::nullopt;
    const auto id = attribute_text(fields->if_contains("id"));
    if (!id) return std::nullopt;
    const auto asset = attribute_text(fields->if_contains("asset_id"));
    if (!asset) return std::nullopt;
    const auto signal = attribute_text(fields->if_contains("signal"));
    if (!signal) return std::nullopt;

    boost::json::array attributes;
    attributes.emplace_back(attribute("qel.finding.id", *id));
    attributes.emplace_back(attribute("qel.asset.id", *asset));
    attributes.emplace_back(attribute("qel.signal", *signal));
    boost::json::object point;
    point.emplace("asInt", *number);
    point.emplace("attributes", std::move(attributes));
    // At most 9,223,372,036,854,000,000: within the signed 64-bit range.
    point.emplace("timeUnixNano", std::to_string(*ms * std::int64_t{1'000'000}));
    return point;
}

}  // namespace

core::Outcome<boost::json::value> findings_otlp_document(const boost::json::value& page) {
    const auto* fields = page.if_object();
    if (fields == nullptr) return core::Status::unavailable;
    const auto* tenant = fields->if_contains("tenant_id");
    if (tenant == nullptr || !tenant->is_string()) return core::Status::unavailable;
    const auto* items = fields->if_contains("items");
    if (items == nullptr || !items->is_array() || items->get_array().size() > max_otlp_items)
        return core::Status::unavailable;

    boost::json::array points;
    for (const auto& item : items->get_array()) {
        auto point = data_point(item);
        if (!point) return core::Status::unavailable;
        points.emplace_back(std::move(*point));
    }

    boost::json::object gauge;
    gauge.emplace("dataPoints", std::move(points));
    boost::json::object metric;
    metric.emplace("description", metric_description);
    metric.emplace("gauge", std::move(gauge));
    metric.emplace("name", "qel.finding.severity");
    metric.emplace("unit", "1");
    boost::json::array metrics;
    metrics.emplace_back(std::move(metric));
    boost::json::object scope;
    scope.emplace("name", "qel.integrations");
    scope.emplace("version", "1");
    boost::json::object scope_metrics;
    scope_metrics.emplace("metrics", std::move(metrics));
    scope_metrics.emplace("scope", std::move(scope));
    boost::json::array scope_list;
    scope_list.emplace_back(std::move(scope_metrics));

    boost::json::array resource_attributes;
    resource_attributes.emplace_back(attribute("service.name", "qel-control-plane"));
    resource_attributes.emplace_back(attribute("qel.tenant.id", tenant->get_string()));
    boost::json::object resource;
    resource.emplace("attributes", std::move(resource_attributes));
    boost::json::object resource_metrics;
    resource_metrics.emplace("resource", std::move(resource));
    resource_metrics.emplace("scopeMetrics", std::move(scope_list));
    boost::json::array resource_list;
    resource_list.emplace_back(std::move(resource_metrics));

    boost::json::object document;
    document.emplace("resourceMetrics", std::move(resource_list));
    return boost::json::value(std::move(document));
}

core::Outcome<endpoint::JsonWithHeaders> findings_otlp_answer(const boost::json::value& page) {
    auto document = findings_otlp_document(page);
    if (!document) return document.status();
    endpoint::JsonWithHeaders answer{std::move(*document), {}};
    const auto* cursor = page.get_object().if_contains("next_cursor");
    if (cursor != nullptr && cursor->is_string())
        answer.headers.push_back({"x-qel-next-cursor", std::string(cursor->get_string())});
    return answer;
}

}  // namespace qel::integrations

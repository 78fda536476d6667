// The OTLP findings export over whatever page the database could return (any
// JSON value, read as the server reads it): a document or the 503 refusal,
// never anything else, and the answer rendered as the endpoint adapter renders
// it (the size guard, then the cursor header: a value no response can carry is
// a 500). A document holds one data point per item, each at the item's time in
// nanoseconds.
#include <boost/json/value.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "core/json/write.hpp"
#include "endpoint/render.hpp"
#include "integrations/otlp_export.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    namespace json = boost::json;
    auto page = core::json::parse_value(fuzz::text_of(data, size));
    if (!page) return 0;
    auto document = integrations::findings_otlp_document(*page);
    auto answer = integrations::findings_otlp_answer(*page);
    QEL_FUZZ_CHECK(document.ok() == answer.ok());
    const core::Response response = endpoint::render(answer);
    if (!document) {
        QEL_FUZZ_CHECK(document.status() == core::Status::unavailable && response.status == 503);
        return 0;
    }
    QEL_FUZZ_CHECK(response.status == 200 || response.status == 500);
    if (response.status == 200) QEL_FUZZ_CHECK(core::json::parse_value(response.body));

    const auto& items = page->at("items").get_array();
    const auto& points =
        document->at_pointer("/resourceMetrics/0/scopeMetrics/0/metrics/0/gauge/dataPoints").get_array();
    QEL_FUZZ_CHECK(points.size() == items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json::value& observed = items[i].at("observed_at_unix_ms");
        const std::int64_t ms =
            observed.is_int64() ? observed.get_int64() : static_cast<std::int64_t>(observed.get_uint64());
        const json::string& nanos = points[i].at("timeUnixNano").get_string();
        std::int64_t read = 0;
        auto [end, ec] = std::from_chars(nanos.data(), nanos.data() + nanos.size(), read);
        QEL_FUZZ_CHECK(ec == std::errc{} && end == nanos.data() + nanos.size() && read == ms * 1'000'000);
    }
    return 0;
}

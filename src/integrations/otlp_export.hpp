// Findings as OpenTelemetry metrics: a findings page turned into one
// OTLP/HTTP JSON gauge with a data point per finding. A pure function: the
// read has committed before it runs.
#pragma once
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>

#include "core/outcome.hpp"
#include "endpoint/endpoint.hpp"

namespace qel::integrations {

// The largest capture time whose nanoseconds fit a signed 64-bit integer.
inline constexpr std::int64_t max_observed_unix_ms = 9'223'372'036'854;
inline constexpr std::size_t max_otlp_text_bytes = 128;
inline constexpr std::size_t max_otlp_items = 100;

// The document of a page, or 503 when the page or any of its items breaks the
// export's rules (the first such item ends the export; none is named).
core::Outcome<boost::json::value> findings_otlp_document(const boost::json::value& page);

// The answer: the document, and x-qel-next-cursor when the page's next_cursor
// is a string (the adapter refuses a value no header can carry with 500).
core::Outcome<endpoint::JsonWithHeaders> findings_otlp_answer(const boost::json::value& page);

}  // namespace qel::integrations

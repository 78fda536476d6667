// The body of a billing quote as the endpoint adapter reads it: the record
// decoder (a unit enum among its members, object and array forms), the
// adapter's checks, then what the route computes before any database work: the
// price and its snapshot, and the request JSON its digest covers, which must
// read back as the same input.
#include <cstddef>
#include <cstdint>

#include "billing/quote.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    auto decoded = core::json::decode_body<billing::QuoteInput>(fuzz::text_of(data, size));
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return 0;
    }
    const std::string json = billing::quote_request_json(*decoded);
    auto again = core::json::decode_json<billing::QuoteInput>(json);
    QEL_FUZZ_CHECK(again);
    QEL_FUZZ_CHECK(again->plan == decoded->plan && again->devices == decoded->devices &&
                   again->add_ons == decoded->add_ons);
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    if (!body) return 0;
    const billing::QuoteInput& input = body->value;
    const billing::QuoteSnapshot snapshot = billing::price_quote(input.plan, input.devices);
    QEL_FUZZ_CHECK(snapshot.device_limit >= input.devices);
    const std::string text = core::json::to_json(billing::encode_quote_snapshot(snapshot));
    QEL_FUZZ_CHECK(core::json::parse_value(text));
    (void)billing::quote_request_digest(input);
    return 0;
}

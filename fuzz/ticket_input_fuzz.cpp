// The body of ticket creation as the endpoint adapter reads it: the record
// decoder (object and array forms), the adapter's checks, then the request
// JSON the idempotency digest covers. That JSON must read back as the same
// input and write the same bytes again: a replay compares digests of it.
#include <cstddef>
#include <cstdint>

#include "core/json/extract.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "tickets/ticket_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    auto decoded = core::json::decode_body<tickets::TicketInput>(fuzz::text_of(data, size));
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return 0;
    }
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    if (!body) return 0;
    const tickets::TicketInput& input = body->value;
    const std::string json = tickets::write_ticket_request_json(input);
    auto again = core::json::decode_json<tickets::TicketInput>(json);
    QEL_FUZZ_CHECK(again);
    QEL_FUZZ_CHECK(again->subject == input.subject && again->body == input.body && again->asset_id == input.asset_id);
    QEL_FUZZ_CHECK(tickets::write_ticket_request_json(*again) == json);
    QEL_FUZZ_CHECK(tickets::ticket_request_digest(json, false) != tickets::ticket_request_digest(json, true));
    return 0;
}

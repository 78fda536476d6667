// The body of the intake route as the endpoint adapter reads it: the record
// decoder, the adapter's checks (the intake's own rules and ticket creation's
// check of the ticket input it becomes), then the request JSON of that ticket
// (the intake digest's input), which must read back as the same ticket input.
#include <cstddef>
#include <cstdint>

#include "core/json/extract.hpp"
#include "intake/intake_input.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    auto decoded = core::json::decode_body<intake::IntakeInput>(fuzz::text_of(data, size));
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return 0;
    }
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    if (!body) return 0;
    const intake::IntakeInput& input = body->value;
    QEL_FUZZ_CHECK(input.request_consent && !input.transcript_consent && !input.transcript);
    const tickets::TicketInput ticket = intake::intake_ticket_input(input);
    const std::string json = tickets::write_ticket_request_json(ticket);
    auto again = core::json::decode_json<tickets::TicketInput>(json);
    QEL_FUZZ_CHECK(again && again->subject == input.subject && again->body == input.problem &&
                   again->asset_id == input.asset_id);
    (void)tickets::ticket_request_digest(json, true);
    return 0;
}

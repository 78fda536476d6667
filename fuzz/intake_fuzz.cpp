// The body of the intake route as the endpoint adapter reads it: the record
// decoder, the adapter's checks (the intake's own rules and ticket creation's
// check of the ticket input it becomes), then the request JSON of that ticket
// (the intake digest's input), which must read back as the same ticket input.
//
// Held to rules of the target's own (support/ticket_rules.hpp): the input is
// accepted exactly when request consent is given, transcript consent refused,
// no transcript sent, the problem at least 10 bytes once Unicode white space
// is trimmed and at most 4,000 as sent, the subject keeps ticket creation's
// rules and no text holds U+0000; the texts are those an independent JSON
// reader finds; the request JSON is the one its escaping table writes.
#include <cstddef>
#include <cstdint>

#include "core/json/extract.hpp"
#include "intake/intake_input.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/ticket_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    namespace rules = fuzz::tickets;
    auto decoded = core::json::decode_body<intake::IntakeInput>(fuzz::text_of(data, size));
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return 0;
    }
    const intake::IntakeInput& in = *decoded;
    const bool must_accept = in.request_consent && !in.transcript_consent && !in.transcript &&
                             rules::trimmed_bytes(in.problem) >= 10 && in.problem.size() <= 4'000 &&
                             rules::subject_rules_hold(in.subject) && rules::body_rules_hold(in.problem);
    if (auto reading = rules::independent_reading(fuzz::text_of(data, size))) {
        QEL_FUZZ_CHECK(rules::same_text(*reading, "subject", 0, in.subject));
        QEL_FUZZ_CHECK(rules::same_text(*reading, "problem", 1, in.problem));
        const auto* transcript = rules::member(*reading, "transcript", 5);
        QEL_FUZZ_CHECK(in.transcript.has_value() == (transcript && !transcript->is_null()));
    }
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    QEL_FUZZ_CHECK(body.has_value() == must_accept);
    if (!body) return 0;
    const intake::IntakeInput& input = body->value;
    const tickets::TicketInput ticket = intake::intake_ticket_input(input);
    const std::string json = tickets::write_ticket_request_json(ticket);
    QEL_FUZZ_CHECK(json == rules::request_json(input.subject, input.problem, input.asset_id));
    auto again = core::json::decode_json<tickets::TicketInput>(json);
    QEL_FUZZ_CHECK(again && again->subject == input.subject && again->body == input.problem &&
                   again->asset_id == input.asset_id);
    (void)tickets::ticket_request_digest(json, true);
    return 0;
}

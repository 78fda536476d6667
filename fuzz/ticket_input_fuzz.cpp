// The body of ticket creation as the endpoint adapter reads it: the record
// decoder (object and array forms), the adapter's checks, then the request
// JSON the idempotency digest covers. That JSON must read back as the same
// input and write the same bytes again: a replay compares digests of it.
//
// Held to rules of the target's own (support/ticket_rules.hpp): the input is
// accepted exactly when its subject is not blank, at most 512 bytes and free
// of control characters and its body at most 16,384 bytes without U+0000; the
// texts accepted are those an independent JSON reader finds in the body; and
// the request JSON is, byte for byte, the one its escaping table writes.
#include <cstddef>
#include <cstdint>

#include "core/json/extract.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/ticket_rules.hpp"
#include "tickets/ticket_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    namespace rules = fuzz::tickets;
    auto decoded = core::json::decode_body<tickets::TicketInput>(fuzz::text_of(data, size));
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return 0;
    }
    const bool must_accept = rules::subject_rules_hold(decoded->subject) && rules::body_rules_hold(decoded->body);
    if (auto reading = rules::independent_reading(fuzz::text_of(data, size))) {
        QEL_FUZZ_CHECK(rules::same_text(*reading, "subject", 0, decoded->subject));
        QEL_FUZZ_CHECK(rules::same_text(*reading, "body", 1, decoded->body));
        const auto* asset = rules::member(*reading, "asset_id", 2);
        QEL_FUZZ_CHECK(decoded->asset_id.has_value() == (asset && !asset->is_null()));
    }
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    QEL_FUZZ_CHECK(body.has_value() == must_accept);
    if (!body) return 0;
    const tickets::TicketInput& input = body->value;
    const std::string json = tickets::write_ticket_request_json(input);
    QEL_FUZZ_CHECK(json == rules::request_json(input.subject, input.body, input.asset_id));
    auto again = core::json::decode_json<tickets::TicketInput>(json);
    QEL_FUZZ_CHECK(again);
    QEL_FUZZ_CHECK(again->subject == input.subject && again->body == input.body && again->asset_id == input.asset_id);
    QEL_FUZZ_CHECK(tickets::write_ticket_request_json(*again) == json);
    QEL_FUZZ_CHECK(tickets::ticket_request_digest(json, false) != tickets::ticket_request_digest(json, true));
    return 0;
}

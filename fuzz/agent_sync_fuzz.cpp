// The agent sync body as the server reads it: any JSON value (the reader's
// generic form), then the envelope, the member sets, the typed values and
// their bounds as the endpoint adapter checks them; for a well-formed request
// the proof, and for each event what
// the sync computes before and after its lookups: the event digest, and the
// finding or job result its body reports. The clock the route reads right
// after decoding is the body's own time here (when it has one), so the checks
// behind the window are reached.
//
// A request whose signature is 128 zeros is signed by the target with its own
// key first: the proof over the canonical body must then hold.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>

#include "agent_api/envelope.hpp"
#include "agent_api/job_exchange.hpp"
#include "agent_api/sync_request.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "signing/canonical_json.hpp"
#include "signing/tags.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/signer.hpp"

namespace {

using namespace qel;

constexpr std::int64_t default_now_ms = 1'800'000'000'000;

std::int64_t clock_for(const boost::json::value& envelope) {
    const auto* object = envelope.if_object();
    const auto* body = object ? object->if_contains("body") : nullptr;
    const auto* fields = body ? body->if_object() : nullptr;
    const auto* sent = fields ? fields->if_contains("sent_at_unix_ms") : nullptr;
    // A wall clock reads between 0 and 2^62 ms for a long while yet.
    if (sent && sent->is_int64() && sent->get_int64() >= 0 && sent->get_int64() < (std::int64_t{1} << 62))
        return sent->get_int64();
    return default_now_ms;
}

void check_event(const agent_api::OutboundEvent& event, std::string_view asset_text, std::int64_t now_ms) {
    auto digest = agent_api::event_digest(event, asset_text, now_ms);
    if (!digest) return;
    QEL_FUZZ_CHECK(event.body && event.body->is_object());
    switch (event.kind) {
        case agent_api::OutboundEventKind::finding: (void)agent_api::read_finding(*event.body); break;
        case agent_api::OutboundEventKind::job_result:
            (void)agent_api::reported_job_id(*event.body);
            if (auto report = agent_api::read_job_result(*event.body)) {
                (void)agent_api::read_security_result(*event.body, now_ms);
                (void)agent_api::read_inventory_result(*event.body);
            }
            break;
        case agent_api::OutboundEventKind::agent_notice: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto envelope = core::json::decode_json<boost::json::value>(fuzz::text_of(data, size));
    if (!envelope) {
        fuzz::check_body_refusal(core::json::json_rejection(envelope.error()));
        return 0;
    }
    const std::int64_t now_ms = clock_for(*envelope);
    auto body = fuzz::adapter_accepts(agent_api::read_and_check_sync_request(std::move(*envelope), now_ms));
    if (!body) return 0;
    const agent_api::SyncRequest& request = body->value;
    QEL_FUZZ_CHECK(request.signed_body && request.envelope);
    QEL_FUZZ_CHECK(agent_api::agent_asset(request) == request.asset);

    const auto& key = fuzz::signer().public_key();
    if (fuzz::asks_for_signature(request.agent_signature_hex)) {
        if (auto message = signing::canonical_signed_bytes(signing::AGENT_SYNC_TAG, *request.signed_body)) {
            const std::string signature = fuzz::signer().sign_hex(*message);
            QEL_FUZZ_CHECK(
                agent_api::verify_agent_proof(key, signature, signing::AGENT_SYNC_TAG, *request.signed_body).ok());
        }
    } else {
        (void)agent_api::verify_agent_proof(key, request.agent_signature_hex, signing::AGENT_SYNC_TAG,
                                            *request.signed_body);
    }

    const std::string asset_text = core::uuid_text(request.asset);
    for (const auto& event : request.body.events) check_event(event, asset_text, request.now_ms);
    const std::string heartbeat = core::json::to_json(agent_api::encode_heartbeat(request.body.heartbeat));
    QEL_FUZZ_CHECK(core::json::parse_value(heartbeat));
    return 0;
}

// The enrolment confirmation body as the server reads it: any JSON value, then
// the envelope, the member set, the typed body and its values as the endpoint
// adapter checks them; for a
// well-formed request what the route checks once the binding is known: the key
// text, then the proof under that key (a key the body names may be any 32
// bytes, so the point checks meet arbitrary encodings).
//
// A request whose signature is 128 zeros is signed by the target with its own
// key first: the proof over the canonical body must then hold.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>

#include "agent_api/enrollment.hpp"
#include "agent_api/envelope.hpp"
#include "core/hex.hpp"
#include "core/json/extract.hpp"
#include "signing/canonical_json.hpp"
#include "signing/tags.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"
#include "support/signer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    auto envelope = core::json::decode_json<boost::json::value>(fuzz::text_of(data, size));
    if (!envelope) {
        fuzz::check_body_refusal(core::json::json_rejection(envelope.error()));
        return 0;
    }
    auto read = agent_api::read_confirmation_request(std::move(*envelope));
    auto accepted = fuzz::adapter_accepts(read ? std::move(*read) : agent_api::ConfirmationRequest{});
    if (!accepted) return 0;
    const agent_api::ConfirmationRequest* request = &accepted->value;
    QEL_FUZZ_CHECK(agent_api::agent_asset(*request) == request->asset);
    const boost::json::value& body = request->signed_body();
    (void)core::uuid_text(request->asset);

    const auto tag = signing::AGENT_ENROLL_CONFIRM_TAG;
    if (fuzz::asks_for_signature(request->agent_signature_hex)) {
        if (auto message = signing::canonical_signed_bytes(tag, body)) {
            const std::string signature = fuzz::signer().sign_hex(*message);
            QEL_FUZZ_CHECK(agent_api::verify_agent_proof(fuzz::signer().public_key(), signature, tag, body).ok());
        }
        return 0;
    }
    if (auto key = core::decode_hex_32(request->body.agent_public_key_hex))
        (void)agent_api::verify_agent_proof(*key, request->agent_signature_hex, tag, body);
    return 0;
}

// Enrolment confirmation: an agent holding an issued binding confirms it over
// mutual TLS with a signed body naming its asset, its tenant and its key.
#pragma once
#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "auth/agent.hpp"
#include "core/json/decode.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "endpoint/endpoint.hpp"

namespace qel::agent_api {

// The signed body: exactly these four members, none optional, null refused.
struct EnrollmentConfirmationBody {
    std::uint16_t protocol_version = 0;
    std::string asset_id;              // any of the four UUID spellings; echoed as sent
    std::string tenant_id;             // compared as text with the authenticated tenant
    std::string agent_public_key_hex;  // 64 hexadecimal digits; echoed as sent
};
QEL_JSON_RECORD(EnrollmentConfirmationBody, "EnrollmentConfirmationBody", protocol_version, asset_id, tenant_id,
                agent_public_key_hex)

// The request as the route takes it: the parsed envelope (its `body` is what
// the proof covers, untouched), the signature text, the decoded body and its
// asset. `well_formed` is false when the envelope, the member set or a value
// was refused: the request then ends with 400 before any credential check.
struct ConfirmationRequest {
    boost::json::value envelope;
    std::string agent_signature_hex;
    EnrollmentConfirmationBody body;
    core::Uuid asset{};
    bool well_formed = false;

    const boost::json::value& signed_body() const;
};

// The checks of the request's form, in order: the envelope, the body's member
// set, the decoding of a copy of the body, protocol_version 1, asset_id a UUID.
// Any failure is 400.
core::Outcome<ConfirmationRequest> read_confirmation_request(boost::json::value envelope);

// The adapter's pure check (false: 400) and the asset its agent gate authenticates.
inline bool acceptable(const ConfirmationRequest& request) { return request.well_formed; }
inline core::Uuid agent_asset(const ConfirmationRequest& request) { return request.asset; }
// No text of the request reaches the database: the asset is a UUID, the tenant
// and the key are compared with the binding and the proof covers the body as
// sent. A U+0000 in them is answered as any other mismatch is.
inline bool stored_texts_hold_nul(const ConfirmationRequest&) { return false; }

// POST /api/v1/agent/enroll/confirm, after the agent gate (confirming): the
// body agrees with the binding (tenant 401, key 400/401), the proof holds,
// the database confirms the binding and the audit entry `agent.confirmed` is
// written. Answers the accepted values.
Task<core::ApiResult> confirm_enrollment(auth::AgentPrincipal& agent, endpoint::Body<ConfirmationRequest> request);

}  // namespace qel::agent_api

namespace qel::core::json {

// Any JSON value reads as a request; what it holds is judged by
// read_confirmation_request (400 ErrorBody, not the decoder's plain-text answers).
template <>
struct Decode<agent_api::ConfirmationRequest> {
    static bool stream(Parser& p, agent_api::ConfirmationRequest& out);
    static bool content(ContentErrors& e, const Content& c, agent_api::ConfirmationRequest& out);
};

}  // namespace qel::core::json

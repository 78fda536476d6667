// The pinned job verification key, as operators and their tools read it.
#pragma once
#include "auth/operator.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"

namespace qel::jobs {

// GET /api/v1/signing-key (assets:read): {algorithm: "Ed25519",
// max_signing_message_bytes: 4096, public_key_hex}; 503 when no key is pinned.
// Signs nothing and runs no statement of its own.
Task<core::ApiResult> read_signing_key(auth::TenantContext& ctx, endpoint::State state);

}  // namespace qel::jobs

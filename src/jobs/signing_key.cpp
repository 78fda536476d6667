#include "jobs/signing_key.hpp"

#include <boost/json/object.hpp>

#include <span>

#include "core/hex.hpp"
#include "endpoint/adapter.hpp"
#include "signing/job.hpp"

namespace qel::jobs {

Task<core::ApiResult> read_signing_key(auth::TenantContext&, endpoint::State state) {
    // Authentication came first: without a token the answer is 401 whether or
    // not a key is pinned.
    if (!state->job_public_key) co_return core::Status::unavailable;
    boost::json::object answer;
    answer["algorithm"] = "Ed25519";
    answer["max_signing_message_bytes"] = signing::MAX_JOB_SIGNING_MESSAGE_BYTES;
    answer["public_key_hex"] = core::hex_lower(std::span<const std::uint8_t>(state->job_public_key->bytes));
    co_return boost::json::value(std::move(answer));
}

}  // namespace qel::jobs

namespace qel::endpoint {
QEL_ENDPOINT(jobs::read_signing_key, Operator{"assets:read"});
}  // namespace qel::endpoint

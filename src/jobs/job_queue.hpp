// The job queue: an operator asks for a read-only job on one device; the job is
// checked, signed by the external signer, stored and audited in one
// transaction, and handed to the device's agent at its next sync.
#pragma once
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/operator.hpp"
#include "core/app_state.hpp"
#include "core/json/decode.hpp"
#include "core/outcome.hpp"
#include "core/sha256.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "endpoint/endpoint.hpp"
#include "signing/job.hpp"

namespace qel::jobs {

// The read-only verbs a job may carry, in the order of the allow-list.
inline constexpr std::array<std::string_view, 6> JOB_VERBS = {
    "inventory.collect", "metrics.report", "service.status", "monitoring.snapshot", "security.status", "patch.scan"};

inline constexpr std::int64_t DEFAULT_TTL_MS = 60'000;
inline constexpr std::int64_t MAX_TTL_MS = 300'000;

// The request body: an object of these members, or the array [verb, payload]
// or [verb, payload, ttl_ms].
struct Queue {
    std::string verb;
    boost::json::value payload;
    std::optional<std::int64_t> ttl_ms;  // absent or null: DEFAULT_TTL_MS
};
QEL_JSON_RECORD(Queue, "Queue", verb, payload, ttl_ms)
constexpr std::size_t qel_json_array_minimum(const Queue*) { return 2; }

// One of the six verbs, byte for byte.
bool is_job_verb(std::string_view verb);
// 1..MAX_TTL_MS, tested as ttl - 1 taken unsigned (0 and every negative value,
// INT64_MIN included, fall outside without a signed overflow).
bool ttl_acceptable(std::int64_t ttl_ms);
// The checks that need no database: verb, payload an object, span of the deadline.
bool acceptable(const Queue& queue);

// The effective span of the deadline.
inline std::int64_t effective_ttl(const Queue& queue) { return queue.ttl_ms.value_or(DEFAULT_TTL_MS); }

// SHA-256 of JOB_QUEUE_TAG and the canonical {"asset":…,"input":{"payload":…,"ttl_ms":…,"verb":…}}
// (the effective ttl, so leaving it out equals sending the default), or the
// canonical writer's error for a number outside the exact range.
Expected<core::Sha256Digest, std::string> queue_request_digest(const core::Uuid& asset, const Queue& queue);

// The advisory-lock text of one operator's request key: both UUIDs lower-case
// hyphenated, joined by a colon, whatever form the header used.
std::string queue_lock_text(const core::Uuid& user, const core::Uuid& key);

// Signs the job (the pinned key says whose half the signature must verify
// under): on success job.signature_hex holds the 128 digits, else an error
// text.
using JobSigner = std::function<signing::Check(const core::JobPublicKey&, signing::SignedJob&)>;

// The external signer. Builds the job signing message itself and refuses one
// over the limit ("job exceeds KMS raw-message limit"); no signing key service
// is reachable from this server, so every other job fails with
// "external signing unavailable".
signing::Check sign_job(const core::JobPublicKey& key, signing::SignedJob& job);

// The queue on an open operator transaction (the caller commits): replay or
// conflict of the request key, the asset and verb check, the job's message
// and signature, then the job row, the request row and the `job.queued` entry.
// 200 {job_id, replayed}, or the failure status.
Task<core::ApiResult> enqueue_job(auth::TenantContext& ctx, std::optional<core::JobPublicKey> key, core::Uuid asset,
                                  core::Uuid request_key, Queue queue, JobSigner sign);

// POST /api/v1/assets/{id}/jobs (jobs:write): enqueue_job with the external signer.
Task<core::ApiResult> queue_job(auth::TenantContext& ctx, endpoint::Path<"id"> asset,
                                endpoint::IdempotencyKey request_key, endpoint::State state,
                                endpoint::Body<Queue> queue);

}  // namespace qel::jobs

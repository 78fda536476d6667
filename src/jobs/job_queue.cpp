#include "jobs/job_queue.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <span>

#include "endpoint/adapter.hpp"
#include "jobs/job_queue_sql.hpp"
#include "signing/canonical_json.hpp"
#include "signing/tags.hpp"

namespace qel::jobs {

using core::ApiResult;
using core::Status;

bool is_job_verb(std::string_view verb) { return std::ranges::find(JOB_VERBS, verb) != JOB_VERBS.end(); }

bool ttl_acceptable(std::int64_t ttl_ms) {
    return static_cast<std::uint64_t>(ttl_ms) - 1u <= static_cast<std::uint64_t>(MAX_TTL_MS - 1);
}

bool acceptable(const Queue& queue) {
    return is_job_verb(queue.verb) && queue.payload.is_object() && ttl_acceptable(effective_ttl(queue));
}

Expected<core::Sha256Digest, std::string> queue_request_digest(const core::Uuid& asset, const Queue& queue) {
    boost::json::object input;
    input["verb"] = queue.verb;
    input["payload"] = queue.payload;
    input["ttl_ms"] = effective_ttl(queue);
    boost::json::object body;
    body["asset"] = core::uuid_text(asset);
    body["input"] = std::move(input);
    auto bytes = signing::canonical_signed_bytes(signing::JOB_QUEUE_TAG, body);
    if (!bytes) return unexpected(std::move(bytes).error());
    return core::sha256(*bytes);
}

std::string queue_lock_text(const core::Uuid& user, const core::Uuid& key) {
    return core::uuid_text(user) + ":" + core::uuid_text(key);
}

signing::Check sign_job(const core::JobPublicKey&, signing::SignedJob& job) {
    auto message = signing::build_job_signing_message(job);
    if (!message) return unexpected(std::move(message).error());
    if (message->size() > signing::MAX_JOB_SIGNING_MESSAGE_BYTES)
        return unexpected(std::string("job exceeds KMS raw-message limit"));
    // The signing key lives only in the key service, and this server has no
    // way to reach one: the job stays unsigned and nothing is stored.
    return unexpected(std::string("external signing unavailable"));
}

namespace {

boost::json::value queue_answer(const core::Uuid& job, bool replayed) {
    boost::json::object answer;
    answer["job_id"] = core::uuid_text(job);
    answer["replayed"] = replayed;
    return answer;
}

}  // namespace

// Every failure drops the transaction: no job, request row or audit entry
// outlives it, and the key lock is released with it.
Task<ApiResult> enqueue_job(auth::TenantContext& ctx, std::optional<core::JobPublicKey> key, core::Uuid asset,
                            core::Uuid request_key, Queue queue, JobSigner sign) {
    auto digest = queue_request_digest(asset, queue);
    if (!digest) co_return Status::bad_request;

    const std::string lock_text = queue_lock_text(ctx.user, request_key);
    if (!co_await ctx.query(queue_lock_sql, pg::Param::text(lock_text))) co_return Status::unavailable;

    // A repeat of the same request answers with its job and checks nothing
    // again: the asset may have been retired since, or its group changed.
    auto stored = co_await ctx.query(stored_queue_request_sql, pg::Param::uuid(ctx.user), pg::Param::uuid(request_key));
    if (!stored) co_return Status::unavailable;
    if (!stored->empty()) {
        auto stored_digest = stored->get<pg::Bytes>(0, 0);
        if (!stored_digest) co_return Status::unavailable;
        if (!std::ranges::equal(*stored_digest, *digest)) co_return Status::conflict;
        auto stored_job = stored->get<boost::uuids::uuid>(0, 1);
        if (!stored_job) co_return Status::unavailable;
        co_return queue_answer(*stored_job, true);
    }

    auto admitted = co_await ctx.query(queue_asset_check_sql, pg::Param::uuid(asset), pg::Param::text(queue.verb));
    if (!admitted) co_return Status::unavailable;
    auto allowed = admitted->get<bool>(0, 0);
    if (!allowed) co_return Status::unavailable;
    if (!*allowed) co_return Status::forbidden;

    auto made = co_await ctx.query(new_job_id_sql);
    if (!made) co_return Status::unavailable;
    auto job_id = made->get<boost::uuids::uuid>(0, 0);
    if (!job_id) co_return Status::unavailable;
    auto clock = co_await ctx.query(database_now_ms_sql);
    if (!clock) co_return Status::unavailable;
    auto now_ms = clock->get<std::int64_t>(0, 0);
    if (!now_ms) co_return Status::unavailable;

    signing::SignedJob job;
    job.id = core::uuid_text(*job_id);
    job.asset_id = core::uuid_text(asset);
    job.verb = queue.verb;
    job.payload = std::move(queue.payload);
    job.not_after_unix_ms = *now_ms + effective_ttl(queue);

    auto message = signing::build_job_signing_message(job);
    if (!message) co_return Status::bad_request;
    if (message->size() > signing::MAX_JOB_SIGNING_MESSAGE_BYTES) co_return Status::payload_too_large;

    if (!key) co_return Status::unavailable;
    if (!sign || !sign(*key, job)) co_return Status::unavailable;
    // Delivery verifies the signature before every hand-out; here only its form counts.
    auto signature = signing::decode_hex_64(job.signature_hex);
    if (!signature) co_return Status::unavailable;

    if (!co_await ctx.query(insert_job_sql, pg::Param::uuid(*job_id), pg::Param::uuid(asset), pg::Param::text(job.verb),
                            pg::Param::jsonb(job.payload), pg::Param::bytea(std::span<const std::uint8_t>(*signature)),
                            pg::Param::int8(job.not_after_unix_ms)))
        co_return Status::unavailable;
    if (!co_await ctx.query(insert_queue_request_sql, pg::Param::uuid(request_key),
                            pg::Param::bytea(std::span<const std::uint8_t>(*digest)), pg::Param::uuid(*job_id)))
        co_return Status::unavailable;
    boost::json::object detail;
    detail["asset_id"] = job.asset_id;
    detail["verb"] = job.verb;
    const boost::json::value detail_value = std::move(detail);
    if (!co_await ctx.query(audit_job_queued_sql, pg::Param::uuid(*job_id), pg::Param::jsonb(detail_value)))
        co_return Status::unavailable;
    co_return queue_answer(*job_id, false);
}

Task<ApiResult> queue_job(auth::TenantContext& ctx, endpoint::Path<"id"> asset, endpoint::IdempotencyKey request_key,
                          endpoint::State state, endpoint::Body<Queue> queue) {
    JobSigner signer = sign_job;
    auto queuing =
        enqueue_job(ctx, state->job_public_key, *asset, *request_key, std::move(queue.value), std::move(signer));
    co_return co_await std::move(queuing);
}

}  // namespace qel::jobs

namespace qel::endpoint {
QEL_ENDPOINT(jobs::queue_job, Operator{"jobs:write"}, BodyFirst);
}  // namespace qel::endpoint

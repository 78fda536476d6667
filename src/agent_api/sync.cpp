#include "agent_api/sync.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/container_hash/hash.hpp>

#include "agent_api/envelope.hpp"
#include "agent_api/job_exchange.hpp"
#include "agent_api/sync_sql.hpp"
#include "core/clock.hpp"
#include "core/json/write.hpp"
#include "endpoint/adapter.hpp"
#include "monitoring/monitoring_sql.hpp"
#include "signing/tags.hpp"

namespace qel::agent_api {
namespace {

using core::Status;

// What the events of a batch leave to do once the stored digests are known:
// their digests in batch order, up to the first event whose own checks
// refused it (and that refusal).
struct CheckedEvents {
    std::vector<core::Sha256Digest> digests;
    std::size_t refused_at = 0;
    Status refusal = Status::ok;
};

CheckedEvents check_events(const SyncRequest& in, std::string_view asset_text) {
    CheckedEvents out;
    out.digests.reserve(in.body.events.size());
    for (const auto& event : in.body.events) {
        auto digest = event_digest(event, asset_text, in.now_ms);
        if (!digest) {
            out.refusal = digest.status();
            break;
        }
        out.digests.push_back(*digest);
    }
    out.refused_at = out.digests.size();
    return out;
}

// The stored digest of one event before this sync, from its lookup result:
// none, the digest, or a failure.
core::Outcome<std::optional<pg::Bytes>> stored_digest(const pg::Rows& rows) {
    if (rows.empty()) return std::optional<pg::Bytes>{};
    auto digest = rows.get<pg::Bytes>(0, 0);
    if (!digest) return Status::unavailable;
    return std::optional<pg::Bytes>(std::move(*digest));
}

bool same_digest(const pg::Bytes& stored, const core::Sha256Digest& digest) {
    return std::equal(stored.begin(), stored.end(), digest.begin(), digest.end());
}

// The heartbeat members kept as per-minute rollups, in the order they are written.
struct RollupSignal {
    std::string_view name;
    std::uint64_t Heartbeat::*u64 = nullptr;
    std::uint16_t Heartbeat::*u16 = nullptr;
};
constexpr std::array<RollupSignal, 5> rollup_signals = {{
    {"host_cpu_basis_points", nullptr, &Heartbeat::host_cpu_basis_points},
    {"agent_cpu_basis_points", nullptr, &Heartbeat::agent_cpu_basis_points},
    {"agent_rss_bytes", &Heartbeat::agent_rss_bytes, nullptr},
    {"memory_used_bytes", &Heartbeat::memory_used_bytes, nullptr},
    {"disk_available_bytes", &Heartbeat::disk_available_bytes, nullptr},
}};

// Exact: values above 2^53 - 1 never pass the proof's canonical form.
double rollup_value(const Heartbeat& h, const RollupSignal& s) {
    return s.u64 ? static_cast<double>(h.*(s.u64)) : static_cast<double>(h.*(s.u16));
}

// A fresh reading of the clock for each judgement of an observation.
std::int64_t fresh_now_ms() { return security_ops::signed_now_ms(core::unix_time_ms()); }

}  // namespace

std::string sync_answer_text(const std::vector<std::string_view>& acknowledged,
                             const std::vector<std::string>& delivered_jobs) {
    std::string text;
    text.reserve(64 + acknowledged.size() * 58);
    text += "{\"acknowledged_event_ids\":[";
    for (std::size_t i = 0; i < acknowledged.size(); ++i) {
        if (i) text += ',';
        core::json::write_string(acknowledged[i], text);
    }
    text += "],\"jobs\":[";
    for (std::size_t i = 0; i < delivered_jobs.size(); ++i) {
        if (i) text += ',';
        text += delivered_jobs[i];
    }
    text += "],\"protocol_version\":1}";
    return text;
}

Task<core::Outcome<endpoint::UnguardedJson>> sync_agent(auth::AgentPrincipal& agent, endpoint::State state,
                                                        endpoint::Body<SyncRequest> request) {
    const SyncRequest& in = request.value;
    const SyncBody& body = in.body;
    auto proof =
        verify_agent_proof(agent.agent_pubkey, in.agent_signature_hex, signing::AGENT_SYNC_TAG, *in.signed_body);
    if (!proof.ok()) co_return proof.status();

    const std::string asset_text = core::uuid_text(in.asset);
    const CheckedEvents checked = check_events(in, asset_text);

    // Round trip 1 (with events): the device lock, then the stored digest of
    // every event that passed its own checks and the locked row of every job a
    // result names. An empty batch takes the lock with its writes instead.
    std::vector<pg::Statement> writes;
    writes.push_back(pg::statement(monitoring::device_lock_sql, pg::Param::text(asset_text)));
    std::vector<pg::Rows> lookups;
    std::vector<std::size_t> job_lookup(body.events.size(), 0);  // index into lookups, 0: none
    if (!body.events.empty()) {
        std::vector<pg::Statement> batch = std::move(writes);
        writes = {};
        for (std::size_t i = 0; i < checked.refused_at; ++i)
            batch.push_back(
                pg::statement(event_digest_sql, pg::Param::uuid(in.asset), pg::Param::text(body.events[i].event_id)));
        for (std::size_t i = 0; i < checked.refused_at; ++i) {
            if (body.events[i].kind != OutboundEventKind::job_result) continue;
            auto job = reported_job_id(*body.events[i].body);
            if (!job) continue;
            job_lookup[i] = batch.size();
            batch.push_back(pg::statement(reported_job_sql, pg::Param::uuid(*job), pg::Param::uuid(in.asset)));
        }
        const std::size_t lookup_count = batch.size();
        auto results = co_await agent.pipeline(std::move(batch));
        if (!results || results->size() != lookup_count) co_return Status::unavailable;
        lookups = std::move(*results);
    }

    // Each event in batch order: the first refusal ends the sync. An event
    // stored earlier in this batch counts as stored, as it would to a lookup
    // run after its insert; so does a job finished earlier in this batch.
    std::vector<std::string_view> acknowledged;
    acknowledged.reserve(body.events.size());
    std::unordered_map<std::string_view, const core::Sha256Digest*> stored_now;
    std::unordered_map<core::Uuid, std::string, boost::hash<core::Uuid>> finished_now;
    for (std::size_t i = 0; i < body.events.size(); ++i) {
        if (i == checked.refused_at) co_return checked.refusal;
        const OutboundEvent& event = body.events[i];
        const core::Sha256Digest& digest = checked.digests[i];
        if (auto it = stored_now.find(event.event_id); it != stored_now.end()) {
            if (*it->second != digest) co_return Status::conflict;
            acknowledged.push_back(event.event_id);
            continue;
        }
        auto stored = stored_digest(lookups[i + 1]);
        if (!stored) co_return stored.status();
        if (*stored) {
            if (!same_digest(**stored, digest)) co_return Status::conflict;
            acknowledged.push_back(event.event_id);
            continue;
        }
        switch (event.kind) {
            case OutboundEventKind::finding: {
                auto finding = read_finding(*event.body);
                if (!finding) co_return finding.status();
                writes.push_back(pg::statement(insert_finding_sql, pg::Param::uuid(agent.tenant_id),
                                               pg::Param::uuid(in.asset), pg::Param::text(finding->signal),
                                               pg::Param::float8(finding->value), pg::Param::float8(finding->expected),
                                               pg::Param::float8(finding->deviation),
                                               pg::Param::text(finding->severity), pg::Param::text(finding->reason),
                                               pg::Param::int8(event.captured_at_unix_ms)));
                break;
            }
            case OutboundEventKind::job_result: {
                auto report = read_job_result(*event.body);
                if (!report) co_return report.status();
                const pg::Rows& job = lookups[job_lookup[i]];
                if (job.empty()) co_return Status::bad_request;  // no such job for this device
                auto verb = job.get<std::string>(0, 0);
                auto stored_status = job.get<std::string>(0, 1);
                if (!verb || !stored_status) co_return Status::unavailable;
                auto finished = finished_now.find(report->job_id);
                const std::string& status = finished != finished_now.end() ? finished->second : *stored_status;
                // A job still queued or already final keeps its status; the
                // event is stored and acknowledged all the same.
                if (!takes_result(status)) break;
                writes.push_back(pg::statement(finish_job_sql, pg::Param::uuid(report->job_id),
                                               pg::Param::text(report->status),
                                               pg::Param::jsonb(core::json::to_json(*event.body))));
                finished_now[report->job_id] = report->status;
                if (report->status != "succeeded") break;
                if (*verb == "inventory.collect") {
                    auto inventory = read_inventory_result(*event.body);
                    if (!inventory) co_return inventory.status();
                    writes.push_back(pg::statement(store_inventory_sql, pg::Param::uuid(in.asset),
                                                   pg::Param::jsonb(core::json::to_json(**inventory))));
                } else if (*verb == "security.status") {
                    auto security = read_security_result(*event.body, fresh_now_ms());
                    if (!security) co_return security.status();
                    // Whether the observation is newer decides the findings:
                    // the writes so far and the update go now, in order.
                    const std::int64_t observed = security->status.observed_at_ms;
                    writes.push_back(pg::statement(store_security_status_sql, pg::Param::uuid(in.asset),
                                                   pg::Param::jsonb(security->encoded), pg::Param::int8(observed)));
                    const std::size_t count = writes.size();
                    auto flushed = co_await agent.pipeline(std::move(writes));
                    writes = {};
                    if (!flushed || flushed->size() != count) co_return Status::unavailable;
                    if (flushed->back().empty()) break;  // the device holds one at least as recent
                    for (const auto& finding :
                         security_ops::evaluate_security_observation(security->status, fresh_now_ms()))
                        writes.push_back(pg::statement(insert_review_finding_sql, pg::Param::uuid(agent.tenant_id),
                                                       pg::Param::uuid(in.asset), pg::Param::text(finding.code),
                                                       pg::Param::text(finding.advice), pg::Param::int8(observed)));
                }
                break;
            }
            case OutboundEventKind::agent_notice: break;
        }
        writes.push_back(pg::statement(
            insert_event_sql, pg::Param::uuid(agent.tenant_id), pg::Param::uuid(in.asset),
            pg::Param::text(event.event_id), pg::Param::bytea(digest), pg::Param::text(kind_name(event.kind)),
            pg::Param::jsonb(core::json::to_json(*event.body)), pg::Param::int8(event.captured_at_unix_ms)));
        stored_now.emplace(event.event_id, &digest);
        acknowledged.push_back(event.event_id);
    }

    // Round trip 2: the events' writes and the heartbeat, whose answer decides
    // the rollups.
    const std::string heartbeat_text = core::json::to_json(encode_heartbeat(body.heartbeat));
    writes.push_back(pg::statement(upsert_heartbeat_sql, pg::Param::uuid(agent.tenant_id), pg::Param::uuid(in.asset),
                                   pg::Param::int8(body.sent_at_unix_ms), pg::Param::jsonb(heartbeat_text)));
    const std::size_t write_count = writes.size();
    auto written = co_await agent.pipeline(std::move(writes));
    if (!written || written->size() != write_count) co_return Status::unavailable;
    const bool heartbeat_stored = written->back().size() == 1;

    // Then, in order: the rollups (when the heartbeat was stored), liveness,
    // the audit entry and the expiry of overdue jobs, none of whose results
    // decides anything. The audit entry holds the tenant's audit lock until the
    // commit, so the fewer round trips between the two, the less the tenant's
    // other syncs wait.
    std::vector<pg::Statement> closing;
    if (heartbeat_stored) {
        const std::int64_t bucket = rollup_bucket_start(body.sent_at_unix_ms);
        for (const auto& signal : rollup_signals)
            closing.push_back(pg::statement(upsert_rollup_sql, pg::Param::uuid(in.asset), pg::Param::int8(bucket),
                                            pg::Param::text(signal.name),
                                            pg::Param::float8(rollup_value(body.heartbeat, signal))));
    }
    closing.push_back(pg::statement(liveness_sql, pg::Param::uuid(in.asset), pg::Param::text(body.agent_version)));
    const std::string detail = "{\"event_count\":" + std::to_string(acknowledged.size()) + "}";
    closing.push_back(pg::statement(sync_audit_sql, pg::Param::uuid(in.asset), pg::Param::jsonb(detail)));
    closing.push_back(pg::statement(expire_asset_jobs_sql, pg::Param::uuid(in.asset)));
    std::vector<std::string> delivered_jobs;
    if (!body.accept_jobs) {
        // Nothing left to read: they go with the commit, in its round trip.
        for (auto& statement : closing) agent.send_with_next(std::move(statement));
        co_return endpoint::UnguardedJson{sync_answer_text(acknowledged, delivered_jobs)};
    }

    // Round trip 3: those, then the deliverable jobs.
    closing.push_back(pg::statement(deliverable_jobs_sql, pg::Param::uuid(in.asset)));
    const std::size_t closing_count = closing.size();
    auto closed = co_await agent.pipeline(std::move(closing));
    if (!closed || closed->size() != closing_count) co_return Status::unavailable;

    // Every delivered job verified under the pinned key, then marked sent with
    // the commit, in its round trip. One job that fails its check refuses the
    // whole sync; a mark that fails fails the commit.
    auto delivered = deliver_signed_jobs(closed->back(), asset_text, state->job_public_key);
    if (!delivered) co_return delivered.status();
    for (const auto& job : *delivered) {
        auto id = core::parse_uuid(job.id);
        if (!id) co_return Status::unavailable;
        agent.send_with_next(pg::statement(mark_job_sent_sql, pg::Param::uuid(*id)));
    }
    if (!delivered->empty()) {
        const boost::json::array records = signing::encode_delivered_job(*delivered);
        delivered_jobs.reserve(records.size());
        for (const auto& record : records) delivered_jobs.push_back(core::json::to_json(record));
    }
    co_return endpoint::UnguardedJson{sync_answer_text(acknowledged, delivered_jobs)};
}

}  // namespace qel::agent_api

namespace qel::endpoint {
QEL_ENDPOINT(agent_api::sync_agent, Agent{});
}

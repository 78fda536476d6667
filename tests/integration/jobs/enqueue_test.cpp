// The queue past its signer: enqueue_job run in process against the real
// database with a signer holding a test key, as the external one will.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "auth/operator.hpp"
#include "core/idempotency.hpp"
#include "integration/jobs/jobs_env.hpp"
#include "jobs/job_queue.hpp"
#include "pg/pool.hpp"
#include "signing/job.hpp"
#include "support/runtime.hpp"

namespace qel::test {
namespace {

// Drives enqueue_job in process through the same steps the HTTP route takes: the fixture
// authenticates an operator from a bearer token, reads the idempotency key, queues one job on a
// single online asset, signs it with a callback holding the secret half of a fresh key pair, and
// commits. Each test then reads the tables back as superuser. Together they cover what one request
// stores, how a repeated key replays or conflicts, how keys are scoped per operator, how
// concurrent requests collapse to one job, and that any signing failure stores nothing.
const std::string key = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// A status and, only when the status is 200, the serialized enqueue result; every failure path in
// queue leaves the body empty.
struct Answer {
    long status = 0;
    std::string body;
};

class Enqueue : public JobsDatabase {
protected:
    // Both operators share one tenant and the jobs:write scope, so key scoping can be compared
    // across users. The group allows two verbs and the asset starts online. Pinning
    // keys.public_key into state is what enqueue receives as the job key, and resetting it later
    // makes queueing fail with 503.
    void SetUp() override {
        op = make_operator(db, {"jobs:write"});
        colleague = make_operator(db, {"jobs:write"}, op.tenant);
        group = make_group(op.tenant, "'{inventory.collect,patch.scan}'");
        asset = make_asset(op.tenant, group, "online");
        pinned.bytes = keys.public_key;
        state.job_public_key = pinned;
    }

    // The signer of a key service that holds `keys`' secret half.
    jobs::JobSigner test_signer() {
        // Builds the signing message from the job as enqueue filled it and writes a 64-byte
        // detached signature as 128 lowercase hex characters. The key argument is ignored. A
        // message-building error is passed back unchanged.
        return [this](const core::JobPublicKey&, signing::SignedJob& job) -> signing::Check {
            auto message = signing::build_job_signing_message(job);
            if (!message) return unexpected(std::move(message).error());
            std::array<std::uint8_t, 64> signature{};
            crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message->data()),
                                 message->size(), keys.secret_key.data());
            job.signature_hex = core::hex_lower(signature);
            return {};
        };
    }

    // Authentication, the queue and the commit, as the route runs them.
    Answer queue(const Operator& who, const std::string& key_header, const std::string& verb,
                 const std::string& payload, std::optional<std::int64_t> ttl, jobs::JobSigner signer = nullptr) {
        // A null signer means the in-process test signer. Tests pass their own signer to make
        // signing fail.
        if (!signer) signer = test_signer();
        // The signer is captured by value and everything else by reference. The references stay
        // valid because rt.run returns the finished Answer.
        return rt.run([&, signer]() -> Task<Answer> {
            core::Request request;
            request.headers.push_back({"authorization", "Bearer " + who.token});
            request.headers.push_back({"idempotency-key", key_header});
            // The key is read before authentication, so a malformed key answers 400 whatever the
            // token.
            auto request_key = core::read_idempotency_key(request.headers);
            if (!request_key) co_return Answer{400, ""};
            // The returned context is what commits below. A failed check maps its status straight
            // into the answer.
            auto context = co_await auth::require_operator(state, request, "jobs:write");
            if (!context) co_return Answer{core::status_code(context.status()), ""};
            jobs::Queue input{verb, boost::json::parse(payload), ttl};
            // The asset id is parsed unchecked because SetUp created it. The signer is handed on
            // with the pinned key for enqueue to call.
            auto queuing = jobs::enqueue_job(*context, state.job_public_key, *core::parse_uuid(asset), *request_key,
                                             std::move(input), signer);
            auto result = co_await std::move(queuing);
            if (!result) co_return Answer{core::status_code(result.status()), ""};
            // A failed commit answers 503, the same status as a signing failure.
            if (!co_await context->commit()) co_return Answer{503, ""};
            co_return Answer{200, boost::json::serialize(*result)};
        }());
    }

    // Reads job_id from a 200 body. On an empty failure body the parse throws.
    static std::string job_of(const Answer& a) {
        return std::string(boost::json::parse(a.body).at("job_id").as_string());
    }

    JobKeyPair keys;
    core::JobPublicKey pinned;
    // Four workers drive the coroutines. The concurrency test also calls queue from ten threads at
    // once.
    Runtime rt{4};
    // Declared after rt so the pool is built on its executor. db belongs to the base class, so it
    // already exists here. The key starts unset until SetUp pins one.
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    Operator op, colleague;
    std::string group, asset;
};

TEST_F(Enqueue, ANewJobIsStoredSignedRequestedAndAudited) {
    const std::string payload = R"({"z":1,"a":{"y":[true,null,"\u00e9"],"b":2.5}})";
    // Taken from the database clock before queueing, so the stored deadline can be bounded below
    // by it plus the ttl.
    const std::string before_ms = su("SELECT floor(extract(epoch from clock_timestamp())*1000)::bigint");
    auto a = queue(op, key, "patch.scan", payload, 1234);
    ASSERT_EQ(a.status, 200);
    const std::string job = job_of(a);
    // The body's exact form is fixed: job_id first, then replayed false for a fresh job.
    EXPECT_EQ(a.body, R"({"job_id":")" + job + R"(","replayed":false})");

    // The indexes below follow this select list. Index 7 is the hex signature, 8 the deadline in
    // epoch milliseconds, and 9 and 10 are booleans that print as t.
    auto row = db.superuser().rows(
        "SELECT tenant_id,asset_id,verb,payload::text,status,requested_by,approved_by,encode(signature,'hex'),"
        "floor(extract(epoch from not_after)*1000)::bigint,completed_at IS NULL,result IS NULL FROM jobs WHERE id='" +
        job + "'");
    ASSERT_EQ(row.size(), 1u);
    const auto& r = row[0];
    EXPECT_EQ(r[0], op.tenant);
    EXPECT_EQ(r[1], asset);
    EXPECT_EQ(r[2], "patch.scan");
    // Compared as parsed JSON, not as text, since the stored payload need not keep the key order
    // or escapes of the input.
    EXPECT_EQ(boost::json::parse(r[3]), boost::json::parse(payload));
    EXPECT_EQ(r[4], "queued");
    EXPECT_EQ(r[5], op.user);
    // The requesting operator is recorded both as requester and as approver.
    EXPECT_EQ(r[6], op.user);
    EXPECT_EQ(r[9], "t");
    EXPECT_EQ(r[10], "t");
    // The deadline is ttl after the database's clock at queueing, to the millisecond.
    const std::int64_t deadline = std::stoll(r[8]);
    EXPECT_GE(deadline, std::stoll(before_ms) + 1234);
    // A minute of slack covers the time between the two clock reads. For example, before_ms 1000
    // allows deadlines from 2234 to 62234.
    EXPECT_LE(deadline, std::stoll(before_ms) + 1234 + 60'000);

    // What delivery reads back verifies under the pinned key: the same message.
    signing::SignedJob stored;
    // Rebuilt only from stored columns, so the check proves the stored row alone carries a valid
    // signature.
    stored.id = job;
    stored.asset_id = asset;
    stored.verb = r[2];
    stored.payload = boost::json::parse(r[3]);
    stored.not_after_unix_ms = deadline;
    stored.signature_hex = r[7];
    EXPECT_TRUE(signing::check_job_for_delivery(stored, pinned));

    jobs::Queue same{"patch.scan", boost::json::parse(payload), 1234};
    // The digest is recomputed from the asset and an identical Queue, and must match the stored
    // request_digest byte for byte.
    const std::string digest = core::hex_lower(*jobs::queue_request_digest(*core::parse_uuid(asset), same));
    EXPECT_EQ(su("SELECT user_id||' '||request_key||' '||job_id||' '||encode(request_digest,'hex') FROM "
                 "job_api_requests"),
              op.user + " " + key + " " + job + " " + digest);
    EXPECT_EQ(su("SELECT count(*) FROM job_api_requests"), "1");
    EXPECT_EQ(su("SELECT actor_id||' '||target_kind||' '||target_id||' '||detail::text FROM audit_log WHERE "
                 "action='job.queued'"),
              op.user + " job " + job + R"( {"verb": "patch.scan", "asset_id": ")" + asset + "\"}");
    // One audit row in total: queueing writes no other log entry.
    EXPECT_EQ(count("audit_log"), "1");
}

TEST_F(Enqueue, TheSameRequestReplaysAndAnotherInputConflicts) {
    auto first = queue(op, key, "inventory.collect", "{}", std::nullopt);
    ASSERT_EQ(first.status, 200);
    const std::string job = job_of(first);
    const std::string replay = R"({"job_id":")" + job + R"(","replayed":true})";

    // Any form of the key, the default ttl spelled out: the same request.
    auto urn = queue(op, "urn:uuid:" + key, "inventory.collect", "{}", 60000);
    EXPECT_EQ(urn.status, 200);
    EXPECT_EQ(urn.body, replay);
    // Upper-case hex in braces is read as the same key.
    auto braced = queue(op, "{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}", "inventory.collect", "{}", std::nullopt);
    EXPECT_EQ(braced.body, replay);

    // A replay checks nothing again, not even a retired device.
    db.owner().exec("BEGIN; SELECT set_config('app.tenant_id','" + op.tenant +
                    "',true); UPDATE assets SET status='retired' WHERE id='" + asset + "'; COMMIT");
    auto after_retirement = queue(op, key, "inventory.collect", "{}", std::nullopt);
    EXPECT_EQ(after_retirement.status, 200);
    EXPECT_EQ(after_retirement.body, replay);

    // Each input differs from the first request in one field: ttl one past 60000, the verb, or the
    // payload. The digest then differs, so the same key answers 409.
    for (auto [verb, payload, ttl] : std::vector<std::tuple<std::string, std::string, std::optional<std::int64_t>>>{
             {"inventory.collect", "{}", 60001},
             {"patch.scan", "{}", std::nullopt},
             {"inventory.collect", R"({"a":1})", std::nullopt}}) {
        EXPECT_EQ(queue(op, key, verb, payload, ttl).status, 409) << verb << payload;
    }
    // Neither the replays nor the conflicts added any row or audit entry.
    EXPECT_EQ(count("jobs"), "1");
    EXPECT_EQ(count("job_api_requests"), "1");
    EXPECT_EQ(audit_count("job.queued"), "1");
}

TEST_F(Enqueue, AnotherOperatorsKeyIsAnotherRequest) {
    auto mine = queue(op, key, "inventory.collect", "{}", std::nullopt);
    // The same key string from another user of the same tenant gets a fresh job, because keys are
    // scoped per user.
    auto theirs = queue(colleague, key, "inventory.collect", "{}", std::nullopt);
    ASSERT_EQ(mine.status, 200);
    ASSERT_EQ(theirs.status, 200);
    EXPECT_NE(job_of(mine), job_of(theirs));
    EXPECT_EQ(theirs.body, R"({"job_id":")" + job_of(theirs) + R"(","replayed":false})");
    EXPECT_EQ(count("jobs"), "2");
}

TEST_F(Enqueue, TenConcurrentRequestsWithOneKeyMakeOneJob) {
    std::vector<std::future<Answer>> running;
    for (int i = 0; i < 10; ++i)
        running.push_back(std::async(std::launch::async, [&] { return queue(op, key, "patch.scan", "{}", 5000); }));
    std::set<std::string> jobs_seen;
    int fresh = 0;
    for (auto& f : running) {
        Answer a = f.get();
        ASSERT_EQ(a.status, 200);
        jobs_seen.insert(job_of(a));
        if (!boost::json::parse(a.body).at("replayed").as_bool()) ++fresh;
    }
    EXPECT_EQ(jobs_seen.size(), 1u);
    // One answer is fresh and the other nine replay its job.
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(count("jobs"), "1");
    EXPECT_EQ(count("job_api_requests"), "1");
    EXPECT_EQ(audit_count("job.queued"), "1");
}

TEST_F(Enqueue, ASignerFailureOrABadSignatureLeavesNothing) {
    // The production sign_job is expected to fail here. 126 hex characters decode to 63 bytes, one
    // short of a signature. 127 'a' plus a 'g' has the right length but is not hex.
    const std::vector<std::pair<std::string, jobs::JobSigner>> signers = {
        {"the server's own signer", jobs::sign_job},
        {"63 bytes",
         [](const core::JobPublicKey&, signing::SignedJob& job) -> signing::Check {
             job.signature_hex = std::string(126, 'a');
             return {};
         }},
        {"not hexadecimal",
         [](const core::JobPublicKey&, signing::SignedJob& job) -> signing::Check {
             job.signature_hex = std::string(127, 'a') + "g";
             return {};
         }},
    };
    for (const auto& [name, signer] : signers)
        EXPECT_EQ(queue(op, key, "patch.scan", "{}", std::nullopt, signer).status, 503) << name;
    // With no pinned key, even the working test signer is refused.
    state.job_public_key.reset();
    EXPECT_EQ(queue(op, key, "patch.scan", "{}", std::nullopt).status, 503) << "no pinned key";
    EXPECT_EQ(count("jobs"), "0");
    EXPECT_EQ(count("job_api_requests"), "0");
    EXPECT_EQ(count("audit_log"), "0");
    // After those failures the key is still free.
    state.job_public_key = pinned;
    EXPECT_EQ(queue(op, key, "patch.scan", "{}", std::nullopt).status, 200);
}

}  // namespace
}  // namespace qel::test

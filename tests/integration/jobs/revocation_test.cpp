// Job revocation, agent revocation and the job key route over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/jobs/jobs_env.hpp"

namespace qel::test {
namespace {

const std::vector<std::string> all_statuses = {"queued", "sent",    "running", "succeeded",
                                               "failed", "refused", "revoked", "expired"};

class Revocation : public ServedJobs {
protected:
    void SetUp() override {
        start(std::nullopt);
        op = make_operator(db, {"jobs:write", "agents:revoke"});
        stranger = make_operator(db, {"jobs:write", "agents:revoke"});
        no_scope = make_operator(db, {"assets:read", "tickets:write"}, op.tenant);
        group = make_group(op.tenant, "'{inventory.collect}'");
        asset = make_asset(op.tenant, group, "online");
    }

    HttpResponse revoke(const std::string& what, const std::string& id, const std::string& token,
                        HttpVersion version = HttpVersion::http1_1) {
        return request("POST", "/api/v1/" + what + "/" + id + "/revoke", token, std::nullopt, {}, version);
    }
    std::string status_of(const std::string& job) { return su("SELECT status FROM jobs WHERE id='" + job + "'"); }

    Operator op, stranger, no_scope;
    std::string group, asset;
};

std::string job_answer(const std::string& id) {
    return R"({"endpoint_cancellation_confirmed":false,"job_id":")" + id + R"(","revoked":true})";
}

TEST_F(Revocation, AnOpenJobIsRevokedAndEachRequestAudited) {
    for (const std::string from : {"queued", "sent", "running"}) {
        const std::string job = make_job(op.tenant, asset, op.user, from);
        const std::string before = audit_count("job.revoked");
        auto r = revoke("jobs", job, op.token);
        EXPECT_EQ(r.status, 200) << from;
        EXPECT_EQ(r.header("content-type"), json_type);
        EXPECT_EQ(r.body, job_answer(job)) << from;
        EXPECT_EQ(status_of(job), "revoked") << from;
        EXPECT_EQ(std::stoi(audit_count("job.revoked")), std::stoi(before) + 1) << from;
    }
    // Again: the same answer and a second entry.
    const std::string job = make_job(op.tenant, asset, op.user, "queued");
    ASSERT_EQ(revoke("jobs", job, op.token).status, 200);
    auto again = revoke("jobs", job, op.token, HttpVersion::http2_prior_knowledge);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, job_answer(job));
    EXPECT_EQ(su("SELECT count(*) FROM audit_log WHERE action='job.revoked' AND target_kind='job' AND target_id='" +
                 job + "' AND detail='{}' AND actor_id='" + op.user + "'"),
              "2");

    // Any UUID form of the path: the answer names the job in lower case.
    const std::string other = make_job(op.tenant, asset, op.user, "queued");
    std::string upper = other;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto braced = revoke("jobs", "%7B" + upper + "%7D", op.token);
    EXPECT_EQ(braced.status, 200);
    EXPECT_EQ(braced.body, job_answer(other));
}

TEST_F(Revocation, AFinishedUnknownOrForeignJobIs404AndLeavesNoEntry) {
    const std::string stranger_group = make_group(stranger.tenant, "'{inventory.collect}'");
    const std::string stranger_asset = make_asset(stranger.tenant, stranger_group, "online");
    struct Case {
        std::string name;
        std::string job;
    };
    const std::vector<Case> cases = {
        {"succeeded", make_job(op.tenant, asset, op.user, "succeeded")},
        {"failed", make_job(op.tenant, asset, op.user, "failed")},
        {"refused", make_job(op.tenant, asset, op.user, "refused")},
        {"expired", make_job(op.tenant, asset, op.user, "expired")},
        {"unknown", "00000000-0000-4000-8000-000000000000"},
        {"another tenant's", make_job(stranger.tenant, stranger_asset, stranger.user, "queued")},
    };
    for (const auto& c : cases) {
        const std::string before = su("SELECT coalesce(max(status),'none') FROM jobs WHERE id='" + c.job + "'");
        auto r = revoke("jobs", c.job, op.token);
        EXPECT_EQ(r.status, 404) << c.name;
        EXPECT_EQ(r.body, R"({"error":"not_found"})") << c.name;
        EXPECT_EQ(su("SELECT coalesce(max(status),'none') FROM jobs WHERE id='" + c.job + "'"), before) << c.name;
    }
    EXPECT_EQ(count("audit_log"), "0");

    // Refused before the database: a path that is no UUID, a token without the scope.
    auto bad = revoke("jobs", "abc", op.token);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.header("content-type").value_or("").rfind("text/plain", 0), 0u);
    const std::string queued = make_job(op.tenant, asset, op.user, "queued");
    EXPECT_EQ(revoke("jobs", queued, "").status, 401);
    EXPECT_EQ(revoke("jobs", queued, no_scope.token).status, 403);
    EXPECT_EQ(status_of(queued), "queued");
    EXPECT_EQ(count("audit_log"), "0");
}

TEST_F(Revocation, AnAgentIsRetiredWithItsOpenJobsInOneEntry) {
    std::vector<std::string> jobs;
    for (const auto& s : all_statuses) jobs.push_back(make_job(op.tenant, asset, op.user, s));
    const std::string digest = "decode(repeat('5a',32),'hex')";
    db.owner().exec("SELECT control_plane_admin.issue_agent_binding('" + op.tenant + "','" + asset + "'," + digest +
                    ",decode(repeat('11',32),'hex'))");
    // Another device of the tenant keeps its job.
    const std::string neighbour = make_asset(op.tenant, group, "online");
    const std::string neighbours_job = make_job(op.tenant, neighbour, op.user, "queued");

    auto r = revoke("assets", asset, op.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), json_type);
    EXPECT_EQ(r.body, R"({"asset_id":")" + asset + R"(","revoked":true})");

    const std::vector<std::string> after = {"revoked", "revoked", "revoked", "succeeded",
                                            "failed",  "refused", "revoked", "expired"};
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(status_of(jobs[i]), after[i]) << all_statuses[i];
    EXPECT_EQ(status_of(neighbours_job), "queued");
    EXPECT_EQ(su("SELECT status FROM assets WHERE id='" + asset + "'"), "retired");
    EXPECT_EQ(su("SELECT state FROM control_plane_private.agent_bindings WHERE asset_id='" + asset + "'"), "revoked");
    // The revoked binding no longer authenticates, not even for a confirmation.
    EXPECT_EQ(su("SELECT count(*) FROM control_plane_private.authenticate_agent('" + asset + "'," + digest + ",true)"),
              "0");
    EXPECT_EQ(su("SELECT count(*) FROM audit_log WHERE action='agent.revoked' AND target_kind='asset' AND "
                 "target_id='" +
                 asset + "' AND detail='{}' AND actor_id='" + op.user + "'"),
              "1");
    EXPECT_EQ(count("audit_log"), "1");

    // A second revocation runs again: 200 and a second entry.
    auto again = revoke("assets", asset, op.token, HttpVersion::http2_prior_knowledge);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, r.body);
    EXPECT_EQ(audit_count("agent.revoked"), "2");
}

TEST_F(Revocation, AnAgentRevocationThatIsRefusedChangesNothing) {
    const std::string stranger_group = make_group(stranger.tenant, "'{inventory.collect}'");
    const std::string stranger_asset = make_asset(stranger.tenant, stranger_group, "online");
    const std::string job = make_job(op.tenant, asset, op.user, "queued");
    struct Case {
        std::string name;
        std::string asset;
        std::string token;
        long status;
    };
    const std::vector<Case> cases = {
        {"unknown asset", "00000000-0000-4000-8000-000000000000", op.token, 404},
        {"another tenant's asset", stranger_asset, op.token, 404},
        {"no agents:revoke", asset, no_scope.token, 403},
        {"no token", asset, "", 401},
        {"path not a UUID", "abc", op.token, 400},
    };
    for (const auto& c : cases) {
        auto r = revoke("assets", c.asset, c.token);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 404) {
            EXPECT_EQ(r.body, R"({"error":"not_found"})") << c.name;
        }
    }
    EXPECT_EQ(su("SELECT status FROM assets WHERE id='" + asset + "'"), "online");
    EXPECT_EQ(su("SELECT status FROM assets WHERE id='" + stranger_asset + "'"), "online");
    EXPECT_EQ(status_of(job), "queued");
    EXPECT_EQ(count("audit_log"), "0");
}

class SigningKeyRoute : public ServedJobs {};

TEST_F(SigningKeyRoute, AnswersThePinnedKeyInLowerCase) {
    JobKeyPair keys;
    std::string upper = keys.public_hex();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    start(upper);
    Operator reader = make_operator(db, {"assets:read"});
    Operator other = make_operator(db, {"jobs:write", "agents:revoke"}, reader.tenant);
    for (auto version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        auto r = request("GET", "/api/v1/signing-key", reader.token, std::nullopt, {}, version);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), json_type);
        EXPECT_EQ(r.body, R"({"algorithm":"Ed25519","max_signing_message_bytes":4096,"public_key_hex":")" +
                              keys.public_hex() + "\"}");
    }
    EXPECT_EQ(request("GET", "/api/v1/signing-key", other.token).status, 403);
    EXPECT_EQ(request("GET", "/api/v1/signing-key", "").status, 401);
}

TEST_F(SigningKeyRoute, WithoutAKeyAuthorisedReadersGet503) {
    start(std::nullopt);
    Operator reader = make_operator(db, {"assets:read"});
    auto r = request("GET", "/api/v1/signing-key", reader.token);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"service_unavailable"})");
    EXPECT_EQ(request("GET", "/api/v1/signing-key", "").status, 401);
}

}  // namespace
}  // namespace qel::test

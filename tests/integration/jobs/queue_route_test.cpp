// POST /api/v1/assets/{id}/jobs over HTTP: every check in its order, and no
// request ever stores anything (no signer can succeed in this server).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/jobs/jobs_env.hpp"

namespace qel::test {
namespace {

// Starts the real server process and posts to the jobs route over HTTP/1.1 and HTTP/2, checking
// each refusal's status, body and content type. Every case up to "malformed key" carries no token
// yet gets 400, so the path, body-shape and key checks run before authentication. Later cases add
// a token to reach the scope, asset, verb, size and signer checks. The server has no secret key,
// so a request that passes every check ends at 503. Both tests finish by confirming that no job,
// request record or audit row was written.
const std::string invalid = R"({"error":"invalid_request"})";
const std::string key = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Builds {"x":"xx…"} with n characters, n + 8 bytes in all. One more character grows the body by
// one byte, which is how 3899 and 3900 sit on either side of the limit.
std::string text_payload(std::size_t n) { return R"({"x":")" + std::string(n, 'x') + R"("})"; }

class QueueRoute : public ServedJobs {
protected:
    // reader lacks jobs:write, for the 403 scope case. There is one asset per status, all in a
    // group whose verbs exclude service.status.
    void SetUp() override {
        op = make_operator(db, {"jobs:write"});
        reader = make_operator(db, {"assets:read", "agents:revoke"}, op.tenant);
        group = make_group(op.tenant, "'{patch.scan,inventory.collect}'");
        online = make_asset(op.tenant, group, "online");
        offline = make_asset(op.tenant, group, "offline");
        pending = make_asset(op.tenant, group, "pending");
        retired = make_asset(op.tenant, group, "retired");
    }

    Operator op, reader;
    std::string group, online, offline, pending, retired;
};

TEST_F(QueueRoute, RefusesInTheOrderOfItsChecksAndNeverStoresAJob) {
    // Only a fresh public half is pinned. The server never has the secret, so a request that
    // passes every check reaches the signer and answers 503.
    start(JobKeyPair().public_hex());
    struct Case {
        std::string name;
        std::string asset;
        std::string body;
        std::vector<std::string> keys;
        std::string token;
        long status;
        std::string answer;  // "" when only the status and a plain-text type are checked
    };
    // An empty token adds no authorization header, which is how the early cases reach their 400
    // without authenticating.
    const std::string t = op.token;
    const std::vector<std::string> k = {key};
    const std::string ok_body = R"({"verb":"patch.scan","payload":{}})";
    // The valid ttl range shown here is 1 to 300000. The "exact range" payload is 2^53, one past
    // the largest integer a double holds exactly.
    const std::vector<Case> cases = {
        {"path not a UUID", "abc", ok_body, k, "", 400, ""},
        {"verb in another case", online, R"({"verb":"Patch.scan","payload":{}})", k, "", 400, invalid},
        {"verb outside the six", online, R"({"verb":"shell.exec","payload":{}})", k, "", 400, invalid},
        {"payload an array", online, R"({"verb":"patch.scan","payload":[]})", k, "", 400, invalid},
        {"payload a string", online, R"({"verb":"patch.scan","payload":"x"})", k, "", 400, invalid},
        {"ttl 0", online, R"({"verb":"patch.scan","payload":{},"ttl_ms":0})", k, "", 400, invalid},
        {"ttl -1", online, R"({"verb":"patch.scan","payload":{},"ttl_ms":-1})", k, "", 400, invalid},
        {"ttl 300001", online, R"({"verb":"patch.scan","payload":{},"ttl_ms":300001})", k, "", 400, invalid},
        {"ttl INT64_MIN", online, R"({"verb":"patch.scan","payload":{},"ttl_ms":-9223372036854775808})", k, "", 400,
         invalid},
        {"array form, bad ttl", online, R"(["patch.scan",{},0])", k, "", 400, invalid},
        {"no key", online, ok_body, {}, "", 400, invalid},
        {"two keys", online, ok_body, {key, key}, "", 400, invalid},
        {"malformed key", online, ok_body, {"6ba7b810-9dad-41d1-80b4-00c04fd430c"}, "", 400, invalid},
        {"unknown member", online, R"({"verb":"patch.scan","payload":{},"x":1})", k, t, 422, ""},
        {"ttl as text", online, R"({"verb":"patch.scan","payload":{},"ttl_ms":"5"})", k, t, 422, ""},
        {"array of one", online, R"(["patch.scan"])", k, t, 422, ""},
        {"verb missing", online, R"({"payload":{}})", k, t, 422, ""},
        {"no token", online, ok_body, k, "", 401, ""},
        {"no jobs:write", online, ok_body, k, reader.token, 403, R"({"error":"forbidden"})"},
        {"number past the exact range", online, R"({"verb":"patch.scan","payload":{"n":9007199254740992}})", k, t, 400,
         invalid},
        {"asset pending", pending, ok_body, k, t, 403, R"({"error":"forbidden"})"},
        {"asset retired", retired, ok_body, k, t, 403, R"({"error":"forbidden"})"},
        {"asset of nobody", "00000000-0000-4000-8000-000000000000", ok_body, k, t, 403, R"({"error":"forbidden"})"},
        {"verb not in the group", online, R"({"verb":"service.status","payload":{}})", k, t, 403,
         R"({"error":"forbidden"})"},
        {"message of 4,097 bytes", online, R"({"verb":"patch.scan","payload":)" + text_payload(3900) + "}", k, t, 413,
         R"({"error":"payload_too_large"})"},
        {"message of 4,096 bytes: the signer", online, R"({"verb":"patch.scan","payload":)" + text_payload(3899) + "}",
         k, t, 503, R"({"error":"service_unavailable"})"},
        {"offline asset, default ttl: the signer", offline, R"({"verb":"inventory.collect","payload":{}})", k, t, 503,
         R"({"error":"service_unavailable"})"},
        {"ttl null: the signer", online, R"({"verb":"patch.scan","payload":{},"ttl_ms":null})", k, t, 503,
         R"({"error":"service_unavailable"})"},
        {"array of two: the signer", online, R"(["patch.scan",{"a":[1,2.5]}])", k, t, 503,
         R"({"error":"service_unavailable"})"},
        {"array of three, ttl 300000: the signer", online, R"(["patch.scan",{},300000])", k, t, 503,
         R"({"error":"service_unavailable"})"},
        {"ttl 1: the signer", online, R"({"verb":"patch.scan","payload":{},"ttl_ms":1})", k, t, 503,
         R"({"error":"service_unavailable"})"},
    };
    // Each case runs once per protocol version, and all of them share one idempotency key. That
    // only works because none ever stores a request.
    for (const auto& c : cases) {
        for (auto version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
            // Refused before the body is read: over HTTP/2 the server then resets
            // the stream (NO_ERROR) while libcurl may still be sending, which
            // libcurl 7.88 reports as a framing error instead of the answer.
            if (version != HttpVersion::http1_1 && c.name == "path not a UUID") continue;
            // An empty keys list sends no idempotency-key header, and two entries send the header
            // twice.
            auto r = request("POST", "/api/v1/assets/" + c.asset + "/jobs", c.token, c.body, c.keys, version);
            EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
            // Refusals without a fixed answer must be plain text. The 401 answer's content type is
            // left unchecked.
            if (c.answer.empty() && c.status != 401) {
                EXPECT_EQ(r.header("content-type").value_or("").rfind("text/plain", 0), 0u) << c.name;
            } else if (!c.answer.empty()) {
                EXPECT_EQ(r.body, c.answer) << c.name;
                EXPECT_EQ(r.header("content-type"), json_type) << c.name;
            }
        }
    }
    EXPECT_EQ(count("jobs"), "0");
    EXPECT_EQ(count("job_api_requests"), "0");
    EXPECT_EQ(count("audit_log"), "0");
}

TEST_F(QueueRoute, WithoutAPinnedKeyTheSizeCheckStillComesFirst) {
    // No job key is configured, yet the oversized body still gets 413 and the fitting one 503. The
    // size check therefore runs before the key is needed.
    start(std::nullopt);
    auto too_big = request("POST", "/api/v1/assets/" + online + "/jobs", op.token,
                           R"({"verb":"patch.scan","payload":)" + text_payload(3900) + "}", {key});
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(too_big.body, R"({"error":"payload_too_large"})");
    auto fits = request("POST", "/api/v1/assets/" + online + "/jobs", op.token,
                        R"({"verb":"patch.scan","payload":)" + text_payload(3899) + "}", {key});
    EXPECT_EQ(fits.status, 503);
    EXPECT_EQ(fits.body, R"({"error":"service_unavailable"})");
    EXPECT_EQ(count("jobs"), "0");
    EXPECT_EQ(count("job_api_requests"), "0");
    EXPECT_EQ(count("audit_log"), "0");
}

}  // namespace
}  // namespace qel::test

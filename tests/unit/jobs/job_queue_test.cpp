// The queue's checks that need no database: the body's forms, its value rules,
// the request digest, the lock text and the signer's refusals.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/json/decode.hpp"
#include "jobs/job_queue.hpp"

namespace qel::jobs {
namespace {

TEST(QueueBody, ObjectAndArrayFormsWithTheTtlLeftOut) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> ttl;  // decoded
    };
    const std::vector<Case> accepted = {
        {R"({"verb":"patch.scan","payload":{}})", std::nullopt},
        {R"({"payload":{},"verb":"patch.scan","ttl_ms":null})", std::nullopt},
        {R"({"verb":"patch.scan","payload":{},"ttl_ms":5})", 5},
        {R"(["patch.scan",{}])", std::nullopt},
        {R"(["patch.scan",{},null])", std::nullopt},
        {R"(["patch.scan",{},7])", 7},
    };
    for (const auto& c : accepted) {
        auto q = core::json::decode_json<Queue>(c.body);
        ASSERT_TRUE(q) << c.body << ": " << q.error().description();
        EXPECT_EQ(q->verb, "patch.scan");
        EXPECT_TRUE(q->payload.is_object());
        EXPECT_EQ(q->ttl_ms, c.ttl) << c.body;
    }
    for (const std::string body :
         {R"(["patch.scan"])", R"([])", R"(["patch.scan",{},1,2])", R"({"verb":"patch.scan","payload":{},"x":1})",
          R"({"verb":"patch.scan"})", R"({"verb":"patch.scan","payload":{},"ttl_ms":"5"})",
          R"({"verb":"patch.scan","payload":{},"ttl_ms":1.5})"}) {
        EXPECT_FALSE(core::json::decode_json<Queue>(body)) << body;
    }
}

TEST(QueueBody, ValueRules) {
    struct Case {
        std::string verb;
        std::string payload;
        std::optional<std::int64_t> ttl;
        bool ok;
    };
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {"inventory.collect", "{}", std::nullopt, true},
        {"metrics.report", "{}", 1, true},
        {"service.status", "{}", 300000, true},
        {"monitoring.snapshot", R"({"a":[1]})", std::nullopt, true},
        {"security.status", "{}", std::nullopt, true},
        {"patch.scan", "{}", std::nullopt, true},
        {"Patch.scan", "{}", std::nullopt, false},
        {"patch.scan ", "{}", std::nullopt, false},
        {"shell.exec", "{}", std::nullopt, false},
        {"", "{}", std::nullopt, false},
        {"patch.scan", "[]", std::nullopt, false},
        {"patch.scan", R"("x")", std::nullopt, false},
        {"patch.scan", "null", std::nullopt, false},
        {"patch.scan", "{}", 0, false},
        {"patch.scan", "{}", -1, false},
        {"patch.scan", "{}", 300001, false},
        {"patch.scan", "{}", min, false},
        {"patch.scan", "{}", min + 1, false},
        {"patch.scan", "{}", max, false},
    };
    for (const auto& c : cases) {
        Queue q{c.verb, boost::json::parse(c.payload), c.ttl};
        EXPECT_EQ(acceptable(q), c.ok) << c.verb << " " << c.payload << " " << c.ttl.value_or(0);
    }
}

TEST(QueueDigest, TheDefaultTtlDigestsAsIfSentAndEveryInputCounts) {
    const core::Uuid asset = *core::parse_uuid("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
    const core::Uuid other = *core::parse_uuid("6ba7b811-9dad-41d1-80b4-00c04fd430c8");
    auto digest = [](const core::Uuid& a, std::string verb, std::string payload, std::optional<std::int64_t> ttl) {
        return *queue_request_digest(a, Queue{std::move(verb), boost::json::parse(payload), ttl});
    };
    const auto base = digest(asset, "patch.scan", R"({"a":1,"b":2})", std::nullopt);
    EXPECT_EQ(base, digest(asset, "patch.scan", R"({"b":2,"a":1})", 60000));
    EXPECT_EQ(base, digest(asset, "patch.scan", R"({"b":2.0,"a":1})", 60000));
    EXPECT_NE(base, digest(asset, "patch.scan", R"({"a":1,"b":2})", 60001));
    EXPECT_NE(base, digest(asset, "inventory.collect", R"({"a":1,"b":2})", std::nullopt));
    EXPECT_NE(base, digest(asset, "patch.scan", R"({"a":1,"b":3})", std::nullopt));
    EXPECT_NE(base, digest(other, "patch.scan", R"({"a":1,"b":2})", std::nullopt));

    // The tag and the canonical text, known bytes.
    using namespace std::string_view_literals;
    constexpr std::string_view text =
        "qel-queue\0"
        R"({"asset":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","input":{"payload":{"a":1,"b":2},)"
        R"("ttl_ms":60000,"verb":"patch.scan"}})"sv;
    EXPECT_EQ(base, core::sha256(text));

    auto unsafe = queue_request_digest(asset, Queue{"patch.scan", boost::json::parse(R"({"n":9007199254740992})"), {}});
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error(), "signed body contains an unsafe value: integer exceeds the RFC 8785 exact range");
}

TEST(QueueLock, TheTextIsLowerCaseWhateverTheHeaderForm) {
    const core::Uuid user = *core::parse_uuid("{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}");
    const core::Uuid key = *core::parse_uuid("urn:uuid:6ba7b811-9dad-41d1-80b4-00c04fd430c8");
    EXPECT_EQ(queue_lock_text(user, key), "6ba7b810-9dad-41d1-80b4-00c04fd430c8:6ba7b811-9dad-41d1-80b4-00c04fd430c8");
}

TEST(ExternalSigner, RefusesOverTheLimitAndIsOtherwiseUnavailable) {
    core::JobPublicKey key;
    signing::SignedJob job;
    job.id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    job.asset_id = "6ba7b811-9dad-41d1-80b4-00c04fd430c8";
    job.verb = "patch.scan";
    job.not_after_unix_ms = 1'700'000'000'123;
    // 189 bytes around a payload {"x":"…"} of 8 + n bytes.
    job.payload = boost::json::parse(R"({"x":")" + std::string(3899, 'x') + R"("})");
    ASSERT_EQ(signing::build_job_signing_message(job)->size(), 4096u);
    auto at_limit = sign_job(key, job);
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error(), "external signing unavailable");
    job.payload = boost::json::parse(R"({"x":")" + std::string(3900, 'x') + R"("})");
    auto over = sign_job(key, job);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "job exceeds KMS raw-message limit");
    job.payload = boost::json::parse(R"({"n":9007199254740992})");
    auto unsafe = sign_job(key, job);
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().rfind("signed body contains an unsafe value: ", 0), 0u);
    EXPECT_TRUE(job.signature_hex.empty());
}

}  // namespace
}  // namespace qel::jobs

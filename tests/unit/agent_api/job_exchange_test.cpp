// The members of job results that decide a job's fate, and the observation
// and inventory a succeeded result leaves on the device.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent_api/job_exchange.hpp"
#include "core/json/write.hpp"

namespace qel::agent_api {
namespace {

using core::Status;

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kJob = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

TEST(JobResult, JobIdInAnyFormThenOneOfThreeStatuses) {
    struct Case {
        std::string body;
        Status expected;
    };
    const std::vector<Case> cases = {
        {R"({"job_id":")" + kJob + R"(","status":"succeeded"})", Status::ok},
        {R"({"job_id":"{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}","status":"failed"})", Status::ok},
        {R"({"job_id":"urn:uuid:)" + kJob + R"(","status":"refused","extra":1})", Status::ok},
        {R"({"job_id":"6ba7b8109dad41d180b400c04fd430c8","status":"refused"})", Status::ok},
        {R"({"status":"succeeded"})", Status::bad_request},
        {R"({"job_id":"abc","status":"succeeded"})", Status::bad_request},
        {R"({"job_id":7,"status":"succeeded"})", Status::bad_request},
        {R"({"job_id":")" + kJob + R"(","status":"Succeeded"})", Status::bad_request},
        {R"({"job_id":")" + kJob + R"(","status":"revoked"})", Status::bad_request},
        {R"({"job_id":")" + kJob + R"("})", Status::bad_request},
        {R"({"job_id":")" + kJob + R"(","status":null})", Status::bad_request},
    };
    for (const auto& c : cases) {
        auto read = read_job_result(boost::json::parse(c.body));
        EXPECT_EQ(read ? Status::ok : read.status(), c.expected) << c.body;
        if (read) {
            EXPECT_EQ(core::uuid_text(read->job_id), kJob) << c.body;
        }
    }
}

TEST(JobResult, OnlySentOrRunningJobsTakeAResult) {
    for (std::string_view s : {"sent", "running"}) EXPECT_TRUE(takes_result(s)) << s;
    for (std::string_view s : {"queued", "succeeded", "failed", "refused", "revoked", "expired"})
        EXPECT_FALSE(takes_result(s)) << s;
}

TEST(JobResult, SecurityObservationIsDecodedValidatedAndEncoded) {
    const std::string observation =
        R"({"schema":1,"observed_at_ms":1699999999000,"available":true,"mode":"Normal","antivirus_enabled":false,)"
        R"("realtime_enabled":true,"tamper_protected":null,"signature_version":"1.2.3","signature_updated_ms":null})";
    auto read = read_security_result(boost::json::parse(R"({"result":)" + observation + "}"), kNow);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status.observed_at_ms, 1'699'999'999'000);
    EXPECT_EQ(boost::json::parse(read->encoded), boost::json::parse(observation));

    for (std::string body : std::vector<std::string>{
             R"({"status":"succeeded"})",  // absent counts as null
             R"({"result":null})",
             R"({"result":[]})",
             // Ahead of the clock by more than the skew allowed.
             R"({"result":{"schema":1,"observed_at_ms":1700000300001,"available":false,"mode":null,)"
             R"("antivirus_enabled":null,"realtime_enabled":null,"tamper_protected":null,"signature_version":null,)"
             R"("signature_updated_ms":null}})",
             // Unavailable, yet reporting a flag.
             R"({"result":{"schema":1,"observed_at_ms":1699999999000,"available":false,"mode":null,)"
             R"("antivirus_enabled":true,"realtime_enabled":null,"tamper_protected":null,"signature_version":null,)"
             R"("signature_updated_ms":null}})",
         }) {
        auto refused = read_security_result(boost::json::parse(body), kNow);
        ASSERT_FALSE(refused) << body;
        EXPECT_EQ(refused.status(), Status::bad_request) << body;
    }
}

TEST(JobResult, InventoryMustBeAnObject) {
    const boost::json::value body = boost::json::parse(R"({"result":{"b":1,"a":[2]}})");
    auto read = read_inventory_result(body);  // points into `body`
    ASSERT_TRUE(read);
    EXPECT_EQ(core::json::to_json(boost::json::value(**read)), R"({"a":[2],"b":1})");
    for (std::string body : {R"({})", R"({"result":[]})", R"({"result":null})", R"({"result":"x"})"}) {
        auto refused = read_inventory_result(boost::json::parse(body));
        ASSERT_FALSE(refused) << body;
        EXPECT_EQ(refused.status(), Status::bad_request) << body;
    }
}

}  // namespace
}  // namespace qel::agent_api
